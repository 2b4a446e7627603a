// Paths and texts as console lines show them: inside double quotes, with the
// escapes of a string literal for backslashes, quotes and control characters.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kovi {

// "\"/a/b\"" for /a/b; tab, CR and LF as \t \r \n, NUL as \0, other control
// characters as \u{1b}, bytes that are not UTF-8 as \xff.
std::string quoted(std::string_view text);
inline std::string quoted(const std::filesystem::path& path) { return quoted(std::string_view(path.native())); }

}  // namespace kovi
