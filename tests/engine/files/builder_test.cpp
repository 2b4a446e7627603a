/*
 * Checks how a ParameterBuilder joins its prefix and a short name into a full tensor name, and
 * what it hands out for that name. The tests start from in-memory tensor maps, narrow the builder
 * with push_prefix where needed, then ask for tensors by name and expected shape. Failures must
 * arrive as EngineError carrying the full name.
 */
#include "engine/files/builder.h"

#include "engine/error.h"

#include <ATen/ATen.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kovi {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

ParameterBuilder map_builder(ParameterBuilder::TensorMap map) {
  return ParameterBuilder::from_tensors(std::move(map), at::kFloat, ComputeDevice::cpu());
}

TEST(ParameterBuilderTest, JoinsPrefixesWithDotsAndDecimalIndices) {
  at::Tensor stored = at::arange(6, at::kFloat).view({2, 3});
  auto root = map_builder({{"model.layers.12.mlp.up_proj.weight", stored}});
  auto layer = root.push_prefix("model").push_prefix("layers").push_prefix(std::size_t(12));
  EXPECT_EQ(layer.full_name("mlp.up_proj.weight"), "model.layers.12.mlp.up_proj.weight");
  EXPECT_TRUE(layer.push_prefix("mlp").contains("up_proj.weight"));
  // Lookup uses the whole name from the current prefix, so a matching tail alone finds nothing.
  EXPECT_FALSE(root.contains("mlp.up_proj.weight"));
  at::Tensor got = layer.push_prefix("mlp").get("up_proj.weight", {2, 3});
  EXPECT_TRUE(got.equal(stored));
}

TEST(ParameterBuilderTest, MissingNameAndWrongShapeNameTheTensor) {
  auto b = map_builder({{"visual.w", at::zeros({4, 5})}}).push_prefix("visual");
  try {
    b.get("v", {4, 5});
    FAIL() << "missing weight accepted";
  } catch (const EngineError& e) {
    EXPECT_THAT(e.what(), HasSubstr("visual.v"));
  }
  try {
    // [5, 4] has the same 20 elements as the stored [4, 5], so comparing element counts alone
    // would accept it.
    b.get("w", {5, 4});
    FAIL() << "misshapen weight accepted";
  } catch (const EngineError& e) {
    EXPECT_THAT(e.what(), AllOf(HasSubstr("visual.w"), HasSubstr("[4, 5]"), HasSubstr("[5, 4]")));
  }
}

TEST(ParameterBuilderTest, HandsOutTheBuildersDtype) {
  // Both values are exact in half precision, so the widened floats can be compared for equality.
  at::Tensor half = at::tensor({1.5f, -2.25f}).to(at::kHalf);
  auto b = map_builder({{"x", half}});
  at::Tensor got = b.get("x", {2});
  EXPECT_EQ(got.scalar_type(), at::kFloat);
  EXPECT_TRUE(got.equal(at::tensor({1.5f, -2.25f})));
  auto f16 = ParameterBuilder::from_tensors({{"x", got}}, at::kHalf, ComputeDevice::cpu());
  EXPECT_EQ(f16.get("x", {2}).scalar_type(), at::kHalf);
}

}  // namespace
}  // namespace kovi
