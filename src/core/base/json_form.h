// The JSON texts of the desktop core.
//
// Answers and event payloads use the compact form (no white space); the two
// record files, metadata.json and settings.json, use the pretty form (two-space
// indentation, ": " after a key, no line break after the last brace). Objects
// keep their members in insertion order, which is a record's declaration order.
//
// Strings: quotation mark and backslash escaped, \b \t \n \f \r by their short
// escapes, other controls as \u00xx in lower-case hex, everything else (non-ASCII
// and "/") unescaped. Bytes that are not valid UTF-8 are written as U+FFFD, so
// writing never fails.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace kovi {

using Json = nlohmann::ordered_json;

std::string to_compact_json(const Json& value);
std::string to_pretty_json(const Json& value);

// A record or enumeration could not be read from JSON. The message says what
// was found and what was expected, as "invalid type: null, expected u32".
class JsonReadError : public std::runtime_error {
 public:
  enum class Kind {
    kMissingField,        // names the field
    kDuplicateField,      // names the key
    kUnknownVariant,      // names the value and the accepted names
    kInvalidType,         // names the JSON type found and what was expected
    kInvalidValue,        // out-of-range number
    kTrailingCharacters,  // something other than white space after the value
    kSyntax,              // malformed JSON or premature end
  };
  JsonReadError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Parses the whole text of a record file. Refuses, with JsonReadError: a key that
// occurs twice in one object, anything but white space after the value, and
// malformed JSON. An integer too large for 64 bits is kept so that reading it as
// a number reports an invalid value (see read_u64).
Json parse_record_text(std::string_view text);

// Field readers. Each takes exactly its JSON type and throws JsonReadError otherwise;
// null is an invalid type for all of them.
std::string read_string(const Json& value);
bool read_bool(const Json& value);
uint32_t read_u32(const Json& value);
uint64_t read_u64(const Json& value);

// Throws the invalid-type error for `value` where `expected` ("a string", "u32",
// "struct AppSettings") was wanted.
[[noreturn]] void throw_invalid_type(const Json& value, std::string_view expected);

// "null", "boolean `true`", "integer `-1`", "string \"x\"", "sequence", "map", ...
std::string describe_json_value(const Json& value);

}  // namespace kovi
