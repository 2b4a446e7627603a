#include "engine/tokenizers/pattern.h"

namespace kovi::tok {

Pattern Pattern::read(const Fields& fields, std::string_view name) {
  Fields pattern = fields.object(name);
  Pattern out;
  if (auto literal = pattern.optional_string("String")) {
    out.literal_ = std::string(*literal);
    // An empty literal matches the empty text between characters, as a regex would.
    if (literal->empty()) out.regex_ = std::make_shared<Regex>("");
  } else if (auto regex = pattern.optional_string("Regex")) {
    out.regex_ = std::make_shared<Regex>(*regex);
  } else {
    pattern.fail("expected a \"String\" or \"Regex\" member");
  }
  return out;
}

Matches Pattern::find(std::string_view text) const {
  return regex_ ? find_matches(*regex_, text) : find_matches(std::string_view(literal_), text);
}

}  // namespace kovi::tok
