/*
 * Fills a ModelConfig from parsed JSON. It starts from the defaults of a fresh config, and each
 * reader overwrites its field only when the key is present with an accepted type; otherwise the
 * default stands and no error is raised. Lookups go through member(), whose null result the
 * readers accept, so absent sections need no checks of their own.
 */
#include "engine/files/config.h"

#include <nlohmann/json.hpp>

namespace kovi {
namespace {

using nlohmann::json;

// The value under `key` when `object` is a JSON object holding it, else null.
const json* member(const json* object, const char* key) {
  // Accepting null lets lookups be chained: without a "rope_scaling" object, the search for
  // "mrope_section" inside it just gives null.
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// Only a number written as a non-negative integer counts: 1024.0, 1e3, -5 and "1024" do not.
void read_integer(const json* object, const char* key, std::size_t& field) {
  const json* v = member(object, key);
  if (v && v->is_number_unsigned()) field = v->get<uint64_t>();
}

// Unlike read_integer(), takes numbers in every JSON notation, so 10000 and 1e4 both read as
// 10000.0.
void read_float(const json* object, const char* key, double& field) {
  const json* v = member(object, key);
  if (v && v->is_number()) field = v->get<double>();
}

// Token ids keep the low 32 bits of a non-negative integer.
void read_token_id(const json* object, const char* key, uint32_t& field) {
  const json* v = member(object, key);
  // The cast wraps instead of rejecting: 4294967301, which is 2^32 + 5, is stored as 5.
  if (v && v->is_number_unsigned()) field = static_cast<uint32_t>(v->get<uint64_t>());
}

}  // namespace

ModelConfig ModelConfig::from_json(const nlohmann::json& root) {
  ModelConfig c;
  const json* top = &root;
  read_integer(top, "hidden_size", c.hidden_size);
  read_integer(top, "intermediate_size", c.intermediate_size);
  read_integer(top, "num_hidden_layers", c.num_hidden_layers);
  read_integer(top, "num_attention_heads", c.num_attention_heads);
  read_integer(top, "num_key_value_heads", c.num_key_value_heads);
  read_integer(top, "head_dim", c.head_dim);
  read_integer(top, "vocab_size", c.vocab_size);
  read_float(top, "rms_norm_eps", c.rms_norm_eps);
  read_float(top, "rope_theta", c.rope_theta);
  read_integer(top, "max_position_embeddings", c.max_position_embeddings);
  if (const json* sections = member(member(top, "rope_scaling"), "mrope_section");
      sections && sections->is_array()) {
    // The array replaces the default sections instead of extending them. Entries that are not
    // non-negative integers are skipped, so [16, -1, 24] becomes [16, 24], and an empty array
    // leaves no sections.
    c.mrope_section.clear();
    for (const json& s : *sections)
      if (s.is_number_unsigned()) c.mrope_section.push_back(s.get<uint64_t>());
  }

  // Vision sizes come only from "vision_config"; top-level keys of the same
  // names belong to the text decoder.
  const json* vision = member(top, "vision_config");
  // A reference, so the reads below write into the config being returned. When "vision_config" is
  // missing, vision is null and they all leave the defaults.
  VisionConfig& v = c.vision_config;
  read_integer(vision, "hidden_size", v.hidden_size);
  read_integer(vision, "intermediate_size", v.intermediate_size);
  read_integer(vision, "num_hidden_layers", v.num_hidden_layers);
  read_integer(vision, "num_attention_heads", v.num_attention_heads);
  read_integer(vision, "image_size", v.image_size);
  read_integer(vision, "patch_size", v.patch_size);
  read_integer(vision, "num_channels", v.num_channels);
  read_float(vision, "layer_norm_eps", v.layer_norm_eps);
  read_integer(vision, "spatial_merge_size", v.spatial_merge_size);
  read_integer(vision, "temporal_patch_size", v.temporal_patch_size);

  read_token_id(top, "image_token_id", c.image_token_id);
  read_token_id(top, "vision_start_token_id", c.vision_start_token_id);
  read_token_id(top, "vision_end_token_id", c.vision_end_token_id);
  // Only a JSON true or false counts; 1 or "true" leaves the default.
  if (const json* flag = member(top, "use_3d_rope"); flag && flag->is_boolean())
    c.use_3d_rope = flag->get<bool>();
  return c;
}

}  // namespace kovi
