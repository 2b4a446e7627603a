// Checking the signature of an update package: minisign-format Ed25519.
//
// A public key is the line base64("Ed" | key id (8 bytes) | Ed25519 key (32)),
// usually below an "untrusted comment:" line. A signature is four lines:
//   untrusted comment: <free text, not covered by any signature>
//   base64(algorithm (2) | key id (8) | signature (64))
//   trusted comment: <text>
//   base64(global signature (64))
// The algorithm "Ed" signs the package bytes themselves, "ED" their BLAKE2b-512
// digest. The global signature signs the signature bytes followed by the
// trusted comment's text, so the trusted comment cannot be swapped either.
//
// Update manifests and settings carry these texts base64-encoded once more, as
// one line each; both the plain and the encoded form are accepted.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kovi::updater {

// A key or signature that cannot be read, or a signature that does not verify.
// what() is a sentence without the leading "Update signature ..." context.
class SignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// Throws SignatureError when `text` is not a minisign public key.
PublicKey parse_public_key(std::string_view text);

// Accepts when `signature` is a signature of `message` by `key`; otherwise throws
// SignatureError saying why (malformed, another key's, or not matching).
void verify_signature(std::string_view message, std::string_view signature, const PublicKey& key);

// The key id as minisign prints it: 16 upper-case hexadecimal digits, last byte first.
std::string key_id_text(const std::array<uint8_t, 8>& key_id);

}  // namespace kovi::updater
