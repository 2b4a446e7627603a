#include "engine/network/vision.h"

#include "engine/compute/stored_weight.h"
#include "engine/error.h"
#include "engine/network/attention.h"
#include "engine/network/linear.h"
#include "support/model_fixture.h"
#include "support/vector_levels.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cmath>

namespace kovi {
namespace {

// A patch embedding whose convolution is zero, so its output is the position term.
PatchEmbedding position_only_embedding(const VisionConfig& config, const at::Tensor& table) {
  const auto E = int64_t(config.hidden_size), P = int64_t(config.patch_size);
  auto b = ParameterBuilder::from_tensors(
      {{"embeddings.patch_embedding.weight", at::zeros({E, 3, P, P})},
       {"embeddings.patch_embedding.bias", at::zeros({E})},
       {"embeddings.position_embedding.weight", table}},
      at::kFloat, ComputeDevice::cpu());
  return PatchEmbedding::load(config, b);
}

// A 27 × 27 table whose row for grid cell (r, c) holds (r, c) in its first two values.
at::Tensor coordinate_table(int64_t side, int64_t width) {
  at::Tensor table = at::zeros({side * side, width});
  for (int64_t r = 0; r < side; ++r)
    for (int64_t c = 0; c < side; ++c) {
      table[r * side + c][0] = double(r);
      table[r * side + c][1] = double(c);
    }
  return table;
}

TEST(VisionTest, PositionTableResizesByNearestNeighbour) {
  VisionConfig config;
  config.hidden_size = 4;
  config.image_size = 378;  // 27 × 27 table of 14-pixel patches
  auto embedding = position_only_embedding(config, coordinate_table(27, 4));

  // 27 -> 28: output row 27 reads source row min(26, ⌊27·27/28⌋) = 26, row 14 reads ⌊14·27/28⌋ = 13.
  at::Tensor resized = embedding.interpolate_pos_encoding(28, 28).view({28, 28, 4});
  const std::pair<int64_t, int64_t> rows[] = {{0, 0}, {1, 0}, {14, 13}, {26, 25}, {27, 26}};
  for (auto [out, source] : rows) {
    SCOPED_TRACE(out);
    EXPECT_EQ(resized[out][5][0].item<float>(), float(source));
    EXPECT_EQ(resized[5][out][1].item<float>(), float(source));
  }
  // Shrinking picks every other source row of 27 for 13 outputs: ⌊r·27/13⌋.
  at::Tensor shrunk = embedding.interpolate_pos_encoding(13, 2).view({13, 2, 4});
  EXPECT_EQ(shrunk[12][0][0].item<float>(), 24.0f);
  EXPECT_EQ(shrunk[0][1][1].item<float>(), 13.0f);
}

TEST(VisionTest, PositionTermByGridSize) {
  VisionConfig config;
  config.hidden_size = 4;
  config.image_size = 378;
  at::Tensor table = coordinate_table(27, 4);
  auto embedding = position_only_embedding(config, table);
  // 384 px: 27 × 27, the last 6 pixel rows and columns ignored, table added unchanged.
  auto square = embedding.forward(at::randn({1, 3, 384, 384}));
  EXPECT_EQ(square.gh, 27);
  EXPECT_TRUE(square.embeddings[0].equal(table));
  // 9 × 81 patches: as many as the table's rows, so the table is added in stored order.
  auto flat = embedding.forward(at::randn({1, 3, 9 * 14, 81 * 14}));
  EXPECT_EQ(flat.gh, 9);
  EXPECT_EQ(flat.gw, 81);
  EXPECT_TRUE(flat.embeddings[0].equal(table));
  // A batch of two cannot take the position term without broadcasting.
  EXPECT_ANY_THROW(embedding.forward(at::randn({2, 3, 384, 384})));
}

TEST(VisionTest, RotaryTableRotatesWithRowThenColumn) {
  const int64_t head_dim = 16, R = head_dim / 2, F = R - R / 2;
  SigLIPRotaryEmbedding rope(R, ComputeDevice::cpu());
  const int64_t gh = 20, gw = 100;  // the wide grid of a 280 × 1400 pixel input
  RotaryTable table = vision_rotary_table(rope, gh, gw);
  ASSERT_EQ(table.cos.sizes(), (std::vector<int64_t>{gh * gw, head_dim}));
  for (int64_t k : {0, 99, 100, 1234, 1999}) {
    SCOPED_TRACE(k);
    const int64_t row = k / gw, col = k % gw;
    for (int64_t i = 0; i < F; ++i) {
      const float inv = 1.0f / std::pow(10000.0f, float(2 * i) / float(R));
      EXPECT_NEAR(table.cos[k][i].item<float>(), std::cos(float(row) * inv), 1e-5);
      EXPECT_NEAR(table.sin[k][F + i].item<float>(), std::sin(float(col) * inv), 1e-5);
      EXPECT_EQ(table.cos[k][R + i].item<float>(), table.cos[k][i].item<float>());
      EXPECT_EQ(table.sin[k][R + F + i].item<float>(), table.sin[k][F + i].item<float>());
    }
  }
}

// The tower against a plain restatement in the tensor library's own operations
// (unblocked attention, at::linear), which checks the fast products and the
// blocked attention on real shapes.
at::Tensor reference_tower(const testing::WeightMap& w, const VisionConfig& c, const at::Tensor& pixels) {
  auto get = [&](const std::string& name) { return w.at("visual.vision_model." + name); };
  const int64_t E = c.hidden_size, H = c.num_attention_heads, D = E / H, P = c.patch_size;
  at::Tensor x = at::conv2d(pixels, get("embeddings.patch_embedding.weight"), get("embeddings.patch_embedding.bias"), {P, P});
  const int64_t gh = x.size(2), gw = x.size(3), n = gh * gw;
  x = x.flatten(2).transpose(1, 2);
  const int64_t side = c.image_size / P;
  at::Tensor table = get("embeddings.position_embedding.weight").view({1, side, side, E}).permute({0, 3, 1, 2});
  x = x + at::upsample_nearest2d(table, {gh, gw}).permute({0, 2, 3, 1}).reshape({1, n, E});
  // Rotary angles: row angles then column angles, written twice.
  const int64_t R = D / 2, F = R / 2;
  at::Tensor inv = 1.0 / at::pow(10000.0, at::arange(0, F, at::kDouble) * 2 / double(R));
  at::Tensor rows = at::arange(n, at::kDouble).div(gw, "floor"), cols = at::arange(n, at::kDouble).remainder(gw);
  at::Tensor angles = at::cat({rows.unsqueeze(1) * inv, cols.unsqueeze(1) * inv}, 1);
  angles = at::cat({angles, angles}, 1).to(at::kFloat);
  auto rotate = [&](const at::Tensor& t) {
    at::Tensor rot = at::cat({-t.narrow(-1, D / 2, D / 2), t.narrow(-1, 0, D / 2)}, -1);
    return t * angles.cos() + rot * angles.sin();
  };
  for (std::size_t i = 0; i < c.num_hidden_layers; ++i) {
    auto l = [&](const std::string& name) { return get("encoder.layers." + std::to_string(i) + "." + name); };
    auto lin = [&](const at::Tensor& t, const std::string& name) { return at::linear(t, l(name + ".weight"), l(name + ".bias")); };
    at::Tensor h = at::layer_norm(x, {E}, l("layer_norm1.weight"), l("layer_norm1.bias"), c.layer_norm_eps);
    auto heads = [&](const at::Tensor& t) { return t.view({1, n, H, D}).transpose(1, 2); };
    at::Tensor q = rotate(heads(lin(h, "self_attn.q_proj"))), k = rotate(heads(lin(h, "self_attn.k_proj")));
    at::Tensor v = heads(lin(h, "self_attn.v_proj"));
    at::Tensor a = at::softmax(at::matmul(q, k.transpose(-1, -2)) / std::sqrt(double(D)), -1).matmul(v);
    x = x + lin(a.transpose(1, 2).reshape({1, n, E}), "self_attn.out_proj");
    h = at::layer_norm(x, {E}, l("layer_norm2.weight"), l("layer_norm2.bias"), c.layer_norm_eps);
    x = x + lin(at::gelu(lin(h, "mlp.fc1")), "mlp.fc2");
  }
  return at::layer_norm(x, {E}, get("post_layernorm.weight"), get("post_layernorm.bias"), c.layer_norm_eps);
}

TEST(VisionTest, TowerMatchesThePlainFormulas) {
  ModelConfig config = testing::tiny_model_config();
  auto weights = testing::make_model_weights(config);
  auto b = ParameterBuilder::from_tensors(weights, at::kFloat, ComputeDevice::cpu());
  VisionModel tower = VisionModel::create(config.vision_config, b.push_prefix("visual").push_prefix("vision_model"),
                                          ComputeDevice::cpu());
  // 5 × 3 patches: the 4 × 4 table is resized, and the grid is not square.
  at::Tensor pixels = at::rand({1, 3, 70, 42}) * 2 - 1;
  auto out = tower.forward(pixels, true);
  EXPECT_EQ(out.h, 5);
  EXPECT_EQ(out.w, 3);
  at::Tensor expected = reference_tower(weights, config.vision_config, pixels);
  EXPECT_TRUE(at::allclose(out.features, expected, 1e-4, 1e-4)) << (out.features - expected).abs().max();
  // Without rotation the result differs: the flag reaches the layers.
  EXPECT_FALSE(at::allclose(tower.forward(pixels, false).features, out.features, 1e-3, 1e-3));
}

TEST(VisionTest, TowerAsOneTeamJobEqualsTheLayerByLayerTower) {
  // 20 × 15 patches: three row tiles, a last block of 44 keys, five heads of 48;
  // F16 maps widened in several runs with a part block, or F32 maps packed at load.
  ModelConfig config = testing::tiny_model_config();
  VisionConfig& v = config.vision_config;
  v.hidden_size = 240;
  v.num_attention_heads = 5;
  v.intermediate_size = 2100;
  const auto all_weights = testing::make_model_weights(config);
  const at::Tensor pixels = at::rand({1, 3, 20 * 14, 15 * 14}) * 2 - 1;
  const int before = at::get_num_threads();
  for (at::ScalarType stored : {at::kHalf, at::kFloat}) {
    ParameterBuilder::StoredMap weights;
    for (const auto& [name, tensor] : all_weights) {
      if (name.rfind("visual.", 0) == 0) weights.emplace(name, StoredWeight::of(tensor.to(stored)));
    }
    auto b = ParameterBuilder::from_stored(std::move(weights), at::kFloat, ComputeDevice::cpu());
    VisionModel tower =
        VisionModel::create(v, b.push_prefix("visual").push_prefix("vision_model"), ComputeDevice::cpu());
    set_vision_team(false);
    const at::Tensor expected = tower.forward(pixels, true).features;
    set_vision_team(true);
    // The job's attention pieces at each vector width the CPU has.
    testing::at_each_vector_level([&] {
      for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(::testing::Message() << stored << ", " << threads << " threads");
        at::set_num_threads(threads);
        // The products of a team job are its own pieces: the counters of whole products see none.
        reset_matmul_stats();
        enable_matmul_stats(true);
        const at::Tensor got = tower.forward(pixels, true).features;
        enable_matmul_stats(false);
        EXPECT_EQ(matmul_stats().calls, 0) << "the tower ran layer by layer";
        ASSERT_EQ(got.sizes(), expected.sizes());
        EXPECT_TRUE(at::allclose(got, expected, 1e-4, 1e-4)) << (got - expected).abs().max();
        // The calling thread keeps its own thread count for what follows.
        EXPECT_EQ(at::get_num_threads(), threads);
      }
    });
    at::set_num_threads(before);
  }
}

TEST(AttentionKernelTest, BlockedGroupedAttentionEqualsTheFormula) {
  // 300 query rows over 4096 keys and 16 heads exceed one block's score budget.
  const int64_t H = 16, KV = 2, S = 300, T = 4096, D = 8;
  at::Tensor q = at::randn({1, H, S, D}), k = at::randn({1, KV, T, D}), v = at::randn({1, KV, T, D});
  at::Tensor mask = at::randn({1, 1, S, T});
  at::Tensor got = attention(q, k, v, 0.3, mask);
  // Head j uses key/value head ⌊j / 8⌋.
  at::Tensor kr = k.repeat_interleave(H / KV, 1), vr = v.repeat_interleave(H / KV, 1);
  at::Tensor expected = at::softmax(at::matmul(q, kr.transpose(-1, -2)) * 0.3 + mask, -1).matmul(vr);
  expected = expected.transpose(1, 2).reshape({1, S, H * D});
  EXPECT_TRUE(at::allclose(got, expected, 1e-4, 1e-5)) << (got - expected).abs().max();
}

TEST(AttentionKernelTest, QueryHeadsShareKeyValueHeadsInOrder) {
  // Values of key/value head g are all g + 1, so each output head shows which one it read.
  const int64_t H = 16, KV = 2, T = 5, D = 4;
  at::Tensor v = at::cat({at::full({1, 1, T, D}, 1.0), at::full({1, 1, T, D}, 2.0)}, 1);
  at::Tensor out = attention(at::randn({1, H, 3, D}), at::randn({1, KV, T, D}), v, 0.5, at::Tensor());
  out = out.view({1, 3, H, D});
  for (int64_t head = 0; head < H; ++head) {
    SCOPED_TRACE(head);
    EXPECT_TRUE(at::allclose(out.select(2, head), at::full({1, 3, D}, head < 8 ? 1.0 : 2.0)));
  }
}

TEST(LinearTest, TiledProductsEqualTheWholeProduct) {
  // Products of many rows run in tiles of about 128 rows by panels of whole
  // 64-column blocks. Row counts just under, at and past a tile and that split
  // into unequal chunks; widths of one block, of one panel with a part block,
  // and of several panels with a narrower last one; input widths that are not
  // whole vectors.
  struct Case {
    int64_t rows, in, out;
  };
  const Case cases[] = {{127, 33, 70},   {128, 33, 70},   {129, 75, 64},    {300, 75, 1000},
                        {257, 33, 1300}, {611, 130, 576}, {1000, 17, 1601}, {130, 1152, 3456}};
  at::manual_seed(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << c.in << " -> " << c.out);
    at::Tensor w = at::randn({c.out, c.in}), bias = at::randn({c.out});
    at::Tensor x = at::randn({1, c.rows, c.in});
    at::Tensor expected = at::linear(x.to(at::kDouble), w.to(at::kDouble), bias.to(at::kDouble));
    const double bound = 1e-5 * std::sqrt(double(c.in)) * expected.abs().max().item<double>();
    at::Tensor got = Linear(w, bias).forward(x);
    ASSERT_EQ(got.sizes(), expected.sizes());
    EXPECT_LT((got.to(at::kDouble) - expected).abs().max().item<double>(), bound);
    at::Tensor unbiased = Linear(w, at::Tensor()).forward(x);
    EXPECT_LT((unbiased.to(at::kDouble) - (expected - bias.to(at::kDouble))).abs().max().item<double>(), bound);
  }
}

