// Writes a tiny model directory (model.safetensors, config.json, tokenizer.json)
// for tests that run the whole program, and prints the text it recognises in
// every image.
//
//   tiny_model <dir>
//
// The weights make the answer known in advance: every attention and MLP output
// is zero, so each position's state is its own token embedding, and the next
// token depends on the current one alone. Every ordinary token embeds along
// axis 0, which the output layer maps to kFirst; kFirst embeds along axis 1,
// mapped to kSecond; kSecond along axis 2, mapped to the end-of-sequence id.
// Whatever the image and prompt, the model says kFirst kSecond and stops, so a
// recognition costs the vision tower and the prompt plus two steps.
#include "support/model_fixture.h"
#include "support/model_gguf.h"

#include <ATen/ATen.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

constexpr int64_t kFirst = 4242;
constexpr int64_t kSecond = 4243;
constexpr int64_t kEndOfSequence = 2;
// Words with a character outside ASCII, a quote and a comma, so that the text
// tests what each export layout and the bridge do with them.
const std::string kFirstWord = "Kovi\xe8\xaf\x86\xe5\x88\xab";  // Kovi识别
const std::string kSecondWord = "\"ok\",done";

std::string json_string(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  try {
    using namespace kovi::testing;
    const std::filesystem::path dir = argv[1];
    const kovi::ModelConfig config = tiny_model_config();
    WeightMap weights = make_model_weights(config);
    for (auto& [name, tensor] : weights) {
      if (name.find("self_attn.o_proj.weight") != std::string::npos ||
          name.find("mlp.down_proj.weight") != std::string::npos) {
        tensor.zero_();
      }
    }
    at::Tensor& embed = weights.at("model.embed_tokens.weight");
    embed.zero_();
    embed.select(1, 0).fill_(1.0);
    embed[kFirst].zero_();
    embed[kFirst][1] = 1.0;
    embed[kSecond].zero_();
    embed[kSecond][2] = 1.0;
    weights.at("model.norm.weight").fill_(1.0);
    at::Tensor& head = weights.at("lm_head.weight");
    head.zero_();
    head[kFirst][0] = 10.0;
    head[kSecond][1] = 10.0;
    head[kEndOfSequence][2] = 10.0;
    write_model_dir(dir, config, weights);

    std::string tokenizer = tiny_tokenizer_json(config.vocab_size);
    for (const auto& [id, word] : {std::pair{kFirst, kFirstWord}, std::pair{kSecond, kSecondWord}}) {
      const std::string placeholder = "\"t" + std::to_string(id) + "\":";
      const auto at = tokenizer.find(placeholder);
      if (at == std::string::npos) throw std::runtime_error("no word " + placeholder + " in the tokenizer");
      tokenizer.replace(at, placeholder.size(), json_string(word) + ":");
    }
    std::ofstream out(dir / "tokenizer.json");
    out << tokenizer;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + (dir / "tokenizer.json").string());
    std::printf("%s\n", nlohmann::json(kFirstWord + " " + kSecondWord).dump().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tiny_model: %s\n", e.what());
    return 1;
  }
  return 0;
}
