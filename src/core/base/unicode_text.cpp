/*
 * Reads UTF-8 text one scalar value at a time. Trimming and cutting both rest on decode_utf8_at,
 * whose `length` is at least 1 even for bad input, so their loops always move on. It reads
 * text[pos] unchecked, so a caller must keep `pos` below the size. The trimmed result is a view
 * into the caller's bytes.
 */
#include "core/base/unicode_text.h"

namespace kovi {

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t decode_utf8_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  length = 1;
  if (lead < 0x80) return lead;
  std::size_t need;
  char32_t c;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) { need = 1; c = lead & 0x1F; min = 0x80; }
  else if (lead >= 0xE0 && lead <= 0xEF) { need = 2; c = lead & 0x0F; min = 0x800; }
  else if (lead >= 0xF0 && lead <= 0xF4) { need = 3; c = lead & 0x07; min = 0x10000; }
  else return U'\uFFFD';
  // The last byte needed is at pos + need: E2 82 alone gives 0 + 2 >= 2.
  if (pos + need >= text.size()) return U'\uFFFD';  // truncated at the end
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return U'\uFFFD';
    c = (c << 6) | (b & 0x3F);
  }
  // `min` refuses overlong forms: E0 80 AF decodes to 0x2F, below 0x800. Surrogates are refused
  // too.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return U'\uFFFD';
  length = need + 1;
  return c;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading: decode forwards.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length;
    const char32_t c = decode_utf8_at(text, begin, length);
    if (!is_unicode_whitespace(c)) break;
    begin += length;
  }
  // Trailing: step back to the start of the last character, then decode it.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Three steps back at most, as a character has up to four bytes, and never into the trimmed
    // front.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t length;
    const char32_t c = decode_utf8_at(text, start, length);
    // For "a" and a stray 0x80, decoding at "a" covers one byte of two, so the stray byte stays.
    if (start + length != end) break;  // the last byte is not a whole character
    if (!is_unicode_whitespace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    std::size_t length;
    decode_utf8_at(text, pos, length);
    pos += length;
  }
  return std::string(text.substr(0, pos));
}

}  // namespace kovi
