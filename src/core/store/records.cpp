/*
 * Turns the store's records into JSON and back. Reading is driven by tables: each record that is
 * read back has an array of Field rows, and read_object matches the members of a JSON object
 * against it and lets each row's function fill one field. Nested lists go through read_list, which
 * calls the public reader of the element type. Writing is spelled out by hand in the to_json
 * overloads, so a key stands both in a table and in a to_json and the two must agree. Enumerations
 * use one name array for both directions.
 */
#include "core/store/records.h"

#include <array>

namespace kovi {
namespace {

using Kind = JsonReadError::Kind;

// The position of a name is the numeric value of its enumerator: FileStatus::Done is 2 and
// kFileStatusNames[2] is "Done". An enumerator added or moved without the same change here would
// be written and read under another one's name.
constexpr std::array<std::string_view, 4> kTaskNames = {"Ocr", "Table", "Formula", "Chart"};
constexpr std::array<std::string_view, 2> kFileTypeNames = {"Image", "Pdf"};
constexpr std::array<std::string_view, 4> kFileStatusNames = {"Pending", "Processing", "Done",
                                                              "Error"};
constexpr std::array<std::string_view, 2> kVariantNames = {"f16", "q8_0"};

// The index of the matching name is cast to the enumeration, so "q8_0", found at index 1, gives
// ModelVariant::Q8_0. The comparison is exact, and the first match ends the search.
template <typename Enum, std::size_t N>
Enum read_enum(const Json& value, const std::array<std::string_view, N>& names) {
  if (!value.is_string()) throw_invalid_type(value, "a variant name");
  const std::string& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) return static_cast<Enum>(i);
  }
  // Reading "F16" as a model variant gives: unknown variant `F16`, expected one of `f16`, `q8_0`.
  // The separator goes before every name but the first.
  std::string message = "unknown variant `" + text + "`, expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    message += (i ? ", `" : "`") + std::string(names[i]) + "`";
  }
  throw JsonReadError(Kind::kUnknownVariant, message);
}

// An absent value becomes an explicit null, so the key stays in the object. The reader takes that
// null back as absent where the field is kOptional.
Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}
Json optional_json(const std::optional<uint64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// ---- Generic object reader

enum class Presence { kRequired, kOptional, kDefaulted };

// One row of a reading table. `read` is a plain function pointer, so the lambdas in the tables
// cannot capture anything and work from their two arguments alone.
template <typename T>
struct Field {
  std::string_view key;
  Presence presence;
  void (*read)(T& record, const Json& value);
};

// N and T come from the table, and `what` serves only the error for a value that is not an object.
// The record is built in a local variable, so an exception from a row's reader leaves the caller
// with nothing half filled.
template <typename T, std::size_t N>
T read_object(const Json& value, const std::array<Field<T>, N>& fields, std::string_view what) {
  if (!value.is_object()) throw_invalid_type(value, what);
  T record{};  // optional fields absent, defaulted fields at their default
  std::array<bool, N> seen{};
  for (const auto& member : value.items()) {
    // A member that matches no row runs through this loop without effect, which is how unknown
    // keys are skipped.
    for (std::size_t i = 0; i < N; ++i) {
      if (member.key() != fields[i].key) continue;
      seen[i] = true;
      // Null is swallowed for kOptional rows alone. For the other rows it reaches the reader:
      // "files": null ends in read_list, which refuses it because it is not an array.
      if (!(member.value().is_null() && fields[i].presence == Presence::kOptional)) {
        fields[i].read(record, member.value());
      }
      break;
    }
  }
  // This can run only after the whole object was walked, since members come in any order. Rows are
  // checked in table order, so an empty object read as a PageResult reports `page`, the first
  // required row.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && fields[i].presence == Presence::kRequired) {
      throw JsonReadError(Kind::kMissingField, "missing field `" + std::string(fields[i].key) + "`");
    }
  }
  return record;
}

// T has to be named by the caller, as it cannot be deduced from the reader. An empty array gives
// an empty list, and an exception from one element drops the whole list.
template <typename T, typename Reader>
std::vector<T> read_list(const Json& value, Reader read_element) {
  if (!value.is_array()) throw_invalid_type(value, "a sequence");
  std::vector<T> list;
  list.reserve(value.size());
  for (const Json& element : value) list.push_back(read_element(element));
  return list;
}

// The row order decides only which missing field is reported first. The keys must match those that
// to_json(const PageResult&) writes.
const std::array<Field<PageResult>, 4> kPageResultFields = {{
    {"page", Presence::kRequired, [](PageResult& r, const Json& v) { r.page = read_u32(v); }},
    {"text", Presence::kRequired, [](PageResult& r, const Json& v) { r.text = read_string(v); }},
    {"success", Presence::kRequired,
     [](PageResult& r, const Json& v) { r.success = read_bool(v); }},
    {"error", Presence::kOptional, [](PageResult& r, const Json& v) { r.error = read_string(v); }},
}};

// Everything but `error` has to be present. `results` passes each element to read_page_result, so
// one malformed page makes the whole item fail.
const std::array<Field<BatchFileItem>, 9> kBatchFileItemFields = {{
    {"id", Presence::kRequired, [](BatchFileItem& r, const Json& v) { r.id = read_string(v); }},
    {"file_type", Presence::kRequired,
     [](BatchFileItem& r, const Json& v) { r.file_type = read_file_type(v); }},
    {"path", Presence::kRequired,
     [](BatchFileItem& r, const Json& v) { r.path = read_string(v); }},
    {"name", Presence::kRequired,
     [](BatchFileItem& r, const Json& v) { r.name = read_string(v); }},
    {"status", Presence::kRequired,
     [](BatchFileItem& r, const Json& v) { r.status = read_file_status(v); }},
    {"total_pages", Presence::kRequired,
     [](BatchFileItem& r, const Json& v) { r.total_pages = read_u32(v); }},
    {"current_page", Presence::kRequired,
     [](BatchFileItem& r, const Json& v) { r.current_page = read_u32(v); }},
    {"results", Presence::kRequired,
     [](BatchFileItem& r, const Json& v) { r.results = read_list<PageResult>(v, read_page_result); }},
    {"error", Presence::kOptional,
     [](BatchFileItem& r, const Json& v) { r.error = read_string(v); }},
}};

const std::array<Field<BatchFileRecord>, 7> kBatchFileRecordFields = {{
    {"name", Presence::kRequired,
     [](BatchFileRecord& r, const Json& v) { r.name = read_string(v); }},
    {"file_type", Presence::kRequired,
     [](BatchFileRecord& r, const Json& v) { r.file_type = read_file_type(v); }},
    {"image_filename", Presence::kRequired,
     [](BatchFileRecord& r, const Json& v) { r.image_filename = read_string(v); }},
    {"success", Presence::kRequired,
     [](BatchFileRecord& r, const Json& v) { r.success = read_bool(v); }},
    {"text", Presence::kRequired,
     [](BatchFileRecord& r, const Json& v) { r.text = read_string(v); }},
    {"error", Presence::kOptional,
     [](BatchFileRecord& r, const Json& v) { r.error = read_string(v); }},
    {"page_count", Presence::kRequired,
     [](BatchFileRecord& r, const Json& v) { r.page_count = read_u32(v); }},
}};

// `file_count` and `files` are kDefaulted, so a record without these keys still reads, with a
// count of 0 and an empty list. Making them required would turn such records into errors.
const std::array<Field<HistoryRecord>, 11> kHistoryRecordFields = {{
    {"id", Presence::kRequired, [](HistoryRecord& r, const Json& v) { r.id = read_string(v); }},
    {"timestamp", Presence::kRequired,
     [](HistoryRecord& r, const Json& v) { r.timestamp = read_u64(v); }},
    {"task", Presence::kRequired,
     [](HistoryRecord& r, const Json& v) { r.task = read_task_type(v); }},
    {"custom_prompt", Presence::kOptional,
     [](HistoryRecord& r, const Json& v) { r.custom_prompt = read_string(v); }},
    {"success", Presence::kRequired,
     [](HistoryRecord& r, const Json& v) { r.success = read_bool(v); }},
    {"text", Presence::kRequired,
     [](HistoryRecord& r, const Json& v) { r.text = read_string(v); }},
    {"error", Presence::kOptional,
     [](HistoryRecord& r, const Json& v) { r.error = read_string(v); }},
    {"duration_ms", Presence::kOptional,
     [](HistoryRecord& r, const Json& v) { r.duration_ms = read_u64(v); }},
    {"image_filename", Presence::kRequired,
     [](HistoryRecord& r, const Json& v) { r.image_filename = read_string(v); }},
    {"file_count", Presence::kDefaulted,
     [](HistoryRecord& r, const Json& v) { r.file_count = read_u32(v); }},
    {"files", Presence::kDefaulted,
     [](HistoryRecord& r, const Json& v) {
       r.files = read_list<BatchFileRecord>(v, read_batch_file_record);
     }},
}};

// No row is required, so an empty object is a valid AppSettings with automatic loading off and no
// last model.
const std::array<Field<AppSettings>, 2> kAppSettingsFields = {{
    {"auto_load_model", Presence::kDefaulted,
     [](AppSettings& r, const Json& v) { r.auto_load_model = read_bool(v); }},
    {"last_loaded_model", Presence::kOptional,
     [](AppSettings& r, const Json& v) { r.last_loaded_model = read_model_variant(v); }},
}};

}  // namespace

// at() checks the index, so a value cast from outside the enumeration throws std::out_of_range
// instead of reading past the array. The view points to a string literal and stays valid for the
// life of the program.
std::string_view to_name(TaskType value) { return kTaskNames.at(static_cast<std::size_t>(value)); }
std::string_view to_name(FileType value) {
  return kFileTypeNames.at(static_cast<std::size_t>(value));
}
std::string_view to_name(FileStatus value) {
  return kFileStatusNames.at(static_cast<std::size_t>(value));
}
std::string_view to_name(ModelVariant value) {
  return kVariantNames.at(static_cast<std::size_t>(value));
}

// The enumeration and the name array are chosen separately here, and the compiler does not check
// that they belong together.
TaskType read_task_type(const Json& value) { return read_enum<TaskType>(value, kTaskNames); }
FileType read_file_type(const Json& value) { return read_enum<FileType>(value, kFileTypeNames); }
FileStatus read_file_status(const Json& value) {
  return read_enum<FileStatus>(value, kFileStatusNames);
}
ModelVariant read_model_variant(const Json& value) {
  return read_enum<ModelVariant>(value, kVariantNames);
}

Json to_json(TaskType value) { return Json(std::string(to_name(value))); }
Json to_json(FileType value) { return Json(std::string(to_name(value))); }
Json to_json(FileStatus value) { return Json(std::string(to_name(value))); }
Json to_json(ModelVariant value) { return Json(std::string(to_name(value))); }

// The keys are assigned in the order in which the struct declares its fields, as the header
// promises for the output, so a new field belongs at its declared place. No table here reads this
// type back.
Json to_json(const OcrResult& r) {
  Json out = Json::object();
  out["success"] = r.success;
  out["text"] = r.text;
  out["task"] = to_json(r.task);
  out["error"] = optional_json(r.error);
  out["duration_ms"] = optional_json(r.duration_ms);
  if (r.history_id) out["history_id"] = *r.history_id;
  return out;
}

Json to_json(const PageResult& r) {
  Json out = Json::object();
  out["page"] = r.page;
  out["text"] = r.text;
  out["success"] = r.success;
  out["error"] = optional_json(r.error);
  return out;
}

Json to_json(const BatchFileItem& r) {
  Json out = Json::object();
  out["id"] = r.id;
  out["file_type"] = to_json(r.file_type);
  out["path"] = r.path;
  out["name"] = r.name;
  out["status"] = to_json(r.status);
  out["total_pages"] = r.total_pages;
  out["current_page"] = r.current_page;
  // This picks the vector template of the header, which calls to_json for each page. An empty list
  // becomes an empty array, not null, and read_list needs exactly that to read the item back.
  out["results"] = to_json(r.results);
  out["error"] = optional_json(r.error);
  return out;
}

// Every key here has a row in kBatchFileRecordFields, and all of them except `error` are required
// there. Dropping or renaming one on this side alone makes newly written records unreadable.
Json to_json(const BatchFileRecord& r) {
  Json out = Json::object();
  out["name"] = r.name;
  out["file_type"] = to_json(r.file_type);
  out["image_filename"] = r.image_filename;
  out["success"] = r.success;
  out["text"] = r.text;
  out["error"] = optional_json(r.error);
  out["page_count"] = r.page_count;
  return out;
}

Json to_json(const HistoryRecord& r) {
  Json out = Json::object();
  out["id"] = r.id;
  out["timestamp"] = r.timestamp;
  out["task"] = to_json(r.task);
  out["custom_prompt"] = optional_json(r.custom_prompt);
  out["success"] = r.success;
  out["text"] = r.text;
  out["error"] = optional_json(r.error);
  out["duration_ms"] = optional_json(r.duration_ms);
  out["image_filename"] = r.image_filename;
  // Both keys are written even at their defaults, although the reader would accept a record
  // without them.
  out["file_count"] = r.file_count;
  out["files"] = to_json(r.files);
  return out;
}

// The short form of a history entry, with `preview` where HistoryRecord has its full text, and
// without the prompt, error, image name and files. It is only written, so it has no table.
Json to_json(const HistoryListItem& r) {
  Json out = Json::object();
  out["id"] = r.id;
  out["timestamp"] = r.timestamp;
  out["task"] = to_json(r.task);
  out["success"] = r.success;
  out["preview"] = r.preview;
  out["duration_ms"] = optional_json(r.duration_ms);
  return out;
}

Json to_json(const ModelInfo& r) {
  Json out = Json::object();
  out["variant"] = to_json(r.variant);
  out["filename"] = r.filename;
  out["size_bytes"] = r.size_bytes;
  out["downloaded"] = r.downloaded;
  out["path"] = optional_json(r.path);
  out["partial_bytes"] = r.partial_bytes;
  out["in_use"] = r.in_use;
  return out;
}

Json to_json(const AppSettings& r) {
  Json out = Json::object();
  out["auto_load_model"] = r.auto_load_model;
  // optional_json has no overload for a ModelVariant, so the choice is made here. The null is read
  // back as no last model, because the row is kOptional.
  out["last_loaded_model"] = r.last_loaded_model ? to_json(*r.last_loaded_model) : Json(nullptr);
  return out;
}

PageResult read_page_result(const Json& value) {
  return read_object(value, kPageResultFields, "struct PageResult");
}
BatchFileItem read_batch_file_item(const Json& value) {
  return read_object(value, kBatchFileItemFields, "struct BatchFileItem");
}
// The outer value must be an array, and the first bad item fails the call, so a caller gets the
// complete list or an exception.
std::vector<BatchFileItem> read_batch_file_items(const Json& value) {
  return read_list<BatchFileItem>(value, read_batch_file_item);
}
BatchFileRecord read_batch_file_record(const Json& value) {
  return read_object(value, kBatchFileRecordFields, "struct BatchFileRecord");
}
HistoryRecord read_history_record(const Json& value) {
  return read_object(value, kHistoryRecordFields, "struct HistoryRecord");
}
AppSettings read_app_settings(const Json& value) {
  return read_object(value, kAppSettingsFields, "struct AppSettings");
}

// Two stages can throw: parse_record_text for the text as a whole, then the table reader for its
// fields. Neither exception is caught here.
HistoryRecord parse_history_record(std::string_view text) {
  return read_history_record(parse_record_text(text));
}
AppSettings parse_app_settings(std::string_view text) {
  return read_app_settings(parse_record_text(text));
}

}  // namespace kovi
