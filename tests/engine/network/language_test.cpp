/*
 * Checks a language decoder mostly by sending the same input along two routes and comparing the
 * results: cached single-token steps against one causal pass, steps run as one job against the
 * layer-by-layer way, and concurrent generations against a lone one. Smaller tests hold the rotary
 * table and the RMS norm to their formulas. The helpers build a decoder, position ids and an
 * additive causal mask; a prefill fills a key/value cache, and later steps extend it in token
 * order. The step team switch and ATen's thread count are set through free functions, so a change
 * to either outlasts the decoder it was made for.
 */
#include "engine/network/language.h"

#include "engine/error.h"
#include "support/gguf_writer.h"
#include "support/model_fixture.h"
#include "support/vector_levels.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

namespace kovi {
namespace {

LanguageModel tiny_decoder(const ModelConfig& config) {
  auto b = ParameterBuilder::from_tensors(testing::make_model_weights(config), at::kFloat, ComputeDevice::cpu());
  return LanguageModel::create(config, b, ComputeDevice::cpu());
}

// Position ids (3, 1, n) with distinct t, h and w rows, as image tokens have.
at::Tensor spread_positions(int64_t n) {
  at::Tensor t = at::arange(n, at::kInt);
  // Index 4 gets t = 4, h = 9 and w = 14. The three rows differ at each index from 0 up, so
  // reading the wrong row changes the rotation instead of passing unnoticed. The view adds the
  // batch axis of 1.
  return at::stack({t, t * 2 + 1, t * 3 + 2}).view({3, 1, n});
}

at::Tensor causal(int64_t n) {
  // An additive mask: triu_(1) keeps -inf above the diagonal and writes 0 elsewhere. For n = 3 the
  // first row is 0, -inf, -inf and the last is all 0, so a position sees itself and what came
  // before it.
  return at::full({n, n}, -INFINITY).triu_(1).view({1, 1, n, n});
}

TEST(LanguageTest, CachedStepEqualsALongerPrefill) {
  ModelConfig config = testing::tiny_model_config();
  LanguageModel decoder = tiny_decoder(config);
  const int64_t n = 9, more = 20;  // one step after n, then steps over more than a vector of keys
  at::Tensor embeddings = at::randn({1, n + more, int64_t(config.hidden_size)});
  at::Tensor positions = spread_positions(n + more);

  LayerKVCache full_cache = decoder.create_kv_cache();
  // The reference: all 29 positions in one pass, with logits for each of them.
  at::Tensor full = decoder.forward_with_cache(embeddings, positions, causal(n + more), full_cache);
  ASSERT_EQ(full.sizes(), (std::vector<int64_t>{1, n + more, int64_t(config.vocab_size)}));

  for (int64_t reserve : {0, 64}) {  // growing the cache, and appending into reserved room
    SCOPED_TRACE(reserve);
    LayerKVCache cache = decoder.create_kv_cache(reserve);
    // The first 9 rows of the long pass are a fair reference for this shorter one because the
    // causal mask hides positions 9 to 28 from them.
    at::Tensor prefix = decoder.forward_with_cache(embeddings.narrow(1, 0, n), positions.narrow(2, 0, n), causal(n), cache);
    EXPECT_TRUE(at::allclose(prefix, full.narrow(1, 0, n), 1e-4, 1e-4));
    // The undefined tensor stands for no mask. A single new token may attend to all cached keys,
    // since none of them lies after it.
    at::Tensor step = decoder.forward_with_cache(embeddings.narrow(1, n, 1), positions.narrow(2, n, 1), at::Tensor(), cache);
    EXPECT_EQ(cache[0].length(), n + 1);
    EXPECT_TRUE(at::allclose(step[0][0], full[0][n], 1e-4, 1e-4)) << (step[0][0] - full[0][n]).abs().max();
    for (int64_t i = n + 1; i < n + more; ++i) {
      step = decoder.forward_with_cache(embeddings.narrow(1, i, 1), positions.narrow(2, i, 1), at::Tensor(), cache);
      EXPECT_TRUE(at::allclose(step[0][0], full[0][i], 1e-4, 1e-4)) << i << ": " << (step[0][0] - full[0][i]).abs().max();
    }
    // Looks at the second layer's entry, where the check above looked at the first, so a layer
    // that stopped appending would show here: 9 prefilled positions and 20 steps make 29.
    EXPECT_EQ(cache[1].length(), n + more);
  }
}

TEST(LanguageTest, LayersBeyondTheCacheRunWithoutOne) {
  ModelConfig config = testing::tiny_model_config();
  LanguageModel decoder = tiny_decoder(config);
  LayerKVCache cache = decoder.create_kv_cache();
  cache.resize(1);  // two layers, one entry
  at::Tensor embeddings = at::randn({1, 4, int64_t(config.hidden_size)});
  // The second layer finds no entry in the cache and has to run on this pass's keys alone. That
  // the call returns is half of the test; the length below is the other half.
  decoder.forward_with_cache(embeddings, spread_positions(4), causal(4), cache);
  EXPECT_EQ(cache[0].length(), 4);
}

TEST(LanguageTest, RotaryTableTakesSectionsFromTHW) {
  const int64_t D = 16, F = D / 2;
  // The sections count frequencies, not table columns, and add up to F: 2 + 3 + 3 = 8 for D = 16.
  RotaryEmbedding rope(D, 500000.0, {2, 3, 3}, ComputeDevice::cpu());
  at::Tensor positions = at::tensor({7, 11, 13}, at::kInt).view({3, 1, 1});
  auto [cos, sin] = rope.forward(positions);
  ASSERT_EQ(cos.sizes(), (std::vector<int64_t>{1, 1, D}));
  for (int64_t j = 0; j < F; ++j) {
    SCOPED_TRACE(j);
    // Frequencies 0 and 1 turn with t = 7, 2 to 4 with h = 11, and 5 to 7 with w = 13. For j = 4
    // the inverse frequency is 500000^(-8/16), about 0.001414, which gives an angle of about
    // 0.01556.
    const float position = j < 2 ? 7.0f : j < 5 ? 11.0f : 13.0f;
    const float inv = 1.0f / std::pow(500000.0f, float(2 * j) / float(D));
    EXPECT_NEAR(sin[0][0][j].item<float>(), std::sin(position * inv), 1e-5);
    // The second half of the table repeats the first, so the comparison is exact rather than
    // within a tolerance.
    EXPECT_EQ(cos[0][0][j + F].item<float>(), cos[0][0][j].item<float>());
    EXPECT_EQ(sin[0][0][j + F].item<float>(), sin[0][0][j].item<float>());
  }
  // Two position rows instead of three must be refused, not read as a shorter table.
  EXPECT_ANY_THROW(rope.forward(at::zeros({2, 1, 1}, at::kInt)));
}

TEST(LanguageTest, RmsNormComputesInF32AndKeepsTheInputDtype) {
  auto b = ParameterBuilder::from_tensors({{"weight", at::tensor({1.0f, 2.0f})}}, at::kHalf, ComputeDevice::cpu());
  RmsNorm norm = RmsNorm::load(b, 2, 1e-5);
  at::Tensor x = at::tensor({3.0f, 4.0f}).to(at::kHalf);
  at::Tensor y = norm.forward(x);
  EXPECT_EQ(y.scalar_type(), at::kHalf);
  // The mean square is 12.5 and its root about 3.5355, so the outputs are about 0.8485 and 2.2627.
  // F16 values between 2 and 4 lie about 0.00195 apart; the 1e-3 tolerance just covers rounding
  // the second one.
  const float rms = std::sqrt((9.0f + 16.0f) / 2.0f + 1e-5f);
  EXPECT_NEAR(y[0].item<float>(), 3.0f / rms, 1e-3);
  EXPECT_NEAR(y[1].item<float>(), 8.0f / rms, 1e-3);
}

TEST(LanguageTest, RmsNormOfOneRowEqualsTheFormula) {
  // One row (a decode step) takes a loop of its own; several rows the library's operations.
  at::Tensor weight = at::rand({1027}) + 0.5;
  // The width 1027 is 1024 + 3, so a loop over vectors of 8 or 16 floats has a remainder to
  // handle. Adding 0.5 keeps the weights away from zero, where a wrong result could hide.
  RmsNorm norm = RmsNorm::load(ParameterBuilder::from_tensors({{"weight", weight}}, at::kFloat, ComputeDevice::cpu()),
                               1027, 1e-5);
  for (int64_t rows : {1, 3}) {
    SCOPED_TRACE(rows);
    at::Tensor x = at::randn({1, rows, 1027}) * 3;
    // The reference is worked out in double so that its own rounding does not use up the 1e-5
    // tolerance. Keeping the reduced axis divides each row by its own root mean square.
    at::Tensor expected = x.to(at::kDouble) / (x.to(at::kDouble).square().mean(-1, true) + 1e-5).sqrt() * weight;
    EXPECT_TRUE(at::allclose(norm.forward(x), expected.to(at::kFloat), 1e-5, 1e-5));
  }
}

// `values` kept as `form` (F16, BF16 or Q8_0; F32 where Q8_0 blocks do not fit).
StoredWeight store(const at::Tensor& values, WeightFormat form) {
  switch (form) {
    case WeightFormat::F16: return StoredWeight::of(values.to(at::kHalf));
    case WeightFormat::BF16: return StoredWeight::of(values.to(at::kBFloat16));
    case WeightFormat::Q8_0: {
      // Q8_0 stores values in blocks of 32, and the check is on the element count: a 64-element
      // weight fills two blocks, while one of 70 would leave a partial block and stays F32.
      if (values.numel() % 32 != 0) return StoredWeight::of(values);
      std::vector<uint8_t> bytes = testing::GGUFWriter::quantize_q8_0(values.reshape({-1}));
      // at::tensor copies the bytes, so the result does not depend on the local vector. The values
      // were flattened for packing, which is why the original shape is passed along.
      return StoredWeight::q8_0(at::tensor(at::ArrayRef<uint8_t>(bytes), at::kByte), values.sizes().vec());
    }
    default: return StoredWeight::of(values);
  }
}

// A decoder over weights kept as `stored`, with layers wide enough that every
// product of a decode step is split into several chunks.
// `edit` may change the weights first.
LanguageModel stored_decoder(ModelConfig& config, WeightFormat stored,
                             const std::function<void(testing::WeightMap&)>& edit = nullptr) {
  // The caller's config is overwritten as a whole, so a default-constructed one will do;
  // afterwards it describes the decoder that was built, and tests read their sizes from it.
  config = testing::tiny_model_config();
  config.hidden_size = 64;
  config.num_attention_heads = 32;
  config.num_key_value_heads = 4;
  config.head_dim = 32;
  config.intermediate_size = 4096;
  // The sections must cover half of head_dim: 4 + 6 + 6 = 16 = 32 / 2. Change them together with
  // head_dim.
  config.mrope_section = {4, 6, 6};
  config.vocab_size = 5000;
  ParameterBuilder::StoredMap weights;
  testing::WeightMap values = testing::make_model_weights(config);
  // Edits come before the conversion below, while the weights are still ordinary tensors that can
  // be written by element.
  if (edit) edit(values);
  for (auto& [name, tensor] : values) {
    // Takes only names that begin with one of the two prefixes; other weights generated for the
    // config are left out.
    if (name.rfind("model.", 0) == 0 || name.rfind("lm_head.", 0) == 0) {
      weights.emplace(name, store(tensor, stored));
    }
  }
  auto b = ParameterBuilder::from_stored(std::move(weights), at::kFloat, ComputeDevice::cpu());
  return LanguageModel::create(config, b, ComputeDevice::cpu());
}

// Sets ATen's thread count for a scope. The destructor puts the old count back even when a failed
// ASSERT returns from the test early.
struct ThreadCount {
  explicit ThreadCount(int n) : before_(at::get_num_threads()) { at::set_num_threads(n); }
  ~ThreadCount() { at::set_num_threads(before_); }
  int before_;
};

TEST(LanguageTest, StepAsOneJobEqualsTheLayerByLayerStep) {
  for (WeightFormat stored : {WeightFormat::F16, WeightFormat::BF16}) {
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(::testing::Message() << int(stored) << ", " << threads << " threads");
      ThreadCount count(threads);
      ModelConfig config;
      LanguageModel decoder = stored_decoder(config, stored);
      // Without this, both sides of the comparison could take the layer-by-layer way and agree
      // without testing the job.
      ASSERT_TRUE(decoder.steps_as_one_job());
      const int64_t n = 9, steps = 140;  // past 128 positions: several runs of cached keys per head
      at::Tensor embeddings = at::randn({1, n + steps, int64_t(config.hidden_size)});
      at::Tensor positions = spread_positions(n + steps);
      // The job's cache grows from nothing; the reference's has its room reserved.
      LayerKVCache job_cache = decoder.create_kv_cache(), layer_cache = decoder.create_kv_cache(n + steps);
      for (LayerKVCache* cache : {&job_cache, &layer_cache}) {
        decoder.forward_with_cache(embeddings.narrow(1, 0, n), positions.narrow(2, 0, n), causal(n), *cache);
      }
      for (int64_t i = n; i < n + steps; ++i) {
        at::Tensor token = embeddings.narrow(1, i, 1), position = positions.narrow(2, i, 1);
        // Both ways use the same decoder, so the switch has to be set before each call. It is
        // turned on again before the assertions, so a failed one does not leave it off for later
        // tests.
        set_decode_step_team(false);
        at::Tensor expected = decoder.step_logits(token, position, layer_cache);
        set_decode_step_team(true);
        at::Tensor got = decoder.step_logits(token, position, job_cache);
        ASSERT_EQ(got.sizes(), (std::vector<int64_t>{1, int64_t(config.vocab_size)}));
        ASSERT_TRUE(at::allclose(got, expected, 1e-5, 1e-5)) << i << ": " << (got - expected).abs().max();
      }
      EXPECT_EQ(job_cache[1].length(), n + steps);
    }
  }
}

TEST(LanguageTest, SixtyFourDecodeStepsEqualAPrefillOfTheSameTokens) {
  // Steps as generation takes them (team jobs, the greedy choice from lm_head's
  // chunks) against one causal pass over the whole sequence.
  // At every vector width: the prefill's fused causal attention and products, and the steps' kernels.
  for (WeightFormat stored : {WeightFormat::F16, WeightFormat::Q8_0}) testing::at_each_vector_level([&] {
    SCOPED_TRACE(int(stored));
    ModelConfig config;
    LanguageModel decoder = stored_decoder(config, stored);
    ASSERT_TRUE(decoder.steps_as_one_job());
    const int64_t n = 6, steps = 64;
    at::Tensor embeddings = at::randn({1, n + steps, int64_t(config.hidden_size)});
    at::Tensor positions = spread_positions(n + steps);
    LayerKVCache full_cache = decoder.create_kv_cache();
    at::Tensor full = decoder.forward_with_cache(embeddings, positions, causal(n + steps), full_cache);
    // A step extends the cache it is given. The logits step and the greedy step take the same
    // token, so they need separate caches; in a shared one the token would be appended twice.
    LayerKVCache logits_cache = decoder.create_kv_cache(), choice_cache = decoder.create_kv_cache();
    for (LayerKVCache* cache : {&logits_cache, &choice_cache}) {
      decoder.forward_with_cache(embeddings.narrow(1, 0, n), positions.narrow(2, 0, n), causal(n), *cache);
    }
    for (int64_t i = n; i < n + steps; ++i) {
      at::Tensor token = embeddings.narrow(1, i, 1), position = positions.narrow(2, i, 1);
      at::Tensor got = decoder.step_logits(token, position, logits_cache);
      ASSERT_TRUE(at::allclose(got[0], full[0][i], 1e-4, 1e-4)) << i << ": " << (got[0] - full[0][i]).abs().max();
      const uint32_t choice = decoder.step_greedy_id(token, position, choice_cache);
      at::Tensor top = std::get<0>(full[0][i].topk(2));
      // The two routes may differ by about 1e-4, enough to swap two nearly equal logits. A gap of
      // 0.00005 is therefore skipped, and the choice is compared only where the winner is clear.
      if ((top[0] - top[1]).item<float>() > 1e-4) EXPECT_EQ(choice, greedy_id(full[0][i].unsqueeze(0))) << i;
    }
  });
}

TEST(LanguageTest, StepChoiceTakesTheFirstOfEqualsAndOfNaNsAcrossChunks) {
  // The final norm keeps only element 0 of the hidden state (or nothing), so
  // the logits are lm_head's column 0 times it: equal logits in rows of
  // several of lm_head's chunks, and NaN rows, placed by hand.
  struct Case {
    // Pairs of an lm_head row and the value for its column 0. Rows not named stay zero.
    std::vector<std::pair<int64_t, float>> column0;
    std::vector<int64_t> nan_rows;
  };
  const Case cases[] = {
      {{}, {}},                                          // every logit 0: row 0
      {{{2000, 1}, {4000, 1}, {3000, -1}}, {}},          // 2000 and 4000 equal, or 3000
      {{{10, 1}, {20, -1}}, {4700}},                     // a NaN in the last chunk
      {{{10, 1}, {20, -1}}, {3000, 4700}},               // the first of two NaNs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.column0.size() << " rows set, " << c.nan_rows.size() << " NaN rows");
    ModelConfig config;
    LanguageModel decoder = stored_decoder(config, WeightFormat::F16, [&](testing::WeightMap& w) {
      at::Tensor& norm = w.at("model.norm.weight");
      norm.zero_();
      // With the norm's weight all zero the hidden state is zero and so is every logit. With
      // element 0 kept, its sign depends on the random input: if positive, rows holding 1 win; if
      // negative, the row holding -1 does.
      if (!c.column0.empty()) norm[0] = 1;
      at::Tensor& head = w.at("lm_head.weight");
      head.zero_();
      for (auto [row, value] : c.column0) head[row][0] = value;
      for (int64_t row : c.nan_rows) head[row].fill_(NAN);
    });
    const int64_t n = 3;
    at::Tensor embeddings = at::randn({1, n + 1, int64_t(config.hidden_size)});
    at::Tensor positions = spread_positions(n + 1);
    LayerKVCache logits_cache = decoder.create_kv_cache(), choice_cache = decoder.create_kv_cache();
    for (LayerKVCache* cache : {&logits_cache, &choice_cache}) {
      decoder.forward_with_cache(embeddings.narrow(1, 0, n), positions.narrow(2, 0, n), causal(n), *cache);
    }
    at::Tensor token = embeddings.narrow(1, n, 1), position = positions.narrow(2, n, 1);
    at::Tensor logits = decoder.step_logits(token, position, logits_cache);
    // Only the case with three rows set has a planned tie. The two logits must be exactly equal,
    // or the choice below would not test which of two equals is taken.
    if (c.column0.size() == 3) ASSERT_EQ(logits[0][2000].item<float>(), logits[0][4000].item<float>());
    const uint32_t choice = decoder.step_greedy_id(token, position, choice_cache);
    // argmax ranks NaN above any number, so the NaN cases expect 4700 and 3000.
    EXPECT_EQ(int64_t(choice), at::argmax(logits, -1).item<int64_t>());
    EXPECT_EQ(choice, greedy_id(logits));
  }
}

TEST(LanguageTest, ConcurrentGenerationsStepAlike) {
  // Steps of several generations at once: one runs on the team, the others the
  // layer-by-layer way while it is busy; each keeps to its own cache.
  ModelConfig config;
  LanguageModel decoder = stored_decoder(config, WeightFormat::F16);
  const int64_t n = 5, steps = 30;
  at::Tensor embeddings = at::randn({1, n + steps, int64_t(config.hidden_size)});
  at::Tensor positions = spread_positions(n + steps);
  // The decoder, embeddings and positions are shared by all callers of this lambda; the cache and
  // the output list are local to a call, so generations can run side by side.
  auto generate = [&] {
    LayerKVCache cache = decoder.create_kv_cache();
    decoder.forward_with_cache(embeddings.narrow(1, 0, n), positions.narrow(2, 0, n), causal(n), cache);
    std::vector<at::Tensor> out;
    for (int64_t i = n; i < n + steps; ++i) {
      out.push_back(decoder.step_logits(embeddings.narrow(1, i, 1), positions.narrow(2, i, 1), cache));
    }
    return out;
  };
  const std::vector<at::Tensor> alone = generate();
  // The four slots exist before the first thread starts and the vector is not resized later, so
  // each thread can write its own element through a reference.
  std::vector<std::vector<at::Tensor>> together(4);
  std::vector<std::thread> threads;
  for (auto& result : together) threads.emplace_back([&] { result = generate(); });
  // The results may be read only after the joins, and destroying a thread that is still joinable
  // would end the process.
  for (auto& t : threads) t.join();
  for (const auto& result : together) {
    ASSERT_EQ(result.size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i) {
      EXPECT_TRUE(at::allclose(result[i], alone[i], 1e-5, 1e-5)) << i;
    }
  }
}

}  // namespace
}  // namespace kovi
