/*
 * Builds a decoder from its definition object and implements each kind as an in-place rewrite of a
 * token list. read_decoder selects the class by the "type" string, checks the options as it reads
 * them and recurses for nested steps. decode_chain is const and works from the options stored at
 * construction. Some decoders merge or regroup tokens and some treat the first or last token
 * specially, so the order of steps matters: a step that depends on position sees the list as the
 * steps before it left it.
 */
#include "engine/tokenizers/decoders.h"

#include "engine/tokenizers/pattern.h"
#include "engine/tokenizers/pre_tokenizers.h"
#include "engine/tokenizers/unicode.h"

#include <optional>

namespace kovi::tok {

namespace {

// Joins all tokens and maps each character back to the byte it stands for; a
// token with a character that stands for no byte is kept as its UTF-8 bytes.
class ByteLevel final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string bytes;
    for (const auto& token : tokens) {
      // Length before this token, so that its bytes can be taken back if a later character maps to
      // no byte.
      std::size_t mark = bytes.size();
      bool all = true;
      for (std::size_t i = 0; i < token.size();) {
        int b = char_to_byte(next_code_point(token, i));
        if (b < 0) {
          all = false;
          break;
        }
        bytes += static_cast<char>(b);
      }
      if (!all) {
        // Drops the bytes already mapped from the front of this token; without this they would
        // appear twice, once mapped and once in the raw copy.
        bytes.resize(mark);
        bytes += token;
      }
    }
    // The conversion has to wait for the joined bytes, because a multi-byte character may be split
    // over two tokens and neither half is valid alone. The list ends up with exactly one token,
    // even if it was empty.
    tokens.assign(1, utf8_lossy(bytes));
  }
};

// Turns the replacement character back into a space, token by token, so the number of tokens stays
// the same.
class Metaspace final : public Decoder {
 public:
  Metaspace(char32_t replacement, bool prepended) : replacement_(replacement), prepended_(prepended) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      const std::string& token = tokens[k];
      std::string out;
      out.reserve(token.size());
      for (std::size_t i = 0; i < token.size();) {
        char32_t c = next_code_point(token, i);
        if (c == replacement_) {
          // In the first token every replacement character is dropped when prepended_ is set, not
          // just a leading one; later tokens get a space for each.
          if (!(k == 0 && prepended_)) out += ' ';
        } else {
          append_utf8(out, c);
        }
      }
      tokens[k] = std::move(out);
    }
  }

 private:
  char32_t replacement_;
  bool prepended_;
};

// Rewrites each token on its own, so a match cannot span two tokens. The content is inserted
// literally.
class Replace final : public Decoder {
 public:
  Replace(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (auto& token : tokens) {
      std::string out;
      // The output is built purely from the pieces find returns; text between matches survives
      // because it comes back as pieces with is_match false.
      for (const auto& m : pattern_.find(token)) {
        if (m.is_match) {
          out += content_;
        } else {
          out.append(token, m.begin, m.end - m.begin);
        }
      }
      token = std::move(out);
    }
  }

 private:
  Pattern pattern_;
  std::string content_;
};

// Tokens "<0xHH>" become bytes; a run of them that is valid UTF-8 becomes its
// text, an invalid run one U+FFFD per byte.
class ByteFallback final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string run;
    // Ends the current run of bytes. A valid run becomes one token: "<0xC3>", "<0xA9>" give a
    // single "é". In an invalid run even good bytes are lost: "<0x41>", "<0xFF>" give two U+FFFD
    // tokens and no "A".
    auto flush = [&] {
      if (run.empty()) return;
      if (invalid_utf8_offset(run) == std::string::npos) {
        out.push_back(run);
      } else {
        for (std::size_t k = 0; k < run.size(); ++k) out.emplace_back("\xEF\xBF\xBD");
      }
      run.clear();
    };
    for (auto& token : tokens) {
      if (auto byte = parse_byte(token)) {
        run += static_cast<char>(*byte);
        continue;
      }
      // The pending bytes must go out before the ordinary token, or the text would change order.
      flush();
      out.push_back(std::move(token));
    }
    // A run that reaches the end of the list has no following token to flush it.
    flush();
    tokens = std::move(out);
  }

 private:
  static std::optional<unsigned> parse_byte(const std::string& token) {
    // The size test comes first, so the fixed indexes 3 to 5 below are in range.
    if (token.size() != 6 || token.compare(0, 3, "<0x") != 0 || token[5] != '>') return std::nullopt;
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int high = digit(token[3]), low = digit(token[4]);
    // Must precede the negative check, since '+' itself yields high == -1.
    if (token[3] == '+' && low >= 0) return static_cast<unsigned>(low);  // a signed single digit, "+F"
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<unsigned>(high * 16 + low);
  }
};

class Fuse final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const auto& token : tokens) all += token;
    // Leaves one token in every case; an empty list becomes one empty string.
    tokens.assign(1, std::move(all));
  }
};

