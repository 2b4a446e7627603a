// Throw-away minisign key pairs and signatures for the updater's tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovi::testing {

struct SigningKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 64> secret_key{};
};

SigningKey make_signing_key();

// The two-line public key file ("untrusted comment: ...", key line).
std::string public_key_file(const SigningKey& key);

// The four-line signature file of `message`; `prehashed` signs its BLAKE2b-512
// digest ("ED") instead of the bytes ("Ed").
std::string sign(std::string_view message, const SigningKey& key, bool prehashed = true,
                 std::string_view trusted_comment = "timestamp:1767225600\tfile:kovi");

std::string to_base64(std::string_view bytes);

}  // namespace kovi::testing
