/*
 * Formats recognised text and writes it to a file: export_content does the formatting without
 * touching the clock or the disk, and export_result supplies both.
 */
#include "core/recognition/export.h"

#include "core/base/command_error.h"
#include "core/base/json_form.h"
#include "core/store/clock_text.h"
#include "core/store/file_io.h"

namespace kovi {

std::string export_content(std::string_view text, std::string_view format,
                           std::chrono::system_clock::time_point now) {
  if (format == "json") {
    Json object = Json::object();
    object["result"] = std::string(text);
    object["timestamp"] = rfc3339_utc(now);
    return to_compact_json(object);
  }
  if (format == "markdown") {
    return "# OCR Result\n\n```\n" + std::string(text) + "\n```\n";
  }
  return std::string(text);
}

void export_result(std::string_view text, std::string_view format, std::string_view file_path) {
  // Built before the file is opened, so an exception while formatting leaves an existing file as
  // it was.
  const std::string content = export_content(text, format, std::chrono::system_clock::now());
  bool failed_to_open = false;
  // A set error code converts to true, so the body runs only on failure; failed_to_open then picks
  // the prefix.
  if (const std::error_code error =
          write_whole_file(std::filesystem::path(std::string(file_path)), content,
                           &failed_to_open)) {
    throw CommandError((failed_to_open ? "Failed to create file: " : "Failed to write file: ") +
                       error_text(error));
  }
}

}  // namespace kovi
