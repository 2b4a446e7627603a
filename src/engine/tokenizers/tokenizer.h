// Tokenizer: a tokenizer built from a definition in the common tokenizer.json layout.
//
// It encodes and decodes as the reference tokenizer library does for the same
// definition: added tokens are cut out first, the rest is normalized,
// pre-tokenized and handed to the model (BPE, WordPiece, WordLevel or Unigram);
// decoding runs the definition's decoder. Encoding adds no special tokens (the
// definition's post-processor, truncation and padding are not applied) and
// decoding skips special tokens.
//
// The factories throw EngineError whose message says what is wrong with the
// definition: bad JSON (with line and column), a missing field, an unknown
// component type, a regular expression that does not compile. A built
// Tokenizer is immutable; encode and decode may run on many threads at once.
//
//   auto tokenizer = kovi::Tokenizer::from_file(dir / "tokenizer.json");
//   std::vector<uint32_t> ids = tokenizer->encode("OCR:");
#pragma once

#include "engine/tokenizers/text_tokenizer.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace kovi {

class Tokenizer final : public TextTokenizer {
 public:
  // From a definition held in memory; `definition` need not outlive the call.
  static std::unique_ptr<Tokenizer> from_json(std::string_view definition);
  // From a definition file. A file that cannot be read fails with the system's
  // text for the reason (e.g. "No such file or directory").
  static std::unique_ptr<Tokenizer> from_file(const std::filesystem::path& path);

  ~Tokenizer() override;
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  std::vector<uint32_t> encode(std::string_view text) const override;
  std::string decode(std::span<const uint32_t> ids) const override;
  std::size_t vocab_size() const override;

  // Lookups over added tokens and the model's vocabulary, added tokens first.
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(uint32_t id) const;

 private:
  struct Parts;
  static std::unique_ptr<Tokenizer> build(std::string_view definition);
  std::vector<uint32_t> encode_text(std::string_view text) const;
  std::string decode_ids(std::span<const uint32_t> ids) const;
  explicit Tokenizer(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace kovi
