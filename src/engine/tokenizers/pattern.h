// Pattern: the {"String": ...} or {"Regex": ...} member of Replace and Split components.
#pragma once

#include "engine/tokenizers/fields.h"
#include "engine/tokenizers/piece.h"
#include "engine/tokenizers/regex.h"

#include <memory>
#include <string>

namespace kovi::tok {

class Pattern {
 public:
  // Reads member `name` of `fields`.
  static Pattern read(const Fields& fields, std::string_view name);

  Matches find(std::string_view text) const;

 private:
  std::string literal_;
  std::shared_ptr<const Regex> regex_;  // null for a non-empty literal
};

}  // namespace kovi::tok
