// InferenceEngine: a loaded OCR model with everything needed to recognise an image.
//
// Built by the loaders below; never changed afterwards, so one engine may serve
// several recognitions on different threads at once. Every operation is
// synchronous and reports failure by throwing EngineError.
#pragma once

#include "engine/device.h"
#include "engine/files/config.h"
#include "engine/tokenizers/text_tokenizer.h"
#include "engine/types.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kovi {

class GGUFReader;
class PaddleOCRVL;
struct DecodedImage;
struct ImageProcessor;

// Where a loaded model's weights came from.
struct ModelSource {
  enum class Kind { SafeTensors, Gguf };
  Kind kind = Kind::SafeTensors;
  // The model.safetensors file, or the GGUF file as the loader received it.
  std::filesystem::path path;
  // GGUF files only.
  ModelQuantization quantization = ModelQuantization::F16;
};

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

  ~InferenceEngine();
  InferenceEngine(const InferenceEngine&) = delete;
  InferenceEngine& operator=(const InferenceEngine&) = delete;

  // ---- Loading (inference.cpp). `path` is a GGUF file or a model directory.
  // Throws EngineError; a failed load keeps nothing.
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

  // ---- The inner loaders, one per kind of model.
  // A GGUF file; the tokenizer is looked for in `model_dir`.
  static std::unique_ptr<InferenceEngine> load_gguf_with_progress(const std::filesystem::path& gguf_path,
                                                                  const std::filesystem::path& model_dir,
                                                                  ComputeDevice device,
                                                                  const LoadProgressCallback& progress);
  static std::unique_ptr<InferenceEngine> load_gguf(const std::filesystem::path& gguf_path,
                                                    const std::filesystem::path& model_dir,
                                                    ComputeDevice device);
  static std::unique_ptr<InferenceEngine> load_safetensors_with_precision(const std::filesystem::path& model_dir,
                                                                          ComputeDevice device,
                                                                          InferencePrecision precision);
  // The first regular "*.gguf" file of `dir` in listing order, or empty.
  static std::optional<std::filesystem::path> find_gguf_file(const std::filesystem::path& dir);

  const PaddleOCRVL& model() const { return *model_; }
  const TextTokenizer& tokenizer() const { return *tokenizer_; }
  const ModelConfig& config() const { return config_; }
  const ComputeDevice& device() const { return device_; }
  const ModelSource& source() const { return source_; }
  const ImageProcessor& image_processor() const { return *image_processor_; }

 private:
  InferenceEngine(PaddleOCRVL model, std::unique_ptr<TextTokenizer> tokenizer, ModelConfig config,
                  ComputeDevice device, ModelSource source);
  static std::unique_ptr<InferenceEngine> load_gguf_steps(const std::filesystem::path& gguf_path,
                                                          const std::filesystem::path& model_dir, ComputeDevice device,
                                                          const LoadProgressCallback* progress);

  // Released in this order (the destructor says so explicitly).
  std::unique_ptr<PaddleOCRVL> model_;
  std::unique_ptr<TextTokenizer> tokenizer_;
  ModelConfig config_;
  ComputeDevice device_;
  ModelSource source_;
  std::unique_ptr<ImageProcessor> image_processor_;
};

}  // namespace kovi
