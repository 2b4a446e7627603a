// Lookup of the front-end files built into the program.
//
//   if (auto page = kovi::shell::Assets::get("index.html")) serve(*page);
//
// A lookup decompresses the stored stream afresh every time and keeps no state,
// so lookups may run on any thread at once.
#pragma once

#include "embedded_assets.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovi::shell {

class Assets {
 public:
  // The served bytes of `key`; a key without a leading "/" gets one. Not found
  // (nullopt): a key that is not in the table (compared exactly), or a stream
  // that fails to decompress.
  static std::optional<std::string> get(std::string_view key);

  // Every key with its stored (compressed) contents, in key order.
  static std::span<const EmbeddedAsset> list();

  // The script hashes that apply to the page `key`: those of every page (one per
  // served script) followed by those tied to that page (none: the page document
  // has no inline scripts).
  static std::vector<std::string> csp_hashes(std::string_view key);
};

// Decompresses a whole Brotli stream through 4 KiB working buffers; nullopt when
// the stream is malformed or truncated.
std::optional<std::string> brotli_decompress(std::string_view stored);

// The Content-Type of a key by its extension, "application/octet-stream" when
// the extension is not known. Text types carry "; charset=utf-8".
std::string_view mime_type_for(std::string_view key);

}  // namespace kovi::shell
