/*
 * Remembers the paths the user chose and tells whether a later path is covered by them. Stored and
 * queried paths both pass through normal(), so they compare in one form; a path it cannot convert
 * comes back empty and is neither stored nor matched.
 */
#include "file_grants.h"

namespace kovi::shell {

std::filesystem::path FileGrants::normal(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return {};
  // Works on the text alone, so a save target that does not exist yet can be normalised too.
  absolute = absolute.lexically_normal();
  // "/a/b/" and "/a/b" name one folder.
  if (absolute.has_relative_path() && absolute.filename().empty()) absolute = absolute.parent_path();
  return absolute;
}

void FileGrants::add_picked(const std::filesystem::path& path) {
  const auto key = normal(path);
  if (key.empty()) return;
  std::lock_guard lock(mutex_);
  reachable_.insert(key);
}

void FileGrants::add_saved(const std::filesystem::path& path) {
  const auto key = normal(path);
  if (key.empty()) return;
  std::lock_guard lock(mutex_);
  reachable_.insert(key);
  exports_.insert(key);
}

bool FileGrants::reachable(const std::filesystem::path& path) const {
  const auto key = normal(path);
  if (key.empty()) return false;
  std::lock_guard lock(mutex_);
  // Climbs by whole components up to the root, which is its own parent. With "/a/b" granted,
  // "/a/b/c" matches at the second step and "/a/bc" never does.
  for (std::filesystem::path p = key;; p = p.parent_path()) {
    if (reachable_.count(p)) return true;
    if (p == p.parent_path()) return false;
  }
}

bool FileGrants::take_export(const std::filesystem::path& path) {
  const auto key = normal(path);
  if (key.empty()) return false;
  std::lock_guard lock(mutex_);
  // Testing and spending are one erase under the lock, so two threads cannot both use the same
  // grant.
  return exports_.erase(key) == 1;
}

}  // namespace kovi::shell
