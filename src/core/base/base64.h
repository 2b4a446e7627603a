// Base64 in the standard alphabet (A-Z, a-z, 0-9, "+", "/") with "=" padding.
#pragma once

#include <string>
#include <string_view>

namespace kovi {

std::string base64_encode(std::string_view bytes);

// The bytes of `text`, which must be canonical: only the alphabet, a length that
// is a multiple of four, "=" only as the last one or two symbols, and no stray
// bits in the last symbol. Throws std::invalid_argument with the decoder's
// message ("Invalid symbol 33, offset 4.", "Invalid input length.", ...).
std::string base64_decode(std::string_view text);

}  // namespace kovi
