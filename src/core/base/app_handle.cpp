/*
 * Derives the per-user data directory from the environment, with the password database as
 * fallback, and sends events without letting an exception out.
 */
#include "core/base/app_handle.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace kovi {
namespace {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  // A user without an entry also gives 0, with found left null, so both are checked. The strings
  // of entry lie in buffer, which must outlive their use.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return found->pw_dir;
  }
  throw std::runtime_error("the home directory could not be determined");
}

}  // namespace

void emit_event(AppHandle& app, std::string_view event, const Json& payload) noexcept {
  try {
    app.emit(event, to_compact_json(payload));
  } catch (...) {
    // Progress is advisory: losing an event never fails the work that sends it.
  }
}

std::filesystem::path default_app_data_dir() {
#ifdef __APPLE__
  return home_dir() / "Library" / "Application Support" / kBundleIdentifier;
#else
  // An empty or relative value is passed over, and the home directory decides.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    return std::filesystem::path(config) / kBundleIdentifier;
  }
  return home_dir() / ".config" / kBundleIdentifier;
#endif
}

}  // namespace kovi
