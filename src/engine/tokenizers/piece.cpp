/*
 * Finds matches in text, cuts pieces along them and rewrites pieces. The find_matches overloads
 * return ranges that cover the text in order, and split or replace then consumes them; the ranges
 * are byte offsets, so they must come from the piece's current text. In a tracked piece `origin`
 * holds one entry per byte of `text`, and every function here that changes one changes the other
 * to match. In an untracked piece `origin` is left out of account.
 */
#include "engine/tokenizers/piece.h"

#include "engine/tokenizers/regex.h"
#include "engine/tokenizers/unicode.h"

#include <algorithm>

namespace kovi::tok {

// The result is a plain piece: `added_id` is not copied and stays -1.
Piece slice(const Piece& piece, std::size_t begin, std::size_t end) {
  Piece out;
  out.text.assign(piece.text, begin, end - begin);
  out.tracked = piece.tracked;
  out.base = piece.base;
  if (piece.tracked) {
    out.origin.assign(piece.origin.begin() + static_cast<std::ptrdiff_t>(begin),
                      piece.origin.begin() + static_cast<std::ptrdiff_t>(end));
    // The part starts where its first byte came from. An empty slice at the end has no such byte
    // and keeps the parent's base, as do all slices of an untracked piece.
    if (begin < piece.origin.size()) out.base = piece.origin[begin];
  }
  return out;
}

namespace {

// Fills the gaps between the ranges of `found`, which must be in order and must not overlap. Two
// separate matches inside a text give at most five ranges, hence the reserve of 2n + 1. An empty
// match stays in the list and still divides the text around it.
Matches cover(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& found) {
  Matches out;
  // Empty text yields one empty gap, so the result always has an element.
  if (text.empty()) {
    out.push_back({0, 0, false});
    return out;
  }
  out.reserve(found.size() * 2 + 1);
  std::size_t previous = 0;
  for (auto [begin, end] : found) {
    if (previous != begin) out.push_back({previous, begin, false});
    out.push_back({begin, end, true});
    previous = end;
  }
  if (previous != text.size()) out.push_back({previous, text.size(), false});
  return out;
}

}  // namespace

Matches find_matches(const Regex& regex, std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  if (!text.empty()) regex.find_all(text, found);
  return cover(text, found);
}

Matches find_matches(std::string_view literal, std::string_view text) {
  // An empty literal would be found at the same place forever, because the search below advances
  // by the literal's length.
  if (literal.empty()) return {{0, text.size(), false}};
  std::vector<std::pair<std::size_t, std::size_t>> found;
  // Matches do not overlap: "aa" in "aaa" is found once, at [0, 2).
  for (std::size_t at = text.find(literal); at != std::string_view::npos;
       at = text.find(literal, at + literal.size())) {
    found.emplace_back(at, at + literal.size());
  }
  return cover(text, found);
}

Matches find_matches(const std::function<bool(char32_t)>& is_delimiter, std::string_view text) {
  if (text.empty()) return {{0, 0, false}};
  Matches out;
  std::size_t last = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = next_code_point(text, i);
    if (is_delimiter(c)) {
      if (last < start) out.push_back({last, start, false});
      // Each delimiter is a match of its own, even next to another; joining neighbours is left to
      // the split behavior.
      out.push_back({start, i, true});
      last = i;
    }
  }
  if (last < text.size()) out.push_back({last, text.size(), false});
  return out;
}

void invert(Matches& matches) {
  for (auto& m : matches) m.is_match = !m.is_match;
}

