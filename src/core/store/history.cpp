/*
 * Saves recognition results as directories on disk and lists, reads and deletes them again. Both
 * save functions claim a fresh directory with create_record_dir, write the image and text files,
 * and write metadata.json last, so a record whose save broke off has no metadata and list_history
 * skips it. The functions that take an id pass it through record_dir before touching the disk. The
 * reading functions get their record through read_metadata, whose CommandError either reaches the
 * caller or means that the record is skipped. No state is shared except the directory tree itself.
 */
#include "core/store/history.h"

#include "core/base/base64.h"
#include "core/base/command_error.h"
#include "core/base/unicode_text.h"
#include "core/store/app_dirs.h"
#include "core/store/clock_text.h"
#include "core/store/file_io.h"
#include "engine/utf8.h"

#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>

namespace kovi {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPreviewCharacters = 50;
// Saves within one millisecond move on to the next one; this many are tried.
constexpr int kIdAttempts = 10000;

// The size test comes first because substr throws when `at` lies past the end; 5 bytes tested for
// "WEBP" at 8 fail on 5 >= 12 and never reach it.
bool starts_with_bytes(std::string_view data, std::size_t at, std::string_view magic) {
  return data.size() >= at + magic.size() && data.substr(at, magic.size()) == magic;
}

// The id and the directory's name are the same number; callers take the record's id and timestamp
// from here, not from a second look at the clock.
struct NewRecord {
  uint64_t id = 0;
  fs::path dir;
};

// Creates the directory of a new record exclusively, so that no other save can
// write into it. `failure` prefixes the error of a creation that fails.
NewRecord create_record_dir(const fs::path& history_dir, const char* failure) {
  uint64_t id = unix_millis_now();
  for (int attempt = 0; attempt < kIdAttempts; ++attempt, ++id) {
    fs::path dir = history_dir / std::to_string(id);
    // mkdir tests and creates in one step, so of two saves racing for 1714550950120 one gets it
    // and the other sees EEXIST and tries 1714550950121. Checking for existence first would let
    // both through.
    if (::mkdir(dir.c_str(), 0777) == 0) return {id, dir};
    // Errors other than a taken name, such as a full disk or missing permission, would meet the
    // next id as well, so they end the search at once.
    if (errno != EEXIST) {
      throw CommandError(failure + error_text(std::error_code(errno, std::system_category())));
    }
  }
  throw CommandError(std::string(failure) + "no free record id");
}

void write_text_file(const fs::path& path, std::string_view bytes, const char* failure) {
  if (const std::error_code error = write_whole_file(path, bytes)) {
    throw CommandError(failure + error_text(error));
  }
}

// Serializes completely before touching the disk, then replaces the file atomically, so a reader
// running at the same time never parses half a document.
void write_metadata(const fs::path& dir, const HistoryRecord& record) {
  std::string bytes;
  try {
    bytes = to_pretty_json(to_json(record));
  } catch (const std::exception& e) {
    throw CommandError(std::string("Failed to serialize metadata: ") + e.what());
  }
  if (const std::error_code error = replace_file_atomically(dir / "metadata.json", bytes)) {
    throw CommandError("Failed to save metadata: " + error_text(error));
  }
}

// The id becomes one path component under `history`, so it must not lead anywhere else. With
// delete_history, an empty id would name the whole history directory and ".." the directory above
// it.
bool names_a_record(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\") == id.npos &&
         id.find('\0') == id.npos;
}

// The directory the id names, or nullopt for an id that names none.
std::optional<fs::path> record_dir(const fs::path& history_dir, std::string_view id) {
  if (!names_a_record(id)) return std::nullopt;
  return history_dir / fs::path(std::string(id));
}

// Reads and parses metadata.json. Throws CommandError with "Failed to read
// metadata: " or "Failed to parse metadata: ".
HistoryRecord read_metadata(const fs::path& path) {
  std::error_code error;
  const std::optional<std::string> text = read_whole_file(path, error);
  if (!text) throw CommandError("Failed to read metadata: " + error_text(error));
  // Checked before parsing, so bytes that are not UTF-8 are reported as a read failure and not as
  // a parse failure.
  if (!is_valid_utf8(*text)) {
    throw CommandError("Failed to read metadata: stream did not contain valid UTF-8");
  }
  try {
    return parse_history_record(*text);
  } catch (const JsonReadError& e) {
    throw CommandError(std::string("Failed to parse metadata: ") + e.what());
  }
}

// A stored image name that stays inside the record directory: relative and
// without a ".." step. metadata.json can be edited by anyone, so a name such as
// "/etc/passwd" or "../../x" must not lead the reader elsewhere.
bool stays_inside(const fs::path& relative) {
  // Joining a path with an absolute one drops the left side, so "/x" would replace the record
  // directory altogether.
  if (relative.is_absolute() || relative.has_root_path()) return false;
  // Compares whole components, so "images/..a.png" passes and "images/../x" does not.
  for (const fs::path& part : relative) {
    if (part == "..") return false;
  }
  return true;
}

// Alphabetic is the Unicode property, so letters of other scripts stay; the number categories also
// admit characters such as Roman numerals and superscript digits.
bool is_kept_character(char32_t c) {
  if (c == U'-' || c == U'.' || c == U'_') return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const int8_t category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

std::string file_text_of(const BatchFileItem& item) {
  // Page headings appear only in a PDF of more than one page: pages "A" and "B" become "[Page 1]",
  // "A", a blank line, "[Page 2]", "B". An image, or a one-page PDF, gives its bare text.
  const bool numbered = item.file_type == FileType::Pdf && item.total_pages > 1;
  std::string text;
  for (std::size_t i = 0; i < item.results.size(); ++i) {
    if (i > 0) text += "\n\n";
    const PageResult& page = item.results[i];
    if (numbered) text += "[Page " + std::to_string(page.page) + "]\n";
    text += page.text;
  }
  return text;
}

}  // namespace

// Works on decoded characters, not bytes, so a replaced multi-byte character yields a single "_".
// The position keeps names apart that become equal: "a b" at 0 and "a_b" at 1 give "0_a_b.png" and
// "1_a_b.png".
std::string batch_image_file_name(std::size_t position, std::string_view name) {
  std::string safe;
  for (std::size_t pos = 0; pos < name.size();) {
    std::size_t length;
    const char32_t c = decode_utf8_at(name, pos, length);
    if (is_kept_character(c) && c != U'\uFFFD') {
      safe.append(name, pos, length);
    } else {
      safe += '_';
    }
    pos += length;
  }
  return std::to_string(position) + "_" + safe + ".png";
}

std::string save_to_history(const AppHandle& app, std::string_view image_bytes, TaskType task,
                            const std::optional<std::string>& custom_prompt,
                            const OcrResult& result) {
  const fs::path history_dir = get_history_dir(app);
  const NewRecord created = create_record_dir(history_dir, "Failed to create record dir: ");
  write_text_file(created.dir / "image.png", image_bytes, "Failed to save image: ");
  write_text_file(created.dir / "result.txt", result.text, "Failed to save result: ");

  HistoryRecord record;
  record.id = std::to_string(created.id);
  record.timestamp = created.id;
  record.task = task;
  record.custom_prompt = custom_prompt;
  record.success = result.success;
  // The full text goes into the metadata here, unlike in a batch record; list_history shortens it
  // for its preview.
  record.text = result.text;
  record.error = result.error;
  record.duration_ms = result.duration_ms;
  record.image_filename = "image.png";
  record.file_count = 1;
  // Written last: until metadata.json exists, list_history doesn't show the record.
  write_metadata(created.dir, record);
  return record.id;
}

std::string save_batch_to_history(const AppHandle& app, const std::vector<BatchFileItem>& items,
                                  TaskType task, const std::optional<std::string>& custom_prompt,
                                  std::optional<uint64_t> duration_ms) {
  // Checked before anything is created, so an empty batch leaves no directory behind, and the
  // first image's name below is always set.
  if (items.empty()) throw CommandError("No results to save");
  const fs::path history_dir = get_history_dir(app);
  const NewRecord created = create_record_dir(history_dir, "Failed to create images dir: ");
  const fs::path images_dir = created.dir / "images";
  std::error_code error;
  fs::create_directories(images_dir, error);
  if (error) throw CommandError("Failed to create images dir: " + error_text(error));

  std::string combined;
  bool all_done = true;
  std::string first_image;
  std::vector<BatchFileRecord> files;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const BatchFileItem& item = items[i];
    const std::string image_name = batch_image_file_name(i, item.name);
    if (item.path.rfind("memory://", 0) != 0 && path_exists(item.path)) {
      // A copy that fails costs only the copy; the record still names the file.
      std::error_code copy_error;
      if (const auto bytes = read_whole_file(item.path, copy_error)) {
        (void)write_whole_file(images_dir / image_name, *bytes);
      }
    }
    if (i == 0) first_image = image_name;

    const std::string file_text = file_text_of(item);
    // Each item adds at least its heading, so `combined` is empty only before the first one and
    // the separator never leads the text.
    if (!combined.empty()) combined += "\n\n---\n\n";
    combined += "## " + item.name + "\n\n" + file_text;

    BatchFileRecord file;
    file.name = item.name;
    file.file_type = item.file_type;
    file.image_filename = image_name;
    file.success = item.status == FileStatus::Done;
    file.text = file_text;
    file.error = item.error;
    file.page_count = item.total_pages;
    files.push_back(std::move(file));
    // One item that is not Done marks the whole record as failed, while each file keeps its own
    // success flag and error.
    if (item.status != FileStatus::Done) all_done = false;
  }
  write_text_file(created.dir / "result.txt", combined, "Failed to save result: ");

