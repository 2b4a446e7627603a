// The paths the user handed out in this run's dialogs.
//
// Files and folders picked in the open dialog, and the path chosen in the save
// dialog, become reachable for the file-system plugin (a folder with everything
// under it). The save dialog's path additionally permits one export_result
// write: the page cannot make the core write anywhere the user did not choose.
// Paths are compared absolute and lexically normalised. Thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>

namespace kovi::shell {

class FileGrants {
 public:
  void add_picked(const std::filesystem::path& path);
  void add_saved(const std::filesystem::path& path);

  // True when `path` is a picked or saved path, or lies under a picked folder.
  bool reachable(const std::filesystem::path& path) const;

  // True, once, for a path the save dialog returned; the grant is spent.
  bool take_export(const std::filesystem::path& path);

  // The form paths are compared in (empty for an empty path).
  static std::filesystem::path normal(const std::filesystem::path& path);

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> reachable_;
  std::set<std::filesystem::path> exports_;
};

}  // namespace kovi::shell
