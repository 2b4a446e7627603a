// The history store: one directory per record under `history`, named by the
// record id, holding `metadata.json` (the HistoryRecord, pretty), `result.txt`
// (the whole text) and the image: `image.png` for a single image, copies of the
// source files in `images` for a batch. Nothing is held in memory.
//
// A record id is the moment of saving in milliseconds since the Unix epoch, in
// decimal, and equals the record's timestamp. A save that finds the directory of
// its millisecond taken (another save in the same millisecond) moves on to the
// next free millisecond, so two records never share a directory.
//
// Ids from the page that are empty, "." or "..", or hold a path separator or NUL
// name no record. Every failure throws CommandError with the texts below; the
// texts of get_history_dir are passed on unchanged.
#pragma once

#include "core/base/app_handle.h"
#include "core/store/records.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovi {

// Stores a single-image record: `image_bytes` as image.png, the result's text and
// its metadata. Answers the new id. "Failed to create record dir: ", "Failed to
// save image: ", "Failed to save result: ", "Failed to serialize metadata: ",
// "Failed to save metadata: ". Files written before a failure stay.
std::string save_to_history(const AppHandle& app, std::string_view image_bytes, TaskType task,
                            const std::optional<std::string>& custom_prompt,
                            const OcrResult& result);

// Stores one record for a batch run, copying each item's source file into
// `images` as "<position>_<safe name>.png". "No results to save" for an empty
// list; "Failed to create images dir: " and the texts above for the rest.
std::string save_batch_to_history(const AppHandle& app, const std::vector<BatchFileItem>& items,
                                  TaskType task, const std::optional<std::string>& custom_prompt,
                                  std::optional<uint64_t> duration_ms);

// Commands.
std::vector<HistoryListItem> list_history(const AppHandle& app);
HistoryRecord get_history_detail(const AppHandle& app, std::string_view id);
// "data:", the kept file's media type by its first bytes (media_type_of), ";base64,"
// and the file's bytes; only files inside the record's own directory are read.
std::string get_history_image(const AppHandle& app, std::string_view id);
// "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/tiff",
// "image/x-icon", "image/qoi" or "application/pdf" by the data's signature, else
// "application/octet-stream".
std::string_view media_type_of(std::string_view bytes);
void delete_history(const AppHandle& app, std::string_view id);
void clear_history(const AppHandle& app);

// The file name a batch item's copy is stored under: `position`, "_", the name
// with every character that is not a Unicode letter or digit or one of "-" "."
// "_" replaced by "_", and ".png" ("scan 1.jpg" at 0 gives "0_scan_1.jpg.png").
std::string batch_image_file_name(std::size_t position, std::string_view name);

}  // namespace kovi
