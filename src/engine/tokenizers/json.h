// A read-only JSON document tuned for large tokenizer definitions.
//
// A definition is parsed once per model load and is often 10 MB or more, almost
// all of it one vocabulary object and one merge list. The document stores every
// value as a small node in one array and keeps strings without escapes as views
// into the source text, so parsing does one pass and few allocations.
//
// JsonDocument::parse keeps views into `text`: the text must outlive the
// document. Syntax errors throw EngineError naming the line and column.
// A Json is a cheap handle to one value; it lives as long as its document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovi::tok {

class JsonDocument;

enum class JsonType : uint8_t { Null, Bool, Number, String, Array, Object };

class Json {
 public:
  JsonType type() const;
  bool is_null() const { return type() == JsonType::Null; }
  bool is_bool() const { return type() == JsonType::Bool; }
  bool is_number() const { return type() == JsonType::Number; }
  bool is_string() const { return type() == JsonType::String; }
  bool is_array() const { return type() == JsonType::Array; }
  bool is_object() const { return type() == JsonType::Object; }

  // Unchecked accessors: call only after checking the type.
  bool as_bool() const;
  std::string_view as_string() const;   // decoded text
  std::string_view number_text() const;  // the number as written

  // Elements of an array, or members of an object.
  std::size_t size() const;
  Json element(std::size_t i) const;              // array
  std::string_view key(std::size_t i) const;      // object member i's key
  Json value(std::size_t i) const;                // object member i's value
  // The last member named `name` (as most readers keep the last duplicate), or nothing.
  std::optional<Json> find(std::string_view name) const;

 private:
  friend class JsonDocument;
  Json(const JsonDocument* doc, uint32_t node) : doc_(doc), node_(node) {}
  const JsonDocument* doc_;
  uint32_t node_;
};

class JsonDocument {
 public:
  static std::unique_ptr<JsonDocument> parse(std::string_view text);
  Json root() const { return Json(this, 0); }

  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;

 private:
  friend class Json;
  friend class JsonParser;
  JsonDocument() = default;

  // Eight bytes per value: `a` is the text offset of a string or number (in the
  // source, or in decoded_ for strings that held escapes), the first slot in
  // items_ of an array or object, or a bool's value; `b` holds the kind in its
  // top three bits and the byte length or element count below.
  struct Node {
    uint32_t a;
    uint32_t b;
  };
  enum Kind : uint32_t { kNull, kBool, kNumber, kString, kArray, kObject, kDecodedString };
  static constexpr uint32_t kSizeBits = 29;
  static Kind kind(const Node& n) { return static_cast<Kind>(n.b >> kSizeBits); }
  static uint32_t size(const Node& n) { return n.b & ((1u << kSizeBits) - 1); }

  const char* text_ = nullptr;
  std::vector<Node> nodes_;
  // Array: node indices. Object: pairs of (key node, value node).
  std::vector<uint32_t> items_;
  // Decoded texts of strings that held escapes.
  std::string decoded_;
};

}  // namespace kovi::tok
