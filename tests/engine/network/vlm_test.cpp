/*
 * Tests the vision-language model from its small tensor helpers up to the whole generation loop,
 * on a tiny configuration on the CPU. The first tests compare position ids, the causal mask and
 * the projector's output with values worked out by hand. The assembly tests feed the builder bad
 * configurations, a missing weight and half-precision storage. The generation tests swap in an
 * lm_head that leaves only two possible next tokens, so text length, progress reports and stop
 * conditions can be predicted although the images are random. Models are kept in function-local
 * statics and shared between tests, while each generation run gets its own image and tokenizer.
 */
#include "engine/network/vlm.h"

#include "engine/error.h"
#include "support/model_fixture.h"
#include "support/temp_dir.h"

#include <ATen/ATen.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>

namespace kovi {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Takes the weight map by value so that callers can move theirs in or pass a temporary. Every
// parameter is handed over as F32 on the CPU.
PaddleOCRVL build(const ModelConfig& config, testing::WeightMap weights) {
  return PaddleOCRVL::create(config, ParameterBuilder::from_tensors(std::move(weights), at::kFloat, ComputeDevice::cpu()),
                             ComputeDevice::cpu());
}

const PaddleOCRVL& tiny_model() {
  // Built on first use and then shared, so tests that only call const methods do not pay for
  // another assembly.
  static const PaddleOCRVL model = build(testing::tiny_model_config(), testing::make_model_weights(testing::tiny_model_config()));
  return model;
}

std::vector<int32_t> row(const at::Tensor& ids, int64_t r) {
  // Picks row r of a {3, 1, n} id tensor. The raw pointer below reads n neighbouring elements, so
  // the slice must be contiguous, and x keeps that memory alive while the vector copies it. The
  // ids must be stored as int32.
  at::Tensor x = ids[r][0].contiguous();
  return std::vector<int32_t>(x.data_ptr<int32_t>(), x.data_ptr<int32_t>() + x.numel());
}

TEST(PromptTensorsTest, PositionIdsOfTheWorkedExample) {
  // pre 3, a 1 × 2 × 2 merged grid, post 2.
  at::Tensor ids = tiny_model().build_position_ids(3, 1, 2, 2, 2);
  ASSERT_EQ(ids.sizes(), (std::vector<int64_t>{3, 1, 9}));
  // The three rows are time, height and width. Text counts up alike in all three; image tokens
  // start at 3 and add their own grid index, so the single time step stays at 3 while height gives
  // 3 3 4 4 and width 3 4 3 4. The text after the image resumes at 3 + max(1, 2, 2) = 5.
  EXPECT_EQ(row(ids, 0), (std::vector<int32_t>{0, 1, 2, 3, 3, 3, 3, 5, 6}));
  EXPECT_EQ(row(ids, 1), (std::vector<int32_t>{0, 1, 2, 3, 3, 4, 4, 5, 6}));
  EXPECT_EQ(row(ids, 2), (std::vector<int32_t>{0, 1, 2, 3, 4, 3, 4, 5, 6}));
  // No image tokens: the text after the image still starts at pre + max(t, h, w).
  at::Tensor empty_grid = tiny_model().build_position_ids(2, 1, 0, 3, 1);
  // The height of 0 leaves no image tokens, yet the width still counts: 2 + max(1, 0, 3) = 5.
  EXPECT_EQ(row(empty_grid, 0), (std::vector<int32_t>{0, 1, 5}));
}

TEST(PromptTensorsTest, CausalMaskOfThree) {
  at::Tensor mask = tiny_model().create_causal_mask(3);
  ASSERT_EQ(mask.sizes(), (std::vector<int64_t>{1, 1, 3, 3}));
  const float inf = INFINITY;
  // Row i is the position that looks, column j the one looked at: 0 keeps a score and −inf removes
  // it in the softmax. The diagonal stays 0 because a token may attend to itself.
  EXPECT_TRUE(mask[0][0].equal(at::tensor({0.0f, -inf, -inf, 0.0f, 0.0f, -inf, 0.0f, 0.0f, 0.0f}).view({3, 3})));
}

// A projector over 3-wide features whose two linear maps are the identity, so
// each output token shows the merged, normalised patch vectors (through GELU).
MLPProjector identity_projector() {
  // Four patches of a 2 × 2 block are joined end to end, so the linear maps work on 12 values.
  const int64_t C = 3, M = C * 4;
  auto b = ParameterBuilder::from_tensors({{"pre_norm.weight", at::ones({C})},
                                           {"pre_norm.bias", at::zeros({C})},
                                           {"linear_1.weight", at::eye(M)},
                                           {"linear_1.bias", at::zeros({M})},
                                           {"linear_2.weight", at::eye(M)},
                                           {"linear_2.bias", at::zeros({M})}},
                                          at::kFloat, ComputeDevice::cpu());
  return MLPProjector::create(C, M, 2, b);
}

// Patch (r, c) of an h × w grid carries (r + 1, c + 1, −(r + c + 2)).
at::Tensor coordinate_features(int64_t h, int64_t w) {
  at::Tensor f = at::empty({1, h * w, 3});
  for (int64_t r = 0; r < h; ++r)
    for (int64_t c = 0; c < w; ++c) {
      // The three values sum to zero, so the norm only scales a patch and never turns it into
      // zeros. Patches (0, 1) and (1, 0) carry (1, 2, −3) and (2, 1, −3), which stay different
      // after the norm, so swapping the top-right and bottom-left patches of a block shows up.
      f[0][r * w + c][0] = double(r + 1);
      f[0][r * w + c][1] = double(c + 1);
      f[0][r * w + c][2] = -double(r + c + 2);
    }
  return f;
}

TEST(ProjectorTest, MergesTwoByTwoBlocksInRowOrder) {
  MLPProjector projector = identity_projector();
  const int64_t h = 4, w = 6;
  at::Tensor features = coordinate_features(h, w);
  at::Tensor out = projector.forward(features, 1, h, w);
  // 4 × 6 patches merge into 2 × 3 = 6 tokens of 4 · 3 = 12 values.
  ASSERT_EQ(out.sizes(), (std::vector<int64_t>{1, 6, 12}));
  // Without weight and bias this equals the projector's pre_norm, whose weight is ones and bias
  // zeros. The epsilon has to agree with the projector's for the comparison to hold.
  at::Tensor normed = at::layer_norm(features, {3}, {}, {}, 1e-5).view({h, w, 3});
  auto expect_token = [&](int64_t token, std::vector<std::pair<int64_t, int64_t>> patches) {
    std::vector<at::Tensor> parts;
    for (auto [r, c] : patches) parts.push_back(normed[r][c]);
    at::Tensor expected = at::gelu(at::cat(parts), "tanh");
    EXPECT_TRUE(at::allclose(out[0][token], expected, 1e-5, 1e-6)) << "token " << token;
  };
  expect_token(0, {{0, 0}, {0, 1}, {1, 0}, {1, 1}});  // top-left, top-right, bottom-left, bottom-right
  expect_token(1, {{0, 2}, {0, 3}, {1, 2}, {1, 3}});
  // A merged row holds 6 / 2 = 3 tokens, so token 3 opens the second one.
  expect_token(3, {{2, 0}, {2, 1}, {3, 0}, {3, 1}});  // second merged row
}

TEST(ProjectorTest, PadsOddGridsWithZerosAfterTheNorm) {
  MLPProjector projector = identity_projector();
  struct Case { int64_t h, w, tokens; };
  // Odd sides round up: 27 × 27 gives 14 · 14 = 196 tokens and 4 × 5 gives 2 · 3 = 6. The even 36
  // × 50 gives 18 · 25 = 450 and needs no padding.
  for (Case c : {Case{27, 27, 196}, Case{36, 50, 450}, Case{4, 5, 6}}) {
    SCOPED_TRACE(std::to_string(c.h) + "x" + std::to_string(c.w));
    at::Tensor out = projector.forward(coordinate_features(c.h, c.w), 1, c.h, c.w);
    EXPECT_EQ(out.size(1), c.tokens);
    // The last token of the last merged row: its right and lower halves are padding when odd.
    at::Tensor last = out[0][c.tokens - 1].view({2, 2, 3});
    // Padding stays exactly zero through GELU and the identity maps, since GELU(0) = 0 and the
    // biases are zero. Comparing two booleans checks both directions: an odd width must leave the
    // right half empty, and an even width must fill it.
    EXPECT_EQ(last[0][1].abs().sum().item<float>() == 0.0f, c.w % 2 == 1);
    EXPECT_EQ(last[1][0].abs().sum().item<float>() == 0.0f, c.h % 2 == 1);
    EXPECT_GT(last[0][0].abs().sum().item<float>(), 0.0f);
  }
  EXPECT_ANY_THROW(projector.forward(coordinate_features(4, 5), 1, 4, 4));  // 20 features, not 16
}

TEST(AssemblyTest, RefusesConfigurationsThatCannotFormTheModel) {
  struct Case {
    const char* field;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(ModelConfig&);
  };
  // Each case changes one field of a configuration that otherwise builds, so the message can be
  // tied to that field. The two mrope_section cases differ in kind: {2, 3, 2} has three entries
  // summing to 7, {4, 4} only two entries summing to 8.
  const Case cases[] = {
      {"spatial_merge_size", [](ModelConfig& c) { c.vision_config.spatial_merge_size = 0; }},
      {"vision_config.num_attention_heads", [](ModelConfig& c) { c.vision_config.num_attention_heads = 0; }},
      {"vision_config.patch_size", [](ModelConfig& c) { c.vision_config.patch_size = 0; }},
      {"num_attention_heads", [](ModelConfig& c) { c.num_attention_heads = 0; }},
      {"num_key_value_heads", [](ModelConfig& c) { c.num_key_value_heads = 0; }},
      {"not a multiple of num_key_value_heads", [](ModelConfig& c) { c.num_key_value_heads = 3; }},
      {"head_dim", [](ModelConfig& c) { c.head_dim = 15; }},
      {"mrope_section", [](ModelConfig& c) { c.mrope_section = {2, 3, 2}; }},
      {"mrope_section", [](ModelConfig& c) { c.mrope_section = {4, 4}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    ModelConfig config = testing::tiny_model_config();
    c.change(config);
    try {
      // With an empty weight map, a check made too late would surface as a missing weight, and its
      // message would not contain the expected field.
      build(config, {});  // refused before any weight is asked for
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "built";
    } catch (const EngineError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.field));
    }
  }
}

TEST(AssemblyTest, AMissingWeightFailsNamingIt) {
  ModelConfig config = testing::tiny_model_config();
  auto weights = testing::make_model_weights(config);
  weights.erase("mlp_AR.linear_2.bias");
  try {
    build(config, std::move(weights));
    FAIL() << "built";
  } catch (const EngineError& e) {
    EXPECT_THAT(e.what(), HasSubstr("mlp_AR.linear_2.bias"));
  }
}

TEST(AssemblyTest, F16StoredModelGivesNearlyTheF32Result) {
  ModelConfig config = testing::tiny_model_config();
  auto weights = testing::make_model_weights(config);
  testing::TempDir dir;
  testing::write_model_dir(dir / "f32", config, weights, at::kFloat);
  testing::write_model_dir(dir / "f16", config, weights, at::kHalf);
  // Pixels lie in [−1, 1). With 14-pixel patches, 56 × 84 is a grid of 4 × 6 patches, which merges
  // to 2 × 3 = 6 image tokens.
  at::Tensor pixels = at::rand({1, 3, 56, 84}) * 2 - 1;
  // One pass over the image tokens alone: vision tower, projector, decoder logits.
  auto run = [&](ParameterBuilder b) {
    PaddleOCRVL model = PaddleOCRVL::create(config, std::move(b), ComputeDevice::cpu());
    auto vision = model.vision().forward(pixels, true);
    at::Tensor image = model.projector().forward(vision.features, vision.t, vision.h, vision.w);
    // A new cache for each run, so that no run attends to keys and values left by an earlier one.
    LayerKVCache cache = model.language().create_kv_cache();
    // No text surrounds the image, hence pre and post are 0. The grid 1, 2, 3 is written out by
    // hand and must follow the image size above; the mask takes its length from the projector's
    // output.
    return model.language().forward_with_cache(image, model.build_position_ids(0, 1, 2, 3, 0),
                                               model.create_causal_mask(std::size_t(image.size(1))), cache);
  };
  auto from_file = [&](const std::string& name) {
    // Both files are loaded as F32, so the two runs compute in the same precision and differ only
    // by the rounding done when the F16 file was written.
    return ParameterBuilder::from_safetensors(dir / name / "model.safetensors", at::kFloat, ComputeDevice::cpu());
  };
  at::Tensor exact = run(from_file("f32"));
  at::Tensor rounded = run(from_file("f16"));
  // Exact equality is right here: storing F32 values in a file and reading them back loses
  // nothing, so file and in-memory weights must give the same bits.
  EXPECT_TRUE(exact.equal(run(ParameterBuilder::from_tensors(weights, at::kFloat, ComputeDevice::cpu()))));
  // The bound is relative to the largest logit, because the absolute size of random-model logits
  // means little; 2 % of it is allowed.
  const float scale = exact.abs().max().item<float>();
  EXPECT_LT((exact - rounded).abs().max().item<float>(), 0.02f * scale);
  EXPECT_GT((exact - rounded).abs().max().item<float>(), 0.0f);  // F16 storage really rounded
}

TEST(DurationTest, ReadableForm) {
  using std::chrono::nanoseconds;
  // The largest unit that leaves at least 1 is used, up to seconds: 999'999 ns stays in
  // microseconds, and 120 s does not become minutes. Trailing zeros of the fraction are dropped,
  // as in 340'120'500 ns → 340.1205ms. The micro sign is U+00B5, not the Greek letter mu.
  const std::pair<int64_t, const char*> cases[] = {
      {2'500'000'000, "2.5s"}, {340'120'500, "340.1205ms"}, {812, "812ns"},   {0, "0ns"},
      {1'000, "1\u00b5s"},     {1'000'000'001, "1.000000001s"}, {120'000'000'000, "120s"}, {999'999, "999.999\u00b5s"},
  };
  for (auto [ns, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_duration(nanoseconds(ns)), text);
  }
}

TEST(DurationTest, TaskPrompts) {
  EXPECT_EQ(task_prompt(TaskType::Ocr), "OCR:");
  EXPECT_EQ(task_prompt(TaskType::Table), "Table Recognition:");
  EXPECT_EQ(task_prompt(TaskType::Formula), "Formula Recognition:");
  EXPECT_EQ(task_prompt(static_cast<TaskType>(3)), "Chart Recognition:");
}

// ---- Generation loop, on a model whose next token is fixed by its lm_head.

constexpr uint32_t kA = testing::ByteTokenizer::kFirstByteId + 'a';
// A generated a or b decodes to one byte, so the tests below read the number of kept tokens from
// the size of the text.
constexpr uint32_t kB = testing::ByteTokenizer::kFirstByteId + 'b';

// lm_head rows `up` = +e0 and `down` = −e0, all others 0: the arg-max is always one of the two.
const PaddleOCRVL& model_choosing(uint32_t up, uint32_t down) {
  // One model for each pair of ids, built on first request and kept until the program ends, so the
  // returned reference stays valid.
  static std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<PaddleOCRVL>> models;
  auto& slot = models[{up, down}];
  if (!slot) {
    ModelConfig config = testing::tiny_model_config();
    auto weights = testing::make_model_weights(config);
    at::Tensor head = at::zeros({int64_t(config.vocab_size), int64_t(config.hidden_size)});
    // A logit is the product of a head row with the hidden state, so only the state's first value
    // matters. At 0.3 the logits are 3 for `up`, −3 for `down` and 0 elsewhere; at −0.3 the first
    // two trade places and `down` wins.
    head[up][0] = 10.0;
    head[down][0] = -10.0;
    weights["lm_head.weight"] = head;
    slot = std::make_unique<PaddleOCRVL>(build(config, std::move(weights)));
  }
  return *slot;
}

at::Tensor small_image() { return at::rand({1, 3, 56, 56}) * 2 - 1; }  // 4 × 4 patches, 4 image tokens

struct Report {
  uint32_t percent;
  std::string stage, detail;
};

TEST(GenerationTest, GreedyIdIsTheLibrarysArgmax) {
  const float nan = std::nanf("");
  struct Case {
    std::vector<float> logits;
    uint32_t id;
  };
  const std::vector<Case> cases = {
      {{0.5f}, 0},
      {{1, 3, 2}, 1},
      {{-4, 7, 7, 1}, 1},           // the first of equals
      {{-INFINITY, -INFINITY}, 0},  // every logit masked
      {{1, nan, 9, nan}, 1},        // a NaN wins, the first of them
      {{INFINITY, 2, INFINITY}, 0},
  };
  for (const Case& c : cases) {
    at::Tensor row = at::tensor(c.logits).view({1, -1});
    SCOPED_TRACE(row);
    EXPECT_EQ(greedy_id(row), c.id);
    // Checks the table itself against the library, ties and NaN included, so a wrong expectation
    // cannot pass unnoticed.
    EXPECT_EQ(int64_t(c.id), at::argmax(row, -1).item<int64_t>());
    // Stacking two copies and taking one column gives the same logits with a stride of 2. For {1,
    // 3, 2} memory holds 1 1 3 3 2 2; code that ignored the stride would see 1 1 3 and answer 2
    // instead of 1.
    EXPECT_EQ(greedy_id(at::stack({row[0], row[0]}, 1).select(1, 0).unsqueeze(0)), c.id);  // strided
  }
}

TEST(GenerationTest, TokenBudgetEndsTheLoop) {
  testing::ByteTokenizer tokenizer;
  // A budget of 0 must give the empty text, not one token from the prefill.
  for (std::size_t budget : {0, 1, 7}) {
    SCOPED_TRACE(budget);
    std::string text = model_choosing(kA, kB).generate_with_options(small_image(), TaskType::Ocr, tokenizer, budget, false);
    EXPECT_EQ(text.size(), budget);
    // The image is random, so either letter may win at any step; only the set of letters is fixed.
    EXPECT_EQ(text.find_first_not_of("ab"), std::string::npos) << text;
  }
}

TEST(GenerationTest, AStopTokenFirstGivesTheEmptyText) {
  testing::ByteTokenizer tokenizer;
  std::vector<Report> reports;
  // Both candidate ids are stop tokens, so whichever one wins, the loop ends at step 0.
  std::string text = model_choosing(kUnknownTokenId, kEndOfSequenceId)
                         .generate_with_progress(small_image(), TaskType::Table, tokenizer, 512,
                                                 [&](uint32_t p, const std::string& s, const std::string& d) {
                                                   reports.push_back({p, s, d});
                                                 });
  EXPECT_EQ(text, "");
  ASSERT_FALSE(reports.empty());
  // The stop is noticed before token 0 is reported, so no generating stage appears, yet decoding
  // still runs on an empty list.
  for (const Report& r : reports) EXPECT_NE(r.stage, "generating");
  EXPECT_EQ(reports.back().stage, "decoding");
  EXPECT_EQ(reports.back().detail, "decoding 0 tokens");
}

TEST(GenerationTest, ProgressStagesAndPerfLines) {
  testing::ByteTokenizer tokenizer;
  std::vector<Report> reports;
  ::testing::internal::CaptureStdout();
  std::string text = model_choosing(kA, kB).generate_with_progress(
      small_image(), TaskType::Ocr, tokenizer, 12,
      [&](uint32_t p, const std::string& s, const std::string& d) { reports.push_back({p, s, d}); });
  // Ends the capture before any expectation runs, so failure messages reach the real output.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(text.size(), 12u);
  // L = 8 before the image + 4 image tokens + 17 after ("OCR:" is 4 bytes).
  const std::vector<std::tuple<uint32_t, std::string, std::string>> expected = {
      {20, "vision_encoding", "encoding image features"},
      {30, "projection", "projecting to language space"},
      {35, "building_input", "tokenizing and building sequence"},
      {40, "prefill", "processing 29 input tokens"},
      {45, "generating", "token 0/12"},
      {65, "generating", "token 5/12"},   // 45 + ⌊250 / 12⌋
      {86, "generating", "token 10/12"},  // 45 + ⌊500 / 12⌋
      {95, "decoding", "decoding 12 tokens"},
  };
  // Fatal on a mismatch, because the loop below indexes both lists. Generation reports come at
  // every fifth step and spread over the range from 45 to 95 by step · 50 / budget, rounded down.
  ASSERT_EQ(reports.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reports[i].percent, std::get<0>(expected[i]));
    EXPECT_EQ(reports[i].stage, std::get<1>(expected[i]));
    EXPECT_EQ(reports[i].detail, std::get<2>(expected[i]));
  }
  // Only the start of each line is compared, since the measured times change from run to run.
  for (const char* line : {"[Perf] Vision encoding: ", "[Perf] MLP projection: ", "[Perf] Build input: ",
                           "[Perf] Prefill (29 tokens): ", "[Perf] Token generation (12 tokens): ", "[Perf] Decode: ",
                           "[Perf] Total: "}) {
    EXPECT_THAT(out, HasSubstr(line));
  }
  // The step trace belongs to verbose runs; the verbose test below checks the reverse, that no
  // [Perf] line appears there.
  EXPECT_THAT(out, Not(HasSubstr("[Generate]")));
}

TEST(GenerationTest, VerboseTraceLines) {
  testing::ByteTokenizer tokenizer;
  ::testing::internal::CaptureStdout();
  model_choosing(kUnknownTokenId, kEndOfSequenceId).generate_with_options(small_image(), TaskType::Ocr, tokenizer, 512, true);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, StartsWith("[Generate] Step 1: Encoding image with RoPE...\n"));
  EXPECT_THAT(out, HasSubstr("[Generate] Token sequence: 29 total (8 before image, 4 image, 17 after)\n"));
  EXPECT_THAT(out, HasSubstr("[Generate] Step 4: Generating with KV Cache (max=512, timeout=120s)...\n"));
  EXPECT_THAT(out, HasSubstr("[Generate] EOS at step 0\n"));
  EXPECT_THAT(out, Not(HasSubstr("[Perf]")));
}

