/*
 * Builds the small random models that tests load, as tensors in memory or as a directory on disk.
 * model_weight_shapes derives names and shapes from a ModelConfig, make_model_weights walks that
 * list and draws one tensor per entry, and write_model_dir stores the resulting map next to the
 * JSON form of the same configuration. The configuration passed to each step has to be the same
 * one, or the stored shapes and config.json disagree. ByteTokenizer stands apart from this path:
 * it holds one count and turns text into ids and back by plain arithmetic.
 */
#include "support/model_fixture.h"

#include "support/safetensors_writer.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace kovi::testing {

// Fields not set here keep the defaults of ModelConfig. 4 heads of 16 give 64, twice hidden_size,
// so the text q_proj is 64 x 32 rather than square. The three mrope sections add up to 8, half of
// head_dim, and have to be changed together with it.
ModelConfig tiny_model_config() {
  ModelConfig c;
  c.hidden_size = 32;
  c.intermediate_size = 64;
  c.num_hidden_layers = 2;
  c.num_attention_heads = 4;
  c.num_key_value_heads = 2;
  c.head_dim = 16;
  c.vocab_size = 101312;
  c.mrope_section = {2, 3, 3};
  auto& v = c.vision_config;
  v.hidden_size = 32;
  v.intermediate_size = 48;
  v.num_hidden_layers = 2;
  v.num_attention_heads = 2;
  v.image_size = 56;
  v.patch_size = 14;
  return c;
}

// Shapes put the output size first, as PyTorch stores linear weights. The order is part of the
// result: make_model_weights draws from one random stream in this order, so inserting or moving an
// entry changes the values of the entries after it for the same seed.
std::vector<WeightShape> model_weight_shapes(const ModelConfig& c) {
  std::vector<WeightShape> out;
  auto add = [&](std::string name, std::vector<int64_t> shape) { out.push_back({std::move(name), std::move(shape)}); };
  const auto& v = c.vision_config;
  // The max keeps a patch_size of 0 from dividing by zero. G is the side of the patch grid,
  // rounded down: 56 / 14 = 4, which gives the position table 4 * 4 = 16 rows.
  const auto E = int64_t(v.hidden_size), I = int64_t(v.intermediate_size), P = int64_t(v.patch_size),
             C = int64_t(v.num_channels), G = int64_t(v.image_size / std::max<std::size_t>(1, v.patch_size));
  const std::string vp = "visual.vision_model.";
  add(vp + "embeddings.patch_embedding.weight", {E, C, P, P});
  add(vp + "embeddings.patch_embedding.bias", {E});
  add(vp + "embeddings.position_embedding.weight", {G * G, E});
  for (std::size_t i = 0; i < v.num_hidden_layers; ++i) {
    const std::string l = vp + "encoder.layers." + std::to_string(i) + ".";
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      add(l + "self_attn." + proj + ".weight", {E, E});
      add(l + "self_attn." + proj + ".bias", {E});
    }
    add(l + "mlp.fc1.weight", {I, E});
    add(l + "mlp.fc1.bias", {I});
    add(l + "mlp.fc2.weight", {E, I});
    add(l + "mlp.fc2.bias", {E});
    for (const char* norm : {"layer_norm1", "layer_norm2"}) {
      add(l + norm + ".weight", {E});
      add(l + norm + ".bias", {E});
    }
  }
  add(vp + "post_layernorm.weight", {E});
  add(vp + "post_layernorm.bias", {E});

  // The projector takes m x m neighbouring patches joined into one vector, so its input width is
  // M: with E = 32 and m = 2 that is 128. linear_2 then brings it to the text width Ct.
  const int64_t m = int64_t(v.spatial_merge_size), M = E * m * m, Ct = int64_t(c.hidden_size);
  add("mlp_AR.pre_norm.weight", {E});
  add("mlp_AR.pre_norm.bias", {E});
  add("mlp_AR.linear_1.weight", {M, M});
  add("mlp_AR.linear_1.bias", {M});
  add("mlp_AR.linear_2.weight", {Ct, M});
  add("mlp_AR.linear_2.bias", {Ct});

  // Query and key/value widths differ because there are fewer key/value heads: the tiny model has
  // H * D = 64 but KV * D = 32.
  const int64_t H = int64_t(c.num_attention_heads), KV = int64_t(c.num_key_value_heads), D = int64_t(c.head_dim),
                It = int64_t(c.intermediate_size), V = int64_t(c.vocab_size);
  add("model.embed_tokens.weight", {V, Ct});
  for (std::size_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string l = "model.layers." + std::to_string(i) + ".";
    add(l + "self_attn.q_proj.weight", {H * D, Ct});
    add(l + "self_attn.k_proj.weight", {KV * D, Ct});
    add(l + "self_attn.v_proj.weight", {KV * D, Ct});
    add(l + "self_attn.o_proj.weight", {Ct, H * D});
    add(l + "mlp.gate_proj.weight", {It, Ct});
    add(l + "mlp.up_proj.weight", {It, Ct});
    add(l + "mlp.down_proj.weight", {Ct, It});
    add(l + "input_layernorm.weight", {Ct});
    add(l + "post_attention_layernorm.weight", {Ct});
  }
  add("model.norm.weight", {Ct});
  add("lm_head.weight", {V, Ct});
  return out;
}