  HistoryRecord record;
  record.id = std::to_string(created.id);
  record.timestamp = created.id;
  record.task = task;
  record.custom_prompt = custom_prompt;
  record.success = all_done;
  // Only the first 50 characters are stored as the record's text; the whole text is in result.txt,
  // and each file's own text is in `files`.
  record.text = first_characters(combined, kPreviewCharacters);
  if (!all_done) record.error = "Some files failed";
  record.duration_ms = duration_ms;
  // Relative to the record directory, which is how get_history_image resolves it. The name is
  // stored even when no copy was made, and that lookup then ends in "Image not found".
  record.image_filename = "images/" + first_image;
  record.file_count = static_cast<uint32_t>(items.size());
  record.files = std::move(files);
  write_metadata(created.dir, record);
  return record.id;
}

std::vector<HistoryListItem> list_history(const AppHandle& app) {
  const fs::path history_dir = get_history_dir(app);
  std::vector<HistoryListItem> items;
  std::error_code error;
  const std::optional<std::vector<std::string>> names = directory_entry_names(history_dir, error);
  // A history directory that can't be opened gives an empty list, not an error.
  if (!names) return items;
  for (const std::string& name : *names) {
    const fs::path dir = history_dir / name;
    std::error_code entry_error;
    // Passes over stray files; the separate error code keeps a failing lookup from throwing, so
    // the entry is just skipped.
    if (!fs::is_directory(dir, entry_error)) continue;
    try {
      const HistoryRecord record = read_metadata(dir / "metadata.json");
      HistoryListItem item;
      item.id = record.id;
      item.timestamp = record.timestamp;
      item.task = record.task;
      item.success = record.success;
      item.preview = first_characters(record.text, kPreviewCharacters);
      item.duration_ms = record.duration_ms;
      items.push_back(std::move(item));
    } catch (const CommandError&) {
      // Unreadable or half-written records are left out of the list.
    }
  }
  // Newest first; records with equal timestamps stay in the order of the directory listing.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return a.timestamp > b.timestamp;
  });
  return items;
}

