/*
 * Builds a tokenizer from a JSON definition and runs text through it in both directions. Encoding
 * checks the UTF-8, cuts out added tokens, normalizes the rest, looks for added tokens again,
 * pre-tokenizes, and lets the model turn the remaining pieces into ids. Decoding maps ids back to
 * token texts and joins them, through the decoder if there is one. Building, encoding and decoding
 * do their work inside translate_errors.
 */
#include "model/tokenizers/tokenizer.h"

#include "model/error.h"
#include "model/tokenizers/added_vocabulary.h"
#include "model/tokenizers/decoders.h"
#include "model/tokenizers/json.h"
#include "model/tokenizers/models.h"
#include "model/tokenizers/normalizers.h"
#include "model/tokenizers/pre_tokenizers.h"
#include "model/tokenizers/unicode.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kovi {

using tok::Fields;
using tok::Piece;

// The normalizer, pre-tokenizer and decoder stay null when the definition lacks them, so their
// users test first; build sets model and added in every tokenizer it returns. Members are
// destroyed in reverse order, so added goes before the model and normalizer it was built from.
struct Tokenizer::Parts {
  std::unique_ptr<tok::Normalizer> normalizer;
  std::unique_ptr<tok::PreTokenizer> pre_tokenizer;
  std::unique_ptr<tok::Model> model;
  std::unique_ptr<tok::Decoder> decoder;
  std::unique_ptr<tok::AddedVocabulary> added;
  bool track_origins = false;
};

Tokenizer::Tokenizer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Tokenizer::~Tokenizer() = default;

std::unique_ptr<Tokenizer> Tokenizer::from_json(std::string_view definition) {
  return translate_errors([&] { return build(definition); });
}

std::unique_ptr<Tokenizer> Tokenizer::build(std::string_view definition) {
  auto document = tok::JsonDocument::parse(definition);
  Fields root(document->root(), "definition");
  auto parts = std::make_unique<Parts>();
  if (auto n = root.find("normalizer")) parts->normalizer = tok::read_normalizer(Fields(*n, root.member_path("normalizer")));
  if (auto p = root.find("pre_tokenizer")) {
    parts->pre_tokenizer = tok::read_pre_tokenizer(Fields(*p, root.member_path("pre_tokenizer")));
    parts->track_origins = parts->pre_tokenizer->needs_origins();
  }
  parts->model = tok::read_model(root.object("model"));
  if (auto d = root.find("decoder")) parts->decoder = tok::read_decoder(Fields(*d, root.member_path("decoder")));
  std::vector<tok::AddedToken> added;
  if (auto list = root.find("added_tokens")) added = tok::read_added_tokens(*list, root.member_path("added_tokens"));
  // Comes last because it takes the finished model and normalizer; the normalizer pointer is null
  // when none was defined.
  parts->added = std::make_unique<tok::AddedVocabulary>(added, *parts->model, parts->normalizer.get());
  return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(parts)));
}

std::unique_ptr<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw EngineError(std::strerror(errno));
  std::string text;
  int error = 0;
  // One read into a buffer of the file's size; a file that grows is read on to its end.
  if (std::fseek(file, 0, SEEK_END) == 0) {
    long size = std::ftell(file);
    if (size > 0) text.resize(static_cast<std::size_t>(size));
    std::rewind(file);
  }
  // When seeking fails, text is empty here and the loop below reads the whole content.
  std::size_t got = std::fread(text.data(), 1, text.size(), file);
  text.resize(got);
  char buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  // Saved before fclose, which may change errno.
  if (std::ferror(file)) error = errno ? errno : EIO;
  std::fclose(file);
  if (error) throw EngineError(std::strerror(error));
  return translate_errors([&] { return build(text); });
}

std::vector<uint32_t> Tokenizer::encode(std::string_view text) const {
  return translate_errors([&] { return encode_text(text); });
}

std::string Tokenizer::decode(std::span<const uint32_t> ids) const {
  return translate_errors([&] { return decode_ids(ids); });
}

std::vector<uint32_t> Tokenizer::encode_text(std::string_view text) const {
  if (auto bad = tok::invalid_utf8_offset(text); bad != std::string_view::npos) {
    throw engine_error("text is not valid UTF-8 (byte ", bad, ")");
  }
  std::vector<Piece> pieces(1);
  Piece& input = pieces[0];
  input.text = std::string(text);
  input.tracked = parts_->track_origins;
  if (input.tracked) {
    input.origin.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      input.origin[i] = static_cast<uint32_t>(tok::char_start(text, i));
    }
  }
  // This pass sees the text as given, and the pieces it marks as added skip the normalizer. The
  // pass after normalizing sees the rewritten text; both must precede the pre-tokenizer, which
  // would otherwise cut tokens apart.
  parts_->added->split(pieces, false);
  if (parts_->normalizer) {
    for (auto& piece : pieces) {
      if (!piece.is_added()) parts_->normalizer->normalize(piece);
    }
  }
  parts_->added->split(pieces, true);
  if (parts_->pre_tokenizer) parts_->pre_tokenizer->pre_tokenize(pieces);
  std::vector<uint32_t> ids;
  // A starting guess, not a limit: 300 bytes reserve room for 104 ids.
  ids.reserve(text.size() / 3 + 4);
  for (const auto& piece : pieces) {
    if (piece.is_added()) {
      ids.push_back(static_cast<uint32_t>(piece.added_id));
    } else if (!piece.text.empty()) {
      parts_->model->tokenize(piece.text, ids);
    }
  }
  return ids;
}

std::string Tokenizer::decode_ids(std::span<const uint32_t> ids) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (uint32_t id : ids) {
    std::optional<std::string_view> token = parts_->added->token(id);
    if (!token) token = parts_->model->id_to_token(id);
    // Special tokens and ids known to neither table drop out silently, so the result may hold
    // fewer tokens than there were ids.
    if (!token || parts_->added->is_special(*token)) continue;
    tokens.emplace_back(*token);
  }
  std::string text;
  if (parts_->decoder) {
    parts_->decoder->decode_chain(tokens);
    for (const auto& token : tokens) text += token;
  } else {
    // Without a decoder, single spaces join the tokens: "a" and "b" give "a b".
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      if (k) text += ' ';
      text += tokens[k];
    }
  }
  return text;
}

std::size_t Tokenizer::vocab_size() const { return parts_->model->vocab_size(); }

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // An added token wins over a model entry with the same text; id_to_token keeps the same
  // precedence.
  if (auto id = parts_->added->id(token)) return id;
  return parts_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (auto token = parts_->added->token(id)) return std::string(*token);
  if (auto token = parts_->model->id_to_token(id)) return std::string(*token);
  return std::nullopt;
}

}  // namespace kovi
