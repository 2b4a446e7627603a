// Normalizers: rewrite the text of a piece before it is split and tokenized.
//
// read_normalizer builds one from its definition object: NFC, NFD, NFKC, NFKD,
// Lowercase, Strip, StripAccents, Replace, Prepend, BertNormalizer, Precompiled
// or a Sequence of them. Unknown types and bad members throw EngineError.
// Normalizers are immutable and safe to share between threads.
#pragma once

#include "model/tokenizers/fields.h"
#include "model/tokenizers/piece.h"

#include <memory>

namespace kovi::tok {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void normalize(Piece& piece) const = 0;
};

std::unique_ptr<Normalizer> read_normalizer(const Fields& definition);

}  // namespace kovi::tok
