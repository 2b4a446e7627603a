// Unicode-aware helpers for texts the core shows or stores.
//
// Texts are UTF-8 bytes; everything here counts and classifies Unicode scalar
// values, never bytes. Invalid sequences are tolerated: each undecodable byte
// counts as one character that is not white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovi {

// The White_Space property of Unicode (what "\s" and trimming mean for text).
bool is_unicode_whitespace(char32_t c);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// The first `count` characters of `text` (all of it when shorter); never cuts a character.
std::string first_characters(std::string_view text, std::size_t count);

// Decodes the character starting at text[pos]. Sets `length` to its byte length
// (1 for an invalid byte) and returns it, or U+FFFD for an invalid byte.
char32_t decode_utf8_at(std::string_view text, std::size_t pos, std::size_t& length);

}  // namespace kovi
