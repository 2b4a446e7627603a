/*
 * Checks how ModelConfig is filled from JSON and from GGUF metadata, starting from the built-in
 * defaults. A scalar that cannot be used leaves its default standing, while an integer too wide
 * for its field keeps its low 32 bits. The JSON cases parse a text and apply a predicate to the
 * result; the GGUF cases write a file with GGUFWriter, open it and pass the reader to
 * InferenceEngine::config_from_gguf.
 */
#include "engine/files/config.h"
#include "engine/files/gguf.h"
#include "engine/inference.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovi {
namespace {

using K = GGUFValueKind;
using nlohmann::json;

TEST(ModelConfigTest, DefaultsAreTheModelsSizes) {
  ModelConfig c;
  EXPECT_EQ(c.hidden_size, 1024u);
  EXPECT_EQ(c.num_hidden_layers, 18u);
  EXPECT_EQ(c.vocab_size, 103424u);
  EXPECT_EQ(c.mrope_section, (std::vector<std::size_t>{16, 24, 24}));
  EXPECT_EQ(c.vision_config.hidden_size, 1152u);
  EXPECT_EQ(c.vision_config.num_hidden_layers, 27u);
  EXPECT_EQ(c.image_token_id, 100295u);
  EXPECT_EQ(c.vision_end_token_id, 101306u);
  EXPECT_TRUE(c.use_3d_rope);
  EXPECT_EQ(ModelConfig::from_json(json::object()), c);
  // A document that is not an object is no error: it yields the defaults, just as an empty object
  // does.
  EXPECT_EQ(ModelConfig::from_json(json::array()), c);
}

TEST(ModelConfigTest, FromJsonTakesOnlyUsableValues) {
  struct Case {
    const char* text;
    std::function<bool(const ModelConfig&)> check;
  };
  // 1e3 parses as a floating-point number, so the layer count stays 18, whereas the integer 1 is
  // accepted for the floating-point rms_norm_eps. 4294967297 is 2^32 + 1 and wraps to token id 1,
  // but a negative id keeps the default. In mrope_section the "x" is dropped and the numbers
  // around it are kept; a short or empty list replaces the default, while a bare 8 leaves it.
  const Case cases[] = {
      {R"({"hidden_size": 2048})", [](const ModelConfig& c) {
         // Comparing the whole struct also shows that no other field moved.
         ModelConfig expected;
         expected.hidden_size = 2048;
         return c == expected;
       }},
      {R"({"hidden_size": 1024.0, "num_hidden_layers": 1e3})",
       [](const ModelConfig& c) { return c.hidden_size == 1024 && c.num_hidden_layers == 18; }},
      {R"({"hidden_size": -5})", [](const ModelConfig& c) { return c.hidden_size == 1024; }},
      {R"({"hidden_size": "2048"})", [](const ModelConfig& c) { return c.hidden_size == 1024; }},
      {R"({"rms_norm_eps": 1, "rope_theta": -2.5})",
       [](const ModelConfig& c) { return c.rms_norm_eps == 1.0 && c.rope_theta == -2.5; }},
      {R"({"image_token_id": 4294967297})", [](const ModelConfig& c) { return c.image_token_id == 1; }},
      {R"({"vision_start_token_id": -1})",
       [](const ModelConfig& c) { return c.vision_start_token_id == 101305; }},
      {R"({"use_3d_rope": "false"})", [](const ModelConfig& c) { return c.use_3d_rope; }},
      {R"({"use_3d_rope": false})", [](const ModelConfig& c) { return !c.use_3d_rope; }},
      {R"({"rope_scaling": {"mrope_section": [8, "x", 12, 12]}})",
       [](const ModelConfig& c) { return c.mrope_section == std::vector<std::size_t>{8, 12, 12}; }},
      {R"({"rope_scaling": {"mrope_section": [8, 12]}})",
       [](const ModelConfig& c) { return c.mrope_section == std::vector<std::size_t>{8, 12}; }},
      {R"({"rope_scaling": {"mrope_section": []}})",
       [](const ModelConfig& c) { return c.mrope_section.empty(); }},
      {R"({"rope_scaling": {"mrope_section": 8}})",
       [](const ModelConfig& c) { return c.mrope_section == std::vector<std::size_t>{16, 24, 24}; }},
      {R"({"image_size": 448, "patch_size": 16})",
       [](const ModelConfig& c) { return c.vision_config.image_size == 384 && c.vision_config.patch_size == 14; }},
      {R"({"vision_config": {"hidden_size": 64, "layer_norm_eps": 0.5, "image_size": 448}, "hidden_size": 32})",
       [](const ModelConfig& c) {
         // hidden_size appears at both levels, and each value must reach its own struct.
         return c.vision_config.hidden_size == 64 && c.vision_config.layer_norm_eps == 0.5 &&
                c.vision_config.image_size == 448 && c.hidden_size == 32;
       }},
      {R"({"vision_config": [1, 2]})",
       [](const ModelConfig& c) { return c.vision_config == VisionConfig{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(c.check(ModelConfig::from_json(json::parse(c.text))));
  }
}

TEST(ModelConfigTest, FromGgufMetadata) {
  testing::TempDir dir;
  const auto config_of = [&](testing::GGUFWriter w) {
    w.write(dir / "m.gguf");
    return InferenceEngine::config_from_gguf(GGUFReader::open(dir / "m.gguf"));
  };

  ModelConfig defaults = config_of(testing::GGUFWriter());
  // The default passes through a 32-bit float: 1e-5 widened back to double is
  // 9.999999747378752e-06. 500000 is exact in a float, so it comes out unchanged.
  EXPECT_EQ(defaults.rms_norm_eps, 9.999999747378752e-06);
  EXPECT_EQ(defaults.rope_theta, 500000.0);
  EXPECT_EQ(defaults.hidden_size, 1024u);
  EXPECT_EQ(defaults.mrope_section, (std::vector<std::size_t>{16, 24, 24}));

  testing::GGUFWriter w;
  w.add("paddleocr-vl.embedding_length", GGUFValue::of<K::U32>(64))
      .add("paddleocr-vl.block_count", GGUFValue::of<K::U64>(5000000000ull))
      .add("paddleocr-vl.attention.head_count", GGUFValue::of<K::F32>(8))
      .add("paddleocr-vl.attention.head_count_kv", GGUFValue::of<K::I32>(4))
      .add("paddleocr-vl.attention.layer_norm_rms_epsilon", GGUFValue::of<K::F64>(1e-6))
      .add("paddleocr-vl.rope.freq_base", GGUFValue::of<K::F32>(10000))
      .add("rope.mrope_section", GGUFValue::of<K::Array>({GGUFValue::of<K::I32>(4), GGUFValue::of<K::U32>(6)}))
      .add("vision.hidden_size", GGUFValue::of<K::U32>(96))
      .add("vision.patch_size", GGUFValue::of<K::U32>(7))
      .add("tokenizer.image_token_id", GGUFValue::of<K::U32>(42));
  ModelConfig c = config_of(w);
  EXPECT_EQ(c.hidden_size, 64u);
  // The U64 count keeps its low 32 bits: 5000000000 - 4294967296 = 705032704.
  EXPECT_EQ(c.num_hidden_layers, 705032704u);
  // The file holds this count as F32, which an integer field does not take, so the default 16
  // stands.
  EXPECT_EQ(c.num_attention_heads, 16u);
  EXPECT_EQ(c.num_key_value_heads, 4u);
  EXPECT_EQ(c.rms_norm_eps, 9.999999974752427e-07);
  EXPECT_EQ(c.rope_theta, 10000.0);
  EXPECT_EQ(c.mrope_section, (std::vector<std::size_t>{4, 6}));
  EXPECT_EQ(c.vision_config.hidden_size, 96u);
  EXPECT_EQ(c.vision_config.patch_size, 7u);
  // No vision epsilon was written, and its default is the plain double 1e-6, unlike rms_norm_eps
  // above, which was rounded through a float.
  EXPECT_EQ(c.vision_config.layer_norm_eps, 1e-6);
  EXPECT_EQ(c.image_token_id, 42u);

  // U64 elements are not taken into this list. Since the key does hold an array, the result is
  // empty and not the default 16, 24, 24.
  testing::GGUFWriter u64_sections;
  u64_sections.add("rope.mrope_section", GGUFValue::of<K::Array>({GGUFValue::of<K::U64>(16)}));
  EXPECT_TRUE(config_of(u64_sections).mrope_section.empty());
}

}  // namespace
}  // namespace kovi
