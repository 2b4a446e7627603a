/*
 * Turns text into a double-quoted literal in one left-to-right pass: ASCII bytes go through the
 * switch, while bytes from 0x80 up are copied as a whole UTF-8 sequence or escaped singly.
 */
#include "engine/files/quoted.h"

#include "engine/utf8.h"

#include <cstdio>

namespace kovi {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  char hex[16];
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Keep a whole valid sequence; escape each byte that is not part of one.
      size_t n = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
      // The lead byte only suggests a length. When the sequence is cut off or malformed, one byte
      // is escaped and scanning resumes at the next, so a final E2 82 gives \xe2\x82.
      if (n > 1 && i + n <= text.size() && is_valid_utf8(text.substr(i, n))) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
        ++i;
      }
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          std::snprintf(hex, sizeof hex, "\\u{%x}", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace kovi
