// InferenceEngine: a loaded OCR model with everything needed to recognise an image.
//
// Built by the loaders below; never changed afterwards, so one engine may serve
// several recognitions on different threads at once. Every operation is
// synchronous and reports failure by throwing EngineError.
#pragma once

#include "model/config.h"
#include "model/device.h"
#include "model/tokenizers/text_tokenizer.h"
#include "model/types.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kovi {

class GGUFReader;
struct DecodedImage;

class InferenceEngine {
 public:
  // ---- Configuration (config.cpp)
  // The model's configuration from GGUF metadata; never fails.
  static ModelConfig config_from_gguf(const GGUFReader& reader);

  // ---- Tokenizer sources (tokenizer_sources.cpp)
  // Tokenizer for a GGUF model whose file lies in `model_dir`.
  static std::unique_ptr<TextTokenizer> find_and_load_tokenizer(const std::filesystem::path& model_dir);
  // Tokenizer for a safetensors model directory.
  static std::unique_ptr<TextTokenizer> load_tokenizer_with_fallback(const std::filesystem::path& model_dir);

  // ---- Loading (inference.cpp). `path` is a GGUF file or a model directory.
  // The window's loader: reports progress, prints nothing of its own.
  static std::unique_ptr<InferenceEngine> load_with_progress_auto(const std::filesystem::path& path,
                                                                  ComputeDevice device,
                                                                  LoadProgressCallback progress);
  // The agent server's loader: reports progress as console lines.
  static std::unique_ptr<InferenceEngine> load_with_precision(const std::filesystem::path& path,
                                                              ComputeDevice device,
                                                              InferencePrecision precision);

  // ---- Recognition; each returns the model's raw text.
  std::string predict_file(std::string_view image_path, TaskType task) const;
  std::string predict_file_with_progress(std::string_view image_path, TaskType task,
                                         OcrProgressCallback progress) const;
  std::string predict(const DecodedImage& image, TaskType task) const;

  // The model, tokenizer, configuration, device, source and image processor
  // join this class with the loaders.
};

}  // namespace kovi
