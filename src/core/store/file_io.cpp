/*
 * Reads, lists, writes and replaces files through POSIX calls, turning errno into a
 * std::error_code at the point of failure. Both writers push their bytes through write_all; the
 * plain one writes into the target itself, while the atomic one fills a temporary file and renames
 * it. The temporary file's name is built from replacement_prefix, and replacement_writer
 * recognises such names by the same prefix, so the two must change together.
 */
#include "core/store/file_io.h"

#include "core/base/process_files.h"
#include "engine/utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kovi {
namespace {

// Must run before any other call that could overwrite errno, which is why the callers take the
// error first and close the descriptor afterwards.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // write may take fewer bytes than offered: if 4 of 10 go out, the loop continues with the
    // remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

constexpr std::string_view kReplacementMark = ".tmp-";

// "settings.json" gives ".settings.json.tmp-", to which the writer's tag is appended.
std::string replacement_prefix(std::string_view file) {
  return "." + std::string(file) + std::string(kReplacementMark);
}

}  // namespace

std::string error_text(const std::error_code& code) { return code.message(); }

// False for every failing stat, so a dangling link or a directory that may not be searched counts
// as absent too.
bool path_exists(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

std::string path_to_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::error_code& error) {
  error.clear();
  // Opened without blocking and checked first: a FIFO or a device would block
  // or never end, so only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = last_error();
    return std::nullopt;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    error = last_error();
  } else if (S_ISDIR(info.st_mode)) {
    error = std::error_code(EISDIR, std::system_category());
  } else if (!S_ISREG(info.st_mode)) {
    error = std::error_code(EINVAL, std::system_category());
  }
  if (error) {
    ::close(fd);
    return std::nullopt;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::optional<std::vector<std::string>> directory_entry_names(const std::filesystem::path& dir,
                                                              std::error_code& error) {
  // A failed read leaves the stream where it was: reading again goes on past a
  // passing fault, and a lasting one is met again until the attempts run out.
  constexpr int kFailedReadsInARow = 8;
  error.clear();
  DIR* stream = ::opendir(dir.c_str());
  if (!stream) {
    error = last_error();
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (int failed = 0; failed < kFailedReadsInARow;) {
    // readdir returns null both at the end and on a failure, and leaves errno alone at the end;
    // without this reset an older errno would make the end look like a failed read.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (!entry) {
      if (errno == 0) break;  // the end of the listing
      ++failed;
      continue;
    }
    // Only failures in a row count, so scattered bad reads in a long listing don't end it.
    failed = 0;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                 bool* failed_to_open) {
  if (failed_to_open) *failed_to_open = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (failed_to_open) *failed_to_open = true;
    return last_error();
  }
  std::error_code error = write_all(fd, bytes);
  // close can report a write error that was delayed until now; an earlier error is kept, being the
  // first cause.
  if (::close(fd) != 0 && !error) error = last_error();
  return error;
}

std::error_code replace_file_atomically(const std::filesystem::path& path,
                                        std::string_view bytes) {
  std::filesystem::path temp;
  // The temporary file sits next to the target because rename works only within one file system.
  const int fd = open_process_tagged_file(path.parent_path(), replacement_prefix(path.filename().native()),
                                          O_WRONLY, 0666, temp);
  if (fd < 0) return last_error();
  std::error_code error = write_all(fd, bytes);
  // The flush comes before the rename; otherwise a crash could leave the final name pointing at
  // content that never reached the disk.
  if (!error && ::fsync(fd) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  if (!error && ::rename(temp.c_str(), path.c_str()) != 0) error = last_error();
  // The error is already stored, so a failing unlink can't replace it. After a successful rename
  // the temporary name no longer exists.
  if (error) ::unlink(temp.c_str());
  return error;
}

std::optional<pid_t> replacement_writer(std::string_view name, std::string_view file) {
  if (!file.empty()) return writer_of(name, replacement_prefix(file), NameForm::Counted);
  // Any file: the mark that ends the prefix is the last one, since the writer's
  // tag after it holds none.
  const std::size_t mark = name.rfind(kReplacementMark);
  // A mark below 2 leaves no file name between the leading dot and the mark: "..tmp-1-2" has it at
  // 1 and is rejected, ".a.tmp-1-2" has it at 2 and goes on.
  if (!name.starts_with('.') || mark == std::string_view::npos || mark < 2) return std::nullopt;
  return writer_of(name, name.substr(0, mark + kReplacementMark.size()), NameForm::Counted);
}

}  // namespace kovi
