/*
 * Parses JSON text into a flat document and reads values back through small handles that hold a
 * document and a node index. Strings without escapes and numbers stay as spans of the source text,
 * while strings with escapes are decoded into blocks the document owns, so the source must outlive
 * the document. Containers refer to a run of child indices in a shared item list, which the
 * accessors index directly. The entry point checks size and UTF-8 first, and the parser relies on
 * both; any error is thrown with its line and column.
 */
#include "model/tokenizers/json.h"

#include "model/error.h"
#include "model/tokenizers/unicode.h"

#include <algorithm>
#include <cstring>

namespace kovi::tok {

JsonType Json::type() const { return doc_->nodes_[node_].type; }
bool Json::as_bool() const { return doc_->nodes_[node_].flag; }

// For strings and numbers `data` holds the address of the first byte, stored as an integer; the
// view copies nothing.
std::string_view Json::as_string() const {
  const auto& n = doc_->nodes_[node_];
  return {reinterpret_cast<const char*>(n.data), n.size};
}

std::string_view Json::number_text() const { return as_string(); }

// In a string or number node the same field is a byte length, hence the type check. Scalars report
// 0, which also makes find() on them come back empty.
std::size_t Json::size() const {
  const auto& n = doc_->nodes_[node_];
  return n.type == JsonType::Array || n.type == JsonType::Object ? n.size : 0;
}

// For containers `data` is the position of the first child in items_. Nothing is checked here: the
// node must be an array and `i` below size().
Json Json::element(std::size_t i) const {
  return Json(doc_, doc_->items_[doc_->nodes_[node_].data + i]);
}

// An object's items alternate name and value: with `data` 10, member 1 has its name at item 12 and
// its value at item 13.
std::string_view Json::key(std::size_t i) const {
  return Json(doc_, doc_->items_[doc_->nodes_[node_].data + 2 * i]).as_string();
}

Json Json::value(std::size_t i) const {
  return Json(doc_, doc_->items_[doc_->nodes_[node_].data + 2 * i + 1]);
}

// Searches from the end, so the last of duplicate names wins: "a" in {"a":1,"a":2} gives 2. The
// cost is linear in the number of members.
std::optional<Json> Json::find(std::string_view name) const {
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
    // Only a starting guess of one node per eight bytes; both vectors grow past it when needed.
    doc_.nodes_.reserve(text_.size() / 8 + 16);
    doc_.items_.reserve(text_.size() / 8 + 16);
    skip_space();
    parse_value(0);
    skip_space();
    if (pos_ != text_.size()) fail("unexpected text after the JSON value");
  }

 private:
  static constexpr int kMaxDepth = 256;
  using Node = JsonDocument::Node;

