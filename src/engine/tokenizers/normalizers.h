// Normalizers: rewrite the text of a piece before it is split and tokenized.
//
// read_normalizer builds one from its definition object: NFC, NFD, NFKC, NFKD,
// Lowercase, Strip, StripAccents, Replace, Prepend, BertNormalizer, Precompiled
// or a Sequence of them. Unknown types and bad members throw EngineError.
// Normalizers are immutable and safe to share between threads.
#pragma once

#include "engine/tokenizers/fields.h"
#include "engine/tokenizers/piece.h"

#include <memory>
#include <string>
#include <string_view>

namespace kovi::tok {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(Piece& piece) const = 0;
};

std::unique_ptr<Normalizer> read_normalizer(const Fields& definition);

// The Precompiled normalizer: a SentencePiece character map carried in a definition.
//
// The map (base64 in "precompiled_charsmap") is a double-array trie of UTF-8
// keys followed by the NUL-terminated replacement strings. The text is taken
// one grapheme cluster at a time: a short cluster is looked up whole, otherwise
// (or when it has no entry) each of its characters is looked up alone.
//
// `charsmap_base64` may be empty: the normalizer then leaves text unchanged.
// Throws EngineError naming `path` when the map is malformed.
std::unique_ptr<Normalizer> make_precompiled(std::string_view charsmap_base64, const std::string& path);

}  // namespace kovi::tok
