#include "engine/network/attention.h"

#include "engine/compute/cpu_isa.h"
#include "engine/network/vlm.h"
#include "support/model_fixture.h"
#include "support/vector_levels.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kovi {
namespace {

// softmax(scale · q·kᵀ) · v in double precision, heads repeated for grouped queries: (B, S, H·Dv).
at::Tensor reference_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale) {
  const int64_t group = q.size(1) / k.size(1);
  at::Tensor qd = q.to(at::kDouble), kd = k.to(at::kDouble).repeat_interleave(group, 1);
  at::Tensor vd = v.to(at::kDouble).repeat_interleave(group, 1);
  at::Tensor out = at::softmax(at::matmul(qd, kd.transpose(-1, -2)) * scale, -1).matmul(vd);
  return out.transpose(1, 2).reshape({q.size(0), q.size(2), -1}).to(at::kFloat);
}

// Largest |got − expected| relative to the largest |expected|.
double relative_error(const at::Tensor& got, const at::Tensor& expected) {
  return (got - expected).abs().max().item<double>() / expected.abs().max().item<double>();
}

using testing::vector_levels;
using testing::width_of;

// body() at each vector level, where the fused forms must run.
template <typename Body>
void at_each_vector_level(Body&& body) {
  testing::at_each_vector_level([&] {
    ASSERT_TRUE(fused_attention_available());
    body();
  });
}

TEST(FusedAttentionTest, RunsAtEveryVectorLevelAndNotOnPlainLoops) {
  struct Case {
    CpuIsa isa;
    bool fused;
    int64_t value_width;  // of a head of 72, laid out for the fused pieces
  };
  const Case cases[] = {{CpuIsa::Avx512, true, 80}, {CpuIsa::Avx2, true, 72}, {CpuIsa::Portable, false, 0}};
  for (const Case& c : cases) {
    if (c.isa > cpu_isa_supported()) continue;
    SCOPED_TRACE(width_of(c.isa));
    ScopedCpuIsa level(c.isa);
    EXPECT_EQ(fused_attention_available(), c.fused);
    EXPECT_EQ(fused_attention_pieces_fit(72, 72), c.fused);
    EXPECT_EQ(decode_step_attention_fits(at::empty({1}), 128), c.fused);
    if (c.fused) EXPECT_EQ((FusedAttentionShape{100, 72, 72}.value_width()), c.value_width);
  }
}

TEST(FusedAttentionTest, EqualsTheBlockedFormOnOddShapes) {
  if (vector_levels().empty()) GTEST_SKIP() << "this CPU has neither AVX2 nor AVX-512";
  struct Case {
    int64_t batch, heads, kv_heads, rows, keys, head_dim;
  };
  // Lengths around the 64-row and 128-key blocks and the tiles of either width
  // (16-wide: 8 rows, 32 keys; 8-wide: 6 and 4 rows, 16 keys); head sizes that
  // are and are not whole vectors or whole groups of three 8-wide vectors (72 is
  // the vision tower's).
  const Case cases[] = {
      {1, 3, 3, 37, 37, 72},   {1, 16, 16, 130, 130, 72}, {2, 5, 5, 17, 200, 8},  {1, 4, 2, 64, 129, 128},
      {1, 6, 3, 71, 1, 20},    {1, 1, 1, 16, 257, 16},    {1, 16, 2, 33, 127, 128}, {1, 7, 7, 200, 65, 100},
      {1, 2, 1, 63, 143, 40},  {1, 3, 3, 1, 9, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "B " << c.batch << " H " << c.heads << " KV " << c.kv_heads << " S "
                                    << c.rows << " T " << c.keys << " D " << c.head_dim);
    at::Tensor q = at::randn({c.batch, c.heads, c.rows, c.head_dim});
    at::Tensor k = at::randn({c.batch, c.kv_heads, c.keys, c.head_dim});
    at::Tensor v = at::randn({c.batch, c.kv_heads, c.keys, c.head_dim});
    const double scale = 1.0 / std::sqrt(double(c.head_dim));
    at::Tensor blocked = attention(q, k, v, scale, at::Tensor(), AttentionKernel::Blocked);
    at::Tensor expected = reference_attention(q, k, v, scale);
    at_each_vector_level([&] {
      at::Tensor fused = attention(q, k, v, scale, at::Tensor(), AttentionKernel::Fused);
      ASSERT_EQ(fused.sizes(), expected.sizes());
      EXPECT_LT(relative_error(fused, expected), 1e-5);
      EXPECT_LT(relative_error(fused, blocked), 1e-5);
    });
  }
}

