#include "core/recognition/cleanup.h"

#include "core/base/unicode_text.h"
#include "engine/utf8.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <vector>

namespace kovi {
namespace {

constexpr std::array<std::string_view, 6> kSpecialTokens = {
    "<image_start>", "<image_end>", "<s>", "</s>", "<unk>", "<pad>"};

// "$" means the very end of the text (PCRE2_DOLLAR_ENDONLY); "\s" is Unicode
// white space (PCRE2_UCP).
constexpr std::array<std::string_view, 7> kBlockPatterns = {
    R"((?s)<think>.*?</think>)",
    R"((?s)<think>.*$)",
    R"((?s)<tool_call>.*?</tool_call>)",
    R"((?s)<tool_call>.*$)",
    R"((?s)<tool_response>.*?</tool_response>)",
    R"((?s)<tool_response>.*$)",
    R"(\{name:\s*"[^"]*"\s*,\s*"arguments"\s*:\s*\{[^}]*\}\s*\})",
};

std::string remove_all(std::string_view text, std::string_view needle) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(needle, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    pos = hit + needle.size();
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

// Every match of `pattern` in `text` replaced by nothing, leftmost first and
// without overlap. A pattern that does not compile, or a match that fails
// (resource limits), leaves the text as it was. `text` is valid UTF-8.
std::string remove_matches(const std::string& text, std::string_view pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  std::unique_ptr<pcre2_code, CodeDeleter> code(pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error_code,
      &error_offset, nullptr));
  if (!code) return text;

  // Removing never lengthens the text, so the input's size is always enough.
  std::vector<PCRE2_UCHAR> out(text.size() + 1);
  PCRE2_SIZE out_length = out.size();
  const int rc = pcre2_substitute(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()),
                                  text.size(), 0, PCRE2_SUBSTITUTE_GLOBAL | PCRE2_NO_UTF_CHECK, nullptr, nullptr,
                                  reinterpret_cast<PCRE2_SPTR>(""), 0, out.data(), &out_length);
  if (rc < 0) return text;
  return std::string(reinterpret_cast<const char*>(out.data()), out_length);
}

}  // namespace

std::string cleanup_ocr_result(std::string_view raw) {
  // The patterns run in UTF mode, which needs valid input; PCRE2's own mode for
  // invalid input re-scans the subject at every match and is quadratic.
  std::string text = is_valid_utf8(raw) ? std::string(raw) : utf8_lossy(raw);
  for (std::string_view token : kSpecialTokens) text = remove_all(text, token);
  for (std::string_view pattern : kBlockPatterns) text = remove_matches(text, pattern);

  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    // A carriage return before the line feed is white space and goes with the trim.
    const std::string_view trimmed = trim_unicode_whitespace(line);
    if (trimmed.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out.append(trimmed);
  }
  return out;
}

}  // namespace kovi
