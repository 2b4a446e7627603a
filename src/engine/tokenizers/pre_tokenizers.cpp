/*
 * Cuts the list of pieces into smaller ones before the model sees them. read_pre_tokenizer picks a
 * class by type, and the classes hand split_each a function that cuts one piece, mostly by finding
 * matches and passing them to split. ByteLevel then also recodes each byte as a visible character,
 * using the table that byte_to_char and char_to_byte expose. needs_origins reports whether pieces
 * have to be tracked from the start, and a Sequence needs that as soon as one of its steps does.
 */
#include "engine/tokenizers/pre_tokenizers.h"

#include "engine/tokenizers/pattern.h"
#include "engine/tokenizers/regex.h"
#include "engine/tokenizers/unicode.h"

#include <array>
#include <optional>

namespace kovi::tok {

namespace {

// Applies `cut` to every piece that is not an added token; keeps non-empty results.
template <typename Cut>
void split_each(std::vector<Piece>& pieces, Cut&& cut) {
  // The results go into a new list that replaces the old one at the end, so `cut` is free to
  // change the piece or move it out. Order is kept.
  std::vector<Piece> out;
  out.reserve(pieces.size() * 2);
  std::vector<Piece> parts;
  for (auto& piece : pieces) {
    if (piece.is_added()) {
      out.push_back(std::move(piece));
      continue;
    }
    parts.clear();
    cut(piece, parts);
    for (auto& part : parts) {
      if (!part.text.empty()) out.push_back(std::move(part));
    }
  }
  pieces = std::move(out);
}

// A one-to-one table between the 256 byte values and printable characters. The 188 bytes that
// count as printable keep their own code; the other 68 get 256 to 323 in byte order. The space,
// 0x20, comes after 32 such bytes and becomes 288, U+0120.
struct ByteMap {
  std::array<char32_t, 256> to_char{};
  std::array<int, 324> to_byte{};  // every mapped character is below U+0144
  ByteMap() {
    // -1 marks code points that stand for no byte, such as the plain space, whose byte is mapped
    // elsewhere.
    to_byte.fill(-1);
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      char32_t c = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
      to_char[b] = c;
      to_byte[c] = b;
    }
  }
};

// Built on first use; C++ makes the initialization of a local static happen once even with several
// threads.
const ByteMap& byte_map() {
  static const ByteMap map;
  return map;
}

// Alternatives are tried from left to right. A single space sticks to the word after it, and
// \s+(?!\S) gives back the last whitespace of a run for that purpose: "a  b" gives "a", " ", " b".
// The final \s+ takes what is left, such as a line break directly before a word.
const char* const kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevel final : public PreTokenizer {
 public:
  ByteLevel(bool add_prefix_space, bool use_regex) : add_prefix_space_(add_prefix_space) {
    if (use_regex) regex_ = std::make_unique<Regex>(kByteLevelPattern);
  }

  void pre_tokenize(std::vector<Piece>& pieces) const override {
    split_each(pieces, [this](Piece& piece, std::vector<Piece>& out) {
      // The space goes in before the regex runs, so the first word is cut like one inside a
      // sentence. This holds for each piece that is not an added token, and an empty one becomes "
      // ".
      if (add_prefix_space_ && (piece.text.empty() || piece.text[0] != ' ')) prepend(piece, " ");
      if (regex_) {
        split(piece, find_matches(*regex_, piece.text), SplitBehavior::Isolated, out);
      } else {
        out.push_back(std::move(piece));
      }
    });
    // Recoding has to follow the split: the regex looks for real letters and spaces, and a recoded
    // space no longer matches \s.
    const auto& map = byte_map();
    for (auto& piece : pieces) {
      if (piece.is_added()) continue;
      std::string text;
      text.reserve(piece.text.size() * 2);
      // The bytes are read as unsigned because a negative char would index outside the table.
      for (unsigned char b : piece.text) append_utf8(text, map.to_char[b]);
      if (piece.tracked) {
        std::vector<uint32_t> origin;
        origin.reserve(text.size());
        for (std::size_t i = 0; i < piece.text.size(); ++i) {
          char32_t c = map.to_char[static_cast<unsigned char>(piece.text[i])];
          // The count must equal the bytes append_utf8 writes: mapped characters end at U+0143, so
          // one or two. The loop reads the old text, which is why `text` is replaced only
          // afterwards.
          origin.insert(origin.end(), c < 0x80 ? 1 : 2, piece.origin[i]);
        }
        piece.origin = std::move(origin);
      }
      piece.text = std::move(text);
    }
  }

 private:
  bool add_prefix_space_;
  std::unique_ptr<Regex> regex_;
};

enum class PrependScheme { First, Always, Never };

class Metaspace final : public PreTokenizer {
 public:
  Metaspace(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_(replacement), scheme_(scheme), split_(split) {
    append_utf8(replacement_text_, replacement);
  }

  // The First scheme asks whether a piece starts at input offset 0. Slices of an untracked piece
  // all keep the parent's base, so later parts would also seem to start there.
  bool needs_origins() const override { return scheme_ == PrependScheme::First; }

  void pre_tokenize(std::vector<Piece>& pieces) const override {
    split_each(pieces, [this](Piece& piece, std::vector<Piece>& out) {
      // Spaces are replaced before the start is checked, so text with a leading space already
      // carries the mark and gets no second one. With Always and '_' as replacement, "a b" becomes
      // "_a_b" and is cut into "_a" and "_b".
      replace(piece, find_matches(std::string_view(" "), piece.text), replacement_text_);
      bool starts_with_replacement = piece.text.compare(0, replacement_text_.size(), replacement_text_) == 0;
      bool mark = scheme_ == PrependScheme::Always ||
                  (scheme_ == PrependScheme::First && piece.original_start() == 0);
      if (mark && !starts_with_replacement) prepend(piece, replacement_text_);
      if (split_) {
        char32_t r = replacement_;
        // Each mark opens a new part. Of two in a row the first stands alone: "a__b" gives "a",
        // "_", "_b".
        split(piece, find_matches([r](char32_t c) { return c == r; }, piece.text), SplitBehavior::MergedWithNext,
              out);
      } else {
        out.push_back(std::move(piece));
      }
    });
  }

 private:
  char32_t replacement_;
  std::string replacement_text_;
  PrependScheme scheme_;
  bool split_;
};

// Without an `absent` value the member is read as a required string, so `text` is then set and
// *absent is not reached.
SplitBehavior read_behavior(const Fields& f, std::string_view name, std::optional<SplitBehavior> absent) {
  auto text = absent ? f.optional_string(name) : std::optional<std::string_view>(f.string(name));
  if (!text) return *absent;
  if (*text == "Removed") return SplitBehavior::Removed;
  if (*text == "Isolated") return SplitBehavior::Isolated;
  if (*text == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (*text == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (*text == "Contiguous") return SplitBehavior::Contiguous;
  f.fail("unknown split behavior \"", *text, "\"");
}

class Split final : public PreTokenizer {
 public:
  Split(Pattern pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}

  void pre_tokenize(std::vector<Piece>& pieces) const override {
    split_each(pieces, [this](Piece& piece, std::vector<Piece>& out) {
      Matches matches = pattern_.find(piece.text);
      // Inverting swaps the roles: with Removed, the pattern then describes the text to keep and
      // what lies between is dropped.
      if (invert_) invert(matches);
      split(piece, matches, behavior_, out);
    });
  }

 private:
  Pattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

// Cuts on single characters chosen by a predicate.
class CharSplit final : public PreTokenizer {
 public:
  CharSplit(bool (*is_delimiter)(char32_t), SplitBehavior behavior) : is_delimiter_(is_delimiter), behavior_(behavior) {}

  void pre_tokenize(std::vector<Piece>& pieces) const override {
    split_each(pieces, [this](Piece& piece, std::vector<Piece>& out) {
      split(piece, find_matches(is_delimiter_, piece.text), behavior_, out);
    });
  }

 private:
  bool (*is_delimiter_)(char32_t);
  SplitBehavior behavior_;
};

// Keeps runs of word characters and runs of other non-space characters.
class Whitespace final : public PreTokenizer {
 public:
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    split_each(pieces, [](Piece& piece, std::vector<Piece>& out) {
      const std::string& text = piece.text;
      Matches runs;
      std::size_t i = 0;
      while (i < text.size()) {
        std::size_t start = i;
        char32_t c = next_code_point(text, i);
        if (is_whitespace(c)) {
          // Whitespace is flagged as the match, so the Removed behavior drops it and keeps the
          // other runs.
          runs.push_back({start, i, true});
          continue;
        }
        bool word = is_word_char(c);
        std::size_t end = i;
        // Extends the run while characters are of the same kind. `next` looks ahead and `end`
        // moves only once a character is accepted, so the one that stops the run starts the next.
        // "it's ok!" gives it, ', s, ok, !.
        while (end < text.size()) {
          std::size_t next = end;
          char32_t d = next_code_point(text, next);
          if (is_whitespace(d) || is_word_char(d) != word) break;
          end = next;
        }
        runs.push_back({start, end, false});
        i = end;
      }
      split(piece, runs, SplitBehavior::Removed, out);
    });
  }
};

class Sequence final : public PreTokenizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
  void pre_tokenize(std::vector<Piece>& pieces) const override {
    for (const auto& step : steps_) step->pre_tokenize(pieces);
  }
  bool needs_origins() const override {
    for (const auto& step : steps_) {
      if (step->needs_origins()) return true;
    }
    return false;
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

std::unique_ptr<PreTokenizer> read_metaspace(const Fields& f) {
  std::string_view replacement = f.string("replacement");
  std::size_t i = 0;
  char32_t r = replacement.empty() ? 0 : next_code_point(replacement, i);
  // After one character `i` must be at the end: "ab" leaves it at 1 of 2 and is refused.
  if (replacement.empty() || i != replacement.size()) f.fail("replacement must be one character");
  std::optional<PrependScheme> scheme;
  if (auto text = f.optional_string("prepend_scheme")) {
    if (*text == "first") scheme = PrependScheme::First;
    else if (*text == "always") scheme = PrependScheme::Always;
    else if (*text == "never") scheme = PrependScheme::Never;
    else f.fail("unknown prepend_scheme \"", *text, "\"");
  }
  // True only when the member is present and false. It then means Never and may not contradict a
  // given scheme; when it is true or absent, the scheme stands, with Always as the default.
  if (f.optional_boolean("add_prefix_space") == false) {
    if (scheme && *scheme != PrependScheme::Never) f.fail("add_prefix_space does not match prepend_scheme");
    scheme = PrependScheme::Never;
  }
  return std::make_unique<Metaspace>(r, scheme.value_or(PrependScheme::Always), f.boolean("split", true));
}

}  // namespace

char32_t byte_to_char(unsigned char byte) { return byte_map().to_char[byte]; }

// -1 for anything that is not a mapped character, whether beyond the table or inside it.
int char_to_byte(char32_t c) { return c < byte_map().to_byte.size() ? byte_map().to_byte[c] : -1; }

std::unique_ptr<PreTokenizer> read_pre_tokenizer(const Fields& f) {
  std::string_view type = f.type();
  if (type == "ByteLevel") {
    return std::make_unique<ByteLevel>(f.boolean("add_prefix_space", true), f.boolean("use_regex", true));
  }
  if (type == "Metaspace") return read_metaspace(f);
  if (type == "Split") {
    return std::make_unique<Split>(Pattern::read(f, "pattern"), read_behavior(f, "behavior", std::nullopt),
                                   f.boolean("invert", false));
  }
  if (type == "Whitespace") return std::make_unique<Whitespace>();
  if (type == "WhitespaceSplit") return std::make_unique<CharSplit>(is_whitespace, SplitBehavior::Removed);
  if (type == "Punctuation") {
    return std::make_unique<CharSplit>(is_punctuation, read_behavior(f, "behavior", SplitBehavior::Isolated));
  }
  if (type == "Digits") {
    // Every digit is a separate match, so "a12" gives a, 1, 2 when isolated and a, 12 when
    // contiguous.
    return std::make_unique<CharSplit>(is_numeric, f.boolean("individual_digits", false)
                                                           ? SplitBehavior::Isolated
                                                           : SplitBehavior::Contiguous);
  }
  if (type == "BertPreTokenizer") {
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    // Whitespace goes first, then punctuation is set apart within each word: "hi, you" becomes
    // "hi," and "you", then "hi", ",", "you".
    steps.push_back(std::make_unique<CharSplit>(is_whitespace, SplitBehavior::Removed));
    steps.push_back(std::make_unique<CharSplit>(is_punctuation, SplitBehavior::Isolated));
    return std::make_unique<Sequence>(std::move(steps));
  }
  if (type == "Sequence") {
    Json list = f.array("pretokenizers");
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    for (std::size_t i = 0; i < list.size(); ++i) {
      steps.push_back(
          read_pre_tokenizer(Fields(list.element(i), f.member_path("pretokenizers") + "[" + std::to_string(i) + "]")));
    }
    return std::make_unique<Sequence>(std::move(steps));
  }
  f.fail("unknown pre-tokenizer type \"", type, "\"");
}

}  // namespace kovi::tok
