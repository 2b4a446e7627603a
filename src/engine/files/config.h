// ModelConfig: the sizes and settings of the PaddleOCR-VL model.
//
// Built from a model directory's config.json (ModelConfig::from_json), from a
// GGUF file's metadata (InferenceEngine::config_from_gguf) or as the defaults.
// Builders never fail: a value that is missing or unusable takes its default.
// Values are not checked against each other here; the model assembly refuses
// a combination it cannot build.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kovi {

struct VisionConfig {
  std::size_t hidden_size = 1152;
  std::size_t intermediate_size = 4304;
  std::size_t num_hidden_layers = 27;
  std::size_t num_attention_heads = 16;
  std::size_t image_size = 384;
  std::size_t patch_size = 14;
  std::size_t num_channels = 3;
  double layer_norm_eps = 1e-6;
  std::size_t spatial_merge_size = 2;
  std::size_t temporal_patch_size = 2;

  friend bool operator==(const VisionConfig&, const VisionConfig&) = default;
};

struct ModelConfig {
  // Text decoder.
  std::size_t hidden_size = 1024;
  std::size_t intermediate_size = 3072;
  std::size_t num_hidden_layers = 18;
  std::size_t num_attention_heads = 16;
  std::size_t num_key_value_heads = 2;
  std::size_t head_dim = 128;
  std::size_t vocab_size = 103424;
  double rms_norm_eps = 1e-5;
  double rope_theta = 500000;
  std::size_t max_position_embeddings = 131072;
  // Rotary sections (t, h, w) of the decoder's multimodal rotary embedding.
  std::vector<std::size_t> mrope_section = {16, 24, 24};

  VisionConfig vision_config;

  // Token ids that frame the image in a prompt.
  uint32_t image_token_id = 100295;
  uint32_t vision_start_token_id = 101305;
  uint32_t vision_end_token_id = 101306;
  bool use_3d_rope = true;

  // The parsed content of config.json; never fails.
  static ModelConfig from_json(const nlohmann::json& json);

  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};

}  // namespace kovi
