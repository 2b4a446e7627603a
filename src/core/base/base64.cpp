/*
 * Converts between bytes and Base64 text. Encoding takes three bytes at a time and pads what is
 * left; decoding first checks padding, alphabet and length, then shifts the symbols through a bit
 * buffer. A failed check throws, so no partial result reaches the caller.
 */
#include "core/base/base64.h"

#include <cstdint>
#include <stdexcept>

namespace kovi {

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from turning negative before the shifts.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes remain, placed at the top of the 24 bits. The single byte "M" (77) gives
    // the indexes 19 and 16, hence "TQ==".
    const unsigned v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  auto value_of = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto symbol_at = [&text](std::size_t offset) {
    return "Invalid symbol " + std::to_string(static_cast<unsigned char>(text[offset])) + ", offset " +
           std::to_string(offset) + ".";
  };

  // Padding may only close the last group of four, as one or two "=".
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  // A third "=" stays in the data and fails the alphabet check: "A===" reports symbol 61 at offset
  // 1.
  std::size_t data = text.size() - padding;
  for (std::size_t i = 0; i < data; ++i) {
    if (value_of(text[i]) < 0) throw std::invalid_argument(symbol_at(i));
  }
  // Checked after the alphabet, so a bad symbol is reported before a bad length.
  if (text.size() % 4 != 0) throw std::invalid_argument("Invalid input length.");

  std::string bytes;
  bytes.reserve(data / 4 * 3 + 2);
  uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < data; ++i) {
    // Old bits may fall off the top; only the lowest held bits, at most 12, are still needed.
    bits = (bits << 6) | static_cast<uint32_t>(value_of(text[i]));
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // The bits of the last symbol that make no byte must be zero, or two texts
  // would decode to the same bytes.
  if (held > 0 && (bits & ((1u << held) - 1)) != 0) {
    // "TR==" ends here: R is 17, and its low four bits, 0001, belong to no byte.
    throw std::invalid_argument("Invalid last symbol " +
                                std::to_string(static_cast<unsigned char>(text[data - 1])) + ", offset " +
                                std::to_string(data - 1) + ".");
  }
  return bytes;
}

}  // namespace kovi
