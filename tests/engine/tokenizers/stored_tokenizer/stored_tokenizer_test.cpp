// Tokenizer sources in a program that stores a definition (this test program is
// built with tests/engine/tokenizers/stored_tokenizer/tokenizer.json as its stored definition).
#include "engine/error.h"
#include "engine/inference.h"
#include "engine/tokenizers/tokenizer_sources.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kovi {
namespace {

TEST(StoredTokenizerTest, GgufSearchUsesTheStoredDefinitionWithoutTouchingFiles) {
  testing::TempDir dir;
  std::ofstream(dir / "tokenizer.json") << "{ broken";
  ::testing::internal::CaptureStdout();
  auto tokenizer = InferenceEngine::find_and_load_tokenizer(dir.path());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Attempting to load embedded PaddleOCR-VL 1.5 tokenizer...\n"
            "Successfully loaded embedded tokenizer (vocab_size=264)\n");
  // "OCR" merges to one token; the added special token is cut out before the model.
  EXPECT_EQ(tokenizer->encode("OCR:<|IMAGE_PLACEHOLDER|>"), (std::vector<uint32_t>{257, 58, 265}));
  EXPECT_EQ(tokenizer->decode(std::vector<uint32_t>{264, 257, 58, 265, 99999}), "OCR:");
}

TEST(StoredTokenizerTest, SafetensorsFallbackUsesTheStoredDefinition) {
  testing::TempDir dir;
  ::testing::internal::CaptureStdout();
  auto tokenizer = InferenceEngine::load_tokenizer_with_fallback(dir.path());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Attempting to load embedded PaddleOCR-VL 1.5 tokenizer...\n"
            "Successfully loaded embedded tokenizer\n");
  EXPECT_EQ(tokenizer->vocab_size(), 264u);
}

TEST(StoredTokenizerTest, PlainLoadIgnoresTheStoredDefinition) {
  testing::TempDir dir;
  EXPECT_FALSE(stored_tokenizer_definition().empty());
  EXPECT_THROW(load_plain_tokenizer_json(dir.path()), EngineError);
}

}  // namespace
}  // namespace kovi
