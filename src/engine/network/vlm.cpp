/*
 * Joins the vision tower, the projector and the language model into one recognizer and runs it
 * from pixels to text. create checks the configuration and loads the three parts; the two public
 * generate functions differ only in what they report and share one generate. That function encodes
 * the image, projects it to language tokens, places them between the tokens of a text prompt,
 * prefills a cache with the whole sequence and then picks tokens greedily one at a time. The
 * projector, the merged grid and the position ids must agree on the number of image tokens. The
 * model files are checked before and after the work.
 */
#include "engine/network/vlm.h"

#include "engine/compute/host_memory.h"
#include "engine/device.h"
#include "engine/error.h"
#include "engine/files/mapped_file.h"
#include "engine/files/quoted.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <vector>

namespace kovi {

std::string_view task_prompt(TaskType task) {
  switch (task) {
    case TaskType::Ocr: return "OCR:";
    case TaskType::Table: return "Table Recognition:";
    case TaskType::Formula: return "Formula Recognition:";
    case TaskType::Chart: return "Chart Recognition:";
  }
  // Reached only by a value outside the enumerators; it is treated as plain OCR.
  return "OCR:";
}

// Uses the largest unit that the duration reaches and prints the fraction exactly, without
// trailing zeros: 1,050,000 ns gives \"1.05ms\" and 2,000,000,000 ns gives \"2s\". Below a
// microsecond it prints whole nanoseconds, and a negative duration counts as zero.
std::string format_duration(std::chrono::nanoseconds duration) {
  const int64_t ns = std::max<int64_t>(0, duration.count());
  struct Unit { int64_t size; int digits; const char* name; };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\u00b5s"}};
  for (const Unit& unit : kUnits) {
    if (ns < unit.size) continue;
    std::string text = std::to_string(ns / unit.size);
    std::string fraction = std::to_string(ns % unit.size);
    // Restores the leading zeros that to_string drops: a remainder of 50000 in milliseconds
    // becomes 050000, so the result reads .05 and not .5. The remainder is below the unit's size
    // and so never has more than `digits` digits, which keeps the subtraction from wrapping.
    fraction.insert(0, std::size_t(unit.digits) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text + unit.name;
  }
  return std::to_string(ns) + "ns";
}

// ---- Projector

MLPProjector MLPProjector::create(std::size_t vision_hidden, std::size_t text_hidden, std::size_t merge,
                                  const ParameterBuilder& b) {
  const auto Cv = int64_t(vision_hidden), Ct = int64_t(text_hidden), m = int64_t(merge);
  MLPProjector p;
  // The projector's own epsilon; the configuration's layer_norm_eps belongs to the tower.
  p.pre_norm_ = LayerNorm::load(b.push_prefix("pre_norm"), Cv, 1e-5);
  // The input width is that of m·m patches laid end to end, 4·Cv for a merge of 2. It must match
  // the reshape in forward.
  p.linear_1_ = Linear::load(b.push_prefix("linear_1"), Cv * m * m, Cv * m * m, true);
  p.linear_2_ = Linear::load(b.push_prefix("linear_2"), Cv * m * m, Ct, true);
  p.merge_ = m;
  p.vision_hidden_ = Cv;
  return p;
}

at::Tensor MLPProjector::forward(const at::Tensor& features, int64_t t, int64_t h, int64_t w) const {
  return translate_errors([&] {
    TORCH_CHECK(features.dim() == 3, "projector input must be (B, N, C), got ", features.sizes());
    const int64_t batch = features.size(0), m = merge_, C = vision_hidden_;
    // Requires N = t·h·w; the reshape throws for any other count.
    at::Tensor x = pre_norm_.forward(features).reshape({batch, t, h, w, C});
    // Zero rows and columns are appended after the norm, so they enter linear_1 as zeros.
    const int64_t pad_h = h % m == 0 ? 0 : m - h % m;
    const int64_t pad_w = w % m == 0 ? 0 : m - w % m;
    // The pairs run from the last dimension backwards: none for C, then pad_w on the right, then
    // pad_h at the bottom. Padding at the end leaves the existing patches at their coordinates.
    if (pad_h != 0 || pad_w != 0) x = at::constant_pad_nd(x, {0, 0, 0, pad_w, 0, pad_h}, 0.0);
    const int64_t H = h + pad_h, W = w + pad_w;
    // (B·t, H/m, m, W/m, m, C) -> (B·t, H/m, W/m, m, m, C): token (i, j) gathers the
    // patches (m·i + dy, m·j + dx), dy outer, dx inner.
    x = x.reshape({batch * t, H / m, m, W / m, m, C}).transpose(2, 3).contiguous();
    // Merges each m × m group into one token: a 5 × 4 grid with m = 2 is padded to 6 × 4 and gives
    // 3 · 2 = 6 tokens, each 4C wide.
    x = x.reshape({batch, t * (H / m) * (W / m), m * m * C});
    at::Tensor hidden = linear_1_.forward(x);
    // This is the tanh approximation, unlike the exact form used in the vision tower; the two give
    // slightly different values and are not interchangeable.
    at::gelu_(hidden, "tanh");
    return linear_2_.forward(hidden);
  });
}

// ---- Assembly

namespace {

void check_config(const ModelConfig& config) {
  // The projector and generate both take remainders by the merge size, so zero must be refused
  // before anything is built.
  if (config.vision_config.spatial_merge_size == 0) {
    throw engine_error("Invalid model configuration: vision_config.spatial_merge_size is 0");
  }
  check_vision_config(config.vision_config);
  check_text_config(config);
}

}  // namespace

PaddleOCRVL PaddleOCRVL::create(const ModelConfig& config, ParameterBuilder builder, ComputeDevice device) {
  check_config(config);
  // Done ahead of the loads below, so it is in place before the parts are created.
  if (device.torch_device().is_cpu()) install_host_memory_cache();
  PaddleOCRVL model;
  model.device_ = device;
  model.vision_ = VisionModel::create(config.vision_config,
                                      builder.push_prefix("visual").push_prefix("vision_model"), device);
  model.projector_ = MLPProjector::create(config.vision_config.hidden_size, config.hidden_size,
                                          config.vision_config.spatial_merge_size, builder.push_prefix("mlp_AR"));
  // Gets the builder without a prefix, unlike the tower and the projector.
  model.language_ = LanguageModel::create(config, builder, device);
  model.merge_ = config.vision_config.spatial_merge_size;
  model.mapped_files_ = builder.mapped_files();
  // Catches a file that changed while the weights were being read from it.
  model.check_weights_intact();
  return model;
}

void PaddleOCRVL::check_weights_intact() const {
  for (const auto& file : mapped_files_) {
    if (!file->intact())
      throw engine_error("The model file ", quoted(file->path()),
                         " was changed on disk while in use; load the model again");
  }
}

// ---- Prompt tensors

at::Tensor PaddleOCRVL::build_position_ids(std::size_t pre, std::size_t t, std::size_t h, std::size_t w,
                                           std::size_t post) const {
  // Builds three rows of positions, for t, h and w. Text tokens advance all three together, while
  // an image token takes pre plus its own grid coordinates. With pre = 4 and a 1 × 2 × 3 grid, the
  // last image token sits at index 9 with positions (4, 5, 6). The grid is the merged one, not
  // that of the patches.
  const std::size_t image = t * h * w;
  const std::size_t n = pre + image + post;
  std::vector<int32_t> ids(3 * n);
  auto set = [&](std::size_t index, std::size_t tv, std::size_t hv, std::size_t wv) {
    ids[index] = int32_t(tv);
    ids[n + index] = int32_t(hv);
    ids[2 * n + index] = int32_t(wv);
  };
  for (std::size_t i = 0; i < pre; ++i) set(i, i, i, i);
  for (std::size_t ti = 0; ti < t; ++ti)
    for (std::size_t hi = 0; hi < h; ++hi)
      for (std::size_t wi = 0; wi < w; ++wi) set(pre + (ti * h + hi) * w + wi, pre + ti, pre + hi, pre + wi);
  // Text resumes just past the largest image position, not past the number of image tokens: in the
  // same example at 4 + 3 = 7, though its index is 10.
  const std::size_t after = pre + std::max({t, h, w});
  for (std::size_t j = 0; j < post; ++j) set(pre + image + j, after + j, after + j, after + j);
  return at::tensor(ids, at::kInt).view({3, 1, int64_t(n)}).to(device_.torch_device());
}

at::Tensor PaddleOCRVL::create_causal_mask(std::size_t length) const {
  const auto L = int64_t(length);
  auto options = at::TensorOptions().dtype(at::kFloat).device(device_.torch_device());
  // triu_ keeps the values above the diagonal and sets the rest to zero, so adding the mask blocks
  // later positions only. For length 3, the first row is 0, −inf, −inf and the last is all zeros.
  at::Tensor mask = at::full({L, L}, -std::numeric_limits<float>::infinity(), options).triu_(1);
  return mask.view({1, 1, L, L});
}

// ---- Generation

namespace {

using SteadyClock = std::chrono::steady_clock;

std::vector<uint32_t> encode_or_fail(const TextTokenizer& tokenizer, std::string_view text) {
  try {
    return tokenizer.encode(text);
  } catch (...) {
    // Keeps the original exception as the cause beside the readable message.
    throw EngineError("Tokenization failed: " + current_error_message(), std::current_exception());
  }
}

// A (1, n) id tensor.
at::Tensor id_tensor(const std::vector<uint32_t>& ids, const ComputeDevice& device) {
  std::vector<int64_t> wide(ids.begin(), ids.end());
  return at::tensor(wide, at::kLong).view({1, int64_t(wide.size())}).to(device.torch_device());
}

// The unknown token also ends generation. The loop tests this before storing the candidate, so
// neither id reaches the decoder.
bool is_stop(uint32_t id) { return id == kUnknownTokenId || id == kEndOfSequenceId; }

}  // namespace

std::string PaddleOCRVL::generate_with_options(const at::Tensor& pixels, TaskType task, const TextTokenizer& tokenizer,
                                               std::size_t max_new_tokens, bool verbose) const {
  // The null progress pointer also turns off the [Perf] lines; `verbose` governs the [Generate]
  // lines alone.
  return generate(pixels, task, tokenizer, max_new_tokens, nullptr, verbose, SteadyClock::now);
}

std::string PaddleOCRVL::generate_with_progress(const at::Tensor& pixels, TaskType task,
                                                const TextTokenizer& tokenizer, std::size_t max_new_tokens,
                                                OcrProgressCallback progress) const {
  // Passing the address of the local parameter works because generate calls it only while it runs
  // and does not keep it.
  return generate(pixels, task, tokenizer, max_new_tokens, &progress, false, SteadyClock::now);
}

std::string PaddleOCRVL::generate(const at::Tensor& pixels, TaskType task, const TextTokenizer& tokenizer,
                                  std::size_t max_new_tokens, const OcrProgressCallback* progress, bool verbose,
                                  const Clock& clock) const {
  return translate_errors([&]() -> std::string {
    const bool perf = progress != nullptr;
    auto report = [&](uint32_t percent, const std::string& stage, const std::string& detail) {
      // An empty callback is skipped here, yet its non-null pointer still turns on the perf lines.
      if (progress && *progress) (*progress)(percent, stage, detail);
    };
    auto trace = [&](const auto&... parts) {
      if (verbose) ((std::cout << "[Generate] ") << ... << parts) << std::endl;
    };
    auto perf_line = [&](const std::string& what, SteadyClock::time_point since) {
      if (perf) std::cout << "[Perf] " << what << format_duration(clock() - since) << std::endl;
    };
    // The time limit in the loop counts from here, so encoding and prefill use up part of it.
    const auto start = clock();
    // One thread per core for this recognition's parallel work.
    prepare_tensor_threads();

    check_weights_intact();  // fail at once on a model file known to be damaged

    // 1. Vision tower: (1, h·w, Cv) over the patch grid (t, h, w).
    report(20, "vision_encoding", "encoding image features");
    trace("Step 1: Encoding image with RoPE...");
    VisionModel::Output vision = vision_.forward(pixels, /*use_rope=*/true);
    perf_line("Vision encoding: ", start);

    // 2. Projector: (1, t·h'·w', Ct).
    const auto projection_start = clock();
    report(30, "projection", "projecting to language space");
    trace("Step 2: Projecting with spatial merge...");
    at::Tensor image = projector_.forward(vision.features, vision.t, vision.h, vision.w);
    TORCH_CHECK(image.dim() == 3, "projector output must have three dimensions");
    const int64_t image_tokens = image.size(1);
    perf_line("MLP projection: ", projection_start);

    // 3. Prompt: <bos> "User: " <image_start> image <image_end> task "\nAssistant:\n".
    const auto build_start = clock();
    report(35, "building_input", "tokenizing and building sequence");
    trace("Step 3: Building input sequence...");
    const auto m = int64_t(merge_);
    // Repeats the projector's rounding: h = 27 with m = 2 gives 14. If the two differed, the
    // position ids would no longer match the embeddings in length.
    const int64_t merged_h = (vision.h + (vision.h % m == 0 ? 0 : m - vision.h % m)) / m;
    const int64_t merged_w = (vision.w + (vision.w % m == 0 ? 0 : m - vision.w % m)) / m;
    std::vector<uint32_t> user = encode_or_fail(tokenizer, "User: ");
    std::vector<uint32_t> prompt = encode_or_fail(tokenizer, task_prompt(task));
    std::vector<uint32_t> assistant = encode_or_fail(tokenizer, "\nAssistant:\n");
    std::vector<uint32_t> pre_ids = {kBeginOfSentenceId};
    pre_ids.insert(pre_ids.end(), user.begin(), user.end());
    pre_ids.push_back(kImageStartId);
    std::vector<uint32_t> post_ids = {kImageEndId};
    post_ids.insert(post_ids.end(), prompt.begin(), prompt.end());
    post_ids.insert(post_ids.end(), assistant.begin(), assistant.end());
    const std::size_t pre = pre_ids.size(), post = post_ids.size();
    trace("Token sequence: ", pre + std::size_t(image_tokens) + post, " total (", pre, " before image, ", image_tokens,
          " image, ", post, " after)");
    // The order before, image, after is the one build_position_ids assumes.
    at::Tensor embeddings = at::cat({language_.embed(id_tensor(pre_ids, device_)), image,
                                     language_.embed(id_tensor(post_ids, device_))}, 1);
    const int64_t length = embeddings.size(1);
    at::Tensor positions = build_position_ids(pre, std::size_t(vision.t), std::size_t(merged_h),
                                              std::size_t(merged_w), post);
    trace("Input built, seq_len=", length);
    perf_line("Build input: ", build_start);

    // 4. Prefill over the whole prompt, then greedy steps on the cache.
    const auto prefill_start = clock();
    report(40, "prefill", "processing " + std::to_string(length) + " input tokens");
    trace("Step 4: Generating with KV Cache (max=", max_new_tokens, ", timeout=", kGenerationTimeLimit.count(), "s)...");
    const auto loop_setup = clock();
    std::vector<uint32_t> generated;
    generated.reserve(max_new_tokens);
    // The loop never holds more than max(L + 1, limit + 1) positions.
    const int64_t cache_room = std::min<int64_t>(
        length + int64_t(max_new_tokens), std::max<int64_t>(length + 1, int64_t(kMaxSequencePositions) + 1));
    LayerKVCache cache = language_.create_kv_cache(cache_room);
    at::Tensor mask = create_causal_mask(std::size_t(length));
    at::Tensor hidden = language_.forward_hidden(embeddings, positions, mask, cache);
    // Only the last prompt position predicts the first new token, so the logits of the others are
    // not computed.
    uint32_t candidate = greedy_id(language_.logits(hidden.select(1, length - 1)));  // (1, V) row
    const auto generation_start = clock();
    perf_line("Prefill (" + std::to_string(length) + " tokens): ", prefill_start);

    // Generated tokens continue the prompt's positions: the last one is
    // pre + max(t, h', w') + post − 1.
    const int64_t last_position =
        int64_t(pre) + std::max({vision.t, merged_h, merged_w}) + int64_t(post) - 1;
    // Capped so that it fits the progress arithmetic. It is zero only when max_new_tokens is zero,
    // and then the loop that divides by it does not run.
    const auto budget = uint32_t(std::min<std::size_t>(max_new_tokens, std::numeric_limits<uint32_t>::max()));
    for (std::size_t n = 0; n < max_new_tokens; ++n) {
      if (is_stop(candidate)) {
        trace("EOS at step ", n);
        break;
      }
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock() - start);
      // Tested between steps, so a step under way is not interrupted. On a timeout the tokens
      // gathered so far are still decoded and returned.
      if (elapsed > kGenerationTimeLimit) {
        trace("TIMEOUT after ", kGenerationTimeLimit.count(), "s");
        break;
      }
      generated.push_back(candidate);
      if (n % kProgressPeriod == 0) {
        // Maps the loop onto 45 to 95 percent: token 64 of 128 gives a share of 25 and reports 70.
        const uint32_t share = std::min<uint32_t>(50, uint32_t(50u * uint32_t(n)) / budget);
        report(45 + share, "generating", "token " + std::to_string(n) + "/" + std::to_string(max_new_tokens));
      }
      at::Tensor step_embedding = language_.embed(id_tensor({candidate}, device_));  // (1, 1, Ct)
      at::Tensor step_position =
          at::full({3, 1, 1}, last_position + 1 + int64_t(n), at::TensorOptions().dtype(at::kInt).device(device_.torch_device()));
      // Feeds the token just stored at its own position, extends the cache by one and returns the
      // next candidate.
      candidate = language_.step_greedy_id(step_embedding, step_position, cache);
      // After step n the sequence holds length + n + 1 positions. The token stored in this step is
      // kept; the new candidate is dropped.
      if (std::size_t(length) + n + 1 > kMaxSequencePositions) {
        trace("Max seq len at step ", n);
        break;
      }
    }
    trace("Done in ", format_duration(clock() - loop_setup), ", ", generated.size(), " tokens");
    perf_line("Token generation (" + std::to_string(generated.size()) + " tokens): ", generation_start);

    // 5. Text of the generated ids, special tokens skipped.
    const auto decode_start = clock();
    report(95, "decoding", "decoding " + std::to_string(generated.size()) + " tokens");
    std::string text;
    try {
      text = tokenizer.decode(generated);
    } catch (...) {
      throw EngineError("Decode failed: " + current_error_message(), std::current_exception());
    }
    perf_line("Decode: ", decode_start);
    perf_line("Total: ", start);
    trace("Total: ", format_duration(clock() - start));
    // If a model file changed during the run, the text may rest on damaged weights, so this throws
    // instead of returning it.
    check_weights_intact();
    return text;
  });
}

}  // namespace kovi
