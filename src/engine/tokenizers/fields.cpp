/*
 * Reads typed members of a JSON object and turns each mismatch into an error that carries the
 * member's path. Lookups go through find, which treats null as absent; the value then passes to a
 * type check, which for strings and numbers is a free function that array elements can use too. A
 * Fields holds a handle, not a copy, so it and the string views it returns depend on the document
 * and its source text.
 */
#include "engine/tokenizers/fields.h"

#include <charconv>
#include <cmath>

namespace kovi::tok {

Fields::Fields(Json value, std::string path) : value_(value), path_(std::move(path)) {
  // Checked once here because member lookup reads the items as key and value pairs, which holds
  // only for objects. The message uses path_, as the parameter has been moved from.
  if (!value_.is_object()) throw engine_error(path_, ": expected an object");
}

std::string Fields::member_path(std::string_view name) const {
  std::string out = path_;
  out += '.';
  out += name;
  return out;
}

std::optional<Json> Fields::find(std::string_view name) const {
  auto member = value_.find(name);
  // Because null ends here, a required member set to null is reported as missing and an optional
  // one takes its default.
  if (!member || member->is_null()) return std::nullopt;
  return member;
}

Json Fields::require(std::string_view name) const {
  auto member = find(name);
  // fail throws, so the dereference below is reached only with a value.
  if (!member) fail("missing field \"", name, "\"");
  return *member;
}

std::string_view Fields::type() const {
  auto member = find("type");
  if (!member) fail("missing field \"type\"");
  return json_string(*member, member_path("type"));
}

std::string_view Fields::string(std::string_view name) const {
  return json_string(require(name), member_path(name));
}

std::optional<std::string_view> Fields::optional_string(std::string_view name) const {
  auto member = find(name);
  if (!member) return std::nullopt;
  return json_string(*member, member_path(name));
}

bool Fields::boolean(std::string_view name, bool absent) const {
  return optional_boolean(name).value_or(absent);
}

std::optional<bool> Fields::optional_boolean(std::string_view name) const {
  auto member = find(name);
  if (!member) return std::nullopt;
  if (!member->is_bool()) throw engine_error(member_path(name), ": expected true or false");
  return member->as_bool();
}

uint64_t Fields::unsigned_number(std::string_view name, uint64_t absent) const {
  return optional_unsigned(name).value_or(absent);
}

std::optional<uint64_t> Fields::optional_unsigned(std::string_view name) const {
  auto member = find(name);
  if (!member) return std::nullopt;
  return json_unsigned(*member, member_path(name));
}

double Fields::number(std::string_view name, double absent) const {
  return optional_number(name).value_or(absent);
}

std::optional<double> Fields::optional_number(std::string_view name) const {
  auto member = find(name);
  if (!member) return std::nullopt;
  return json_number(*member, member_path(name));
}

Fields Fields::object(std::string_view name) const { return Fields(require(name), member_path(name)); }

Json Fields::array(std::string_view name) const {
  Json member = require(name);
  if (!member.is_array()) throw engine_error(member_path(name), ": expected an array");
  return member;
}

std::string_view json_string(Json value, const std::string& path) {
  if (!value.is_string()) throw engine_error(path, ": expected a string");
  return value.as_string();
}

uint64_t json_unsigned(Json value, const std::string& path) {
  if (value.is_number()) {
    std::string_view text = value.number_text();
    uint64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The end test rejects text that is only partly an integer, such as "1.5" or "1e3", which stop
    // after the "1". A minus sign or a value above 64 bits sets ec and gets the same error.
    if (ec == std::errc() && end == text.data() + text.size()) return out;
  }
  throw engine_error(path, ": expected a non-negative integer");
}

double json_number(Json value, const std::string& path) {
  if (value.is_number()) {
    std::string_view text = value.number_text();
    double out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // A number too large for a double, such as 1e999, is an error and does not become infinity.
    if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(out)) return out;
  }
  throw engine_error(path, ": expected a number");
}

}  // namespace kovi::tok
