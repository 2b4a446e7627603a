// Decoders: turn the token texts of a list of ids back into text.
//
// read_decoder builds one from its definition object: ByteLevel, Metaspace,
// Replace, ByteFallback, Fuse, Strip, WordPiece, BPEDecoder or a Sequence of
// them. Each step maps the list of token texts to a new list; the result is
// the concatenation of the last list. Immutable and thread-safe.
#pragma once

#include "engine/tokenizers/fields.h"

#include <memory>
#include <string>
#include <vector>

namespace kovi::tok {

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
};

std::unique_ptr<Decoder> read_decoder(const Fields& definition);

}  // namespace kovi::tok
