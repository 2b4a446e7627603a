/*
 * Builds a fixed set of added tokens and cuts text around them before the model sees it. The JSON
 * list becomes AddedToken records, the constructor gives them ids and sorts them into two byte
 * tries, and split runs a list of pieces through the trie its caller picks. Matches leave split as
 * slices carrying an added id, and the text between them stays as plain slices. The tries hold
 * pointers into tokens_, so that vector has to be complete before the first pattern is added and
 * must not be changed afterwards.
 */
#include "engine/tokenizers/added_vocabulary.h"

#include "engine/error.h"
#include "engine/tokenizers/models.h"
#include "engine/tokenizers/normalizers.h"
#include "engine/tokenizers/unicode.h"

#include <algorithm>

namespace kovi::tok {

std::vector<AddedToken> read_added_tokens(Json list, const std::string& path) {
  if (!list.is_array()) throw engine_error(path, ": expected an array");
  std::vector<AddedToken> tokens;
  tokens.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    Fields f(list.element(i), path + "[" + std::to_string(i) + "]");
    AddedToken token;
    token.content = std::string(f.string("content"));
    token.special = f.boolean("special", false);
    // Defaults to the opposite of special: an entry with special true and no "normalized" field
    // gets false and is matched on raw input.
    token.normalized = f.boolean("normalized", !token.special);
    token.lstrip = f.boolean("lstrip", false);
    token.rstrip = f.boolean("rstrip", false);
    token.single_word = f.boolean("single_word", false);
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// Follows the bytes of the text from node 0, creating nodes where the path ends. Children stay
// sorted by byte because both this walk and next use binary search.
void AddedVocabulary::Matcher::add(std::string_view text, const AddedToken* token, uint32_t id) {
  if (text.empty()) return;
  uint32_t node = 0;
  for (unsigned char c : text) {
    auto& children = nodes[node].children;
    auto it = std::lower_bound(children.begin(), children.end(), c,
                               [](const auto& child, unsigned char b) { return child.first < b; });
    if (it != children.end() && it->first == c) {
      node = it->second;
    } else {
      // The new node's index is the current size, and the link is inserted before nodes grows:
      // emplace_back may move the nodes and leave the children reference dangling.
      auto next = static_cast<uint32_t>(nodes.size());
      children.insert(it, {c, next});
      nodes.emplace_back();
      node = next;
    }
  }
  // Of two identical patterns the first one listed wins.
  if (nodes[node].pattern < 0) {
    nodes[node].pattern = static_cast<int32_t>(patterns.size());
  }
  // A duplicate is appended too, although no node refers to it, so pattern numbers keep matching
  // positions in this vector.
  patterns.emplace_back(token, id);
}

// Tries each start in turn and walks the trie while bytes match, remembering the last complete
// pattern passed. With patterns "ab" and "abcd" in "xabce", start 1 records end 3 at "ab", goes on
// through "c", stops at "e" and returns (1, 3) with the number of "ab".
std::optional<std::tuple<std::size_t, std::size_t, uint32_t>> AddedVocabulary::Matcher::next(
    std::string_view text, std::size_t from) const {
  if (patterns.empty()) return std::nullopt;
  for (std::size_t start = from; start < text.size(); ++start) {
    uint32_t node = 0;
    int32_t best = -1;
    std::size_t best_end = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
      const auto& children = nodes[node].children;
      auto c = static_cast<unsigned char>(text[i]);
      auto it = std::lower_bound(children.begin(), children.end(), c,
                                 [](const auto& child, unsigned char b) { return child.first < b; });
      if (it == children.end() || it->first != c) break;
      node = it->second;
      if (nodes[node].pattern >= 0) {
        best = nodes[node].pattern;
        best_end = i + 1;
      }
    }
    if (best >= 0) return std::make_tuple(start, best_end, static_cast<uint32_t>(best));
  }
  return std::nullopt;
}

namespace {

// With a null normalizer the content comes back unchanged.
std::string normalized_form(const std::string& content, const Normalizer* normalizer) {
  Piece form;
  form.text = content;
  if (normalizer) normalizer->normalize(form);
  return form.text;
}

}  // namespace

AddedVocabulary::AddedVocabulary(const std::vector<AddedToken>& tokens, const Model& model,
                                 const Normalizer* normalizer) {
  auto id_of = [&](const std::string& content) -> std::optional<uint32_t> {
    if (auto it = ids_.find(content); it != ids_.end()) return it->second;
    return model.token_to_id(content);
  };
  std::vector<AddedToken> specials, others;
  for (const auto& token : tokens) {
    // The insert doubles as the duplicate test, so a special token listed twice is kept once.
    if (token.special && !token.content.empty() && special_.insert(token.content).second) specials.push_back(token);
  }
  const auto vocab_size = static_cast<uint32_t>(model.vocab_size());
  std::optional<uint32_t> max_id;  // largest id given to an added token so far
  for (const auto& token : tokens) {
    // The first entry with a given content settles its id and decoded text; later ones are skipped
    // here.
    if (token.content.empty() || ids_.count(token.content)) continue;
    uint32_t id;
    if (auto known = id_of(token.content)) {
      id = *known;
    } else if (!max_id) {
      id = vocab_size;
    } else {
      // With a model vocabulary of 100, the first unknown token gets 100 and the next 101. If the
      // only earlier token was known to the model as 5, the new one still gets 100, which keeps it
      // clear of the model's range.
      id = *max_id >= vocab_size || vocab_size == 0 ? *max_id + 1 : vocab_size;
    }
    max_id = std::max(max_id.value_or(0), id);
    ids_[token.content] = id;
    // A normalized token decodes to its normalized form, as it matches.
    contents_[id] = token.normalized ? normalized_form(token.content, normalizer) : token.content;
    // Content already collected as special is left out, so tokens_ holds it once.
    if (!special_.count(token.content)) others.push_back(token);
  }
  tokens_ = std::move(specials);
  // Specials come first, so when two normalized forms coincide the special token owns the pattern.
  tokens_.insert(tokens_.end(), others.begin(), others.end());
  for (const auto& token : tokens_) {
    // The loop above gave each of these contents an id, so the optional is never empty here.
    uint32_t id = *id_of(token.content);
    if (!token.normalized) {
      raw_.add(token.content, &token, id);
      continue;
    }
    normalized_.add(normalized_form(token.content, normalizer), &token, id);
  }
}

// The view points into contents_, so it must not outlive this object.
std::optional<std::string_view> AddedVocabulary::token(uint32_t id) const {
  auto it = contents_.find(id);
  if (it == contents_.end()) return std::nullopt;
  return std::string_view(it->second);
}

namespace {

bool first_is_word(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = 0;
  return is_word_char(next_code_point(text, i));
}

bool last_is_word(std::string_view text) {
  if (text.empty()) return false;
  std::size_t i = char_start(text, text.size() - 1);
  return is_word_char(next_code_point(text, i));
}

// Start of the white space that ends `text`.
std::size_t trailing_space_start(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = char_start(text, end - 1), i = start;
    if (!is_whitespace(next_code_point(text, i))) break;
    end = start;
  }
  return end;
}

// Length of the white space that starts `text`.
std::size_t leading_space_length(std::string_view text) {
  // Tracked apart from i, which has already moved past the first non-space character when the loop
  // breaks.
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (!is_whitespace(next_code_point(text, i))) break;
    end = i;
  }
  return end;
}

}  // namespace

