// Writing a recognised text to a file the user chose.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kovi {

// The bytes export_result writes for `format` (case-sensitive): "json" gives
// {"result":<text>,"timestamp":<RFC 3339 of `now`>} compact with no final line
// feed; "markdown" gives "# OCR Result\n\n```\n" + text + "\n```\n"; anything
// else the text unchanged.
std::string export_content(std::string_view text, std::string_view format,
                           std::chrono::system_clock::time_point now);

// Command: creates or truncates `file_path` (no directory is created) and writes
// the content built now. Throws CommandError "Failed to create file: " or
// "Failed to write file: " followed by the system's error text; a failed write
// leaves the file as far as it was written.
void export_result(std::string_view text, std::string_view format, std::string_view file_path);

}  // namespace kovi
