// The user settings in `settings.json`: read and written whole on every call,
// nothing held in memory.
#pragma once

#include "core/base/app_handle.h"
#include "core/store/records.h"

namespace kovi {

// The stored settings, or the defaults (auto_load_model false, no last model)
// when the file is missing, unreadable, not UTF-8 or not a valid AppSettings.
// Never fails and writes nothing.
AppSettings load_settings_internal(const AppHandle& app);

// Replaces `settings.json` with the pretty form of `settings`, atomically.
// Throws CommandError: the texts of get_settings_path, "Failed to serialize
// settings: " or "Failed to save settings: " followed by the cause.
void save_settings_internal(const AppHandle& app, const AppSettings& settings);

// Commands.
AppSettings get_settings(const AppHandle& app);
void save_settings(const AppHandle& app, const AppSettings& settings);
// Keeps the stored auto_load_model (the default when unreadable) and records `variant`.
void set_last_loaded_model(const AppHandle& app, ModelVariant variant);

}  // namespace kovi
