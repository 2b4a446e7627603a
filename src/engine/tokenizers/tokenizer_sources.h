// Where a loaded model's tokenizer comes from.
//
// The program may carry the model's tokenizer definition inside itself (the
// "stored definition", chosen when the program is built); tokenizer files
// beside a model are the fallbacks. InferenceEngine::find_and_load_tokenizer and
// InferenceEngine::load_tokenizer_with_fallback (engine/inference.h) try them in
// the orders their loaders need and print their console lines on standard output.
// Every function throws EngineError on failure and keeps nothing of a failed attempt.
#pragma once

#include "engine/tokenizers/text_tokenizer.h"

#include <filesystem>
#include <memory>
#include <string_view>

namespace kovi {

// The stored definition's bytes; empty when this build carries none.
std::string_view stored_tokenizer_definition();

// The tokenizer built from the stored definition. Fails with
// "Failed to load embedded PaddleOCR-VL 1.5 tokenizer: " and the library's error.
std::unique_ptr<TextTokenizer> load_paddleocr_vl_1_5_tokenizer();

// The tokenizer step of InferenceEngine::load_with_progress_auto for a safetensors
// directory: model_dir / "tokenizer.json" only, whether or not it exists; prints
// nothing and ignores the stored definition. Fails with "Failed to load tokenizer: "
// and the library's (or, for a missing file, the system's) error.
std::unique_ptr<TextTokenizer> load_plain_tokenizer_json(const std::filesystem::path& model_dir);

}  // namespace kovi
