// The two published model files in `models`, and the commands that manage them.
#pragma once

#include "core/base/app_handle.h"
#include "core/models/model_state.h"
#include "core/store/records.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovi {

struct PublishedModelFile {
  ModelVariant variant;
  std::string_view filename;
  uint64_t size_bytes;  // of the complete file; a constant, never measured
};

// In the order every list shows them.
inline constexpr std::array<PublishedModelFile, 2> kModelFiles = {{
    {ModelVariant::F16, "paddleocr-vl-1.5-f16.gguf", 1'917'232'448},
    {ModelVariant::Q8_0, "paddleocr-vl-1.5-q8_0.gguf", 1'285'234'336},
}};

const PublishedModelFile& model_file(ModelVariant variant);

// `models` joined with the file name, and with the file name + ".downloading".
std::filesystem::path final_model_path(const std::filesystem::path& models_dir,
                                       ModelVariant variant);
std::filesystem::path partial_model_path(const std::filesystem::path& models_dir,
                                         ModelVariant variant);

// Equal as paths, component by component: repeated and trailing separators and
// "." steps make no difference; symbolic links and ".." are not resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Commands; the failures of get_models_dir are passed on.
std::vector<ModelInfo> list_models(const AppHandle& app, ModelState& state);
// Refuses the loaded file with "Cannot delete: model is currently loaded";
// "Failed to delete: " + cause; a missing file is no failure; the partial file
// is never touched.
void delete_model(const AppHandle& app, ModelState& state, ModelVariant variant);
std::optional<std::string> get_downloaded_model_path(const AppHandle& app, ModelVariant variant);
std::string get_models_dir_path(const AppHandle& app);

}  // namespace kovi
