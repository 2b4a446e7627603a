// Tokenizer sources in a build without a stored definition: the file fallbacks.
// (tests/engine/tokenizers/stored_tokenizer covers the branch where the stored definition loads.)
#include "engine/error.h"
#include "engine/files/quoted.h"
#include "engine/inference.h"
#include "engine/tokenizers/tokenizer_sources.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kovi {
namespace {

using testing::TempDir;

// Splits at whitespace and looks each word up, so "OCR: x" encodes to 1, 2. The tests also write
// this JSON under the name tokenizer.model, where it loads just as well.
const char* const kUsableDefinition = R"({"model": {"type": "WordLevel", "unk_token": "?",
  "vocab": {"?": 0, "OCR:": 1, "x": 2}}, "pre_tokenizer": {"type": "WhitespaceSplit"}})";

// Replaces any existing file, and closes it before returning, so a loader called next sees the
// whole content. Binary mode keeps each byte as given.
void write(const std::filesystem::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

class TokenizerSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running. The expected messages below hold only
    // when the stored definition is empty.
    if (!stored_tokenizer_definition().empty()) GTEST_SKIP() << "this build stores a tokenizer definition";
  }

  // Runs `load`, returning its console output and, in `error`, the failure text if any.
  template <typename Load>
  std::string run(Load load, std::unique_ptr<TextTokenizer>& tokenizer, std::string& error) {
    ::testing::internal::CaptureStdout();
    // Catching the error here lets the capture be ended on the failure path too. When `load`
    // throws, `tokenizer` keeps its old value; when it succeeds, `error` does, so a test that
    // calls run twice must clear `error` in between.
    try {
      tokenizer = load();
    } catch (const EngineError& e) {
      error = e.what();
    }
    return ::testing::internal::GetCapturedStdout();
  }

  // A new fixture object is made for each test, so files written by one test are not candidates in
  // the next.
  TempDir dir_;
};

// The whole text of the exception; the search through the candidate files also prints it inside a
// longer line.
const std::string kNoStored =
    "Failed to load embedded PaddleOCR-VL 1.5 tokenizer: this build carries no stored tokenizer definition";

TEST_F(TokenizerSourcesTest, StoredDefinitionIsMissingFromThisBuild) {
  try {
    load_paddleocr_vl_1_5_tokenizer();
    FAIL() << "expected an error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.what(), kNoStored);
  }
}

TEST_F(TokenizerSourcesTest, GgufSearchReportsEachFailureAndUsesTheNextFile) {
  // Breaks at column 3, where the "n" stands in place of a quoted member name. The search must
  // report this and go on to tokenizer.model.
  write(dir_ / "tokenizer.json", "{ not json");
  write(dir_ / "tokenizer.model", kUsableDefinition);
  std::unique_ptr<TextTokenizer> tokenizer;
  std::string error;
  std::string out = run([&] { return InferenceEngine::find_and_load_tokenizer(dir_.path()); }, tokenizer, error);
  ASSERT_TRUE(tokenizer) << error;
  EXPECT_EQ(tokenizer->encode("OCR: x"), (std::vector<uint32_t>{1, 2}));
  // Comparing the whole output also fixes the order: the stored definition, then tokenizer.json,
  // then tokenizer.model.
  EXPECT_EQ(out, "Attempting to load embedded PaddleOCR-VL 1.5 tokenizer...\n"
                 "Failed to load embedded tokenizer: " + kNoStored + ", falling back to file-based loading\n"
                 "Loading tokenizer from " + quoted(dir_ / "tokenizer.json") + "\n"
                 "Failed to load tokenizer from " + quoted(dir_ / "tokenizer.json") +
                 ": invalid JSON at line 1 column 3: expected a member name\n"
                 "Loading tokenizer from " + quoted(dir_ / "tokenizer.model") + "\n");
}

