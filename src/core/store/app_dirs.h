// The three places under the application data directory: `models`, `history`
// and `settings.json`. Nothing is cached: every call asks the handle again and
// creates what is missing, so a directory removed meanwhile comes back.
//
// Failures throw CommandError with "Failed to get app data dir: " followed by
// the handle's error text, or the creation failure below followed by the
// operating system's error text.
#pragma once

#include "core/base/app_handle.h"

#include <filesystem>

namespace kovi {

// `models`, created with its parents when its metadata cannot be read; an
// existing entry is used whatever its kind. "Failed to create models dir: ".
std::filesystem::path get_models_dir(const AppHandle& app);

// `history`, as get_models_dir. "Failed to create history dir: ".
std::filesystem::path get_history_dir(const AppHandle& app);

// The path of `settings.json`; the data directory is created when missing, the
// file is neither examined nor created. "Failed to create data dir: ".
std::filesystem::path get_settings_path(const AppHandle& app);

// The paths of get_models_dir, get_history_dir and get_settings_path, with
// nothing created; only "Failed to get app data dir: " can be thrown.
std::filesystem::path models_dir_path(const AppHandle& app);
std::filesystem::path history_dir_path(const AppHandle& app);
std::filesystem::path settings_file_path(const AppHandle& app);

}  // namespace kovi