  // The position is worked out only on failure, by rescanning the text up to pos_. UTF-8
  // continuation bytes are not counted, so columns are code points: a two-byte letter advances the
  // column by one.
  [[noreturn]] void fail(const char* what) const {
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

  // Returns an index, not a reference, because a later push_back may move the nodes; callers look
  // the node up again after parsing children.
  uint32_t new_node(JsonType type) {
    doc_.nodes_.push_back(Node{type, false, 0, 0});
    return static_cast<uint32_t>(doc_.nodes_.size() - 1);
  }

  // Parses the value at pos_ into a node; `depth` counts enclosing containers.
  uint32_t parse_value(int depth) {
    if (pos_ >= text_.size()) fail("unexpected end of text, expected a value");
    char c = text_[pos_];
    switch (c) {
      case '{': return parse_container(depth, true);
      case '[': return parse_container(depth, false);
      case '"': return parse_string();
      case 't': return parse_literal("true", JsonType::Bool, true);
      case 'f': return parse_literal("false", JsonType::Bool, false);
      case 'n': return parse_literal("null", JsonType::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        fail("expected a value");
    }
  }

  uint32_t parse_literal(std::string_view word, JsonType type, bool flag) {
    // Only the word itself is compared. In "truex" the literal is accepted and the leftover x is
    // refused by whoever parses next.
    if (text_.substr(pos_, word.size()) != word) fail("expected a value");
    pos_ += word.size();
    uint32_t node = new_node(type);
    doc_.nodes_[node].flag = flag;
    return node;
  }

  // Checks the JSON number grammar but converts nothing: the node keeps the source spelling, so no
  // precision is lost here.
  uint32_t parse_number() {
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (text_[pos_] == '-') ++pos_;
    // A leading zero stands alone, so "012" ends after the 0 and the caller then fails on the 1.
    if (pos_ < text_.size() && text_[pos_] == '0') {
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
    uint32_t node = new_node(JsonType::Number);
    doc_.nodes_[node].data = reinterpret_cast<uint64_t>(text_.data() + start);
    doc_.nodes_[node].size = static_cast<uint32_t>(pos_ - start);
    return node;
  }

  // Children are gathered on scratch_ above `mark` and moved to items_ in one piece when the
  // container closes, which keeps them contiguous although nested containers finish first. For
  // [1,[2,3]] the nodes are 0 to 4 in order of appearance; the inner array stores items 3, 4 at
  // position 0, then the outer stores 1, 2 at position 2.
  uint32_t parse_container(int depth, bool is_object) {
    // The outermost container has depth 0, so 256 nested levels pass and the 257th fails.
    if (depth >= kMaxDepth) fail("nesting too deep");
    uint32_t node = new_node(is_object ? JsonType::Object : JsonType::Array);
    ++pos_;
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
        // After a comma the loop demands another entry, so a trailing comma as in [1,] fails at
        // the closing bracket.
        if (text_[pos_] == ',') {
          ++pos_;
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
    doc_.nodes_[node].data = doc_.items_.size();
    // scratch_ holds two entries per object member, so six entries mean a size of 3.
    doc_.nodes_[node].size = static_cast<uint32_t>(is_object ? count / 2 : count);
    doc_.items_.insert(doc_.items_.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(mark),
                       scratch_.end());
    // Drops just this container's children; the entries below `mark` belong to containers still
    // open.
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

  // Returns room for `n` bytes without claiming it; parse_string advances the arena once it knows
  // the decoded length. Blocks are never moved or reused, so earlier strings stay valid when a new
  // block starts.
  char* reserve_decoded(std::size_t n) {
    if (arena_left_ < n) {
      std::size_t block = std::max<std::size_t>(n, 1 << 20);
      doc_.decoded_.push_back(std::make_unique<char[]>(block));
      arena_ = doc_.decoded_.back().get();
      arena_left_ = block;
    }
    return arena_;
  }

  uint32_t parse_string() {
    ++pos_;  // opening quote
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      // A control character also ends the quick scan; the decoding loop below then meets it and
      // reports it.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= text_.size()) fail("unterminated string");
    uint32_t node = new_node(JsonType::String);
    if (text_[pos_] == '"') {
      doc_.nodes_[node].data = reinterpret_cast<uint64_t>(text_.data() + start);
      doc_.nodes_[node].size = static_cast<uint32_t>(pos_ - start);
      ++pos_;
      return node;
    }
    // Escapes: decode into the arena. Decoded text is never longer than its source.
    std::size_t end = pos_;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    char* out = reserve_decoded(end - start + 4);
    std::size_t n = pos_ - start;
    std::memcpy(out, text_.data() + start, n);
    std::string decoded;
    for (;;) {
      if (pos_ >= text_.size()) fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c < 0x20) fail("control character in string");
      if (c != '\\') {
        out[n++] = static_cast<char>(c);
        ++pos_;
        continue;
      }
      if (++pos_ >= text_.size()) fail("unterminated string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out[n++] = '"'; break;
        case '\\': out[n++] = '\\'; break;
        case '/': out[n++] = '/'; break;
        case 'b': out[n++] = '\b'; break;
        case 'f': out[n++] = '\f'; break;
        case 'n': out[n++] = '\n'; break;
        case 'r': out[n++] = '\r'; break;
        case 't': out[n++] = '\t'; break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") fail("lone surrogate in \\u escape");
            pos_ += 2;
            char32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate in \\u escape");
            // Joins the two halves: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("lone surrogate in \\u escape");
          }
          decoded.clear();
          append_utf8(decoded, cp);
          std::memcpy(out + n, decoded.data(), decoded.size());
          n += decoded.size();
          break;
        }
        default:
          // Steps back so that the reported column is that of the bad escape letter.
          --pos_;
          fail("invalid escape in string");
      }
    }
    ++pos_;  // closing quote
    // Claims only the bytes written, leaving the rest of the reservation for the next string.
    arena_ += n;
    arena_left_ -= n;
    doc_.nodes_[node].data = reinterpret_cast<uint64_t>(out);
    doc_.nodes_[node].size = static_cast<uint32_t>(n);
    return node;
  }

  std::string_view text_;
  JsonDocument& doc_;
  std::size_t pos_ = 0;
  // Child indices of all containers still open, the innermost one's at the end.
  std::vector<uint32_t> scratch_;
  char* arena_ = nullptr;
  std::size_t arena_left_ = 0;
};

std::unique_ptr<JsonDocument> JsonDocument::parse(std::string_view text) {
  // Keeps lengths, and node indices too, within 32 bits, since every node consumes at least one
  // byte of text.
  if (text.size() > UINT32_MAX) throw engine_error("definition is too large (", text.size(), " bytes)");
  if (auto bad = invalid_utf8_offset(text); bad != std::string_view::npos) {
    throw engine_error("definition is not valid UTF-8 (byte ", bad, ")");
  }
  std::unique_ptr<JsonDocument> doc(new JsonDocument());
  JsonParser(text, *doc).parse();
  return doc;
}

}  // namespace kovi::tok
