/*
 * Builds a tokenizer from its JSON definition and runs text through the resulting chain of parts.
 * build reads the parts in dependency order; from_json and from_file differ only in where the
 * bytes come from. Encoding wraps the input in one piece, which the added vocabulary, normalizer
 * and pre-tokenizer refine in turn before the model turns the remaining text into ids. Decoding
 * looks ids up, drops special tokens and joins the rest. The public entry points for building,
 * encoding and decoding run this work inside translate_errors.
 */
#include "engine/tokenizers/tokenizer.h"

#include "engine/error.h"
#include "engine/files/regular_file.h"
#include "engine/tokenizers/added_vocabulary.h"
#include "engine/tokenizers/decoders.h"
#include "engine/tokenizers/json.h"
#include "engine/tokenizers/models.h"
#include "engine/tokenizers/normalizers.h"
#include "engine/tokenizers/pre_tokenizers.h"
#include "engine/tokenizers/unicode.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovi {

using tok::Fields;
using tok::Piece;

// build sets model and added for every tokenizer. The other three pointers stay null when the
// definition has no such member, so they are tested before use.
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
    // Recorded once here so that encode_text fills the per-byte origins only for pre-tokenizers
    // that need them.
    parts->track_origins = parts->pre_tokenizer->needs_origins();
  }
  parts->model = tok::read_model(root.object("model"));
  if (auto d = root.find("decoder")) parts->decoder = tok::read_decoder(Fields(*d, root.member_path("decoder")));
  std::vector<tok::AddedToken> added;
  if (auto list = root.find("added_tokens")) added = tok::read_added_tokens(*list, root.member_path("added_tokens"));
  // Comes after the model and normalizer because its constructor takes both; the normalizer may be
  // null.
  parts->added = std::make_unique<tok::AddedVocabulary>(added, *parts->model, parts->normalizer.get());
  return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(parts)));
}

namespace {

// The bytes of a regular file, mapped (no copy, pages filled in one go), or
// read when it cannot be mapped.
class FileBytes {
 public:
  explicit FileBytes(const std::filesystem::path& path) {
    std::string error;
    fd_ = open_regular_file(path, error);
    if (fd_ < 0) throw EngineError(error);
    struct stat info;
    // A zero-length mapping is an error, so empty files, and files that report size 0 but still
    // have content, go to the read loop below.
    if (::fstat(fd_, &info) == 0 && info.st_size > 0) {
      int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
      flags |= MAP_POPULATE;
#endif
      void* data = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, flags, fd_, 0);
      if (data != MAP_FAILED) {
        map_ = data;
        map_size_ = static_cast<std::size_t>(info.st_size);
        return;
      }
    }
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        copy_.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        // A constructor that throws runs no destructor for its object, so the descriptor is closed
        // here. errno is saved first because close may overwrite it.
        int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw EngineError(std::strerror(error));
      }
    }
  }
  ~FileBytes() {
    if (map_) ::munmap(map_, map_size_);
    if (fd_ >= 0) ::close(fd_);
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  // The view is valid only while this object lives, whichever of the two stores holds the bytes.
  std::string_view bytes() const {
    return map_ ? std::string_view(static_cast<const char*>(map_), map_size_) : std::string_view(copy_);
  }

 private:
  int fd_ = -1;
  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::string copy_;
};

}  // namespace

std::unique_ptr<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  // Must stay alive until build returns, since build reads straight from the mapping. Its own
  // failures are already EngineErrors and need no translation.
  FileBytes file(path);
  return translate_errors([&] { return build(file.bytes()); });
}

std::vector<uint32_t> Tokenizer::encode(std::string_view text) const {
  return translate_errors([&] { return encode_text(text); });
}

std::string Tokenizer::decode(std::span<const uint32_t> ids) const {
  return translate_errors([&] { return decode_ids(ids); });
}

std::vector<uint32_t> Tokenizer::encode_text(std::string_view text) const {
  // Checked before anything else because the later steps decode characters by their lead byte,
  // without checking that the rest of the sequence is there.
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
      // Each byte records where its character starts in the input, so continuation bytes share the
      // lead byte's offset: "aé" gives 0, 1, 1.
      input.origin[i] = static_cast<uint32_t>(tok::char_start(text, i));
    }
  }
  // Order matters: this split sees the raw text, and what it cuts out is exempt from
  // normalization. The second split, with true, sees the normalized text, and both come before
  // pre-tokenization so that added tokens are not broken into words.
  parts_->added->split(pieces, false);
  if (parts_->normalizer) {
    for (auto& piece : pieces) {
      if (!piece.is_added()) parts_->normalizer->normalize(piece);
    }
  }
  parts_->added->split(pieces, true);
  if (parts_->pre_tokenizer) parts_->pre_tokenizer->pre_tokenize(pieces);
  std::vector<uint32_t> ids;
  // A guess of about three bytes per token, plus a little for short texts; the vector grows if it
  // is too low.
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
    // Added tokens win when both vocabularies hold the id. The special test goes by text, so a
    // model token spelled like a special one is skipped too.
    std::optional<std::string_view> token = parts_->added->token(id);
    if (!token) token = parts_->model->id_to_token(id);
    if (!token || parts_->added->is_special(*token)) continue;
    tokens.emplace_back(*token);
  }
  std::string text;
  if (parts_->decoder) {
    // The chain rewrites the tokens as a list and is responsible for spacing, so its results are
    // joined with nothing between them. Without a decoder, "a" and "b" become "a b".
    parts_->decoder->decode_chain(tokens);
    for (const auto& token : tokens) text += token;
  } else {
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      if (k) text += ' ';
      text += tokens[k];
    }
  }
  return text;
}

std::size_t Tokenizer::vocab_size() const { return parts_->model->vocab_size(); }

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto id = parts_->added->id(token)) return id;
  return parts_->model->token_to_id(token);
}

// Unlike decode_ids, this returns special tokens as well. The text is copied, so it stays valid
// after the tokenizer is gone.
std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (auto token = parts_->added->token(id)) return std::string(*token);
  if (auto token = parts_->model->id_to_token(id)) return std::string(*token);
  return std::nullopt;
}

}  // namespace kovi
