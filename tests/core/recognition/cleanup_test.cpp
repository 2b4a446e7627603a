/*
 * Feeds raw recognizer text to cleanup_ocr_result and compares the whole result with an expected
 * string. The table covers one rule or edge case per row, and several rows pin the order in which
 * tokens are removed, so reordering the steps breaks them even if the same tokens go. A second
 * test checks that a long text with many blocks comes through complete.
 */
#include "core/recognition/cleanup.h"

#include <gtest/gtest.h>

#include <string>

namespace kovi {
namespace {

struct CleanupCase {
  const char* name;
  std::string raw;
  std::string expected;
};

TEST(CleanupOcrResult, RemovesMarkupAndTidiesLines) {
  const CleanupCase cases[] = {
      {"word between sentence tokens", "<s>Hello</s>", "Hello"},
      {"only special tokens", "<image_start><image_end><s></s><unk><pad>", ""},
      {"all tokens around text", "<image_start>a<unk>b<pad>c<image_end>", "abc"},
      {"token formed for a later step goes", "<<s>unk>", ""},
      {"token formed for an earlier step stays", "<<pad>s>x", "<s>x"},
      {"one pass keeps what it forms", "<s<s>>", "<s>"},
      {"closed think block before text", "before <think>reasoning</think> after", "before  after"},
      {"two think blocks", "<think>a</think>middle<think>b</think>end", "middleend"},
      {"think block over lines", "<think>line1\nline2</think>\nresult", "result"},
      {"unclosed think block", "keep\n<think>never\nclosed", "keep"},
      {"unclosed tool call removes later lines", "text<tool_call>{\"x\":1}\nmore\nlines", "text"},
      {"closed tool call and response", "a<tool_call>c</tool_call>b<tool_response>r</tool_response>c",
       "abc"},
      {"unclosed tool response", "x<tool_response>y", "x"},
      {"call object with bare name", "pre {name: \"ocr\", \"arguments\": {\"a\": 1}} post",
       "pre  post"},
      {"call object over lines", "{name:\n\"f\" ,\n\"arguments\" :\n{\n}\n}\nrest", "rest"},
      {"quoted name key is not a call object",
       "{\"name\": \"ocr\", \"arguments\": {}}", "{\"name\": \"ocr\", \"arguments\": {}}"},
      {"nested arguments keep the last brace",
       "{name: \"f\", \"arguments\": {\"a\": {\"b\": 1}}}", "}"},
      {"indent, blank lines and CRLF", "  first  \r\n\r\n\t second\r\n   \n third\n", "first\nsecond\nthird"},
      {"unicode white space trimmed", "\u3000全角\u00A0\n\u2003x\u2029", "全角\nx"},
      {"lone carriage return inside a line stays", "a\rb", "a\rb"},
      {"empty input", "", ""},
      {"invalid UTF-8 replaced", "\xff<s>ok\xfe", "\uFFFDok\uFFFD"},
  };
  // The token rows show that removal is ordered and not repeated. In "<<s>unk>" taking out "<s>"
  // leaves "<unk>", whose turn comes later, so nothing remains; in "<<pad>s>x" taking out "<pad>"
  // leaves "<s>x", and the turn of "<s>" has passed.
  for (const CleanupCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanup_ocr_result(c.raw), c.expected);
  }
}

TEST(CleanupOcrResult, LongInputWithManyBlocksStaysLinear) {
  // Guards against back-tracking engines that blow the stack on long texts.
  std::string raw;
  // Without its block each line is "line " and the trailing space is trimmed.
  for (int i = 0; i < 20000; ++i) raw += "line <think>x</think>\n";
  // The final block is never closed, so all 200000 characters go, and the empty last line leaves
  // no trailing newline.
  raw += "<think>" + std::string(200000, 'y');
  std::string expected;
  for (int i = 0; i < 20000; ++i) expected += i ? "\nline" : "line";
  EXPECT_EQ(cleanup_ocr_result(raw), expected);
}

}  // namespace
}  // namespace kovi
