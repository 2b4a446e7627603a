/*
 * Reads minisign public keys and checks a package's bytes against a signature text. Both kinds of
 * text take the same path: the optional outer base64 is removed, the text is split into lines, and
 * the base64 lines are decoded and checked for their exact length before fields are cut out.
 * Verification then needs two Ed25519 checks with the same key to pass, first over the package or
 * its digest, then over the signature joined with its trusted comment. A refusal is thrown, so
 * returning normally is what means success.
 */
#include "updater/updater_signature.h"

#include <sodium.h>

#include <optional>
#include <vector>

namespace kovi::updater {
namespace {

// 2 + 8 + 32 = 42 bytes for a key, and 2 + 8 + 64 = 74 for a signature below. The fixed offsets 2
// and 10 used later rely on these sizes having been checked.
constexpr std::size_t kKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBytes = 2 + 8 + crypto_sign_BYTES;
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void init_sodium() {
  // sodium_init is thread-safe and idempotent; it fails only without a random source.
  if (sodium_init() < 0) throw SignatureError("the cryptography library could not start");
}

std::optional<std::string> decode_base64(std::string_view text) {
  // Room for the largest result: four characters give three bytes, and the extra 3 cover a
  // remainder. A 56-character key line gets 45 bytes and fills 42.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium stops at the first character it cannot read and still reports
  // success, so the end is compared too. No characters are ignored, which means a line break
  // inside the base64 gives nullopt.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The views point into the caller's text, which must outlive them. A carriage return before the
// line feed is dropped, and so are empty lines at the end, so a final newline does not change the
// line count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The minisign text itself: `text` as given when it already has its comment
// line, else its base64 decoding when that is one; otherwise `text` unchanged
// (a bare key line).
std::string unwrap(std::string_view text) {
  text = trim(text);
  if (text.substr(0, kUntrustedPrefix.size()) == kUntrustedPrefix) return std::string(text);
  // A bare key line is valid base64 as well, but decodes to binary that starts with "Ed", so the
  // prefix test keeps it from being taken for a wrapped text.
  if (const auto decoded = decode_base64(text);
      decoded && decoded->substr(0, kUntrustedPrefix.size()) == kUntrustedPrefix) {
    return *decoded;
  }
  return std::string(text);
}

// Copies exactly N bytes without a bounds check of its own; callers verify the decoded length
// first.
template <std::size_t N>
void copy_bytes(std::array<uint8_t, N>& out, std::string_view bytes) {
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(bytes[i]);
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

PublicKey parse_public_key(std::string_view text) {
  const std::string plain = unwrap(text);
  std::vector<std::string_view> lines = lines_of(plain);
  if (!lines.empty() && lines.front().substr(0, kUntrustedPrefix.size()) == kUntrustedPrefix) {
    lines.erase(lines.begin());
  }
  if (lines.size() != 1) throw SignatureError("the public key is not one minisign key line");
  const auto bytes = decode_base64(trim(lines.front()));
  if (!bytes || bytes->size() != kKeyBytes) {
    throw SignatureError("the public key is not a base64 minisign key of 42 bytes");
  }
  if (bytes->substr(0, 2) != "Ed") throw SignatureError("the public key is not an Ed25519 key");
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(key.key, std::string_view(*bytes).substr(10));
  return key;
}

void verify_signature(std::string_view message, std::string_view signature,
                      const PublicKey& key) {
  init_sodium();
  if (trim(signature).empty()) throw SignatureError("the package has no signature");
  const std::string plain = unwrap(signature);
  const std::vector<std::string_view> lines = lines_of(plain);
  // The count must be exactly four, so text appended after the global signature is refused along
  // with truncated input.
  if (lines.size() != 4 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix ||
      lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
    throw SignatureError("the signature is not in minisign form");
  }
  const auto sig = decode_base64(trim(lines[1]));
  const auto global = decode_base64(trim(lines[3]));
  if (!sig || sig->size() != kSignatureBytes || !global || global->size() != crypto_sign_BYTES) {
    throw SignatureError("the signature is not in minisign form");
  }
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    throw SignatureError("the signature uses an unknown algorithm");
  }
  std::array<uint8_t, 8> signer{};
  copy_bytes(signer, std::string_view(*sig).substr(2, 8));
  // Comparing ids first gives a clearer message for a package signed by another key. The id only
  // selects the error; acceptance still depends on the checks below.
  if (signer != key.key_id) {
    throw SignatureError("the package is signed by another key (key id " + key_id_text(signer) +
                         ", expected " + key_id_text(key.key_id) + ")");
  }

  const std::string_view raw_signature = std::string_view(*sig).substr(10);
  std::string_view signed_bytes = message;
  // The maximum size is 64 bytes, the BLAKE2b-512 length that "ED" signatures cover, so the whole
  // array is the signed message.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  if (algorithm == "ED") {
    crypto_generichash(digest, sizeof digest, bytes_of(message), message.size(), nullptr, 0);
    signed_bytes = std::string_view(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  if (crypto_sign_verify_detached(bytes_of(raw_signature), bytes_of(signed_bytes),
                                  signed_bytes.size(), key.key.data()) != 0) {
    throw SignatureError("the signature does not match the package");
  }

  // Rebuilds what the global signature covers: the 64 raw signature bytes without algorithm and
  // key id, then the comment text after its prefix. That text is not trimmed, since dropping a
  // trailing space would change the signed bytes.
  std::string global_message(raw_signature);
  global_message += lines[2].substr(kTrustedPrefix.size());
  if (crypto_sign_verify_detached(bytes_of(*global), bytes_of(global_message),
                                  global_message.size(), key.key.data()) != 0) {
    throw SignatureError("the signature's trusted comment does not match");
  }
}

std::string key_id_text(const std::array<uint8_t, 8>& key_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Walks from the last byte to the first, high half before low: the bytes 01 02 03 04 05 06 07 08
  // give "0807060504030201".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    text += kHex[*it >> 4];
    text += kHex[*it & 15];
  }
  return text;
}

}  // namespace kovi::updater
