// Unicode helpers of the tokenizer: UTF-8 coding, character classes and case.
//
// The classes follow the definitions tokenizer definitions are written against
// (the White_Space and Alphabetic properties, general categories, the Unicode
// regex class \w), so that pre-tokenizers and added-token rules cut text where
// the reference tokenizer does. Functions taking a string expect valid UTF-8
// unless they say otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kovi::tok {

// The code point starting at text[i]; advances i past it.
char32_t next_code_point(std::string_view text, std::size_t& i);
// Byte length of the UTF-8 sequence whose lead byte is `lead`.
inline std::size_t utf8_sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}
void append_utf8(std::string& out, char32_t c);
// Start of the code point that contains byte i.
std::size_t char_start(std::string_view text, std::size_t i);

// Byte offset of the first byte that breaks well-formed UTF-8, or npos.
std::size_t invalid_utf8_offset(std::string_view bytes);
// `bytes` with each maximal invalid subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_whitespace(char32_t c);    // White_Space
bool is_alphabetic(char32_t c);    // Alphabetic
bool is_numeric(char32_t c);       // categories Nd, Nl, No
bool is_alphanumeric(char32_t c);  // is_alphabetic || is_numeric
bool is_word_char(char32_t c);     // regex \w: Alphabetic, M, Nd, Pc, Join_Control
bool is_punctuation(char32_t c);   // categories P* as of Unicode 8.0, or ASCII punctuation
bool is_mark(char32_t c);          // categories M*
bool is_nonspacing_mark(char32_t c);  // category Mn
// Categories Cc, Cs and Co, and Cf as of Unicode 8.0: what BERT's text
// cleaning removes. Unassigned code points (noncharacters such as U+FFFE
// among them) are kept, as the reference tokenizer keeps them.
bool is_control_or_format(char32_t c);

// Appends the full lowercase mapping of c, one code point at a time.
void append_lowercase(std::string& out, char32_t c);

}  // namespace kovi::tok
