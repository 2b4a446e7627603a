// Pre-tokenizers: cut the normalized pieces into the words the model sees.
//
// read_pre_tokenizer builds one from its definition object: ByteLevel,
// Metaspace, Split, Whitespace, WhitespaceSplit, Punctuation, Digits,
// BertPreTokenizer or a Sequence of them. Pieces that are added tokens are
// passed through; empty pieces are dropped. Immutable and thread-safe.
#pragma once

#include "engine/tokenizers/fields.h"
#include "engine/tokenizers/piece.h"

#include <memory>
#include <vector>

namespace kovi::tok {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void pre_tokenize(std::vector<Piece>& pieces) const = 0;
  // True when the result depends on where pieces began in the input, so the
  // pipeline must track origins.
  virtual bool needs_origins() const { return false; }
};

std::unique_ptr<PreTokenizer> read_pre_tokenizer(const Fields& definition);

// The printable character that stands for each byte in byte-level vocabularies.
char32_t byte_to_char(unsigned char byte);
// The byte a character stands for, or -1 when it stands for none.
int char_to_byte(char32_t c);

}  // namespace kovi::tok