TEST(FusedAttentionTest, LargeScoresAndStridedInputs) {
  if (vector_levels().empty()) GTEST_SKIP() << "this CPU has neither AVX2 nor AVX-512";
  // Scores of ±100 and more: the running maximum keeps every exponential in range,
  // and a later key block with a larger maximum rescales what came before.
  // Fixed inputs: at scores this large the F32 rounding of a score alone comes
  // near the bound, and now and then a random draw went past it.
  at::manual_seed(11);
  at::Tensor q = at::randn({1, 2, 50, 24}) * 4, k = at::randn({1, 2, 300, 24}) * 4;
  at::Tensor v = at::randn({1, 300, 2, 24}).transpose(1, 2);  // a strided view
  k.select(2, 299).mul_(3);
  at::Tensor expected = reference_attention(q, k, v, 0.5);
  at_each_vector_level([&] {
    at::Tensor fused = attention(q, k, v, 0.5, at::Tensor(), AttentionKernel::Fused);
    EXPECT_FALSE(fused.isnan().any().item<bool>());
    EXPECT_LT(relative_error(fused, expected), 1e-5);
  });
}

// The additive causal mask of `rows` queries (the last ones) over `keys` keys: (1, 1, rows, keys).
at::Tensor causal_mask(int64_t rows, int64_t keys) {
  return at::full({rows, keys}, -std::numeric_limits<float>::infinity()).triu_(keys - rows + 1).view({1, 1, rows, keys});
}

TEST(FusedAttentionTest, CausalFormEqualsTheMaskedBlockedForm) {
  if (vector_levels().empty()) GTEST_SKIP() << "this CPU has neither AVX2 nor AVX-512";
  struct Case {
    int64_t heads, kv_heads, rows, keys, head_dim;
  };
  // Query blocks ending before, on and after key block edges; cached keys ahead
  // of the queries (keys > rows); a single row; head sizes with vector tails.
  const Case cases[] = {
      {16, 2, 130, 130, 128}, {3, 3, 37, 37, 72}, {4, 2, 64, 200, 20}, {2, 1, 1, 129, 16},
      {5, 5, 257, 257, 8},    {8, 4, 71, 71, 100}, {2, 2, 129, 300, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "H " << c.heads << " KV " << c.kv_heads << " S " << c.rows << " T "
                                      << c.keys << " D " << c.head_dim);
    at::Tensor q = at::randn({1, c.heads, c.rows, c.head_dim});
    at::Tensor k = at::randn({1, c.kv_heads, c.keys, c.head_dim});
    at::Tensor v = at::randn({1, c.kv_heads, c.keys, c.head_dim});
    at::Tensor mask = causal_mask(c.rows, c.keys);
    ASSERT_TRUE(is_causal_mask(mask, c.rows, c.keys));
    const double scale = 1.0 / std::sqrt(double(c.head_dim));
    at::Tensor blocked = attention(q, k, v, scale, mask, AttentionKernel::Blocked);
    at_each_vector_level([&] {
      at::Tensor fused = causal_attention(q, k, v, scale, mask, AttentionKernel::Fused);
      EXPECT_LT(relative_error(fused, blocked), 1e-5);
    });
  }
}

