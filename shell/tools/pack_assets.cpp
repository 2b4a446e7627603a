// Build-time packer of the front-end files: compresses every regular file under
// a directory with Brotli and writes one C++ source that holds the compressed
// streams (included by the assembler, so a large script costs no compile time),
// the lookup table from "/relative/path" to stream, and the CSP hash of each
// served script.
//
//   kovi_pack_assets <dist dir> <output dir>
//
// The output directory receives asset_<n>.br per file and embedded_assets.cpp.
// The generated source names the SHA-256 of every stream it includes, so a
// compiler cache never serves an object built from older bytes.
#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::string brotli(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_hex(const std::string& bytes) {
  gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256,
                                           reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string text(hex);
  g_free(hex);
  return text;
}

// The source form of a CSP hash: 'sha256-<base64 of the digest>'.
std::string csp_hash(const std::string& bytes) {
  guint8 digest[32];
  gsize length = sizeof digest;
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  gchar* base64 = g_base64_encode(digest, length);
  std::string text = "'sha256-" + std::string(base64) + "'";
  g_free(base64);
  return text;
}

// A C++ string literal holding `text` (asset keys are file names: escape the few
// characters that would end or bend the literal, and every non-printable byte).
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool is_script(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".js" || ext == ".mjs";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 3) {
    std::cerr << "usage: kovi_pack_assets <dist dir> <output dir>\n";
    return 2;
  }
  const fs::path dist = fs::absolute(argv[1]);
  const fs::path out_dir = fs::absolute(argv[2]);
  if (!fs::is_directory(dist)) throw std::runtime_error(dist.string() + " is not a directory");
  fs::create_directories(out_dir);

  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) throw std::runtime_error(dist.string() + " holds no files");

  std::ostringstream assembly, table, hashes;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string served = read_file(files[i]);
    const std::string stored = brotli(served);
    const fs::path blob = out_dir / ("asset_" + std::to_string(i) + ".br");
    const std::string blob_path = blob.string();
    if (blob_path.find_first_of("\"\\\n") != std::string::npos) {
      throw std::runtime_error("the build directory's path may not hold quotes or backslashes");
    }
    write_file(blob, stored);
    const std::string key = "/" + fs::relative(files[i], dist).generic_string();
    const std::string symbol = "kovi_embedded_asset_" + std::to_string(i);
    assembly << "// " << key << ": sha256 " << sha256_hex(stored) << "\n"
             << "__asm__(\".section .rodata\\n.balign 16\\n.global " << symbol << "\\n.hidden "
             << symbol << "\\n" << symbol << ":\\n.incbin \\\"" << blob_path
             << "\\\"\\n.text\\n\");\n"
             << "extern \"C\" const unsigned char " << symbol << "[];\n";
    table << "    {" << literal(key) << ", " << symbol << ", " << stored.size() << "u, "
          << served.size() << "u},\n";
    if (is_script(files[i])) hashes << "    " << literal(csp_hash(served)) << ",\n";
  }

  std::ostringstream source;
  source << "// Generated by kovi_pack_assets from the front-end files. Do not edit.\n"
         << "#include \"embedded_assets.h\"\n\n"
         << assembly.str() << "\nnamespace kovi::shell {\n\n"
         << "const EmbeddedAsset kEmbeddedAssets[] = {\n" << table.str() << "};\n"
         << "const size_t kEmbeddedAssetCount = " << files.size() << ";\n\n"
         << "const char* const kEmbeddedScriptHashes[] = {\n" << hashes.str() << "    nullptr,\n};\n\n"
         << "}  // namespace kovi::shell\n";
  write_file(out_dir / "embedded_assets.cpp", source.str());
  return 0;
} catch (const std::exception& e) {
  std::cerr << "kovi_pack_assets: " << e.what() << "\n";
  return 1;
}
