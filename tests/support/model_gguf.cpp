/*
 * Turns the weights and configuration of a test model into a GGUF file, and makes a tokenizer.json
 * to go with such models. model_gguf_writer collects metadata first, then tensors in the order of
 * model_weight_shapes, and hands back the filled writer; write_model_gguf picks the file type
 * number and writes it to disk. tiny_tokenizer_json is independent of both and returns text that
 * the caller stores.
 */
#include "support/model_gguf.h"

#include <fstream>

namespace kovi::testing {

GGUFWriter model_gguf_writer(const ModelConfig& c, const WeightMap& weights, GGMLType type, uint32_t file_type) {
  using K = GGUFValueKind;
  // Sizes are narrowed to 32 bits, so each has to fit in a uint32_t.
  const auto u32 = [](std::size_t v) { return GGUFValue::of<K::U32>(static_cast<uint32_t>(v)); };
  GGUFWriter w;
  w.add("general.architecture", GGUFValue::of<K::String>("paddleocr-vl"))
      .add("general.file_type", GGUFValue::of<K::U32>(file_type))
      .add("paddleocr-vl.embedding_length", u32(c.hidden_size))
      .add("paddleocr-vl.feed_forward_length", u32(c.intermediate_size))
      .add("paddleocr-vl.block_count", u32(c.num_hidden_layers))
      .add("paddleocr-vl.attention.head_count", u32(c.num_attention_heads))
      .add("paddleocr-vl.attention.head_count_kv", u32(c.num_key_value_heads))
      .add("paddleocr-vl.attention.head_dim", u32(c.head_dim))
      .add("paddleocr-vl.vocab_size", u32(c.vocab_size))
      .add("paddleocr-vl.attention.layer_norm_rms_epsilon", GGUFValue::of<K::F32>(static_cast<float>(c.rms_norm_eps)))
      .add("paddleocr-vl.rope.freq_base", GGUFValue::of<K::F32>(static_cast<float>(c.rope_theta)))
      .add("paddleocr-vl.context_length", u32(c.max_position_embeddings))
      .add("vision.hidden_size", u32(c.vision_config.hidden_size))
      .add("vision.intermediate_size", u32(c.vision_config.intermediate_size))
      .add("vision.num_hidden_layers", u32(c.vision_config.num_hidden_layers))
      .add("vision.num_attention_heads", u32(c.vision_config.num_attention_heads))
      .add("vision.image_size", u32(c.vision_config.image_size))
      .add("vision.patch_size", u32(c.vision_config.patch_size))
      .add("vision.spatial_merge_size", u32(c.vision_config.spatial_merge_size))
      .add("tokenizer.image_token_id", GGUFValue::of<K::U32>(c.image_token_id))
      .add("tokenizer.vision_start_token_id", GGUFValue::of<K::U32>(c.vision_start_token_id))
      .add("tokenizer.vision_end_token_id", GGUFValue::of<K::U32>(c.vision_end_token_id));
  // Each section is wrapped as its own U32 value, since the array holds GGUFValue elements.
  GGUFValue::Array sections;
  for (std::size_t s : c.mrope_section) sections.push_back(u32(s));
  w.add("rope.mrope_section", GGUFValue::of<K::Array>(std::move(sections)));
  // The configuration decides which tensors are written: at() throws std::out_of_range for a name
  // the map lacks, and map entries outside the list are left out.
  for (const WeightShape& entry : model_weight_shapes(c)) w.add_tensor(entry.name, weights.at(entry.name), type);
  return w;
}

void write_model_gguf(const std::filesystem::path& path, const ModelConfig& config, const WeightMap& weights,
                      GGMLType type) {
  model_gguf_writer(config, weights, type, type == GGMLType::Q8_0 ? 7 : 1).write(path);
}

// The eleven fixed words are written whatever vocab_size is, so a value below 11 still yields ids
// 0 to 10.
std::string tiny_tokenizer_json(std::size_t vocab_size) {
  std::string vocab = R"("<unk>": 0, "<s>": 1, "</s>": 2, "User": 3, ":": 4, "OCR": 5, "Table": 6,)"
                      R"( "Recognition": 7, "Formula": 8, "Chart": 9, "Assistant": 10)";
  // tiny_model.cpp searches for the exact text "t4242": to swap in its own word, so the quoting
  // and the colon right after the name have to stay as they are.
  for (std::size_t id = 11; id < vocab_size; ++id) vocab += ", \"t" + std::to_string(id) + "\": " + std::to_string(id);
  // The ids in added_tokens have to match those in the vocabulary. The Whitespace pre-tokenizer
  // separates punctuation from words, so "OCR:" becomes the words "OCR" and ":", ids 5 and 4. The
  // three closing braces end the vocabulary, the model and the whole document.
  return R"({"version": "1.0", "truncation": null, "padding": null, "added_tokens": [)"
         R"({"id": 0, "content": "<unk>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},)"
         R"({"id": 2, "content": "</s>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}],)"
         R"("normalizer": null, "pre_tokenizer": {"type": "Whitespace"}, "post_processor": null, "decoder": null,)"
         R"("model": {"type": "WordLevel", "unk_token": "<unk>", "vocab": {)" + vocab + "}}}";
}

}  // namespace kovi::testing