// The pieces as the vision tower's team job calls them: each block of keys and
// values laid out from rows of a wider matrix, then each block of query rows
// attended into rows of a wider output.
TEST(FusedAttentionTest, PiecesEqualTheFormula) {
  if (vector_levels().empty()) GTEST_SKIP() << "this CPU has neither AVX2 nor AVX-512";
  struct Case {
    int64_t rows, keys, head_dim, value_dim;
  };
  const Case cases[] = {{130, 130, 72, 72}, {1, 1, 8, 8},       {64, 300, 20, 20},
                        {200, 129, 100, 100}, {65, 257, 128, 128}, {70, 140, 24, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "S " << c.rows << " T " << c.keys << " D " << c.head_dim << " Dv "
                                      << c.value_dim);
    const int64_t D = c.head_dim, Dv = c.value_dim, stride = D + Dv + 3, out_stride = Dv + 5;
    at::Tensor q = at::randn({c.rows, D});
    at::Tensor kv = at::randn({c.keys, stride});  // keys, then values, then columns neither reads
    at::Tensor k = kv.narrow(1, 0, D), v = kv.narrow(1, D, Dv);
    const double scale = 1.0 / std::sqrt(double(D));
    at::Tensor expected = reference_attention(q.view({1, 1, c.rows, D}), k.view({1, 1, c.keys, D}),
                                              v.view({1, 1, c.keys, Dv}), scale)
                              .view({c.rows, Dv});
    at_each_vector_level([&] {
      ASSERT_TRUE(fused_attention_pieces_fit(D, Dv));
      const FusedAttentionShape shape{c.keys, D, Dv};
      std::vector<float> kt(std::size_t(shape.key_floats())), vp(std::size_t(shape.value_floats()));
      for (int64_t b = 0; b < shape.key_blocks(); ++b) {
        const int64_t first = b * kFusedKeyBlock, valid = std::min(kFusedKeyBlock, c.keys - first);
        fused_attention_layout(shape, k.data_ptr<float>() + first * stride, stride, v.data_ptr<float>() + first * stride,
                               stride, valid, kt.data() + b * D * kFusedKeyBlock,
                               vp.data() + b * kFusedKeyBlock * shape.value_width());
      }
      at::Tensor out = at::full({c.rows, out_stride}, NAN);
      for (int64_t first = 0; first < c.rows; first += kFusedQueryBlock) {
        fused_attention_rows(shape, q.data_ptr<float>() + first * D, std::min(kFusedQueryBlock, c.rows - first),
                             kt.data(), vp.data(), scale, out.data_ptr<float>() + first * out_stride, out_stride);
      }
      EXPECT_LT(relative_error(out.narrow(1, 0, Dv), expected), 1e-5);
      EXPECT_TRUE(out.narrow(1, Dv, out_stride - Dv).isnan().all().item<bool>());  // nothing past a row
    });
  }
}

