/*
 * Builds normalizers from definition objects and rewrites the text of a piece in place.
 * read_normalizer picks a class by type and calls itself for the members of a Sequence. The
 * classes change a piece through the helpers of piece.h (transform, replace, prepend, rewrite),
 * which keep its origins in step with its text. Steps run one after another on the same piece, so
 * each sees what the one before it left and their order matters.
 */
#include "engine/tokenizers/normalizers.h"

#include "engine/tokenizers/pattern.h"
#include "engine/tokenizers/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/edits.h>
#include <unicode/normalizer2.h>

#include <vector>

namespace kovi::tok {

namespace {

enum class Form { NFC, NFD, NFKC, NFKD };

// ICU owns the returned instance and shares it, so callers keep the bare pointer and must not
// delete it.
const icu::Normalizer2* icu_normalizer(Form form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::NFC: n = icu::Normalizer2::getNFCInstance(status); break;
    case Form::NFD: n = icu::Normalizer2::getNFDInstance(status); break;
    case Form::NFKC: n = icu::Normalizer2::getNFKCInstance(status); break;
    case Form::NFKD: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  if (U_FAILURE(status) || !n) throw engine_error("Unicode normalization data unavailable: ", u_errorName(status));
  return n;
}

// Normalizes the whole text with ICU and, for a tracked piece, turns ICU's edit record into the
// runs that rewrite uses to carry the origins over.
void apply_form(const icu::Normalizer2& n, Piece& piece) {
  icu::StringPiece source(piece.text.data(), static_cast<int32_t>(piece.text.size()));
  UErrorCode status = U_ZERO_ERROR;
  // Text already in the form is left as it is, origins included. A failed check is not an error
  // here: the full normalization below decides.
  if (n.isNormalizedUTF8(source, status) && U_SUCCESS(status)) return;
  // ICU functions do nothing when handed a status that already holds a failure, so it is reset
  // first.
  status = U_ZERO_ERROR;
  std::string out;
  out.reserve(piece.text.size() + 8);
  icu::StringByteSink<std::string> sink(&out);
  icu::Edits edits;
  n.normalizeUTF8(0, source, sink, piece.tracked ? &edits : nullptr, status);
  if (U_FAILURE(status)) throw engine_error("Unicode normalization failed: ", u_errorName(status));
  std::vector<Edit> runs;
  if (piece.tracked) {
    // The fine iterator reports unchanged stretches as well as changes, so the runs cover the
    // whole input, as rewrite needs to keep its place. For example, NFD turns a 2-byte é into 3
    // bytes, which gives the run {3, 2}.
    auto it = edits.getFineIterator();
    while (it.next(status)) {
      runs.push_back({static_cast<std::size_t>(it.newLength()), static_cast<std::size_t>(it.oldLength())});
    }
  }
  rewrite(piece, std::move(out), runs);
}

class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(Form form) : n_(icu_normalizer(form)) {}
  void normalize(Piece& piece) const override { apply_form(*n_, piece); }

 private:
  const icu::Normalizer2* n_;
};

class Lowercase final : public Normalizer {
 public:
  void normalize(Piece& piece) const override {
    transform(piece, [](char32_t c, std::string& out) { append_lowercase(out, c); });
  }
};

// Finds the byte range [begin, end) to keep and cuts both sides in one rewrite. Text made of
// whitespace alone ends up empty.
class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  void normalize(Piece& piece) const override {
    const std::string& text = piece.text;
    std::size_t begin = 0, end = text.size();
    if (left_) {
      for (std::size_t i = 0; i < end;) {
        if (!is_whitespace(next_code_point(text, i))) break;
        begin = i;
      }
    }
    if (right_) {
      while (end > begin) {
        // Goes back to the first byte of the last character, so that whitespace of several bytes
        // is tested whole. next_code_point moves `i`, while `start` keeps the place to cut.
        std::size_t start = char_start(text, end - 1), i = start;
        if (!is_whitespace(next_code_point(text, i))) break;
        end = start;
      }
    }
    if (begin == 0 && end == text.size()) return;
    // Two runs without output drop the ends and an equal-length run keeps the middle's origins: "
    // ab " has begin 2 and end 4, giving {0, 2}, {2, 2}, {0, 1}.
    std::vector<Edit> runs{{0, begin}, {end - begin, end - begin}, {0, text.size() - end}};
    rewrite(piece, text.substr(begin, end - begin), runs);
  }

 private:
  bool left_, right_;
};

