/*
 * Reports and deletes model files by looking at the disk on each call, so no record of downloads
 * is kept here that could go stale. Paths are built from the models directory and the published
 * table, and the loaded model's path comes from ModelState as a snapshot. Listing and deletion
 * compare the two by the same rule, so a model shown as in use is also one that deletion refuses.
 */
#include "core/models/model_files.h"

#include "core/base/command_error.h"
#include "core/store/app_dirs.h"
#include "core/store/file_io.h"

#include <sys/stat.h>

namespace kovi {
namespace {

namespace fs = std::filesystem;

// Drops empty parts and inner dots, so "/m/./a//b/" and "/m/a/b" give equal lists. A leading "."
// and any ".." stay, and symlinks are not resolved.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  bool first = true;
  for (const fs::path& part : path) {
    const bool skip = part.empty() || (part == "." && !first);
    if (!skip) parts.push_back(part);
    first = false;
  }
  return parts;
}

}  // namespace

const PublishedModelFile& model_file(ModelVariant variant) {
  // The enum value is the row index, so the table's order must match the enum; a value past the
  // end throws std::out_of_range.
  return kModelFiles.at(static_cast<std::size_t>(variant));
}

fs::path final_model_path(const fs::path& models_dir, ModelVariant variant) {
  return models_dir / model_file(variant).filename;
}

fs::path partial_model_path(const fs::path& models_dir, ModelVariant variant) {
  return models_dir / (std::string(model_file(variant).filename) + ".downloading");
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::vector<ModelInfo> list_models(const AppHandle& app, ModelState& state) {
  const fs::path models_dir = get_models_dir(app);
  const std::optional<fs::path> loaded = state.model_path_snapshot();
  std::vector<ModelInfo> list;
  for (const PublishedModelFile& file : kModelFiles) {
    const fs::path final_path = final_model_path(models_dir, file.variant);
    ModelInfo info;
    info.variant = file.variant;
    info.filename = std::string(file.filename);
    info.size_bytes = file.size_bytes;
    info.downloaded = path_exists(final_path);
    if (info.downloaded) {
      info.path = path_to_text(final_path);
      info.in_use = loaded && same_path(*loaded, final_path);
    } else {
      struct stat partial;
      const fs::path partial_path = partial_model_path(models_dir, file.variant);
      // A failed stat leaves partial_bytes at its default.
      if (::stat(partial_path.c_str(), &partial) == 0) {
        info.partial_bytes = static_cast<uint64_t>(partial.st_size);
      }
    }
    list.push_back(std::move(info));
  }
  return list;
}

void delete_model(const AppHandle& app, ModelState& state, ModelVariant variant) {
  const fs::path final_path = final_model_path(get_models_dir(app), variant);
  const std::optional<fs::path> loaded = state.model_path_snapshot();
  // Tested before existence, so a loaded model is refused even when its file is gone.
  if (loaded && same_path(*loaded, final_path)) {
    throw CommandError("Cannot delete: model is currently loaded");
  }
  if (!path_exists(final_path)) return;
  std::error_code error;
  // The error_code overload does not throw filesystem_error, so failures reach the caller as
  // CommandError.
  fs::remove(final_path, error);
  if (error) throw CommandError("Failed to delete: " + error_text(error));
}

std::optional<std::string> get_downloaded_model_path(const AppHandle& app, ModelVariant variant) {
  const fs::path final_path = final_model_path(get_models_dir(app), variant);
  if (!path_exists(final_path)) return std::nullopt;
  return path_to_text(final_path);
}

std::string get_models_dir_path(const AppHandle& app) { return path_to_text(get_models_dir(app)); }

}  // namespace kovi
