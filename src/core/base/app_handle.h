// The application as the core sees it: where events go and where its data lives.
//
// The desktop shell implements this interface for its window; tests implement it
// with a recorder. One handle serves the whole process and is shared by every
// command, so all of its functions may be called from any thread at once.
#pragma once

#include "core/base/json_form.h"

#include <filesystem>
#include <string_view>

namespace kovi {

// The bundle identifier; the application data directory is named after it.
inline constexpr std::string_view kBundleIdentifier = "com.quorvane.de-ruz";
// The label of the application's one window.
inline constexpr std::string_view kMainWindowLabel = "main";

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends `event` with the compact JSON text `payload` to every listener of the
  // application (all windows). May throw; the core ignores every failure to emit
  // (see emit_event).
  virtual void emit(std::string_view event, std::string_view payload) = 0;

  // The application data directory; it need not exist yet. Throws an exception
  // whose what() is the shell's error text when it cannot be determined.
  virtual std::filesystem::path app_data_dir() const = 0;

  // Window operations on the window with the given label. A handle without
  // windows (the default) has none; failures of hide, show and focus are
  // ignored by the callers, so they may throw.
  virtual bool has_window(std::string_view label) const { return false; }
  virtual void hide_window(std::string_view label) {}
  virtual void show_window(std::string_view label) {}
  virtual void focus_window(std::string_view label) {}
};

// Writes `payload` compact and emits it; a failure to emit is swallowed.
void emit_event(AppHandle& app, std::string_view event, const Json& payload) noexcept;

// The user's configuration directory joined with kBundleIdentifier: on Linux
// $XDG_CONFIG_HOME (when set to an absolute path), else ~/.config; on macOS
// ~/Library/Application Support. The home directory is $HOME, else the user's
// entry in the password database. Throws std::runtime_error when there is no
// home directory.
std::filesystem::path default_app_data_dir();

}  // namespace kovi
