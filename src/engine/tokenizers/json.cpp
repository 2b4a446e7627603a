/*
 * Parses JSON text into flat arrays and reads them back through small handles. The parser walks
 * the text once and appends nodes, item indices and decoded strings to the document it was given.
 * A handle is a document pointer and a node index, and accessors follow the index into those
 * arrays. A value's node is created before those of its children, which makes the root node 0, the
 * one root() relies on.
 */
#include "engine/tokenizers/json.h"

#include "engine/error.h"
#include "engine/tokenizers/unicode.h"

#include <algorithm>
#include <cstring>

namespace kovi::tok {

JsonType Json::type() const {
  switch (JsonDocument::kind(doc_->nodes_[node_])) {
    case JsonDocument::kNull: return JsonType::Null;
    case JsonDocument::kBool: return JsonType::Bool;
    case JsonDocument::kNumber: return JsonType::Number;
    case JsonDocument::kArray: return JsonType::Array;
    case JsonDocument::kObject: return JsonType::Object;
    // Covers both string kinds; where the text is stored stays hidden from callers.
    default: return JsonType::String;
  }
}

bool Json::as_bool() const { return doc_->nodes_[node_].a != 0; }

std::string_view Json::as_string() const {
  const auto& n = doc_->nodes_[node_];
  // Nodes hold offsets, not pointers, so decoded_ may reallocate while parsing goes on without
  // breaking earlier strings.
  const char* base = JsonDocument::kind(n) == JsonDocument::kDecodedString ? doc_->decoded_.data() : doc_->text_;
  return {base + n.a, JsonDocument::size(n)};
}

// Numbers are stored like strings without escapes, as an offset and length in the source text.
std::string_view Json::number_text() const { return as_string(); }

std::size_t Json::size() const {
  const auto& n = doc_->nodes_[node_];
  auto k = JsonDocument::kind(n);
  // Scalars report zero, so find on one returns nothing and does not misread its offset as an item
  // slot.
  return k == JsonDocument::kArray || k == JsonDocument::kObject ? JsonDocument::size(n) : 0;
}

// The index is not checked; i must be below size().
Json Json::element(std::size_t i) const { return Json(doc_, doc_->items_[doc_->nodes_[node_].a + i]); }

std::string_view Json::key(std::size_t i) const {
  // Member i takes two slots: its key at 2 * i and its value right after.
  return Json(doc_, doc_->items_[doc_->nodes_[node_].a + 2 * i]).as_string();
}

Json Json::value(std::size_t i) const { return Json(doc_, doc_->items_[doc_->nodes_[node_].a + 2 * i + 1]); }

std::optional<Json> Json::find(std::string_view name) const {
  // Scans from the back so that the last duplicate wins. Each lookup is linear in the number of
  // members, which matters for large objects.
  for (std::size_t i = size(); i-- > 0;) {
    if (key(i) == name) return value(i);
  }
  return std::nullopt;
}

// Recursive-descent parser; nesting is bounded so hostile input cannot exhaust the stack.
class JsonParser {
 public:
  JsonParser(std::string_view text, JsonDocument& doc) : text_(text), doc_(doc) {}

  void parse() {
    doc_.text_ = text_.data();
    // Just a starting capacity; both arrays still grow if the text holds more values.
    doc_.nodes_.reserve(text_.size() / 14 + 16);
    doc_.items_.reserve(text_.size() / 14 + 16);
    skip_space();
    parse_value(0);
    skip_space();
    if (pos_ != text_.size()) fail("unexpected text after the JSON value");
  }

 private:
  static constexpr int kMaxDepth = 256;
  using Node = JsonDocument::Node;

  [[noreturn]] void fail(const char* what) const {
    // Position is worked out only on failure, by rescanning from the start, so normal parsing
    // keeps no line count. UTF-8 continuation bytes are skipped, so the column counts characters:
    // a tab right after an opening quote and "é" is at byte 3 but column 3, not 4.
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    throw engine_error("invalid JSON at line ", line, " column ", column, ": ", what);
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  uint32_t new_node(JsonDocument::Kind kind, uint32_t a = 0, std::size_t size = 0) {
    doc_.nodes_.push_back(Node{a, static_cast<uint32_t>(kind) << JsonDocument::kSizeBits | static_cast<uint32_t>(size)});
    return static_cast<uint32_t>(doc_.nodes_.size() - 1);
  }
  // Completes a container's node once its children are known. The mask clears the old size and
  // keeps the kind bits above it.
  void set_node(uint32_t node, uint32_t a, std::size_t size) {
    Node& n = doc_.nodes_[node];
    n.a = a;
    n.b = (n.b & ~((1u << JsonDocument::kSizeBits) - 1)) | static_cast<uint32_t>(size);
  }

  // Parses the value at pos_ into a node; `depth` counts enclosing containers.
  uint32_t parse_value(int depth) {
    if (pos_ >= text_.size()) fail("unexpected end of text, expected a value");
    char c = text_[pos_];
    switch (c) {
      case '{': return parse_container(depth, true);
      case '[': return parse_container(depth, false);
      case '"': return parse_string();
      case 't': return parse_literal("true", JsonDocument::kBool, 1);
      case 'f': return parse_literal("false", JsonDocument::kBool, 0);
      case 'n': return parse_literal("null", JsonDocument::kNull, 0);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        fail("expected a value");
    }
  }

  uint32_t parse_literal(std::string_view word, JsonDocument::Kind kind, uint32_t value) {
    // What follows the word is not examined here; in "truex" the caller meets the "x" and fails.
    if (text_.substr(pos_, word.size()) != word) fail("expected a value");
    pos_ += word.size();
    return new_node(kind, value);
  }

  // Checks the JSON grammar but converts nothing. The range is kept as written, so the reader can
  // later choose integer or double without loss.
  uint32_t parse_number() {
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      // A leading zero must stand alone: "01" ends after the "0" and the caller then rejects the
      // "1".
      ++pos_;
    } else if (digits() == 0) {
      fail("malformed number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) fail("malformed number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) fail("malformed number");
    }
    return new_node(JsonDocument::kNumber, static_cast<uint32_t>(start), pos_ - start);
  }

