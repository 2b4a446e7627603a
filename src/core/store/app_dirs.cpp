/*
 * Locates the models folder, the history folder and the settings file under the application's data
 * directory. The functions ending in _path only compute a location, while the get_ functions call
 * them and then create the folder if it is missing. Failures to find or create a directory are
 * thrown as CommandError with a prefix naming the step.
 */
#include "core/store/app_dirs.h"

#include "core/base/command_error.h"
#include "core/store/file_io.h"

namespace kovi {
namespace {

std::filesystem::path app_data_dir(const AppHandle& app) {
  try {
    return app.app_data_dir();
  } catch (const std::exception& e) {
    throw CommandError(std::string("Failed to get app data dir: ") + e.what());
  }
}

// `dir` itself when its metadata can be read, else created with its parents.
void ensure_directory(const std::filesystem::path& dir, const char* failure) {
  if (path_exists(dir)) return;
  std::error_code error;
  // No error results if another process makes the directory in the meantime.
  std::filesystem::create_directories(dir, error);
  if (error) throw CommandError(failure + error_text(error));
}

}  // namespace

std::filesystem::path get_models_dir(const AppHandle& app) {
  std::filesystem::path dir = models_dir_path(app);
  ensure_directory(dir, "Failed to create models dir: ");
  return dir;
}

std::filesystem::path get_history_dir(const AppHandle& app) {
  std::filesystem::path dir = history_dir_path(app);
  ensure_directory(dir, "Failed to create history dir: ");
  return dir;
}

std::filesystem::path get_settings_path(const AppHandle& app) {
  std::filesystem::path path = settings_file_path(app);
  // Only the parent folder is made here; the settings file itself may not exist yet.
  ensure_directory(path.parent_path(), "Failed to create data dir: ");
  return path;
}

std::filesystem::path models_dir_path(const AppHandle& app) { return app_data_dir(app) / "models"; }

std::filesystem::path history_dir_path(const AppHandle& app) { return app_data_dir(app) / "history"; }

std::filesystem::path settings_file_path(const AppHandle& app) { return app_data_dir(app) / "settings.json"; }

}  // namespace kovi
