// The loaders' tokenizer: the definition stored in the program first, then the
// tokenizer files beside the model (see tokenizer_sources.h).
#include "engine/inference.h"

#include "engine/error.h"
#include "engine/files/quoted.h"
#include "engine/tokenizers/tokenizer.h"
#include "engine/tokenizers/tokenizer_sources.h"

#include <iostream>
#include <system_error>
#include <vector>

namespace kovi {

namespace {

void print_line(const std::string& line) { std::cout << line << '\n' << std::flush; }

// The tokenizer files beside a model that exist, in the order they are tried; a
// path exists when its metadata can be read, following symbolic links.
std::vector<std::filesystem::path> existing_candidates(const std::filesystem::path& model_dir) {
  std::vector<std::filesystem::path> found;
  for (const char* name : {"tokenizer.json", "tokenizer.model"}) {
    std::error_code error;
    (void)std::filesystem::status(model_dir / name, error);
    if (!error) found.push_back(model_dir / name);
  }
  return found;
}

}  // namespace

std::unique_ptr<TextTokenizer> InferenceEngine::find_and_load_tokenizer(const std::filesystem::path& model_dir) {
  print_line("Attempting to load embedded PaddleOCR-VL 1.5 tokenizer...");
  try {
    auto tokenizer = load_paddleocr_vl_1_5_tokenizer();
    print_line("Successfully loaded embedded tokenizer (vocab_size=" + std::to_string(tokenizer->vocab_size()) + ")");
    return tokenizer;
  } catch (const EngineError& e) {
    print_line(std::string("Failed to load embedded tokenizer: ") + e.what() + ", falling back to file-based loading");
  }
  for (const auto& candidate : existing_candidates(model_dir)) {
    print_line("Loading tokenizer from " + quoted(candidate));
    try {
      return Tokenizer::from_file(candidate);
    } catch (const EngineError& e) {
      print_line("Failed to load tokenizer from " + quoted(candidate) + ": " + e.what());
    }
  }
  throw EngineError(
      "Tokenizer not found. The embedded tokenizer failed to load and no external tokenizer.json was found.");
}

std::unique_ptr<TextTokenizer> InferenceEngine::load_tokenizer_with_fallback(const std::filesystem::path& model_dir) {
  print_line("Attempting to load embedded PaddleOCR-VL 1.5 tokenizer...");
  try {
    auto tokenizer = load_paddleocr_vl_1_5_tokenizer();
    print_line("Successfully loaded embedded tokenizer");
    return tokenizer;
  } catch (const EngineError&) {
    // The files below take over; this path reports nothing of the stored definition's failure.
  }
  auto candidates = existing_candidates(model_dir);
  if (candidates.empty()) throw EngineError("No tokenizer found");
  // Only the first file that exists is tried.
  print_line("Loading tokenizer from " + quoted(candidates.front()));
  try {
    return Tokenizer::from_file(candidates.front());
  } catch (const EngineError& e) {
    throw EngineError(std::string("Failed to load tokenizer: ") + e.what(), std::current_exception());
  }
}

}  // namespace kovi
