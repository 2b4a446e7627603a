// WordPiece: greedy longest-match-first segmentation of a word; pieces after
// the first carry the continuing-subword prefix. A word with any part that
// matches nothing becomes the unknown token as a whole.
#include "engine/error.h"
#include "engine/tokenizers/models.h"
#include "engine/tokenizers/unicode.h"
#include "engine/tokenizers/vocabulary.h"

#include <string>

namespace kovi::tok {

namespace {

class WordPiece final : public Model {
 public:
  WordPiece(Vocabulary vocab, std::string unk_token, std::string prefix, std::size_t max_chars)
      : vocab_(std::move(vocab)), unk_token_(std::move(unk_token)), prefix_(std::move(prefix)),
        max_chars_(max_chars) {}

  void tokenize(std::string_view word, std::vector<uint32_t>& ids) const override {
    std::size_t chars = 0;
    // Counts characters by skipping UTF-8 continuation bytes (10xxxxxx), so "é" (C3 A9) counts
    // once. A word of exactly max_chars_ characters is still segmented.
    for (unsigned char c : word) chars += (c & 0xC0) != 0x80;
    if (chars > max_chars_) {
      ids.push_back(unk_id());
      return;
    }
    // ids may already hold the tokens of earlier words, so a failed word is cut back to this
    // length, not to zero.
    std::size_t first = ids.size();
    std::string candidate;
    for (std::size_t start = 0; start < word.size();) {
      std::size_t end = word.size();
      const uint32_t* found = nullptr;
      // Tries the longest remainder first and shortens it from the right. With "un" and "##able"
      // in the vocabulary and no longer match, "unable" gives "un", then the rest is looked up as
      // "##able".
      while (start < end) {
        std::string_view piece = word.substr(start, end - start);
        if (start > 0) {
          candidate.assign(prefix_);
          candidate.append(piece);
          piece = candidate;
        }
        found = vocab_.find_ptr(piece);
        if (found) break;
        // Drops one whole character: end - 1 lies inside the last one, and char_start finds its
        // first byte. For "né" (3 bytes), end goes from 3 to 1, never to 2.
        end = char_start(word, end - 1);
      }
      if (!found) {
        ids.resize(first);
        ids.push_back(unk_id());
        return;
      }
      ids.push_back(*found);
      start = end;
    }
  }

  std::optional<uint32_t> token_to_id(std::string_view token) const override { return vocab_.find(token); }
  std::optional<std::string_view> id_to_token(uint32_t id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  // Looked up only when a word fails, so a vocabulary without the unknown token throws here and
  // not while loading.
  uint32_t unk_id() const {
    const uint32_t* id = vocab_.find_ptr(unk_token_);
    if (!id) throw engine_error("unknown token \"", unk_token_, "\" is not in the vocabulary");
    return *id;
  }

  Vocabulary vocab_;
  std::string unk_token_;
  std::string prefix_;
  std::size_t max_chars_;
};

}  // namespace

std::unique_ptr<Model> read_wordpiece(const Fields& f) {
  return std::make_unique<WordPiece>(Vocabulary::from_object(f.require("vocab"), f.member_path("vocab")),
                                     std::string(f.optional_string("unk_token").value_or("[UNK]")),
                                     std::string(f.optional_string("continuing_subword_prefix").value_or("##")),
                                     f.unsigned_number("max_input_chars_per_word", 100));
}

}  // namespace kovi::tok