// Drops marks that are code points of their own. It does not decompose, so a precomposed é keeps
// its accent unless an earlier step such as NFD has split it.
class StripAccents final : public Normalizer {
 public:
  void normalize(Piece& piece) const override {
    transform(piece, [](char32_t c, std::string& out) {
      if (!is_mark(c)) append_utf8(out, c);
    });
  }
};

class Replace final : public Normalizer {
 public:
  Replace(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void normalize(Piece& piece) const override { replace(piece, pattern_.find(piece.text), content_); }

 private:
  Pattern pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string text) : text_(std::move(text)) {}
  void normalize(Piece& piece) const override {
    if (!piece.text.empty()) prepend(piece, text_);
  }

 private:
  std::string text_;
};

// Covers ideographs only: kana and Hangul lie outside these ranges, so BertNormalizer puts no
// spaces around them.
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean_text, bool chinese_chars, bool strip_accents, bool lowercase)
      : clean_text_(clean_text), chinese_chars_(chinese_chars), strip_accents_(strip_accents),
        lowercase_(lowercase), nfd_(icu_normalizer(Form::NFD)) {}

  void normalize(Piece& piece) const override {
    if (clean_text_ || chinese_chars_) {
      transform(piece, [this](char32_t c, std::string& out) {
        if (clean_text_) {
          bool tab_or_newline = c == '\t' || c == '\n' || c == '\r';
          // Tabs and line breaks are control characters too; they are exempt here and become
          // spaces below, so that "a\tb" turns into "a b" and not "ab".
          if (c == 0 || c == 0xFFFD || (!tab_or_newline && is_control_or_format(c))) return;
          if (tab_or_newline || is_whitespace(c)) c = ' ';
        }
        // Each ideograph gets its own pair of spaces, so two in a row have two spaces between
        // them.
        if (chinese_chars_ && is_chinese_char(c)) {
          out += ' ';
          append_utf8(out, c);
          out += ' ';
        } else {
          append_utf8(out, c);
        }
      });
    }
    if (strip_accents_) {
      // The filter below sees only separate marks, so é must first become e plus an accent.
      // Nothing recomposes the text afterwards: Hangul syllables, for one, stay decomposed.
      apply_form(*nfd_, piece);
      transform(piece, [](char32_t c, std::string& out) {
        if (!is_nonspacing_mark(c)) append_utf8(out, c);
      });
    }
    if (lowercase_) transform(piece, [](char32_t c, std::string& out) { append_lowercase(out, c); });
  }

 private:
  bool clean_text_, chinese_chars_, strip_accents_, lowercase_;
  const icu::Normalizer2* nfd_;
};

class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
  void normalize(Piece& piece) const override {
    for (const auto& step : steps_) step->normalize(piece);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

std::unique_ptr<Normalizer> read_normalizer(const Fields& f) {
  std::string_view type = f.type();
  if (type == "NFC") return std::make_unique<UnicodeForm>(Form::NFC);
  if (type == "NFD") return std::make_unique<UnicodeForm>(Form::NFD);
  if (type == "NFKC") return std::make_unique<UnicodeForm>(Form::NFKC);
  if (type == "NFKD") return std::make_unique<UnicodeForm>(Form::NFKD);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Strip") return std::make_unique<Strip>(f.boolean("strip_left", true), f.boolean("strip_right", true));
  if (type == "Replace") {
    return std::make_unique<Replace>(Pattern::read(f, "pattern"), std::string(f.string("content")));
  }
  if (type == "Prepend") return std::make_unique<Prepend>(std::string(f.string("prepend")));
  if (type == "BertNormalizer") {
    bool lowercase = f.boolean("lowercase", true);
    // Without "strip_accents", accents follow the lowercase setting: {"lowercase": false} alone
    // keeps them.
    return std::make_unique<BertNormalizer>(f.boolean("clean_text", true), f.boolean("handle_chinese_chars", true),
                                            f.optional_boolean("strip_accents").value_or(lowercase), lowercase);
  }
  if (type == "Precompiled") return make_precompiled(f.optional_string("precompiled_charsmap").value_or(""), f.path());
  if (type == "Sequence") {
    Json list = f.array("normalizers");
    std::vector<std::unique_ptr<Normalizer>> steps;
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The index goes into the path, which ends in [1] for the second element, so that an error
      // can name the nested definition.
      steps.push_back(read_normalizer(Fields(list.element(i), f.member_path("normalizers") + "[" + std::to_string(i) + "]")));
    }
    return std::make_unique<Sequence>(std::move(steps));
  }
  f.fail("unknown normalizer type \"", type, "\"");
}

}  // namespace kovi::tok
