// UTF-8 checks and lossy repair.
#pragma once

#include <string>
#include <string_view>

namespace kovi {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `bytes` with every invalid sequence replaced by U+FFFD, one replacement per
// maximal invalid subpart (the usual "lossy" decoding), so the result is valid UTF-8.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kovi
