/*
 * Tests parse_public_key and verify_signature against files made by the minisign fixture. Each
 * SignatureTest case starts from a fresh signer, its parsed public key and a fake package, then
 * signs the package and alters one part of the input. Refusals go through expect_refused, which
 * checks the reason as well as the failure, so a case cannot pass because some other check fired.
 */
#include "minisign_fixture.h"
#include "updater/updater_signature.h"

#include <gtest/gtest.h>

namespace kovi::updater {
namespace {

using testing::make_signing_key;
using testing::public_key_file;
using testing::sign;
using testing::to_base64;

class SignatureTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, and key is parsed from signer, so signer must stay
  // above it.
  testing::SigningKey signer = make_signing_key();
  PublicKey key = parse_public_key(public_key_file(signer));
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  std::string package = std::string("\x7f" "ELF", 4) + std::string(5000, 'k');
};

// Passes only if a SignatureError is thrown whose text contains `reason`. Any other exception type
// escapes and fails the calling test.
void expect_refused(std::string_view message, std::string_view signature, const PublicKey& key,
                    const std::string& reason) {
  try {
    verify_signature(message, signature, key);
    ADD_FAILURE() << "accepted; expected: " << reason;
  } catch (const SignatureError& error) {
    EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
  }
}

TEST_F(SignatureTest, AcceptsBothAlgorithmsInEitherForm) {
  for (bool prehashed : {true, false}) {
    const std::string signature = sign(package, signer, prehashed);
    EXPECT_NO_THROW(verify_signature(package, signature, key)) << prehashed;
    EXPECT_NO_THROW(verify_signature(package, to_base64(signature), key)) << prehashed;
  }
  // An empty message is still a valid thing to sign and must verify.
  EXPECT_NO_THROW(verify_signature("", sign("", signer), key));
}

TEST_F(SignatureTest, ReadsTheKeyInEveryForm) {
  const std::string file = public_key_file(signer);
  // The key line is 2 + 8 + 32 = 42 raw bytes, which base64 turns into exactly 56 characters
  // without padding; the newline is left out.
  const std::string line = file.substr(file.find('\n') + 1, 56);
  for (const std::string& text : {file, to_base64(file), line, line + "\n", "  " + file}) {
    const PublicKey parsed = parse_public_key(text);
    EXPECT_EQ(parsed.key, key.key) << text;
    EXPECT_EQ(parsed.key_id, key.key_id) << text;
  }
}

TEST_F(SignatureTest, RefusesTamperedPackagesAndSignatures) {
  const std::string signature = sign(package, signer);
  std::string tampered = package;
  // Index 100 lies in the filler, so one flipped bit turns a 'k' into a 'j' and the length stays
  // the same.
  tampered[100] ^= 1;
  expect_refused(tampered, signature, key, "does not match the package");
  expect_refused(package + "x", signature, key, "does not match the package");
  expect_refused(package.substr(1), signature, key, "does not match the package");

  // The trusted comment is covered by the global signature.
  std::string other_comment = signature;
  // Both names are 9 characters long, so only the comment's content changes. The package signature
  // stays valid and the global one alone must catch the edit.
  other_comment.replace(other_comment.find("file:kovi"), 9, "file:evil");
  expect_refused(package, other_comment, key, "trusted comment does not match");
}

TEST_F(SignatureTest, RefusesAnotherKeysSignature) {
  const testing::SigningKey stranger = make_signing_key();
  expect_refused(package, sign(package, stranger), key, "signed by another key");
  // Even when the stranger claims our key id, the signature itself fails.
  testing::SigningKey impostor = make_signing_key();
  // With the signer's id copied, the key id comparison no longer tells the two apart, so the
  // refusal has to come from the Ed25519 check.
  impostor.key_id = signer.key_id;
  expect_refused(package, sign(package, impostor), key, "does not match the package");
}

TEST_F(SignatureTest, RefusesMissingAndMalformedSignatures) {
  const std::string good = sign(package, signer);
  const std::size_t line2 = good.find('\n') + 1;
  std::string wrong_algorithm = good;
  {
    // Re-encode the signature line with an unknown algorithm name.
    std::string raw(74, '\0');
    raw[0] = 'X';
    raw[1] = 'X';
    wrong_algorithm.replace(line2, 100, to_base64(raw));
  }
  struct Case {
    std::string signature;
    const char* reason;
  };
  // rfind picks the third line, since "untrusted comment" in the first also contains the search
  // text. Removing 8 characters drops 6 whole bytes, so that line remains valid base64 but decodes
  // to 68 bytes instead of 74.
  const Case cases[] = {
      {"", "no signature"},
      {"  \n", "no signature"},
      {"not a signature", "not in minisign form"},
      {to_base64("garbage"), "not in minisign form"},
      {good.substr(0, good.rfind("trusted comment")), "not in minisign form"},
      {good.substr(line2), "not in minisign form"},
      {std::string(good).replace(line2, 4, "!!!!"), "not in minisign form"},
      {std::string(good).replace(line2, 8, ""), "not in minisign form"},
      {wrong_algorithm, "unknown algorithm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature);
    expect_refused(package, c.signature, key, c.reason);
  }
}

TEST(PublicKeyTest, RefusesMalformedKeys) {
  const testing::SigningKey signer = make_signing_key();
  const std::string file = public_key_file(signer);
  // This has the right length, 42 bytes, so only the algorithm name is wrong; the 41-byte case
  // below is one byte short instead. The last case repeats the key line after a complete file.
  std::string not_ed = "Xx" + std::string(40, 'k');
  for (const std::string& text :
       {std::string(), std::string("untrusted comment: empty\n"), std::string("!!!!"),
        to_base64(std::string(41, 'k')), to_base64(not_ed), file + file.substr(file.find('\n') + 1)}) {
    EXPECT_THROW(parse_public_key(text), SignatureError) << text;
  }
}

}  // namespace
}  // namespace kovi::updater