  uint32_t parse_container(int depth, bool is_object) {
    // The outermost container has depth 0, so 256 nested levels are accepted and the 257th fails.
    if (depth >= kMaxDepth) fail("nesting too deep");
    // Kept as an index because parsing the children appends to nodes_, which may move the nodes
    // and would invalidate a reference.
    uint32_t node = new_node(is_object ? JsonDocument::kObject : JsonDocument::kArray);
    ++pos_;
    // All open containers share scratch_. Entries from mark on belong to this one, those below to
    // the containers around it.
    std::size_t mark = scratch_.size();
    skip_space();
    char close = is_object ? '}' : ']';
    if (pos_ < text_.size() && text_[pos_] == close) {
      ++pos_;
    } else {
      for (;;) {
        if (is_object) {
          if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a member name");
          scratch_.push_back(parse_string());
          skip_space();
          if (pos_ >= text_.size() || text_[pos_] != ':') fail("expected ':'");
          ++pos_;
          skip_space();
        }
        scratch_.push_back(parse_value(depth + 1));
        skip_space();
        if (pos_ >= text_.size()) fail(is_object ? "unterminated object" : "unterminated array");
        if (text_[pos_] == ',') {
          ++pos_;
          // A trailing comma is not accepted: the next round finds the closing bracket where a
          // value or member name has to be.
          skip_space();
          continue;
        }
        if (text_[pos_] == close) {
          ++pos_;
          break;
        }
        fail(is_object ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
    std::size_t count = scratch_.size() - mark;
    // Inner containers have already copied their items out, so this block is contiguous. For
    // [1,[2,3]] the nodes are 0 outer, 1 for "1", 2 inner, 3 and 4 for "2" and "3". The inner
    // array stores items 3, 4 at slot 0; the outer then stores 1, 2 at slot 2. An object's count
    // is halved because each member pushed a key and a value.
    set_node(node, static_cast<uint32_t>(doc_.items_.size()), is_object ? count / 2 : count);
    doc_.items_.insert(doc_.items_.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(mark),
                       scratch_.end());
    // Removes only this container's entries, so the enclosing one continues where it stopped.
    scratch_.resize(mark);
    return node;
  }

  unsigned hex4() {
    if (pos_ + 4 > text_.size()) fail("truncated \\u escape");
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
      char h = text_[pos_++];
      value <<= 4;
      if (h >= '0' && h <= '9') value |= h - '0';
      else if (h >= 'a' && h <= 'f') value |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') value |= h - 'A' + 10;
      else fail("invalid \\u escape");
    }
    return value;
  }

  uint32_t parse_string() {
    ++pos_;  // opening quote
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      // Stops at a quote, an escape or a control character. Bytes from 0x80 up pass, as parse has
      // already checked the UTF-8.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= text_.size()) fail("unterminated string");
    if (text_[pos_] == '"') {
      ++pos_;
      // Without escapes the node just refers to the source text and nothing is copied.
      return new_node(JsonDocument::kString, static_cast<uint32_t>(start), pos_ - 1 - start);
    }
    // Escapes: the decoded text goes to the document's own buffer.
    std::string& out = doc_.decoded_;
    std::size_t decoded_start = out.size();
    // Copies the part already scanned; the loop continues from the character that stopped the
    // scan. A control character also gets here and is rejected below.
    out.append(text_.data() + start, pos_ - start);
    for (;;) {
      if (pos_ >= text_.size()) fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c < 0x20) fail("control character in string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (++pos_ >= text_.size()) fail("unterminated string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Characters above U+FFFF come as two escapes, so a high surrogate must be followed
            // directly by a second one. At the end of the text substr returns fewer characters and
            // the comparison fails.
            if (text_.substr(pos_, 2) != "\\u") fail("lone surrogate in \\u escape");
            pos_ += 2;
            char32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate in \\u escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("lone surrogate in \\u escape");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Steps back so the reported column is that of the bad escape letter, not the character
          // after it.
          --pos_;
          fail("invalid escape in string");
      }
    }
    ++pos_;  // closing quote
    if (out.size() > UINT32_MAX) fail("too much escaped text");
    // The size is what this string added, since decoded_ holds all decoded strings back to back.
    return new_node(JsonDocument::kDecodedString, static_cast<uint32_t>(decoded_start), out.size() - decoded_start);
  }

  std::string_view text_;
  JsonDocument& doc_;
  std::size_t pos_ = 0;
  // Stack of child node indices for the containers still open; empty again after a complete parse.
  std::vector<uint32_t> scratch_;
};

std::unique_ptr<JsonDocument> JsonDocument::parse(std::string_view text) {
  // Offsets and counts are kept in 32 and 29 bits.
  if (text.size() >= (1u << 30)) throw engine_error("definition is too large (", text.size(), " bytes)");
  // Done before parsing because the parser copies and refers to string bytes without checking
  // their encoding again.
  if (auto bad = invalid_utf8_offset(text); bad != std::string_view::npos) {
    throw engine_error("definition is not valid UTF-8 (byte ", bad, ")");
  }
  // The constructor is private, which make_unique could not call. Owning the document from the
  // start also frees it when the parser throws.
  std::unique_ptr<JsonDocument> doc(new JsonDocument());
  JsonParser(text, *doc).parse();
  return doc;
}

}  // namespace kovi::tok
