// Piece: one stretch of the input on its way through the encoding pipeline.
//
// The input is cut into pieces (around added tokens, then by pre-tokenizers) and
// each piece is rewritten (normalizers, byte mapping) before the model turns it
// into ids. A piece can remember, per byte, where the character it came from
// began in the original input; one rule needs that (a Metaspace pre-tokenizer
// that marks only the start of the input), so tracking is switched on only for
// definitions that have it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kovi::tok {

class Regex;

struct Piece {
  std::string text;
  // When tracked: origin[i] is the input offset where the character that gave
  // byte i began. `base` is the input offset of the piece itself.
  std::vector<uint32_t> origin;
  uint32_t base = 0;
  bool tracked = false;
  // The id when the piece is an added token; such pieces pass through untouched.
  int64_t added_id = -1;

  bool is_added() const { return added_id >= 0; }
  // Input offset of the start of the piece.
  uint32_t original_start() const { return base; }
};

// The piece made of bytes [begin, end) of `piece`.
Piece slice(const Piece& piece, std::size_t begin, std::size_t end);

// A stretch of text and whether it is a match of the pattern that cut it.
struct Match {
  std::size_t begin;
  std::size_t end;
  bool is_match;
};
using Matches = std::vector<Match>;

// Matches and the gaps between them, covering all of `text` in order.
Matches find_matches(const Regex& regex, std::string_view text);
Matches find_matches(std::string_view literal, std::string_view text);
// Every single character for which `is_delimiter` holds is a match.
Matches find_matches(const std::function<bool(char32_t)>& is_delimiter, std::string_view text);
void invert(Matches& matches);

// What becomes of the delimiters when a piece is split.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Cuts `piece` along `matches` and appends the non-empty parts to `out`.
void split(const Piece& piece, const Matches& matches, SplitBehavior behavior, std::vector<Piece>& out);

// Rewrites a piece character by character. For each code point c of the text,
// `map` appends the replacement (possibly empty) to its output; every output
// byte keeps the origin of the character it replaced.
void transform(Piece& piece, const std::function<void(char32_t c, std::string& out)>& map);

// Replaces every match of `matches` by `content`.
void replace(Piece& piece, const Matches& matches, std::string_view content);

// Puts `text` in front; the new characters take the origin of the piece start.
void prepend(Piece& piece, std::string_view text);

// Replaces the text by `text`, given as a list of (output length, input length)
// runs in order: each run's output bytes take the origin of the run's first input byte.
struct Edit {
  std::size_t output_length;
  std::size_t input_length;
};
void rewrite(Piece& piece, std::string text, const std::vector<Edit>& edits);

}  // namespace kovi::tok
