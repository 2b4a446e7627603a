// Models: turn one pre-tokenized word into token ids.
//
// read_model builds a BPE, WordPiece, WordLevel or Unigram model from the
// definition's "model" object. Models are immutable apart from internal caches
// guarded for concurrent use, so one model may serve many threads.
#pragma once

#include "engine/tokenizers/fields.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kovi::tok {

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of `word` (non-empty, valid UTF-8). Throws EngineError when
  // the word needs an unknown token the model does not have.
  virtual void tokenize(std::string_view word, std::vector<uint32_t>& ids) const = 0;
  virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string_view> id_to_token(uint32_t id) const = 0;
  // Number of tokens in the model's vocabulary.
  virtual std::size_t vocab_size() const = 0;
};

std::unique_ptr<Model> read_model(const Fields& definition);

std::unique_ptr<Model> read_bpe(const Fields& definition);
std::unique_ptr<Model> read_wordpiece(const Fields& definition);
std::unique_ptr<Model> read_wordlevel(const Fields& definition);
std::unique_ptr<Model> read_unigram(const Fields& definition);

}  // namespace kovi::tok
