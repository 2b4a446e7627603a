/*
 * Finds a front-end file by its key in the table compiled into the program and unpacks it from its
 * Brotli stream. A lookup scans the table, hands the matching entry's stored bytes to the decoder
 * and passes on whatever that yields, so an unknown key and a stream that fails to decode both
 * come back as nullopt. The Content-Type is worked out separately, from the key's text alone,
 * without consulting the table.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>

namespace kovi::shell {

std::optional<std::string> brotli_decompress(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(stored.size());
  std::array<uint8_t, 4096> input{};
  std::array<uint8_t, 4096> output{};
  size_t consumed = 0;
  for (;;) {
    // Feed the stream in 4 KiB slices, as a reader of a file would.
    const size_t slice = std::min(input.size(), stored.size() - consumed);
    std::memcpy(input.data(), stored.data() + consumed, slice);
    size_t available_in = slice;
    const uint8_t* next_in = input.data();
    BrotliDecoderResult result;
    // One slice can decode to far more than 4096 bytes, so the decoder is called again with an
    // emptied output buffer until it stops asking for room. next_in and available_in carry over
    // between these calls.
    do {
      size_t available_out = output.size();
      uint8_t* next_out = output.data();
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                             &available_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(output.data()), output.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // The decoder leaves in available_in what it did not use. A 10000-byte stream goes in as 4096,
    // 4096 and 1808 bytes; with ten stray bytes behind it, consumed would stop at 10000 against a
    // size of 10010.
    consumed += slice - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream are as bad as a broken stream.
      if (consumed != stored.size()) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Empty input ends here too, after a slice of zero bytes.
    if (consumed == stored.size()) return std::nullopt;  // needs input that is not there
  }
}

std::optional<std::string> Assets::get(std::string_view key) {
  std::string wanted = key.starts_with('/') ? std::string(key) : "/" + std::string(key);
  for (const EmbeddedAsset& asset : list()) {
    if (wanted == asset.key) {
      return brotli_decompress(
          std::string_view(reinterpret_cast<const char*>(asset.stored), asset.stored_size));
    }
  }
  return std::nullopt;
}

std::span<const EmbeddedAsset> Assets::list() {
  return {kEmbeddedAssets, kEmbeddedAssetCount};
}

std::vector<std::string> Assets::csp_hashes(std::string_view) {
  std::vector<std::string> hashes;
  // A null pointer ends the array, so the walk needs no count.
  for (const char* const* hash = kEmbeddedScriptHashes; *hash; ++hash) hashes.emplace_back(*hash);
  return hashes;
}

std::string_view mime_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  };
  // The directory part is cut off first, so that its dots do not count: "/v1.2/readme" has no
  // extension, while "/app.min.js" gives ".js".
  const size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string extension(name.substr(dot));
    // The table is in lower case, so "LOGO.PNG" must be folded to match ".png". The cast matters
    // because tolower is undefined for negative char values.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Type& type : kTypes) {
      if (type.extension == extension) return type.mime;
    }
  }
  return "application/octet-stream";
}

}  // namespace kovi::shell
