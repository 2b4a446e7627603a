// The application context: everything the shell is told before its window
// opens (identity, the one window "main", package information, the default
// window icon, the updater's settings, the granted commands and the front-end
// files). Fixed data built into the program; nothing is read from disk.
#pragma once

#include "core/base/json_form.h"
#include "grants.h"
#include "icon.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovi::shell {

struct SemanticVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none
  // Throws std::invalid_argument naming the text when it is no semantic version.
  static SemanticVersion parse(std::string_view text);
  std::string text() const;
};

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  bool drag_drop_enabled = false;  // file drags reach the page as its own drag-and-drop events
  bool center = false;
  int width = 1100;
  int height = 800;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title;
  bool fullscreen = false, focus = true, visible = true, decorations = true, shadow = true;
  bool maximized = false, always_on_top = false, always_on_bottom = false;
  bool zoom_hotkeys = false;
};

struct AppConfig {
  std::string product_name;
  SemanticVersion version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  // The development server is used by development builds only; release builds
  // serve the embedded files.
  std::string dev_url;
  std::vector<std::string> icons;
  Json plugins;  // {"updater": {endpoints, pubkey, windows}}
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  RawIcon default_window_icon;  // draw_icon(kIconGrid)
  GrantedCommandList authority;
  // The content security policy the shell sends with every page it serves.
  std::string content_security_policy;
};

// Builds the context. The version, the development address and the window
// patterns are parsed from their texts here: a text that does not parse writes
// one line to standard error and throws (a fatal start-up error for the caller).
// Needs a deep stack: the start routine runs it on a thread of its own.
AppContext generate_context();

// The policy sent with the page: our own scheme only, the served scripts by
// source and by hash, no remote origin, no plug-ins, no framing by others.
std::string content_security_policy(const std::vector<std::string>& script_hashes);

}  // namespace kovi::shell