TEST(GenerationTest, TimeLimitEndsTheLoopWithTheTextSoFar) {
  testing::ByteTokenizer tokenizer;
  auto base = std::chrono::steady_clock::now();
  // Shared by the two lambdas: the progress callback moves it and the clock reads it, so time
  // passes only when a chosen token is reported and the test never has to wait.
  std::chrono::milliseconds offset{0};
  OcrProgressCallback progress = [&](uint32_t, const std::string& stage, const std::string& detail) {
    // The limit compares whole seconds: 120.9 s counts as 120 and is not over it, while 121 s is.
    if (detail == "token 5/512") offset = std::chrono::milliseconds(120'900);  // 120 whole seconds: go on
    if (detail == "token 10/512") offset = std::chrono::milliseconds(121'000);
  };
  // The callback goes in by address, so it has to be a named object that outlives the call. The
  // last argument replaces the steady clock.
  std::string text = model_choosing(kA, kB).generate(small_image(), TaskType::Ocr, tokenizer, 512, &progress, false,
                                                     [&] { return base + offset; });
  EXPECT_EQ(text.size(), 11u);  // steps 0 … 10 kept; step 11 sees 121 s
}

TEST(GenerationTest, SequenceLimitEndsTheLoop) {
  // L = 29 + extra task ids.
  struct Case { std::size_t length, tokens; };
  // The loop ends once prompt and generated tokens together exceed 2000: 1950 + 51 = 2001 and 2000
  // + 1 = 2001. At 2010 the prompt is already over, yet the first token is kept. The budget of 512
  // is never reached.
  for (Case c : {Case{1950, 51}, Case{2000, 1}, Case{2010, 1}}) {
    SCOPED_TRACE(c.length);
    // The other 29 ids are the usual prompt, so a length of 1950 asks for 1921 extra ones.
    testing::ByteTokenizer tokenizer(c.length - 29);
    std::string text = model_choosing(kA, kB).generate_with_options(small_image(), TaskType::Ocr, tokenizer, 512, false);
    EXPECT_EQ(text.size(), c.tokens);
  }
}

TEST(GenerationTest, TokenizerFailuresAreNamed) {
  struct Failing : testing::ByteTokenizer {
    bool fail_encode;
    explicit Failing(bool e) : fail_encode(e) {}
    std::vector<uint32_t> encode(std::string_view text) const override {
      if (fail_encode) throw EngineError("bad text");
      return ByteTokenizer::encode(text);
    }
    // Throws in both cases, but with fail_encode set the run has already ended at encode.
    // Otherwise three tokens are generated first and the failure comes from decoding them.
    std::string decode(std::span<const uint32_t>) const override { throw EngineError("bad ids"); }
  };
  for (bool encode : {true, false}) {
    SCOPED_TRACE(encode);
    try {
      model_choosing(kA, kB).generate_with_options(small_image(), TaskType::Ocr, Failing(encode), 3, false);
      ADD_FAILURE() << "no failure";
    } catch (const EngineError& e) {
      // Compares the whole message: a prefix names the step that failed and the tokenizer's own
      // text follows unchanged.
      EXPECT_STREQ(e.what(), encode ? "Tokenization failed: bad text" : "Decode failed: bad ids");
    }
  }
}

}  // namespace
}  // namespace kovi
