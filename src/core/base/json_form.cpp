/*
 * Writes JSON values as text and reads record files strictly. The parser sends its events to
 * StrictSax, which checks object keys and passes the events on to the library's tree builder; the
 * typed readers then take single values from the finished tree. An integer beyond 64 bits travels
 * through the tree as a tagged binary value, which both read_unsigned and describe_json_value must
 * recognise. What the readers refuse is thrown as JsonReadError, with the found value put into
 * words.
 */
#include "core/base/json_form.h"

#include <limits>
#include <set>
#include <vector>

namespace kovi {
namespace {

using Kind = JsonReadError::Kind;

// Marks an integer literal beyond 64 bits, stored as a binary value holding its text.
constexpr std::uint64_t kBigIntegerSubtype = 1;

// Builds the value like nlohmann's DOM parser, and refuses duplicate keys.
class StrictSax {
 public:
  explicit StrictSax(Json& root) : dom_(root, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& text) {
    // The lexer falls back to floating point when an integer literal fits neither 64-bit type.
    // Text without a point or exponent is such a literal, for example 18446744073709551616; its
    // digits are kept, because a double would round them.
    if (text.find_first_of(".eE") == std::string::npos) {
      Json::binary_t big(std::vector<std::uint8_t>(text.begin(), text.end()), kBigIntegerSubtype);
      return dom_.binary(big);
    }
    return dom_.number_float(v, text);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    // Each open object gets its own key set, so {"a":{"a":1}} passes while {"a":1,"a":2} is
    // refused. Arrays have no keys and need no set.
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(std::string& k) {
    // The check has to happen during parsing: in the finished tree a repeated key is no longer
    // visible.
    if (!keys_.back().insert(k).second) {
      throw JsonReadError(Kind::kDuplicateField, "duplicate field `" + k + "`");
    }
    return dom_.key(k);
  }
  bool end_object() {
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    const std::string what = ex.what();
    // The library reports leftover text as an ordinary syntax error, so its wording is the only
    // way to tell the two apart. This match depends on the library's message text. Both branches
    // throw, so parsing never resumes after an error.
    if (what.find("; expected end of input") != std::string::npos) {
      throw JsonReadError(Kind::kTrailingCharacters,
                          "trailing characters at byte " + std::to_string(position));
    }
    throw JsonReadError(Kind::kSyntax, what);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  // A stack with the innermost open object's keys at the back; start_object and end_object must
  // stay paired for key() to look at the right set.
  std::vector<std::set<std::string>> keys_;
};

// JSON text has no binary type, so the parser itself never produces such a value; the subtype
// tells the marker from other binary data.
bool is_big_integer(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kBigIntegerSubtype;
}

// Separates a wrong type from a number out of range. For a u32, 4294967296, -1 and an integer
// beyond 64 bits reach the final throw as invalid values, while 1.5 or a string is an invalid
// type.
uint64_t read_unsigned(const Json& value, uint64_t max, const char* expected) {
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    if (n <= max) return n;
  } else if (value.is_number_integer()) {  // a literal with a minus sign; "-0" is zero
    if (value.get<int64_t>() == 0) return 0;
  } else if (!is_big_integer(value)) {
    throw_invalid_type(value, expected);
  }
  throw JsonReadError(Kind::kInvalidValue,
                      "invalid value: " + describe_json_value(value) + ", expected " + expected);
}

}  // namespace

std::string to_compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Json parse_record_text(std::string_view text) {
  Json root;
  StrictSax sax(root);
  // The last argument makes the parser insist on the end of the input after the value. The result
  // can be ignored because parse_error throws instead of returning false.
  Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  return root;
}

std::string describe_json_value(const Json& value) {
  // Must come before the switch, which would call the stored digits "binary data".
  if (is_big_integer(value)) {
    const auto& bytes = value.get_binary();
    return "integer `" + std::string(bytes.begin(), bytes.end()) + "`";
  }
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // Goes through to_compact_json because a plain dump() throws on malformed UTF-8, which would
    // replace the error being described.
    case Json::value_t::string: return "string " + to_compact_json(value);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "binary data";
  }
}

void throw_invalid_type(const Json& value, std::string_view expected) {
  throw JsonReadError(Kind::kInvalidType, "invalid type: " + describe_json_value(value) +
                                              ", expected " + std::string(expected));
}

std::string read_string(const Json& value) {
  if (!value.is_string()) throw_invalid_type(value, "a string");
  return value.get<std::string>();
}

bool read_bool(const Json& value) {
  if (!value.is_boolean()) throw_invalid_type(value, "a boolean");
  return value.get<bool>();
}

uint32_t read_u32(const Json& value) {
  // The cast loses nothing, since read_unsigned has already refused anything above the u32
  // maximum.
  return static_cast<uint32_t>(read_unsigned(value, std::numeric_limits<uint32_t>::max(), "u32"));
}

uint64_t read_u64(const Json& value) {
  return read_unsigned(value, std::numeric_limits<uint64_t>::max(), "u64");
}

}  // namespace kovi