HistoryRecord get_history_detail(const AppHandle& app, std::string_view id) {
  const fs::path history_dir = get_history_dir(app);
  const std::optional<fs::path> dir = record_dir(history_dir, id);
  // An id that names no record and one without metadata.json get the same answer; damaged metadata
  // instead surfaces as a read or parse error.
  if (!dir || !path_exists(*dir / "metadata.json")) {
    throw CommandError("History record not found: " + std::string(id));
  }
  return read_metadata(*dir / "metadata.json");
}

std::string_view media_type_of(std::string_view bytes) {
  // Kept copies are named ".png" whatever they hold (a batch keeps JPEGs, WebPs and PDFs as
  // they came), so the type comes from the content: a wrong one makes the web view refuse it.
  struct Signature {
    std::size_t at;
    std::string_view magic;
    std::string_view type;
  };
  // Signatures containing NUL carry an explicit length, because a plain literal would end at its
  // first NUL: the icon signature would become empty and match any data.
  static constexpr Signature kSignatures[] = {
      {0, "\x89PNG", "image/png"},
      {0, "\xff\xd8\xff", "image/jpeg"},
      {0, "GIF87a", "image/gif"},
      {0, "GIF89a", "image/gif"},
      {8, "WEBP", "image/webp"},  // after "RIFF" and the chunk size, checked below
      {0, "BM", "image/bmp"},
      {0, std::string_view("II*\0", 4), "image/tiff"},
      {0, std::string_view("MM\0*", 4), "image/tiff"},
      {0, std::string_view("\0\0\1\0", 4), "image/x-icon"},
      {0, "qoif", "image/qoi"},
      {0, "%PDF-", "application/pdf"},
  };
  for (const Signature& s : kSignatures) {
    // Offset 8 stands for "inside a RIFF container" here, so a new signature at that offset would
    // also require "RIFF" at the start.
    if (s.at == 8 && !starts_with_bytes(bytes, 0, "RIFF")) continue;
    if (starts_with_bytes(bytes, s.at, s.magic)) return s.type;
  }
  return "application/octet-stream";
}

