// PaddleOCRVL: the vision-language model as one record, and greedy generation.
//
//   pixels (1, 3, H, W) -> VisionModel -> (1, h·w, Cv)
//                       -> MLPProjector (2 × 2 merge) -> (1, h'·w', Ct)
//   prompt  = <bos> "User: " <image_start> image tokens <image_end> task "\nAssistant:\n"
//   decoder over the prompt (prefill), then one decoder step per greedy token.
//
// Built once per load by PaddleOCRVL::create and read-only afterwards: several
// generations may run on one model at the same time, each with its own cache.
#pragma once

#include "engine/device.h"
#include "engine/files/builder.h"
#include "engine/files/config.h"
#include "engine/network/language.h"
#include "engine/network/layer_norm.h"
#include "engine/network/linear.h"
#include "engine/network/vision.h"
#include "engine/tokenizers/text_tokenizer.h"
#include "engine/types.h"

#include <ATen/core/Tensor.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kovi {

class MappedFile;

// Fixed token ids of the prompt, whatever the configuration says.
inline constexpr uint32_t kBeginOfSentenceId = 100273;  // "<|begin_of_sentence|>"
inline constexpr uint32_t kImageStartId = 101305;       // "<|IMAGE_START|>"
inline constexpr uint32_t kImageEndId = 101306;         // "<|IMAGE_END|>"
inline constexpr uint32_t kUnknownTokenId = 0;          // "<unk>", a stop token
inline constexpr uint32_t kEndOfSequenceId = 2;         // "</s>", a stop token

// Limits of one generation.
inline constexpr std::chrono::seconds kGenerationTimeLimit{120};
inline constexpr std::size_t kMaxSequencePositions = 2000;
inline constexpr std::size_t kProgressPeriod = 5;  // steps between "generating" reports

// "OCR:", "Table Recognition:", "Formula Recognition:" or "Chart Recognition:".
std::string_view task_prompt(TaskType task);

// A duration in the largest of s, ms, µs and ns in which it is at least 1 (ns
// otherwise), with the fraction to the nanosecond and no trailing zeros:
// "2.5s", "340.1205ms", "812ns".
std::string format_duration(std::chrono::nanoseconds duration);

// Normalises patch features, merges every m × m block of patches into one vector
// and maps it to the decoder's width: (B, t·h·w, Cv) -> (B, t·⌈h/m⌉·⌈w/m⌉, Ct).
class MLPProjector {
 public:
  // Reads pre_norm, linear_1 (Cv·m² -> Cv·m²) and linear_2 (Cv·m² -> Ct) under `b`.
  static MLPProjector create(std::size_t vision_hidden, std::size_t text_hidden, std::size_t merge,
                             const ParameterBuilder& b);

  // features (B, t·h·w, Cv) in row-major patch order -> tokens in merged row-major order.
  at::Tensor forward(const at::Tensor& features, int64_t t, int64_t h, int64_t w) const;

 private:
  LayerNorm pre_norm_;  // eps 1e-5, fixed
  Linear linear_1_;
  Linear linear_2_;
  int64_t merge_ = 0;
  int64_t vision_hidden_ = 0;
};

class PaddleOCRVL {
 public:
  // Builds the vision tower (weights under "visual.vision_model."), the projector
  // ("mlp_AR.") and the text decoder ("model.", "lm_head.") from `builder`, in that
  // order, on `device`. A configuration that cannot form the model (spatial merge
  // size 0, no heads, patch size 0, query heads not a multiple of key/value heads,
  // odd head_dim, rotary sections not adding up to head_dim / 2) is refused first,
  // naming the field. Throws EngineError; nothing of a failed build is kept.
  static PaddleOCRVL create(const ModelConfig& config, ParameterBuilder builder, ComputeDevice device);

  // The raw model text for `pixels` (1, 3, H, W) F32 and `task`, at most
  // `max_new_tokens` tokens. `verbose` writes "[Generate]" lines to standard output.
  // Throws EngineError ("Tokenization failed: ...", "Decode failed: ...", tensor errors).
  std::string generate_with_options(const at::Tensor& pixels, TaskType task, const TextTokenizer& tokenizer,
                                    std::size_t max_new_tokens, bool verbose) const;

  // The same, reporting stages 20 to 95 through `progress` (on this thread) and
  // writing "[Perf]" timing lines to standard output.
  std::string generate_with_progress(const at::Tensor& pixels, TaskType task, const TextTokenizer& tokenizer,
                                     std::size_t max_new_tokens, OcrProgressCallback progress) const;

  // The clock the time limit reads; tests hand in a fake one.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The loop behind both entry points: `progress` null for none.
  std::string generate(const at::Tensor& pixels, TaskType task, const TextTokenizer& tokenizer,
                       std::size_t max_new_tokens, const OcrProgressCallback* progress, bool verbose,
                       const Clock& clock) const;

  // Position ids (3, 1, pre + t·h·w + post), int32, rows t, h, w: text before the
  // image counts 0 … pre − 1 on all rows; image token (ti, hi, wi) holds
  // (pre + ti, pre + hi, pre + wi); text after it continues from pre + max(t, h, w).
  at::Tensor build_position_ids(std::size_t pre, std::size_t t, std::size_t h, std::size_t w,
                                std::size_t post) const;

  // (1, 1, L, L) F32: 0 where column ≤ row, −inf above the diagonal.
  at::Tensor create_causal_mask(std::size_t length) const;

  const VisionModel& vision() const { return vision_; }
  const MLPProjector& projector() const { return projector_; }
  const LanguageModel& language() const { return language_; }
  const ComputeDevice& device() const { return device_; }
  std::size_t spatial_merge_size() const { return merge_; }

  // Throws EngineError naming the first mapped model file whose weights can no
  // longer be trusted (see mapped_file.h). Generation checks it before it
  // returns, so text computed from a damaged file is never handed out.
  void check_weights_intact() const;

 private:
  PaddleOCRVL() = default;

  std::vector<std::shared_ptr<const MappedFile>> mapped_files_;

  ComputeDevice device_;
  VisionModel vision_;
  LanguageModel language_;
  MLPProjector projector_;
  std::size_t merge_ = 2;
};

}  // namespace kovi