TEST(LinearTest, ProductInPiecesEqualsTheWholeProduct) {
  // A map over F16 weights widened in runs (the last with a part block), or over
  // F32 weights packed at load, multiplied tile by tile equals its own product.
  struct Case {
    int64_t rows, in, out;
    at::ScalarType stored;
  };
  const Case cases[] = {{300, 240, 2100, at::kHalf}, {130, 2100, 240, at::kHalf}, {77, 33, 70, at::kHalf},
                        {300, 240, 240, at::kHalf},  {300, 240, 720, at::kFloat}};
  // oneDNN picks the weight layout for the CPU; some CPUs get a plain one with no
  // column blocks, and then no map splits into pieces.
  if (!TiledProduct::plan(Linear({StoredWeight::of(at::randn({720, 240}))}, at::Tensor()), 300)) {
    GTEST_SKIP() << "oneDNN's weight layout on this CPU has no column panels";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << c.in << " -> " << c.out << ", " << c.stored);
    Linear map({StoredWeight::of(at::randn({c.out, c.in}).to(c.stored))}, at::randn({c.out}));
    auto product = TiledProduct::plan(map, c.rows);
    ASSERT_TRUE(product);
    ASSERT_EQ(product->packed_weight() != nullptr, c.stored == at::kFloat);
    at::Tensor x = at::randn({c.rows, c.in});
    std::vector<float> weight(product->weight_floats()), scratch(product->widen_scratch_floats());
    for (int64_t r = 0; r < product->widen_runs(); ++r) {
      product->widen_run(r, scratch.data());
      product->store_run(r, scratch.data(), weight.data());
    }
    at::Tensor got = at::zeros({c.rows, c.out});
    for (int64_t t = 0; t < product->tiles(); ++t) {
      const ProductTile tile = product->tile(t);
      ASSERT_LE(tile.rows, product->max_tile_rows());
      ASSERT_LE(tile.columns, product->max_tile_columns());
      at::Tensor out = at::empty({tile.rows, tile.columns});
      product->multiply_tile(t, x.narrow(0, tile.first_row, tile.rows).contiguous().data_ptr<float>(),
                             product->packed_weight() ? product->packed_weight() : weight.data(), out.data_ptr<float>());
      got.narrow(0, tile.first_row, tile.rows).narrow(1, tile.first_column, tile.columns).add_(out);
    }
    const at::Tensor expected = map.forward(x);
    EXPECT_TRUE(at::allclose(got, expected, 1e-5, 1e-4)) << (got - expected).abs().max();
  }
}

TEST(LinearTest, FastProductsEqualTheLibrarysOwn) {
  at::Tensor w = at::randn({70, 33}), bias = at::randn({70});
  Linear with_bias(w, bias), without(w, at::Tensor());
  for (int64_t rows : {1, 7, 300}) {
    SCOPED_TRACE(rows);
    at::Tensor x = at::randn({2, rows, 33});
    EXPECT_TRUE(at::allclose(with_bias.forward(x), at::linear(x, w, bias), 1e-4, 1e-5));
    EXPECT_TRUE(at::allclose(without.forward(x), at::linear(x, w), 1e-4, 1e-5));
  }
  // Strided operands (a transposed view) and broadcasting over a leading axis of 1.
  at::Tensor a = at::randn({3, 9, 5}), b = at::randn({1, 6, 5}).transpose(1, 2);
  EXPECT_TRUE(at::allclose(scaled_matmul(a, b, 0.5), at::matmul(a, b) * 0.5, 1e-5, 1e-6));
}

}  // namespace
}  // namespace kovi
