/*
 * Loads a tokenizer either from the definition linked into the program or from a model directory,
 * putting a fixed prefix on failures and keeping the original exception attached.
 */
#include "engine/tokenizers/tokenizer_sources.h"

#include "engine/error.h"
#include "engine/tokenizers/tokenizer.h"

// Bounds of the stored definition, laid into the program by the build (see
// CMakeLists.txt, kovi_stored_tokenizer_source); equal when the build stores none.
extern "C" const char kovi_stored_tokenizer_begin[];
extern "C" const char kovi_stored_tokenizer_end[];

namespace kovi {

// The length is the distance between the two symbols. The bytes are part of the program image, so
// the view never expires.
std::string_view stored_tokenizer_definition() {
  return std::string_view(kovi_stored_tokenizer_begin,
                          static_cast<std::size_t>(kovi_stored_tokenizer_end - kovi_stored_tokenizer_begin));
}

std::unique_ptr<TextTokenizer> load_paddleocr_vl_1_5_tokenizer() {
  static const std::string kPrefix = "Failed to load embedded PaddleOCR-VL 1.5 tokenizer: ";
  std::string_view definition = stored_tokenizer_definition();
  // Thrown outside the try block, so the prefix is not added twice.
  if (definition.empty()) throw EngineError(kPrefix + "this build carries no stored tokenizer definition");
  try {
    return Tokenizer::from_json(definition);
  } catch (...) {
    throw EngineError(kPrefix + current_error_message(), std::current_exception());
  }
}

std::unique_ptr<TextTokenizer> load_plain_tokenizer_json(const std::filesystem::path& model_dir) {
  try {
    return Tokenizer::from_file(model_dir / "tokenizer.json");
  } catch (const EngineError& e) {
    // Only EngineErrors gain the prefix; other exceptions pass through unchanged.
    throw EngineError(std::string("Failed to load tokenizer: ") + e.what(), std::current_exception());
  }
}

}  // namespace kovi
