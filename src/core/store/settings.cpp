/*
 * Loads and saves the settings file through the JSON forms of AppSettings. Loading answers
 * failures with defaults, while saving reports them, and changing one field is a load, an edit and
 * a full save.
 */
#include "core/store/settings.h"

#include "core/base/command_error.h"
#include "core/store/app_dirs.h"
#include "core/store/file_io.h"
#include "engine/utf8.h"

namespace kovi {

AppSettings load_settings_internal(const AppHandle& app) {
  try {
    const std::filesystem::path path = get_settings_path(app);
    if (!path_exists(path)) return {};
    std::error_code error;
    const std::optional<std::string> text = read_whole_file(path, error);
    // Checked before parsing, so that the parser is given only valid UTF-8.
    if (!text || !is_valid_utf8(*text)) return {};
    return parse_app_settings(*text);
  } catch (const std::exception&) {
    return {};
  }
}

void save_settings_internal(const AppHandle& app, const AppSettings& settings) {
  // Outside the try block, so that an error from the path lookup keeps its own text.
  const std::filesystem::path path = get_settings_path(app);
  std::string bytes;
  try {
    bytes = to_pretty_json(to_json(settings));
  } catch (const std::exception& e) {
    throw CommandError(std::string("Failed to serialize settings: ") + e.what());
  }
  // A default error_code converts to false, so the branch runs only on failure.
  if (const std::error_code error = replace_file_atomically(path, bytes)) {
    throw CommandError("Failed to save settings: " + error_text(error));
  }
}

AppSettings get_settings(const AppHandle& app) { return load_settings_internal(app); }

void save_settings(const AppHandle& app, const AppSettings& settings) {
  save_settings_internal(app, settings);
}

void set_last_loaded_model(const AppHandle& app, ModelVariant variant) {
  AppSettings settings = load_settings_internal(app);
  settings.last_loaded_model = variant;
  save_settings_internal(app, settings);
}

}  // namespace kovi
