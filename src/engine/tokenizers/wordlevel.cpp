// WordLevel: each word is one token, or the unknown token.
#include "engine/error.h"
#include "engine/tokenizers/models.h"
#include "engine/tokenizers/vocabulary.h"

#include <string>

namespace kovi::tok {

namespace {

class WordLevel final : public Model {
 public:
  WordLevel(Vocabulary vocab, std::string unk_token) : vocab_(std::move(vocab)), unk_token_(std::move(unk_token)) {}

  void tokenize(std::string_view word, std::vector<uint32_t>& ids) const override {
    const uint32_t* id = vocab_.find_ptr(word);
    // The unknown token is looked up at each miss rather than at load, so a vocabulary without it
    // still loads and serves the words it holds; only a word that misses makes this throw.
    if (!id) id = vocab_.find_ptr(unk_token_);
    if (!id) throw engine_error("unknown token \"", unk_token_, "\" is not in the vocabulary");
    ids.push_back(*id);
  }

  std::optional<uint32_t> token_to_id(std::string_view token) const override { return vocab_.find(token); }
  std::optional<std::string_view> id_to_token(uint32_t id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  Vocabulary vocab_;
  std::string unk_token_;
};

}  // namespace

// A definition that names no unk_token gets "<unk>", whether or not the vocabulary holds it. The
// vocabulary must be an object of ids, as from_object throws on anything else.
std::unique_ptr<Model> read_wordlevel(const Fields& f) {
  return std::make_unique<WordLevel>(Vocabulary::from_object(f.require("vocab"), f.member_path("vocab")),
                                     std::string(f.optional_string("unk_token").value_or("<unk>")));
}

}  // namespace kovi::tok
