/*
 * Compares the embedded asset table with the front end's distribution folder, which serves as the
 * reference, and tests what surrounds the table: decompression, MIME types and the content
 * security policy. Damaged streams are made from a stored asset, while the large stream is
 * compressed on the spot from generated bytes.
 */
#include "assets.h"
#include "context.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace kovi::shell {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the front end's distribution folder is in the table under its
// path and comes back byte for byte, with and without the leading "/".
TEST(Assets, ServeExactlyTheDistFiles) {
  const fs::path dist = KOVI_UI_DIST_DIR;
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    // generic_string uses forward slashes on every platform, so the file assets/a.js becomes the
    // key "/assets/a.js".
    const std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    on_disk.insert(key);
    SCOPED_TRACE(key);
    const auto served = Assets::get(key);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(*served, read_bytes(entry.path()));
    EXPECT_EQ(Assets::get(key.substr(1)), served);
  }
  std::set<std::string> listed;
  for (const EmbeddedAsset& asset : Assets::list()) {
    listed.insert(asset.key);
    // Compression can add a few bytes to a file that does not shrink: 100 served bytes may be
    // stored in at most 115.
    EXPECT_LT(asset.stored_size, asset.served_size + 16) << asset.key;
  }
  // The loop over the folder cannot notice table entries without a file; comparing the sets does.
  EXPECT_EQ(listed, on_disk);
  ASSERT_TRUE(on_disk.count("/index.html"));
}

TEST(Assets, UnknownKeysAreNotFound) {
  // Lookup is exact. Even "/" misses, because turning it into the index page is the work of
  // asset_key_for_path.
  for (const char* key : {"/missing.js", "", "/", "/INDEX.HTML", "index.html/", "//index.html",
                          "/index.html?x=1", "/../index.html"}) {
    EXPECT_FALSE(Assets::get(key).has_value()) << key;
  }
}

TEST(Assets, BrokenStreamsAreNotFound) {
  const EmbeddedAsset& first = Assets::list().front();
  const std::string stored(reinterpret_cast<const char*>(first.stored), first.stored_size);
  // The whole stream must decode, or the failures below would say nothing about damage.
  ASSERT_TRUE(brotli_decompress(stored).has_value());
  EXPECT_FALSE(brotli_decompress(stored.substr(0, stored.size() / 2)).has_value());
  EXPECT_FALSE(brotli_decompress(stored + "trailing").has_value());
  EXPECT_FALSE(brotli_decompress("not brotli at all").has_value());
  // An empty stream is a valid stream of nothing only when it says so; raw
  // emptiness is a truncated stream.
  EXPECT_FALSE(brotli_decompress("").has_value());
}

TEST(Assets, StreamsLargerThanTheWorkingBuffersRoundTrip) {
  std::string original;
  // Pseudo-random bytes do not compress, so the stream spans many input slices.
  uint32_t state = 12345;
  for (int i = 0; i < 200000; ++i) {
    // The multiplication wraps modulo 2^32. The fixed seed gives the same bytes in each run, and
    // the top byte is taken because the low bits of such a generator repeat quickly.
    state = state * 1664525u + 1013904223u;
    original += static_cast<char>(state >> 24);
  }
  size_t size = BrotliEncoderMaxCompressedSize(original.size());
  std::string stored(size, '\0');
  // size goes in as the buffer's capacity and comes back as the number of bytes written.
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, original.size(),
                                    reinterpret_cast<const uint8_t*>(original.data()), &size,
                                    reinterpret_cast<uint8_t*>(stored.data())));
  stored.resize(size);
  ASSERT_GT(stored.size(), 4096u);  // several input slices as well as output rounds
  EXPECT_EQ(brotli_decompress(stored), original);
}

TEST(Assets, MimeTypes) {
  // ".PNG" shows that case is ignored, and "/dir.v2/file" that a dot in a folder name starts no
  // extension.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-Dq9LaIMj.js", "text/javascript; charset=utf-8"},
      {"/assets/index--kUIZOe4.css", "text/css; charset=utf-8"},
      {"/favicon.svg", "image/svg+xml"},
      {"/icons/a.PNG", "image/png"},
      {"/fonts/x.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/noextension", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
      {"/weird.exe", "application/octet-stream"},
  };
  for (const auto& [key, mime] : cases) EXPECT_EQ(mime_type_for(key), mime) << key;
}

// The policy names our scheme and each served script's hash, and no remote origin.
TEST(Assets, ContentSecurityPolicy) {
  const auto hashes = Assets::csp_hashes("/index.html");
  bool has_script = false;
  for (const EmbeddedAsset& asset : Assets::list()) {
    has_script = has_script || std::string(asset.key).ends_with(".js");
  }
  EXPECT_EQ(!hashes.empty(), has_script);
  for (const std::string& hash : hashes) {
    // The opening quote and "sha256-" take 8 characters, the base64 text of 32 bytes 44 and the
    // closing quote 1, which makes 53.
    EXPECT_EQ(hash.size(), 53u) << hash;
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='")) << hash;
  }
  const std::string policy = generate_context().content_security_policy;
  EXPECT_NE(policy.find("script-src 'self' kovi:"), std::string::npos) << policy;
  for (const std::string& hash : hashes) EXPECT_NE(policy.find(hash), std::string::npos);
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  for (const char* remote : {"http:", "https:", "*", "'unsafe-eval'", "ws:"}) {
    EXPECT_EQ(policy.find(remote), std::string::npos) << remote;
  }
}

}  // namespace
}  // namespace kovi::shell
