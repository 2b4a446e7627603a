/*
 * Checks device selection against what the tensor library reports for the host, and that a tensor
 * error arrives as an EngineError with a one-line message and its cause.
 */
#include "model/device.h"
#include "model/error.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

namespace kovi {
namespace {

TEST(ComputeDeviceTest, SelectFallsBackToCpuWithoutMetal) {
  ComputeDevice device = ComputeDevice::select();
  if (!at::hasMPS()) EXPECT_EQ(device, ComputeDevice::cpu());
  EXPECT_EQ(device.name(), at::hasMPS() ? "mps:0" : "cpu");
}

TEST(EngineErrorTest, TranslatesTensorLibraryErrorsKeepingTheMessageLine) {
  try {
    // matmul throws here because the inner sizes 3 and 4 differ.
    translate_errors([] { return at::zeros({2, 3}).matmul(at::zeros({4, 5})); });
    FAIL() << "expected a shape error";
  } catch (const EngineError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("cannot be multiplied"), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_TRUE(e.cause());
  }
}

}  // namespace
}  // namespace kovi
