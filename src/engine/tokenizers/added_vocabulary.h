// AddedVocabulary: the definition's added tokens and how they cut the input.
//
// Added tokens are found before the model runs: those marked `normalized`
// false in the raw input, the others in the normalized text (matched against
// their own normalized form). At each point the leftmost, then longest, token
// wins; `single_word` tokens must stand between non-word characters, `lstrip`
// and `rstrip` tokens take the white space beside them. Ids follow the
// reference rule: a token the model already has keeps the model's id, any
// other takes the next id after the model vocabulary and earlier added tokens.
// A `normalized` token decodes to its normalized form.
// Immutable and thread-safe once built.
#pragma once

#include "engine/tokenizers/fields.h"
#include "engine/tokenizers/piece.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kovi::tok {

class Model;
class Normalizer;

struct AddedToken {
  std::string content;
  bool special = false;
  bool normalized = true;
  bool lstrip = false;
  bool rstrip = false;
  bool single_word = false;
};

// Reads the definition's "added_tokens" array.
std::vector<AddedToken> read_added_tokens(Json list, const std::string& path);

class AddedVocabulary {
 public:
  AddedVocabulary(const std::vector<AddedToken>& tokens, const Model& model, const Normalizer* normalizer);

  // Cuts the non-added pieces around the tokens that are matched on raw input
  // (`normalized_tokens` false) or on normalized input (true). Every resulting
  // piece is a fresh slice, so its start offset reflects normalization.
  void split(std::vector<Piece>& pieces, bool normalized_tokens) const;

  std::optional<std::string_view> token(uint32_t id) const;
  std::optional<uint32_t> id(std::string_view content) const {
    auto it = ids_.find(std::string(content));
    return it == ids_.end() ? std::nullopt : std::optional<uint32_t>(it->second);
  }
  bool is_special(std::string_view content) const { return special_.count(std::string(content)) != 0; }

 private:
  // A byte trie of patterns; each pattern carries its token.
  struct Matcher {
    struct Node {
      std::vector<std::pair<unsigned char, uint32_t>> children;  // sorted by byte
      int32_t pattern = -1;
    };
    std::vector<Node> nodes{Node{}};
    std::vector<std::pair<const AddedToken*, uint32_t>> patterns;  // token, id
    void add(std::string_view text, const AddedToken* token, uint32_t id);
    // Leftmost-longest match starting at or after `from`: (begin, end, pattern) or nothing.
    std::optional<std::tuple<std::size_t, std::size_t, uint32_t>> next(std::string_view text, std::size_t from) const;
  };

  void split_piece(const Piece& piece, const Matcher& matcher, std::vector<Piece>& out) const;

  std::vector<AddedToken> tokens_;           // special tokens first, then the others
  std::unordered_map<std::string, uint32_t> ids_;
  std::unordered_map<uint32_t, std::string> contents_;
  std::unordered_set<std::string> special_;
  Matcher raw_;
  Matcher normalized_;
};

}  // namespace kovi::tok
