// Definitions that cannot be read, and input that cannot be encoded: each fails
// with an EngineError that says what is wrong.
#include "engine/error.h"
#include "engine/tokenizers/tokenizer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kovi {
namespace {

// One object member without the outer braces, so that with_model can put further members after it.
// Its vocabulary gives "?" the id 0 and "a" the id 1.
const char* const kWordLevel = R"("model": {"type": "WordLevel", "unk_token": "?", "vocab": {"?": 0, "a": 1}})";

// Closes the object around kWordLevel and `members`. A non-empty `members` must start with a
// comma: `, "decoder": {...}` becomes a second member, while "" gives a definition with the model
// alone.
std::string with_model(const std::string& members) { return std::string("{") + kWordLevel + members + "}"; }

TEST(TokenizerDefinitionTest, UnreadableDefinitionsFailWithTheReason) {
  // The row that uses this text expects the error at column 257, so 256 open brackets are accepted
  // and the next one is refused. 300 is simply well past that limit.
  std::string deep(300, '[');
  // Each message is compared whole, positions included. Lines and columns count from 1: in "{}
  // trailing" the "t" is the fourth character, hence column 4. The byte position in the UTF-8
  // message counts from 0: seven bytes stand before \xff, hence byte 7. A lone surrogate is
  // reported just behind its escape, at column 14.
  struct Row {
    std::string definition;
    std::string message;
  } rows[] = {
      {"", "invalid JSON at line 1 column 1: unexpected end of text, expected a value"},
      {"{\"model\": {\"type\": \"BPE\",\n  \"vocab\": {\"a\": 0,}}}", "invalid JSON at line 2 column 20: expected a member name"},
      {"{} trailing", "invalid JSON at line 1 column 4: unexpected text after the JSON value"},
      {"{\"a\": \"\\ud800\"}", "invalid JSON at line 1 column 14: lone surrogate in \\u escape"},
      {"{\"a\": \"\xff\"}", "definition is not valid UTF-8 (byte 7)"},
      {deep, "invalid JSON at line 1 column 257: nesting too deep"},
      {"[]", "definition: expected an object"},
      {"{}", "definition: missing field \"model\""},
      {R"({"model": {"type": "Magic"}})", "definition.model: unknown model type \"Magic\""},
      {R"({"model": {"type": "BPE", "merges": []}})", "definition.model: missing field \"vocab\""},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a c"]}})",
       "definition.model.merges[0]: token \"c\" is not in the vocabulary"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["ab"]}})",
       "definition.model.merges[0]: expected two tokens separated by a space"},
      {R"({"model": {"type": "WordLevel", "vocab": {"a": -1}}})", "definition.model.vocab: expected a non-negative integer"},
      {R"({"model": {"type": "Unigram", "vocab": []}})", "definition.model: the unigram vocabulary is empty"},
      {R"({"model": {"type": "Unigram", "unk_id": 3, "vocab": [["a", -1.0]]}})",
       "definition.model: unk_id 3 is outside the vocabulary"},
      {with_model(R"(, "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"kind": "x"}]})"),
       "definition.normalizer.normalizers[1]: missing field \"type\""},
      {with_model(R"(, "normalizer": {"type": "Foo"})"), "definition.normalizer: unknown normalizer type \"Foo\""},
      {with_model(R"(, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(a"}, "behavior": "Isolated"})"),
       "invalid regular expression \"(a\": end pattern with unmatched parenthesis"},
      {with_model(R"(, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "a"}, "behavior": "Sideways"})"),
       "definition.pre_tokenizer: unknown split behavior \"Sideways\""},
      {with_model(R"(, "pre_tokenizer": {"type": "Metaspace", "replacement": "ab"})"),
       "definition.pre_tokenizer: replacement must be one character"},
      {with_model(R"(, "decoder": {"type": "Bar"})"), "definition.decoder: unknown decoder type \"Bar\""},
      {with_model(R"(, "added_tokens": [{"id": 5}])"), "definition.added_tokens[0]: missing field \"content\""},
      {with_model(R"(, "normalizer": {"type": "Precompiled", "precompiled_charsmap": "!!"})"),
       "definition.normalizer: precompiled_charsmap is not valid base64"},
  };
  // ADD_FAILURE does not leave the test, so a definition that is wrongly accepted still lets the
  // later rows run. The trace is cut to 80 characters because one definition is 300 brackets long.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.definition.substr(0, 80));
    try {
      Tokenizer::from_json(row.definition);
      ADD_FAILURE() << "expected an error";
    } catch (const EngineError& e) {
      // One side is a std::string, so this compares the characters and not two pointers.
      EXPECT_EQ(e.what(), row.message);
    }
  }
}

TEST(TokenizerDefinitionTest, MissingFileFailsWithTheSystemText) {
  testing::TempDir dir;
  try {
    // The directory is new and nothing was written to it, so opening the file has to fail. The
    // expected text is the bare system message, without the path.
    Tokenizer::from_file(dir / "tokenizer.json");
    FAIL() << "expected an error";
  } catch (const EngineError& e) {
    // Both sides are C strings here; EXPECT_EQ would compare their addresses.
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
}

TEST(TokenizerDefinitionTest, TextThatIsNotUtf8IsRefused) {
  auto tokenizer = Tokenizer::from_json(with_model(""));
  // Four different ways to break UTF-8: a byte that no sequence may contain, a lead byte without
  // its continuation, the encoded surrogate U+D800, and an overlong form of "/".
  for (std::string text : {"a\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    EXPECT_THROW(tokenizer->encode(text), EngineError);
  }
  // The same tokenizer must still work after four refusals; "a" is id 1 in kWordLevel.
  EXPECT_EQ(tokenizer->encode("a"), (std::vector<uint32_t>{1}));
}

}  // namespace
}  // namespace kovi