TEST(FusedAttentionTest, OnlyTheCausalMaskCountsAsCausal) {
  at::Tensor mask = causal_mask(5, 7);
  at::Tensor nudged = mask.clone();
  nudged.index_put_({0, 0, 4, 0}, -1.0f);
  at::Tensor opened = mask.clone();
  opened.index_put_({0, 0, 0, 6}, 0.0f);
  struct Case {
    at::Tensor mask;
    int64_t rows, keys;
    bool causal;
  } cases[] = {
      {mask, 5, 7, true},        {mask.view({5, 7}), 5, 7, true}, {nudged, 5, 7, false}, {opened, 5, 7, false},
      {mask, 7, 5, false},       {causal_mask(4, 4), 4, 4, true}, {at::zeros({1, 1, 4, 4}), 4, 4, false},
      {at::Tensor(), 4, 4, false}, {causal_mask(4, 4).to(at::kDouble), 4, 4, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_causal_mask(c.mask, c.rows, c.keys), c.causal) << &c - cases;
}

struct GreedyStep {
  int64_t id;
  double gap;  // between the best and the second-best logit
};

// The prompt of a 10 × 8 patch image, then greedy steps on the cache.
std::vector<GreedyStep> greedy_steps(const PaddleOCRVL& model, const at::Tensor& pixels, int steps) {
  auto vision = model.vision().forward(pixels, true);
  at::Tensor image = model.projector().forward(vision.features, vision.t, vision.h, vision.w);
  const LanguageModel& lm = model.language();
  const int64_t pre = 3, post = 4;
  at::Tensor ids = at::arange(1000, 1000 + pre + post, at::kLong).view({1, pre + post});
  at::Tensor embeddings = at::cat({lm.embed(ids.narrow(1, 0, pre)), image, lm.embed(ids.narrow(1, pre, post))}, 1);
  const int64_t length = embeddings.size(1);
  LayerKVCache cache = lm.create_kv_cache(length + steps);
  at::Tensor hidden = lm.forward_hidden(embeddings, model.build_position_ids(pre, 1, vision.h / 2, vision.w / 2, post),
                                        model.create_causal_mask(std::size_t(length)), cache);
  at::Tensor logits = lm.logits(hidden.select(1, length - 1));
  std::vector<GreedyStep> out;
  for (int n = 0; n < steps; ++n) {
    auto [values, indices] = logits.topk(2, -1);
    out.push_back({indices[0][0].item<int64_t>(), (values[0][0] - values[0][1]).item<double>()});
    at::Tensor step = lm.embed(indices.select(1, 0).view({1, 1}));
    hidden = lm.forward_hidden(step, at::full({3, 1, 1}, length + n, at::kInt), at::Tensor(), cache);
    logits = lm.logits(hidden.select(1, 0));
  }
  return out;
}

// x·cos + rotate_half(x)·sin over the last axis.
at::Tensor rotated(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  const int64_t half = x.size(-1) / 2;
  at::Tensor turned = at::cat({-x.narrow(-1, half, half), x.narrow(-1, 0, half)}, -1);
  return x * cos + turned * sin;
}

// A decode step against caches of every length from short to many runs of
// positions: the new key and value land in their slot, and the output is the
// attention of the rotated query over all positions so far, in the step's own
// form and in the pieces a team job schedules, at every vector width this CPU runs.
TEST(FusedAttentionTest, DecodeStepEqualsTheFormulaOverAnyCacheLength) {
  if (!decode_step_attention_fits(at::empty({1}), 128)) GTEST_SKIP() << "this CPU has no 8- or 16-wide vectors";
  struct Case {
    int64_t heads, kv_heads, length, head_dim;
  };
  // Groups of 1 to 12 heads: whole and partial vectors of heads, tiles of 4 heads and fewer.
  const Case cases[] = {{16, 2, 0, 128}, {16, 2, 63, 128}, {16, 2, 1271, 128}, {6, 3, 200, 72},
                        {4, 1, 517, 20}, {3, 3, 129, 16},  {8, 8, 64, 100},    {2, 1, 70, 38},
                        {6, 2, 90, 24},  {20, 2, 333, 128}, {5, 1, 41, 56}, {12, 1, 90, 272}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "H " << c.heads << " KV " << c.kv_heads << " length " << c.length << " D "
                                    << c.head_dim);
    const int64_t capacity = c.length + 3, D = c.head_dim;
    at::Tensor qkv = at::randn({1, 1, (c.heads + 2 * c.kv_heads) * D});
    at::Tensor angles = at::rand({1, 1, D / 2}) * 6;
    at::Tensor cos = at::cat({angles.cos(), angles.cos()}, -1), sin = at::cat({angles.sin(), angles.sin()}, -1);
    at::Tensor keys = at::randn({1, c.kv_heads, capacity, D}) * 2, values = at::randn({1, c.kv_heads, capacity, D});
    at::Tensor old_keys = keys.clone(), old_values = values.clone();
    const double scale = 1.0 / std::sqrt(double(D));

    at::Tensor heads = qkv.view({c.heads + 2 * c.kv_heads, D});
    at::Tensor q = rotated(heads.narrow(0, 0, c.heads), cos.view({D}), sin.view({D}));
    at::Tensor k_new = rotated(heads.narrow(0, c.heads, c.kv_heads), cos.view({D}), sin.view({D}));
    at::Tensor v_new = heads.narrow(0, c.heads + c.kv_heads, c.kv_heads);
    old_keys.select(2, c.length).copy_(k_new);
    old_values.select(2, c.length).copy_(v_new);
    at::Tensor expected = reference_attention(q.view({1, c.heads, 1, D}), old_keys.narrow(2, 0, c.length + 1),
                                              old_values.narrow(2, 0, c.length + 1), scale);

    // The step's own form takes rows of up to 128 floats; the pieces below take any.
    if (decode_step_attention_fits(qkv, D)) {
      at::Tensor out = decode_step_attention(qkv, cos, sin, keys, values, c.length, c.heads, c.kv_heads, scale);
      EXPECT_TRUE(at::allclose(keys, old_keys, 1e-6, 1e-6));
      EXPECT_TRUE(at::equal(values, old_values));
      ASSERT_EQ(out.sizes(), expected.sizes());
      EXPECT_LT(relative_error(out, expected), 1e-5);
    }

    // The pieces, with the new position taken from the step's own rows instead of the cache.
    at::Tensor queries = q.contiguous(), new_key = k_new.contiguous(), new_value = v_new.contiguous();
    at::Tensor stale_keys = old_keys.clone(), stale_values = old_values.clone();
    stale_keys.select(2, c.length).fill_(NAN);
    stale_values.select(2, c.length).fill_(NAN);
    const int best = split_decode_attention(c.heads, c.kv_heads, D, c.length + 1, 8, scale).lanes;
    for (int lanes : {1, 8, 16}) {
      if (lanes > best) continue;
      SCOPED_TRACE(::testing::Message() << lanes << " lanes");
      DecodeAttentionSplit split = split_decode_attention(c.heads, c.kv_heads, D, c.length + 1, 8, scale);
      split.lanes = lanes;
      const int64_t group = c.heads / c.kv_heads, stride = D + 2;
      std::vector<float> scores(std::size_t(split.scores_floats())), partials(std::size_t(c.heads * split.runs * stride));
      for (int64_t task = 0; task < split.tasks(); ++task) {
        const auto [g, r, first, count] = split.run(task);
        decode_attention_task(split, task, queries.data_ptr<float>(), stale_keys.data_ptr<float>(),
                              stale_values.data_ptr<float>(), capacity, scores.data(),
                              partials.data() + (g * group * split.runs + r) * stride, split.runs * stride,
                              new_key.data_ptr<float>() + g * D, new_value.data_ptr<float>() + g * D);
      }
      at::Tensor pieces = at::empty({1, 1, c.heads * D});
      for (int64_t h = 0; h < c.heads; ++h) {
        merge_decode_attention(split, h, partials.data(), pieces.data_ptr<float>() + h * D);
      }
      EXPECT_LT(relative_error(pieces, expected), 1e-5);
    }
  }
}

