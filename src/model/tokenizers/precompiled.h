// The Precompiled normalizer: a SentencePiece character map carried in a definition.
//
// The map (base64 in "precompiled_charsmap") is a double-array trie of UTF-8
// keys followed by the NUL-terminated replacement strings. The text is taken
// one grapheme cluster at a time: a short cluster is looked up whole, otherwise
// (or when it has no entry) each of its characters is looked up alone.
#pragma once

#include "model/tokenizers/normalizers.h"

#include <memory>
#include <string>
#include <string_view>

namespace kovi::tok {

// `charsmap_base64` may be empty: the normalizer then leaves text unchanged.
// Throws EngineError naming `path` when the map is malformed.
std::unique_ptr<Normalizer> make_precompiled(std::string_view charsmap_base64, const std::string& path);

}  // namespace kovi::tok