// Removes up to `start` leading and `stop` trailing `content` characters of every token.
class Strip final : public Decoder {
 public:
  Strip(char32_t content, std::size_t start, std::size_t stop) : content_(content), start_(start), stop_(stop) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (auto& token : tokens) {
      std::vector<std::pair<std::size_t, char32_t>> chars;  // (byte offset, character)
      for (std::size_t i = 0; i < token.size();) {
        // Saved separately because next_code_point advances i, and the order in which the
        // arguments below are evaluated is unspecified.
        std::size_t at = i;
        chars.emplace_back(at, next_code_point(token, i));
      }
      std::size_t cut_start = 0;
      // cut_start is the index of the first character kept; counting stops at the first one that
      // differs from content_.
      for (std::size_t k = 0; k < start_ && k < chars.size() && chars[k].second == content_; ++k) cut_start = k + 1;
      std::size_t cut_stop = chars.size();
      for (std::size_t k = 0; k < stop_ && k < chars.size(); ++k) {
        std::size_t index = chars.size() - k - 1;
        if (chars[index].second != content_) break;
        cut_stop = index;
      }
      // Both ends are counted independently and may overlap: "aaa" with content 'a', start 2 and
      // stop 2 gives cut_start 2 and cut_stop 1, so nothing is left. An empty token also ends
      // here.
      if (cut_stop <= cut_start) {
        token.clear();
        continue;
      }
      std::size_t begin = cut_start < chars.size() ? chars[cut_start].first : token.size();
      // cut_stop equal to the character count means nothing was cut at the end, and no offset is
      // stored for that position.
      std::size_t end = cut_stop < chars.size() ? chars[cut_stop].first : token.size();
      token = token.substr(begin, end - begin);
    }
  }

 private:
  char32_t content_;
  std::size_t start_, stop_;
};

// Replaces matches from left to right without rescanning inserted text.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches everywhere without moving last forward, so the loop would not end.
  if (from.empty()) return;
  std::string out;
  std::size_t last = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, last)) {
    out.append(text, last, at - last);
    out += to;
    last = at + from.size();
  }
  // A match always moves last past zero, so zero means there was none and text stays untouched.
  if (last == 0) return;
  out.append(text, last);
  text = std::move(out);
}

// Glues continuation tokens to the previous one by removing their prefix and puts a space before
// all others except the first.
class WordPiece final : public Decoder {
 public:
  WordPiece(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      std::string& token = tokens[k];
      if (k != 0) {
        if (token.compare(0, prefix_.size(), prefix_) == 0) {
          token.erase(0, prefix_.size());
        } else {
          token.insert(0, " ");
        }
      }
      // Runs after the space is inserted, because the rules look for it: the token "," becomes "
      // ," and then "," again.
      if (cleanup_) clean(token);
    }
  }

 private:
  static void clean(std::string& text) {
    static const std::pair<const char*, const char*> kRules[] = {
        {" .", "."},     {" ?", "?"},     {" !", "!"},           {" ,", ","},     {" ' ", "'"},  {" n't", "n't"},
        {" 'm", "'m"},   {" do not", " don't"}, {" 's", "'s"},   {" 've", "'ve"}, {" 're", "'re"}};
    // Rules apply in table order, each to the result of the one before, and see a single token at
    // a time.
    for (const auto& [from, to] : kRules) replace_all(text, from, to);
  }

  std::string prefix_;
  bool cleanup_;
};

// Word-final suffixes become spaces, except in the last token.
class BpeDecoder final : public Decoder {
 public:
  explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      // Every occurrence of the suffix in the token is replaced, not only one at its end.
      replace_all(tokens[k], suffix_, k + 1 == tokens.size() ? "" : " ");
    }
  }

 private:
  std::string suffix_;
};

// Runs its steps in order on the same list; with no steps the list is unchanged.
class Sequence final : public Decoder {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Decoder>> steps) : steps_(std::move(steps)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (const auto& step : steps_) step->decode_chain(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> steps_;
};

char32_t one_char(const Fields& f, std::string_view name) {
  std::string_view text = f.string(name);
  std::size_t i = 0;
  char32_t c = text.empty() ? 0 : next_code_point(text, i);
  // next_code_point leaves i just past the first character, so i short of the end means more text
  // follows: "ab" stops at 1 of 2 and fails.
  if (text.empty() || i != text.size()) f.fail(name, " must be one character");
  return c;
}

}  // namespace

std::unique_ptr<Decoder> read_decoder(const Fields& f) {
  std::string_view type = f.type();
  if (type == "ByteLevel") return std::make_unique<ByteLevel>();
  if (type == "Metaspace") {
    bool prepended = true;
    if (auto scheme = f.optional_string("prepend_scheme")) {
      if (*scheme != "first" && *scheme != "always" && *scheme != "never") {
        f.fail("unknown prepend_scheme \"", *scheme, "\"");
      }
      prepended = *scheme != "never";
    }
    // An absent member compares unequal to false, so only an explicit false has an effect, and it
    // overrides the scheme.
    if (f.optional_boolean("add_prefix_space") == false) prepended = false;
    return std::make_unique<Metaspace>(one_char(f, "replacement"), prepended);
  }
  // The content is copied into a string because f.string returns a view tied to the parsed
  // document.
  if (type == "Replace") return std::make_unique<Replace>(Pattern::read(f, "pattern"), std::string(f.string("content")));
  if (type == "ByteFallback") return std::make_unique<ByteFallback>();
  if (type == "Fuse") return std::make_unique<Fuse>();
  if (type == "Strip") {
    return std::make_unique<Strip>(one_char(f, "content"), f.unsigned_number("start", 0), f.unsigned_number("stop", 0));
  }
  if (type == "WordPiece") {
    return std::make_unique<WordPiece>(std::string(f.optional_string("prefix").value_or("##")), f.boolean("cleanup", true));
  }
  if (type == "BPEDecoder") return std::make_unique<BpeDecoder>(std::string(f.optional_string("suffix").value_or("</w>")));
  if (type == "Sequence") {
    Json list = f.array("decoders");
    std::vector<std::unique_ptr<Decoder>> steps;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The index goes into the path, so an error in the second step names "decoders[1]".
      // Recursion is bounded by the nesting limit of the JSON parser.
      steps.push_back(read_decoder(Fields(list.element(i), f.member_path("decoders") + "[" + std::to_string(i) + "]")));
    }
    return std::make_unique<Sequence>(std::move(steps));
  }
  f.fail("unknown decoder type \"", type, "\"");
}

}  // namespace kovi::tok
