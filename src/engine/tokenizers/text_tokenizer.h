// The contract between the model and a tokenizer.
//
// Generation (src/engine/network/vlm) needs only these three operations, so it depends
// on this interface rather than on the tokenizer.json reader itself; tests can
// hand it a small stand-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovi {

class TextTokenizer {
 public:
  virtual ~TextTokenizer() = default;

  // Token ids of `text` (valid UTF-8), without added special tokens.
  // Throws EngineError on text that is not valid UTF-8.
  virtual std::vector<uint32_t> encode(std::string_view text) const = 0;

  // Text of `ids`, special tokens skipped; ids the definition does not hold
  // are skipped silently.
  virtual std::string decode(std::span<const uint32_t> ids) const = 0;

  // Size of the model's vocabulary, added tokens not counted.
  virtual std::size_t vocab_size() const = 0;
};

}  // namespace kovi
