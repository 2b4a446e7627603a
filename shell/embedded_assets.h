// The front-end files built into the program: a fixed, read-only table from key
// ("/index.html", "/assets/index-<hash>.js", ...) to the file's bytes, stored
// Brotli-compressed. The table is generated at build time (kovi_pack_assets).
#pragma once

#include <cstddef>

namespace kovi::shell {

struct EmbeddedAsset {
  const char* key;              // begins with "/"
  const unsigned char* stored;  // the Brotli stream
  size_t stored_size;
  size_t served_size;           // bytes after decompression
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const size_t kEmbeddedAssetCount;
// CSP source forms ('sha256-...') of the served scripts; ends with nullptr.
extern const char* const kEmbeddedScriptHashes[];

}  // namespace kovi::shell
