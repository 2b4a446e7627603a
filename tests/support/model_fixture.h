// Tiny random PaddleOCR-VL models for tests: a configuration with few layers and
// small widths but the real fixed token ids (so the vocabulary is larger than
// 101306), every weight name and shape the model asks for, deterministic random
// weights, and a model directory (`model.safetensors` + `config.json`).
//
//   ModelConfig config = tiny_model_config();
//   auto weights = make_model_weights(config);            // name -> F32 CPU tensor
//   write_model_dir(dir, config, weights, at::kHalf);     // stored as F16
#pragma once

#include "engine/files/config.h"
#include "engine/tokenizers/text_tokenizer.h"

#include <ATen/core/Tensor.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace kovi::testing {

using WeightMap = std::unordered_map<std::string, at::Tensor>;

inline constexpr uint64_t kDefaultModelSeed = 20240611;

// Vision: 2 layers, width 32, 2 heads, patch 14, image_size 56 (a 4 × 4 table).
// Text: 2 layers, width 32, 4 heads over 2 key/value heads, head_dim 16,
// mrope_section (2, 3, 3), vocabulary 101312.
ModelConfig tiny_model_config();

struct WeightShape {
  std::string name;
  std::vector<int64_t> shape;
};
// Every weight of the model for `config`, in the order the model asks for them.
std::vector<WeightShape> model_weight_shapes(const ModelConfig& config);

// Random F32 CPU weights for every name of model_weight_shapes(), the same for
// the same seed: linear weights N(0, 1/in), norm weights near 1, small biases.
WeightMap make_model_weights(const ModelConfig& config, uint64_t seed = kDefaultModelSeed);

// The `config.json` text that ModelConfig::from_json reads back as `config`.
nlohmann::json model_config_json(const ModelConfig& config);

// Writes `dir`/model.safetensors (weights stored as `stored`: F32, F16 or BF16)
// and `dir`/config.json; creates `dir` when missing.
void write_model_dir(const std::filesystem::path& dir, const ModelConfig& config, const WeightMap& weights,
                     at::ScalarType stored = at::kFloat);

// A tokenizer stand-in: every byte b of a text is the id 1000 + b; decoding
// writes those bytes back and skips every other id. `extra_task_ids` more ids
// (all 1000 + 'x') follow each encoded text that ends in ':' (the task
// prompts), to make long prompts.
class ByteTokenizer : public TextTokenizer {
 public:
  explicit ByteTokenizer(std::size_t extra_task_ids = 0) : extra_task_ids_(extra_task_ids) {}
  std::vector<uint32_t> encode(std::string_view text) const override;
  std::string decode(std::span<const uint32_t> ids) const override;
  std::size_t vocab_size() const override { return 101312; }

  static constexpr uint32_t kFirstByteId = 1000;

 private:
  std::size_t extra_task_ids_;
};

}  // namespace kovi::testing
