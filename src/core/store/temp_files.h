// Temporary files and directories of the commands and of the agent server, in
// the system's temporary directory (std::filesystem::temp_directory_path:
// $TMPDIR, else /tmp).
//
// Every entry is named <prefix><ms>_p<pid><suffix>: the kind's prefix, the
// milliseconds since the Unix epoch, "_p" and the id of the process that made
// it, then the kind's suffix ("ocr_temp_1718000000000_p4711.png",
// "kovi_pdf_1718000000000_p4711"), so that the start can tell what an ended
// process left. Entries are created exclusively (files with
// O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600; directories by mkdir, mode 0700), so
// a name another call or another user already holds, or a planted symbolic
// link, is never written through: the name of the next millisecond is taken.
// Every path made by create_temp_file and create_temp_dir is listed in a
// process-wide register until its owner removes or keeps it, so that the
// program's shutdown can remove what commands it gave up on left behind.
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

// A kind of entry in the temporary directory.
struct TempKind {
  std::string_view prefix;
  std::string_view suffix;
  bool directory = false;
};

// The kinds the program makes; the start sweeps what ended processes left of
// each (leftovers.h).
inline constexpr TempKind kOcrInputFile{"ocr_temp_", ".png"};      // ocr_image_data's image
inline constexpr TempKind kScreenshotFile{"screenshot_", ".png"};  // a capture, kept for its caller
inline constexpr TempKind kAgentInputFile{"kovi_mcp_", ".png"};    // the agent's ocr_base64 image
inline constexpr TempKind kPdfPagesDir{"kovi_pdf_", "", true};     // one PDF's rendered pages

// Creates a new empty file of `kind`, named with the current millisecond or,
// when that name is taken, one of the following ones; so two calls in one
// millisecond get two files. Throws std::system_error when no file can be
// created.
TempPath create_temp_file(const TempKind& kind);

// As create_temp_file, for an owner that keeps a register of its own: the path
// is not listed, and the caller removes the file.
std::filesystem::path create_unlisted_temp_file(const TempKind& kind);

// Creates a new private directory of `kind`, named as create_temp_file names
// files. Throws std::system_error.
TempPath create_temp_dir(const TempKind& kind);

// Writes `bytes` to the file at `path` that create_temp_file made, without
// following a link; throws std::system_error.
void write_temp_file(const std::filesystem::path& path, std::string_view bytes);

// Removes every path still listed (shutdown); errors are ignored.
void remove_listed_temp_paths() noexcept;

}  // namespace kovi
