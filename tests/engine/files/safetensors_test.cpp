/*
 * Writes small safetensors files into a temporary directory, some through a tensor writer and some
 * as raw header and data bytes, and checks what comes back. Valid files are read through
 * ParameterBuilder, which converts to the asked dtype, or through SafeTensorsFile::open() and
 * view(). Malformed ones must end in an EngineError at open(), while an entry of an unsupported
 * dtype fails only when it is viewed.
 */
#include "engine/files/safetensors.h"

#include "engine/error.h"
#include "engine/files/builder.h"
#include "support/safetensors_writer.h"
#include "support/temp_dir.h"

#include <ATen/ATen.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace kovi {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

TEST(SafeTensorsTest, ReadsEachStoredDtypeAsTheBuildersDtype) {
  TempDir dir;
  // The values need at most four significant bits (7.5 is 1.111 binary times 4), which fit even
  // the eight of bfloat16, so exact comparison is possible.
  at::Tensor values = at::tensor({0.5f, -1.25f, 3.0f, 1024.0f, -0.0078125f, 7.5f}).view({2, 3});
  for (auto stored : {at::kFloat, at::kHalf, at::kBFloat16}) {
    SCOPED_TRACE(c10::toString(stored));
    auto path = dir / "model.safetensors";
    testing::write_safetensors(path, {{"a.weight", values}, {"b", at::ones({4})}}, stored);
    auto b = ParameterBuilder::from_safetensors(path, at::kFloat, ComputeDevice::cpu());
    at::Tensor got = b.get("a.weight", {2, 3});
    EXPECT_EQ(got.scalar_type(), at::kFloat);
    EXPECT_TRUE(got.equal(values)) << got;  // every value is exact in all three dtypes
    EXPECT_TRUE(b.get("b", {4}).equal(at::ones({4})));
  }
}

TEST(SafeTensorsTest, TensorsOutliveTheFileHandle) {
  TempDir dir;
  auto path = dir / "model.safetensors";
  testing::write_safetensors(path, {{"x", at::arange(4, at::kFloat)}});
  at::Tensor view;
  {
    // The handle dies at the closing brace, so the comparison below reads memory that the tensor
    // alone must keep alive.
    auto file = SafeTensorsFile::open(path);
    view = file->view("x");
  }
  EXPECT_TRUE(view.equal(at::arange(4, at::kFloat)));
}

TEST(SafeTensorsTest, RefusesMalformedFiles) {
  const std::vector<uint8_t> eight(8, 0);
  struct Case {
    const char* name;
    std::string header;
    std::vector<uint8_t> data;
    int64_t declared_length;
    const char* message;
  };
  // With eight data bytes, [0,16] ends past them and shape [3] asks for 12. The huge shape
  // multiplies to 2^64, which wraps to 0 in 64 bits and must still be reported as a mismatch.
  const Case cases[] = {
      {"header longer than the file", "{}", {}, 1000, "exceeds the file"},
      {"not JSON", "{\"x\": [", eight, -1, "not valid JSON"},
      {"not an object", "[1, 2]", eight, -1, "not a JSON object"},
      {"offsets past the end", R"({"x":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", eight, -1,
       "outside the file"},
      {"offsets reversed", R"({"x":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", eight, -1,
       "outside the file"},
      {"size not matching the shape", R"({"x":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight, -1,
       "does not match"},
      {"huge shape", R"({"x":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", eight, -1,
       "does not match"},
      {"unknown dtype", R"({"x":{"dtype":"F33","shape":[2],"data_offsets":[0,8]}})", eight, -1, "unknown dtype"},
      {"missing offsets", R"({"x":{"dtype":"F32","shape":[2]}})", eight, -1, "data_offsets"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / "model.safetensors";
    testing::write_raw_safetensors(path, c.header, c.data, c.declared_length);
    try {
      SafeTensorsFile::open(path);
      // Does not return, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const EngineError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
      EXPECT_THAT(e.what(), HasSubstr("model.safetensors"));
    }
  }
  // Three bytes cannot hold the eight-byte header length that starts the format.
  std::ofstream(dir / "short.safetensors") << "abc";
  EXPECT_THROW(SafeTensorsFile::open(dir / "short.safetensors"), EngineError);
  EXPECT_THROW(SafeTensorsFile::open(dir / "absent.safetensors"), EngineError);
}

TEST(SafeTensorsTest, EntriesOfOtherDtypesAreListedButNotRead) {
  TempDir dir;
  auto path = dir / "model.safetensors";
  testing::write_raw_safetensors(path, R"({"ids":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})",
                                 std::vector<uint8_t>(8, 0));
  auto file = SafeTensorsFile::open(path);
  // The header parses and lists the entry; the refusal belongs to view().
  ASSERT_NE(file->find("ids"), nullptr);
  try {
    file->view("ids");
    FAIL() << "I64 read";
  } catch (const EngineError& e) {
    EXPECT_THAT(e.what(), HasSubstr("I64"));
  }
}

}  // namespace
}  // namespace kovi