TEST(FusedAttentionTest, DecodeRunsCoverEveryPositionOnceLongestFirst) {
  struct Case {
    int64_t kv_heads, positions;
    int threads;
  };
  const Case cases[] = {{2, 1, 8},    {2, 63, 8},    {2, 129, 8}, {2, 1272, 8},
                        {2, 1272, 64}, {1, 5000, 3}, {3, 300, 1}, {1, 100000, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "KV " << c.kv_heads << " positions " << c.positions << " threads " << c.threads);
    const DecodeAttentionSplit split = split_decode_attention(8 * c.kv_heads, c.kv_heads, 64, c.positions, c.threads, 1.0);
    ASSERT_EQ(split.tasks(), split.runs * c.kv_heads);
    std::vector<int64_t> next(std::size_t(c.kv_heads), 0);  // each head's first position not yet covered
    int64_t longest = 0, previous = std::numeric_limits<int64_t>::max();
    for (int64_t task = 0; task < split.tasks(); ++task) {
      const auto [g, r, first, count] = split.run(task);
      ASSERT_LT(g, c.kv_heads);
      EXPECT_EQ(r, task / c.kv_heads);
      EXPECT_EQ(first, next[std::size_t(g)]);
      EXPECT_GT(count, 0);
      if (r > 0) EXPECT_LE(count, previous + 1);  // none longer than the run before it (but for rounding)
      if (g + 1 == c.kv_heads) previous = count;
      next[std::size_t(g)] = first + count;
      longest = std::max(longest, count);
    }
    for (int64_t end : next) EXPECT_EQ(end, c.positions);
    EXPECT_EQ(split.run_length, longest);
  }
}

TEST(FusedAttentionTest, TinyModelChoosesTheSameTokens) {
  if (vector_levels().empty()) GTEST_SKIP() << "this CPU has neither AVX2 nor AVX-512";
  const ModelConfig config = testing::tiny_model_config();
  const PaddleOCRVL model = PaddleOCRVL::create(
      config, ParameterBuilder::from_tensors(testing::make_model_weights(config), at::kFloat, ComputeDevice::cpu()),
      ComputeDevice::cpu());
  at::Tensor pixels = at::rand({1, 3, 140, 112}) * 2 - 1;  // 80 patches: two blocks of query rows
  set_default_attention_kernel(AttentionKernel::Blocked);
  const auto blocked = greedy_steps(model, pixels, 24);
  set_default_attention_kernel(AttentionKernel::Fused);
  at_each_vector_level([&] {
    const auto fused = greedy_steps(model, pixels, 24);
    // Rounding may flip a choice only where the two best logits nearly tie.
    for (std::size_t i = 0; i < blocked.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(fused[i].id, blocked[i].id);
      if (std::min(fused[i].gap, blocked[i].gap) < 1e-4) break;
    }
  });
  set_default_attention_kernel(AttentionKernel::Auto);
}

}  // namespace
}  // namespace kovi
