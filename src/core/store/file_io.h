// Small file-system helpers with the error texts the commands report.
//
// Every function reports failure through a std::error_code (never throws); the
// text for a message is error_text(code), the operating system's description.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kovi {

// "No such file or directory", "Permission denied", ...
std::string error_text(const std::error_code& code);

// Whether the metadata of `path` can be read, following symbolic links.
bool path_exists(const std::filesystem::path& path);

// The path as UTF-8 text; byte sequences that are not valid UTF-8 become U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// The whole content of a regular file, or nullopt with `error` set ("Is a
// directory" for a directory, "Invalid argument" for a FIFO, device or socket,
// none of which is opened for reading in a way that could block).
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::error_code& error);

// The names of the entries of `dir` in the order the file system lists them,
// "." and ".." left out; nullopt with `error` set when `dir` cannot be opened.
// A read of the listing that fails (an I/O error, as network and FUSE file
// systems give) is made again, so one bad read hides none of the entries
// after it; a failure that repeats eight times in a row ends the listing with
// the names read so far.
std::optional<std::vector<std::string>> directory_entry_names(const std::filesystem::path& dir,
                                                              std::error_code& error);

// Creates `path` (read and write for everybody, narrowed by the umask) or truncates
// it, then writes all of `bytes`. On a failure the file stays as far as it was
// written. Returns the error of the open or the write; `failed_to_open` says which.
std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                 bool* failed_to_open = nullptr);

// Replaces `path` with `bytes` so that a reader or a crash sees either the old
// content or the new one, never a part: the bytes go to a new temporary file in
// the same directory, "." + the file's name + ".tmp-" + <pid>-<n>
// (process_files.h), are flushed to disk, and the file is renamed over `path`.
// The temporary file is removed on any failure; only a process that ends
// during the call leaves it (see replacement_writer).
std::error_code replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The id of the process whose replace_file_atomically(dir / file) made the
// entry `name` of dir, when `name` has the form of such a temporary file; an
// empty `file` stands for any file.
std::optional<pid_t> replacement_writer(std::string_view name, std::string_view file);

}  // namespace kovi
