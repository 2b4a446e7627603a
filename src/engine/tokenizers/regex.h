// Regular expressions of a tokenizer definition, compiled with Oniguruma.
//
// Definitions write their patterns for Oniguruma's default syntax over UTF-8
// (\p{L}, lookahead, (?i:...)), so that is what compiles them here. A compiled
// Regex is immutable; find_all may run on many threads at once.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

struct re_pattern_buffer;

namespace kovi::tok {

class Regex {
 public:
  // Throws EngineError with Oniguruma's message when the pattern does not compile.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Successive non-overlapping matches in `text` (valid UTF-8) as byte ranges,
  // appended to `out`. An empty match right where the previous match ended is
  // passed over, the search moving on by one character.
  void find_all(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) const;

 private:
  re_pattern_buffer* regex_;
};

}  // namespace kovi::tok
