// InferenceEngine: a loaded OCR model with everything needed to recognise an image.
//
// Built by the loaders below; never changed afterwards, so one engine may serve
// several recognitions on different threads at once. Every operation is
// synchronous and reports failure by throwing EngineError.
#pragma once

#include "model/config.h"
#include "model/device.h"
#include "model/tokenizers/text_tokenizer.h"

#include <filesystem>
#include <memory>

namespace kovi {

class GGUFReader;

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

  // The loaders and recognition entry points join this class with the model.
};

}  // namespace kovi
