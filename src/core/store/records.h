// The records the core exchanges with the front end or keeps on disk, and their
// JSON forms.
//
// Writing: every record becomes a JSON object with its fields, snake_case keys,
// in declaration order; an absent optional value is null, except
// OcrResult::history_id, whose key is left out. Enumerations are their names.
//
// Reading (records that are read back): members in any order, unknown members
// skipped, missing optional fields absent, missing defaulted fields their
// default, a missing required field an error; null only for optional fields.
// Every failure is a JsonReadError and no partly read record is returned.
#pragma once

#include "core/base/json_form.h"
#include "engine/types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovi {

enum class FileType { Image, Pdf };
enum class FileStatus { Pending, Processing, Done, Error };
enum class ModelVariant { F16, Q8_0 };

// The JSON names: "Ocr" "Table" "Formula" "Chart"; "Image" "Pdf";
// "Pending" "Processing" "Done" "Error"; "f16" "q8_0".
std::string_view to_name(TaskType value);
std::string_view to_name(FileType value);
std::string_view to_name(FileStatus value);
std::string_view to_name(ModelVariant value);

// A JSON string holding exactly one of the names (case matters). Another string is
// an unknown-variant error that lists the names; another JSON type an invalid type.
TaskType read_task_type(const Json& value);
FileType read_file_type(const Json& value);
FileStatus read_file_status(const Json& value);
ModelVariant read_model_variant(const Json& value);

struct OcrResult {
  bool success = false;
  std::string text;
  TaskType task = TaskType::Ocr;
  std::optional<std::string> error;
  std::optional<uint64_t> duration_ms;
  std::optional<std::string> history_id;  // key left out when absent
};

struct PageResult {
  uint32_t page = 0;
  std::string text;
  bool success = false;
  std::optional<std::string> error;

  bool operator==(const PageResult&) const = default;
};

struct BatchFileItem {
  std::string id;
  FileType file_type = FileType::Image;
  std::string path;
  std::string name;
  FileStatus status = FileStatus::Pending;
  uint32_t total_pages = 0;
  uint32_t current_page = 0;
  std::vector<PageResult> results;
  std::optional<std::string> error;

  bool operator==(const BatchFileItem&) const = default;
};

struct BatchFileRecord {
  std::string name;
  FileType file_type = FileType::Image;
  std::string image_filename;
  bool success = false;
  std::string text;
  std::optional<std::string> error;
  uint32_t page_count = 0;

  bool operator==(const BatchFileRecord&) const = default;
};

struct HistoryRecord {
  std::string id;
  uint64_t timestamp = 0;
  TaskType task = TaskType::Ocr;
  std::optional<std::string> custom_prompt;
  bool success = false;
  std::string text;
  std::optional<std::string> error;
  std::optional<uint64_t> duration_ms;
  std::string image_filename;
  uint32_t file_count = 0;              // default when missing
  std::vector<BatchFileRecord> files;   // default when missing

  bool operator==(const HistoryRecord&) const = default;
};

struct HistoryListItem {
  std::string id;
  uint64_t timestamp = 0;
  TaskType task = TaskType::Ocr;
  bool success = false;
  std::string preview;
  std::optional<uint64_t> duration_ms;
};

struct ModelInfo {
  ModelVariant variant = ModelVariant::F16;
  std::string filename;
  uint64_t size_bytes = 0;
  bool downloaded = false;
  std::optional<std::string> path;
  uint64_t partial_bytes = 0;
  bool in_use = false;
};

struct AppSettings {
  bool auto_load_model = false;                   // default when missing
  std::optional<ModelVariant> last_loaded_model;

  bool operator==(const AppSettings&) const = default;
};

Json to_json(TaskType value);
Json to_json(FileType value);
Json to_json(FileStatus value);
Json to_json(ModelVariant value);
Json to_json(const OcrResult& record);
Json to_json(const PageResult& record);
Json to_json(const BatchFileItem& record);
Json to_json(const BatchFileRecord& record);
Json to_json(const HistoryRecord& record);
Json to_json(const HistoryListItem& record);
Json to_json(const ModelInfo& record);
Json to_json(const AppSettings& record);

template <typename T>
Json to_json(const std::vector<T>& list) {
  Json out = Json::array();
  for (const T& element : list) out.push_back(to_json(element));
  return out;
}

// Readers of JSON values (command arguments and parsed files).
PageResult read_page_result(const Json& value);
BatchFileItem read_batch_file_item(const Json& value);
std::vector<BatchFileItem> read_batch_file_items(const Json& value);
BatchFileRecord read_batch_file_record(const Json& value);
HistoryRecord read_history_record(const Json& value);
AppSettings read_app_settings(const Json& value);

// Readers of whole file texts (strict: see parse_record_text).
HistoryRecord parse_history_record(std::string_view text);
AppSettings parse_app_settings(std::string_view text);

}  // namespace kovi
