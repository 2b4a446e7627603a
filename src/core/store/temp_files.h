// Temporary files and directories of the commands, in the system's temporary
// directory (std::filesystem::temp_directory_path: $TMPDIR, else /tmp).
//
// Files are created exclusively (O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600), so a
// name another call or another user already holds, or a planted symbolic link,
// is never written through; directories are made fresh by mkdtemp (mode 0700).
// Every path made here is listed in a process-wide register until its owner
// removes or keeps it, so that the program's shutdown can remove what commands
// it gave up on left behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kovi {

// A temporary file or directory owned by one command; removed (recursively)
// when the owner is destroyed unless keep() was called. Not copyable.
class TempPath {
 public:
  TempPath() = default;
  ~TempPath();
  TempPath(TempPath&& other) noexcept;
  TempPath& operator=(TempPath&& other) noexcept;
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;

  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return !path_.empty(); }

  // Removes the path now; errors are ignored.
  void remove() noexcept;
  // Hands the path to the caller: it is neither removed nor listed any more.
  std::filesystem::path keep() noexcept;

  // Takes ownership of `path` and lists it.
  static TempPath adopt(std::filesystem::path path);

 private:
  std::filesystem::path path_;
};

// Creates the empty file `prefix` + <ms> + `suffix` in the temporary directory,
// <ms> the milliseconds since the Unix epoch; when that name exists it tries
// the following milliseconds, so two calls in one millisecond get two files.
// Throws std::system_error when no file can be created.
TempPath create_temp_file(std::string_view prefix, std::string_view suffix);

// Creates a new private directory whose name starts with `prefix` in the
// temporary directory. Throws std::system_error.
TempPath create_temp_dir(std::string_view prefix);

// Writes `bytes` to the file at `path` that create_temp_file made, without
// following a link; throws std::system_error.
void write_temp_file(const std::filesystem::path& path, std::string_view bytes);

// Removes every path still listed (shutdown); errors are ignored.
void remove_listed_temp_paths() noexcept;

}  // namespace kovi