WeightMap make_model_weights(const ModelConfig& config, uint64_t seed) {
  // One generator serves the whole loop, so a tensor depends on the seed and on everything drawn
  // before it.
  auto generator = at::make_generator<at::CPUGeneratorImpl>(seed);
  WeightMap weights;
  for (const auto& [name, shape] : model_weight_shapes(config)) {
    at::Tensor noise = at::randn(shape, generator, at::TensorOptions().dtype(at::kFloat));
    const bool is_norm = name.find("norm") != std::string::npos;
    // The length test comes first because size() - 5 is unsigned and would wrap around for a
    // shorter name.
    const bool is_bias = name.size() > 5 && name.compare(name.size() - 5, 5, ".bias") == 0;
    at::Tensor value;
    // Norm biases also contain "norm", so they are excluded here and fall to the bias branch,
    // which centres them on 0 instead of 1.
    if (is_norm && !is_bias) {
      value = 1.0 + 0.1 * noise;
    } else if (is_bias) {
      value = 0.02 * noise;
    } else if (name.find("position_embedding") != std::string::npos) {
      value = 0.1 * noise;
    } else if (name.find("embed_tokens") != std::string::npos) {
      value = noise;
    } else {
      // Fan-in scaling keeps activations of unit size through the layers.
      int64_t fan_in = 1;
      // The product of all dimensions but the first: 32 for a {64, 32} linear weight, and 3 * 14 *
      // 14 = 588 for a patch embedding with 3 channels.
      for (std::size_t i = 1; i < shape.size(); ++i) fan_in *= shape[i];
      value = noise / std::sqrt(double(fan_in));
    }
    weights.emplace(name, value.contiguous());
  }
  return weights;
}

nlohmann::json model_config_json(const ModelConfig& c) {
  const auto& v = c.vision_config;
  // nlohmann reads a braced list of string-first pairs as an object. The doubled braces around
  // mrope_section are therefore needed: with a single pair, rope_scaling would become an array.
  return {
      {"hidden_size", c.hidden_size},
      {"intermediate_size", c.intermediate_size},
      {"num_hidden_layers", c.num_hidden_layers},
      {"num_attention_heads", c.num_attention_heads},
      {"num_key_value_heads", c.num_key_value_heads},
      {"head_dim", c.head_dim},
      {"vocab_size", c.vocab_size},
      {"rms_norm_eps", c.rms_norm_eps},
      {"rope_theta", c.rope_theta},
      {"max_position_embeddings", c.max_position_embeddings},
      {"rope_scaling", {{"mrope_section", c.mrope_section}}},
      {"image_token_id", c.image_token_id},
      {"vision_start_token_id", c.vision_start_token_id},
      {"vision_end_token_id", c.vision_end_token_id},
      {"use_3d_rope", c.use_3d_rope},
      {"vision_config",
       {{"hidden_size", v.hidden_size},
        {"intermediate_size", v.intermediate_size},
        {"num_hidden_layers", v.num_hidden_layers},
        {"num_attention_heads", v.num_attention_heads},
        {"image_size", v.image_size},
        {"patch_size", v.patch_size},
        {"num_channels", v.num_channels},
        {"layer_norm_eps", v.layer_norm_eps},
        {"spatial_merge_size", v.spatial_merge_size},
        {"temporal_patch_size", v.temporal_patch_size}}},
  };
}

void write_model_dir(const std::filesystem::path& dir, const ModelConfig& config, const WeightMap& weights,
                     at::ScalarType stored) {
  std::filesystem::create_directories(dir);
  std::vector<std::pair<std::string, at::Tensor>> ordered(weights.begin(), weights.end());
  // The map iterates in no fixed order, so sorting by name makes the file layout the same for
  // equal weights.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  write_safetensors(dir / "model.safetensors", ordered, stored);
  std::ofstream(dir / "config.json") << model_config_json(config).dump(2);
}

std::vector<uint32_t> ByteTokenizer::encode(std::string_view text) const {
  std::vector<uint32_t> ids;
  // Reading through unsigned char keeps bytes above 127 positive: 'A' becomes 1065 and byte 0xE8
  // becomes 1232.
  for (unsigned char byte : text) ids.push_back(kFirstByteId + byte);
  // With 3 extra ids, "OCR:" encodes to 4 + 3 = 7 ids, and decoding them gives "OCR:xxx". The
  // empty test has to come first, since back() needs at least one character.
  if (!text.empty() && text.back() == ':') {
    ids.insert(ids.end(), extra_task_ids_, kFirstByteId + 'x');
  }
  return ids;
}

std::string ByteTokenizer::decode(std::span<const uint32_t> ids) const {
  std::string text;
  for (uint32_t id : ids) {
    // Ids outside 1000 to 1255, such as special tokens, add nothing to the text.
    if (id >= kFirstByteId && id < kFirstByteId + 256) text.push_back(char(id - kFirstByteId));
  }
  return text;
}

}  // namespace kovi::testing
