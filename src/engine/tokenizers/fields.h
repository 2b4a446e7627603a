// Typed access to the members of one object of a tokenizer definition.
//
// Every failure throws EngineError naming where in the definition it happened,
// e.g. `model: missing field "vocab"` or `pre_tokenizer.pretokenizers[1]: unknown type "Foo"`.
// A member that is null counts as absent.
#pragma once

#include "engine/error.h"
#include "engine/tokenizers/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovi::tok {

class Fields {
 public:
  // Throws unless `value` is an object.
  Fields(Json value, std::string path);

  const std::string& path() const { return path_; }
  std::string member_path(std::string_view name) const;
  Json json() const { return value_; }

  // The member, or nothing when absent or null.
  std::optional<Json> find(std::string_view name) const;
  Json require(std::string_view name) const;

  // The "type" member.
  std::string_view type() const;

  std::string_view string(std::string_view name) const;
  std::optional<std::string_view> optional_string(std::string_view name) const;
  bool boolean(std::string_view name, bool absent) const;
  std::optional<bool> optional_boolean(std::string_view name) const;
  uint64_t unsigned_number(std::string_view name, uint64_t absent) const;
  std::optional<uint64_t> optional_unsigned(std::string_view name) const;
  double number(std::string_view name, double absent) const;
  std::optional<double> optional_number(std::string_view name) const;

  // A member that must be an object / an array.
  Fields object(std::string_view name) const;
  Json array(std::string_view name) const;

  template <typename... Parts>
  [[noreturn]] void fail(const Parts&... parts) const {
    throw engine_error(path_, ": ", parts...);
  }

 private:
  Json value_;
  std::string path_;
};

// Conversions of single values, for array elements; `path` names the value in errors.
std::string_view json_string(Json value, const std::string& path);
uint64_t json_unsigned(Json value, const std::string& path);
double json_number(Json value, const std::string& path);

}  // namespace kovi::tok
