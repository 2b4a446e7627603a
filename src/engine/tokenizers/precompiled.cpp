/*
 * Applies a precompiled character map to pieces of text. make_precompiled decodes the base64 blob,
 * splits it into trie units and a block of NUL-terminated replacement strings, checks both and
 * moves them into a Precompiled normalizer, whose methods only read them. normalize walks a piece
 * by grapheme cluster, asks lookup for a replacement of the whole cluster or else of its code
 * points, and hands the new text with a list of edits to rewrite. An empty map yields a normalizer
 * that leaves pieces alone.
 */
#include "engine/tokenizers/normalizers.h"

#include "engine/error.h"
#include "engine/tokenizers/unicode.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace kovi::tok {

namespace {

// Fails on a character outside the standard alphabet, line breaks included. Padding is optional,
// since trailing '=' signs are stripped before decoding.
std::optional<std::string> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  // Each leftover character carries 6 bits: one cannot fill a byte, two give one byte and three
  // give two, with the spare low bits dropped. "TQ==" leaves the values 19 and 16, so bits is 1232
  // and 1232 >> 4 is 77, the letter M.
  if (count == 1) return std::nullopt;
  if (count == 2) out += static_cast<char>(bits >> 4);
  if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
  return out;
}

class Precompiled final : public Normalizer {
 public:
  Precompiled(std::vector<uint32_t> units, std::string replacements)
      : units_(std::move(units)), replacements_(std::move(replacements)) {}

  void normalize(Piece& piece) const override {
    const std::string& text = piece.text;
    std::string out;
    // Byte counts as new length, then old length, in text order. Unchanged parts are recorded too,
    // so the old lengths add up to the whole piece.
    std::vector<Edit> runs;
    bool changed = false;
    utf8proc_int32_t state = 0;
    std::size_t cluster = 0;
    std::size_t i = 0;
    char32_t previous = 0;
    // Visit grapheme clusters [cluster, i).
    auto visit = [&](std::size_t begin, std::size_t end) {
      std::string_view grapheme(text.data() + begin, end - begin);
      // Only clusters of up to five bytes are tried whole. lookup accepts a key that is just a
      // prefix, so a hit on a base letter replaces the entire cluster, combining marks included.
      if (grapheme.size() < 6) {
        if (auto norm = lookup(grapheme)) {
          changed = true;
          out.append(*norm);
          runs.push_back({norm->size(), grapheme.size()});
          return;
        }
      }
      for (std::size_t k = 0; k < grapheme.size();) {
        std::size_t n = utf8_sequence_length(static_cast<unsigned char>(grapheme[k]));
        std::string_view part = grapheme.substr(k, n);
        if (auto norm = lookup(part)) {
          changed = true;
          out.append(*norm);
          runs.push_back({norm->size(), n});
        } else {
          out.append(part);
          runs.push_back({n, n});
        }
        k += n;
      }
    };
    while (i < text.size()) {
      std::size_t start = i;
      char32_t c = next_code_point(text, i);
      if (start > 0 && utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(previous),
                                                         static_cast<utf8proc_int32_t>(c), &state)) {
        visit(cluster, start);
        cluster = start;
      }
      previous = c;
    }
    // The loop visits a cluster only when the next one begins, so the last is still pending here.
    // Empty text has none.
    if (i > cluster) visit(cluster, i);
    if (changed) rewrite(piece, std::move(out), runs);
  }

 private:
  // The replacement of the first key that is a prefix of `key`, as the map's
  // common-prefix search reports it.
  std::optional<std::string_view> lookup(std::string_view key) const {
    auto has_leaf = [](uint32_t unit) { return ((unit >> 8) & 1) != 0; };
    auto value = [](uint32_t unit) { return unit & ((1u << 31) - 1); };
    // Bit 31 stays in the label, so a unit with that bit set can never equal a key byte.
    auto label = [](uint32_t unit) { return unit & ((1u << 31) | 0xFF); };
    // The offset sits in bits 10 and up and is shifted left by 8 more when bit 9 is set: 0xC00
    // gives 3, 0xE00 gives 768.
    auto offset = [](uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); };
    if (units_.empty()) return std::nullopt;
    std::size_t node = offset(units_[0]);
    for (unsigned char c : key) {
      if (c == 0) break;
      node ^= c;
      // Indices are computed from the map's own data, so each is checked before units_ is read
      // with it.
      if (node >= units_.size()) return std::nullopt;
      uint32_t unit = units_[node];
      if (label(unit) != c) return std::nullopt;
      node ^= offset(unit);
      if (node >= units_.size()) return std::nullopt;
      // The unit at the new node holds a position in replacements_, not a further transition. The
      // text there runs to the next NUL or to the end of the block.
      if (has_leaf(unit)) {
        std::size_t at = value(units_[node]);
        if (at >= replacements_.size()) return std::nullopt;
        std::size_t end = replacements_.find('\0', at);
        if (end == std::string::npos) end = replacements_.size();
        return std::string_view(replacements_).substr(at, end - at);
      }
    }
    return std::nullopt;
  }

  std::vector<uint32_t> units_;
  std::string replacements_;
};

class Identity final : public Normalizer {
 public:
  void normalize(Piece&) const override {}
};

}  // namespace

std::unique_ptr<Normalizer> make_precompiled(std::string_view charsmap_base64, const std::string& path) {
  if (charsmap_base64.empty()) return std::make_unique<Identity>();
  auto bytes = decode_base64(charsmap_base64);
  if (!bytes) throw engine_error(path, ": precompiled_charsmap is not valid base64");
  if (bytes->size() < 4) throw engine_error(path, ": precompiled_charsmap is truncated");
  uint32_t trie_size = static_cast<unsigned char>((*bytes)[0]) | static_cast<unsigned char>((*bytes)[1]) << 8 |
                       static_cast<unsigned char>((*bytes)[2]) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>((*bytes)[3])) << 24;
  // The subtraction cannot wrap, as sizes below 4 were rejected above. A trie size of 8 gives two
  // units, with the replacements starting at byte 12.
  if (trie_size % 4 != 0 || trie_size > bytes->size() - 4) {
    throw engine_error(path, ": precompiled_charsmap has a bad trie size");
  }
  std::vector<uint32_t> units(trie_size / 4);
  for (std::size_t k = 0; k < units.size(); ++k) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes->data() + 4 + 4 * k);
    // Assembled byte by byte, so neither host byte order nor alignment matters. The top byte is
    // widened to unsigned first because shifting it as an int could reach the sign bit.
    units[k] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
  }
  std::string replacements = bytes->substr(4 + trie_size);
  // Replacements are copied into pieces without a further check. The NUL terminators are
  // themselves valid UTF-8 and pass.
  if (invalid_utf8_offset(replacements) != std::string::npos) {
    throw engine_error(path, ": precompiled_charsmap holds replacement text that is not UTF-8");
  }
  return std::make_unique<Precompiled>(std::move(units), std::move(replacements));
}

}  // namespace kovi::tok