void AddedVocabulary::split_piece(const Piece& piece, const Matcher& matcher, std::vector<Piece>& out) const {
  std::string_view text = piece.text;
  std::size_t done = 0;  // end of the last piece emitted
  std::size_t search = 0;
  while (auto found = matcher.next(text, search)) {
    auto [start, stop, pattern] = *found;
    // Set before the single_word test, so a rejected match is skipped whole. Its text is not lost:
    // done stays put and the next plain slice covers it.
    search = stop;
    const auto& [token, id] = matcher.patterns[pattern];
    if (token->single_word) {
      bool space_before = start == 0 || !last_is_word(text.substr(0, start));
      bool space_after = stop == text.size() || !first_is_word(text.substr(stop));
      if (!space_before || !space_after) continue;
    }
    // Clamped to done so that white space already taken by the previous token is not taken twice.
    // In "A  B" with A rstrip and B lstrip, A covers 0 to 3; B's space would start at 1, but the
    // clamp keeps it at 3.
    if (token->lstrip) start = std::max(trailing_space_start(text.substr(0, start)), done);
    if (token->rstrip) stop += leading_space_length(text.substr(stop));
    if (done < start) out.push_back(slice(piece, done, start));
    Piece added = slice(piece, start, stop);
    added.added_id = id;
    out.push_back(std::move(added));
    done = stop;
  }
  if (done < text.size() || text.empty()) out.push_back(slice(piece, done, text.size()));
}

void AddedVocabulary::split(std::vector<Piece>& pieces, bool normalized_tokens) const {
  const Matcher& matcher = normalized_tokens ? normalized_ : raw_;
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (auto& piece : pieces) {
    // Pieces already tied to an added token pass through whole, so a pass with the other trie
    // cannot cut them again.
    if (piece.is_added()) {
      out.push_back(std::move(piece));
      continue;
    }
    // Limits the erase below to slices cut from this piece, leaving earlier output alone.
    std::size_t first = out.size();
    split_piece(piece, matcher, out);
    // Empty pieces carry nothing to encode.
    out.erase(std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                             [](const Piece& p) { return p.text.empty(); }),
              out.end());
  }
  pieces = std::move(out);
}

}  // namespace kovi::tok