// First builds the ranges to keep, then slices them out. For "a--b" with each '-' a match: Removed
// gives a, b; Isolated a, -, -, b; Contiguous a, --, b; MergedWithPrevious a-, -, b;
// MergedWithNext a, -, -b.
void split(const Piece& piece, const Matches& matches, SplitBehavior behavior, std::vector<Piece>& out) {
  // (range, removed) after applying the behavior.
  Matches parts;
  parts.reserve(matches.size());
  switch (behavior) {
    case SplitBehavior::Isolated:
      for (auto m : matches) parts.push_back({m.begin, m.end, false});
      break;
    case SplitBehavior::Removed:
      parts = matches;
      break;
    case SplitBehavior::Contiguous: {
      bool previous = false;
      for (auto m : matches) {
        // `previous` starts as false, so a leading gap would look like a continuation; the empty
        // check keeps back() from being called with no part there.
        if (m.is_match == previous && !parts.empty()) {
          parts.back().end = m.end;
        } else {
          parts.push_back({m.begin, m.end, false});
        }
        previous = m.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithPrevious: {
      bool previous = false;
      for (auto m : matches) {
        // Only the first delimiter of a row joins the text before it. One at the very start has
        // nothing to join and becomes its own part.
        if (m.is_match && !previous && !parts.empty()) {
          parts.back().end = m.end;
        } else {
          parts.push_back({m.begin, m.end, false});
        }
        previous = m.is_match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool previous = false;
      // Walks backwards so that the text after a delimiter is already in `parts` and can be
      // extended to the left; the order is restored at the end.
      for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        if (it->is_match && !previous && !parts.empty()) {
          parts.back().begin = it->begin;
        } else {
          parts.push_back({it->begin, it->end, false});
        }
        previous = it->is_match;
      }
      std::reverse(parts.begin(), parts.end());
      break;
    }
  }
  for (const auto& part : parts) {
    if (part.is_match || part.begin == part.end) continue;  // removed, or empty
    out.push_back(slice(piece, part.begin, part.end));
  }
}

void transform(Piece& piece, const std::function<void(char32_t c, std::string& out)>& map) {
  std::string text;
  text.reserve(piece.text.size());
  std::vector<uint32_t> origin;
  if (piece.tracked) origin.reserve(piece.text.size());
  for (std::size_t i = 0; i < piece.text.size();) {
    std::size_t start = i;
    char32_t c = next_code_point(piece.text, i);
    std::size_t before = text.size();
    map(c, text);
    // All bytes written for a character share the origin of its first byte, and a dropped
    // character adds none. A 3-byte ideograph written with a space on each side gets five equal
    // entries.
    if (piece.tracked) origin.insert(origin.end(), text.size() - before, piece.origin[start]);
  }
  piece.text = std::move(text);
  piece.origin = std::move(origin);
}

// Copies the gaps and puts `content` in place of the matches. `matches` must cover the whole text,
// since bytes in no range are lost.
void replace(Piece& piece, const Matches& matches, std::string_view content) {
  std::string text;
  std::vector<uint32_t> origin;
  text.reserve(piece.text.size());
  for (const auto& m : matches) {
    if (!m.is_match) {
      text.append(piece.text, m.begin, m.end - m.begin);
      if (piece.tracked) {
        origin.insert(origin.end(), piece.origin.begin() + static_cast<std::ptrdiff_t>(m.begin),
                      piece.origin.begin() + static_cast<std::ptrdiff_t>(m.end));
      }
      continue;
    }
    text.append(content);
    // An empty match at offset 0 has no byte before it, so it falls back to the base.
    if (piece.tracked) {
      // The replacement takes the origin of the last byte it replaces.
      uint32_t at = m.end > 0 ? piece.origin[m.end - 1] : piece.base;
      origin.insert(origin.end(), content.size(), at);
    }
  }
  piece.text = std::move(text);
  piece.origin = std::move(origin);
}

void prepend(Piece& piece, std::string_view text) {
  piece.text.insert(0, text);
  if (piece.tracked) piece.origin.insert(piece.origin.begin(), text.size(), piece.base);
}

void rewrite(Piece& piece, std::string text, const std::vector<Edit>& edits) {
  if (piece.tracked) {
    std::vector<uint32_t> origin;
    origin.reserve(text.size());
    std::size_t input = 0;
    for (const auto& edit : edits) {
      // Text inserted at the very end has no input byte left to refer to and takes the base.
      uint32_t at = input < piece.origin.size() ? piece.origin[input] : piece.base;
      // Runs of equal length copy the origins byte by byte, so a long unchanged stretch keeps the
      // separate origin of each character.
      if (edit.output_length == edit.input_length) {
        origin.insert(origin.end(), piece.origin.begin() + static_cast<std::ptrdiff_t>(input),
                      piece.origin.begin() + static_cast<std::ptrdiff_t>(input + edit.input_length));
      } else {
        origin.insert(origin.end(), edit.output_length, at);
      }
      input += edit.input_length;
    }
    // Keeps one origin per byte even if the runs do not add up to the length of the text.
    origin.resize(text.size(), piece.base);
    piece.origin = std::move(origin);
  }
  piece.text = std::move(text);
}

}  // namespace kovi::tok
