/*
 * Compiles a pattern with Oniguruma and collects its matches as byte ranges. The constructor makes
 * sure the library is initialized once per process before compiling, and the destructor frees the
 * compiled pattern. find_all allocates its own match region per call, so concurrent searches share
 * only the compiled pattern.
 */
#include "engine/tokenizers/regex.h"

#include "engine/error.h"

#include <oniguruma.h>

#include <memory>
#include <mutex>
#include <string>

namespace kovi::tok {

namespace {

void initialize_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

struct RegionDeleter {
  // The argument 1 frees the region object itself as well as its arrays.
  void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};

}  // namespace

Regex::Regex(std::string_view pattern) {
  initialize_oniguruma();
  OnigErrorInfo info;
  auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  int code = onig_new(&regex_, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                      ONIG_SYNTAX_DEFAULT, &info);
  if (code != ONIG_NORMAL) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, code, &info);
    throw engine_error("invalid regular expression \"", pattern, "\": ",
                       reinterpret_cast<const char*>(message));
  }
}

Regex::~Regex() { onig_free(regex_); }

void Regex::find_all(std::string_view text,
                     std::vector<std::pair<std::size_t, std::size_t>>& out) const {
  std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  auto* end = begin + text.size();
  std::size_t search_from = 0;
  bool matched_before = false;
  std::size_t last_match_end = 0;
  // The bound is inclusive so that an empty match at the very end of the text can be found.
  while (search_from <= text.size()) {
    onig_region_clear(region.get());
    // The subject still starts at begin, so lookbehind and anchors see the text before
    // search_from.
    int at = onig_search(regex_, begin, end, begin + search_from, end, region.get(), ONIG_OPTION_NONE);
    if (at == ONIG_MISMATCH) return;
    if (at < 0) {
      OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(message, at);
      throw engine_error("regular expression search failed: ", reinterpret_cast<const char*>(message));
    }
    auto start = static_cast<std::size_t>(region->beg[0]);
    auto stop = static_cast<std::size_t>(region->end[0]);
    // With a* over "baac" the results are (0,0), (1,3) and (4,4): the empty match at 3 is dropped
    // because the previous one ended there. Without this step the search would find the same empty
    // match forever.
    if (start == stop && matched_before && last_match_end == stop) {
      // An empty match where the last one ended: step over one character.
      if (search_from >= text.size()) return;
      auto lead = static_cast<unsigned char>(text[search_from]);
      search_from += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      continue;
    }
    search_from = stop;
    matched_before = true;
    last_match_end = stop;
    out.emplace_back(start, stop);
  }
}

}  // namespace kovi::tok
