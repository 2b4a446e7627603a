/*
 * Builds minisign key and signature files in memory with libsodium. A SigningKey from
 * make_signing_key feeds both public_key_file and sign, which lay out algorithm name, key id and
 * payload as raw bytes and encode them with to_base64. The same key id goes into both files, which
 * ties a signature to its key.
 */
#include "minisign_fixture.h"

#include <sodium.h>

#include <stdexcept>

namespace kovi::testing {
namespace {

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string signature_of(std::string_view message, const SigningKey& key) {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       bytes_of(message), message.size(), key.secret_key.data());
  return signature;
}

}  // namespace

SigningKey make_signing_key() {
  // sodium_init returns 1 when the library is already set up, so repeated calls pass and only a
  // negative result is an error.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  SigningKey key;
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

std::string to_base64(std::string_view bytes) {
  // The macro's length counts the terminating NUL: 42 raw key bytes give 57 here and 56 characters
  // after the resize.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes_of(bytes), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

std::string public_key_file(const SigningKey& key) {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  raw.append(reinterpret_cast<const char*>(key.public_key.data()), key.public_key.size());
  return "untrusted comment: minisign public key\n" + to_base64(raw) + "\n";
}

std::string sign(std::string_view message, const SigningKey& key, bool prehashed,
                 std::string_view trusted_comment) {
  std::string digest;
  if (prehashed) {
    digest.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       bytes_of(message), message.size(), nullptr, 0);
  }
  const std::string signature = signature_of(prehashed ? std::string_view(digest) : message, key);
  std::string raw = prehashed ? "ED" : "Ed";
  raw.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  raw += signature;
  // The global signature covers the 64 signature bytes followed by the trusted comment, and is
  // made over those bytes directly even when the message was prehashed.
  const std::string global = signature_of(signature + std::string(trusted_comment), key);
  return "untrusted comment: signature from minisign secret key\n" + to_base64(raw) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + to_base64(global) + "\n";
}

}  // namespace kovi::testing