TEST_F(TokenizerSourcesTest, GgufSearchFailsWhenNoCandidateLoads) {
  // The explicit length of 11 keeps the bytes behind the zero byte; without it the string would
  // end after two characters. The \xff is what makes the content invalid UTF-8.
  write(dir_ / "tokenizer.model", std::string("\x0a\x0b\x00\xff binary", 11));
  std::unique_ptr<TextTokenizer> tokenizer;
  std::string error;
  std::string out = run([&] { return InferenceEngine::find_and_load_tokenizer(dir_.path()); }, tokenizer, error);
  EXPECT_EQ(error, "Tokenizer not found. The embedded tokenizer failed to load and no external tokenizer.json was found.");
  // Looks for a part only, since the message goes on after these words. The final error above is
  // general, so the reason for each file is found only in the output.
  EXPECT_NE(out.find("Failed to load tokenizer from " + quoted(dir_ / "tokenizer.model") + ": definition is not valid UTF-8"),
            std::string::npos)
      << out;
}

TEST_F(TokenizerSourcesTest, SafetensorsFallbackStopsAtTheFirstExistingFile) {
  // Valid JSON but not an object. The usable tokenizer.model beside it must stay untouched: unlike
  // the search tested above, this fallback takes the first file that exists and fails if that file
  // is bad.
  write(dir_ / "tokenizer.json", "[]");
  write(dir_ / "tokenizer.model", kUsableDefinition);
  std::unique_ptr<TextTokenizer> tokenizer;
  std::string error;
  std::string out = run([&] { return InferenceEngine::load_tokenizer_with_fallback(dir_.path()); }, tokenizer, error);
  EXPECT_FALSE(tokenizer);
  EXPECT_EQ(error, "Failed to load tokenizer: definition: expected an object");
  EXPECT_EQ(out, "Attempting to load embedded PaddleOCR-VL 1.5 tokenizer...\n"
                 "Loading tokenizer from " + quoted(dir_ / "tokenizer.json") + "\n");
}

TEST_F(TokenizerSourcesTest, SafetensorsFallbackUsesTokenizerModelOrFails) {
  std::unique_ptr<TextTokenizer> tokenizer;
  std::string error;
  // The directory is still empty here, so neither file name can be found.
  run([&] { return InferenceEngine::load_tokenizer_with_fallback(dir_.path()); }, tokenizer, error);
  EXPECT_EQ(error, "No tokenizer found");

  write(dir_ / "tokenizer.model", kUsableDefinition);
  // run writes `error` only on failure, so the text of the first call would otherwise remain.
  error.clear();
  std::string out = run([&] { return InferenceEngine::load_tokenizer_with_fallback(dir_.path()); }, tokenizer, error);
  ASSERT_TRUE(tokenizer) << error;
  EXPECT_EQ(tokenizer->vocab_size(), 3u);
  EXPECT_EQ(out, "Attempting to load embedded PaddleOCR-VL 1.5 tokenizer...\n"
                 "Loading tokenizer from " + quoted(dir_ / "tokenizer.model") + "\n");
}

TEST_F(TokenizerSourcesTest, PlainLoadReadsOnlyTokenizerJson) {
  // A usable tokenizer.model alone does not help: the error is the system's text for the absent
  // tokenizer.json. The empty output shows that this load announces neither a stored definition
  // nor a file.
  write(dir_ / "tokenizer.model", kUsableDefinition);
  std::unique_ptr<TextTokenizer> tokenizer;
  std::string error;
  std::string out = run([&] { return load_plain_tokenizer_json(dir_.path()); }, tokenizer, error);
  EXPECT_EQ(error, "Failed to load tokenizer: No such file or directory");
  EXPECT_EQ(out, "");

  write(dir_ / "tokenizer.json", kUsableDefinition);
  error.clear();
  run([&] { return load_plain_tokenizer_json(dir_.path()); }, tokenizer, error);
  ASSERT_TRUE(tokenizer) << error;
  EXPECT_EQ(tokenizer->encode("x"), (std::vector<uint32_t>{2}));
}

}  // namespace
}  // namespace kovi