std::string get_history_image(const AppHandle& app, std::string_view id) {
  const fs::path history_dir = get_history_dir(app);
  const std::optional<fs::path> dir = record_dir(history_dir, id);
  const std::string not_found = "Image not found for record: " + std::string(id);
  if (!dir) throw CommandError(not_found);

  fs::path image = *dir / "image.png";
  // The fixed name is tried first, so a single-image record needs no metadata to show its image. A
  // batch has no image.png and is led by its stored name to the first copy under `images`.
  if (!path_exists(image) && path_exists(*dir / "metadata.json")) {
    try {
      const fs::path stored(read_metadata(*dir / "metadata.json").image_filename);
      // A name that leaves the directory is ignored; the candidate stays image.png, which is
      // absent at this point, so the call ends in "Image not found".
      if (stays_inside(stored)) image = *dir / stored;
    } catch (const CommandError&) {
      // Unreadable metadata: the candidate stays image.png.
    }
  }
  if (!path_exists(image)) throw CommandError(not_found);
  std::error_code error;
  const std::optional<std::string> bytes = read_whole_file(image, error);
  if (!bytes) throw CommandError("Failed to read image: " + error_text(error));
  return "data:" + std::string(media_type_of(*bytes)) + ";base64," + base64_encode(*bytes);
}

void delete_history(const AppHandle& app, std::string_view id) {
  const fs::path history_dir = get_history_dir(app);
  const std::optional<fs::path> dir = record_dir(history_dir, id);
  // Tests the directory and not metadata.json, so a record left incomplete by a failed save can be
  // deleted by its id too.
  if (!dir || !path_exists(*dir)) {
    throw CommandError("History record not found: " + std::string(id));
  }
  std::error_code error;
  fs::remove_all(*dir, error);
  if (error) throw CommandError("Failed to delete record: " + error_text(error));
}

void clear_history(const AppHandle& app) {
  const fs::path history_dir = get_history_dir(app);
  std::error_code error;
  if (path_exists(history_dir)) {
    // Removes everything under `history`, whether or not it is a record. On a failure some entries
    // may already be gone, and the directory is not recreated by this call.
    fs::remove_all(history_dir, error);
    if (error) throw CommandError("Failed to clear history: " + error_text(error));
  }
  fs::create_directories(history_dir, error);
  if (error) throw CommandError("Failed to recreate history dir: " + error_text(error));
}

}  // namespace kovi
