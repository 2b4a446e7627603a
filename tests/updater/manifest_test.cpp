/*
 * Checks, without a network, the parts of the updater that turn text into values and back.
 * Manifest texts go through parse_manifest(), which either returns the fields for one platform or
 * throws a ManifestError with a reason. Updates and download events are turned into the JSON that
 * the page receives, and settings are read from environment variables. Those variables belong to
 * the whole process, so the settings test clears them before it starts and again when it is done.
 */
#include "updater/updater.h"
#include "updater/updater_manifest.h"
#include "updater/updater_signature.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kovi::updater {
namespace {

using nlohmann::json;

TEST(ManifestTest, ReadsThisPlatformsPackage) {
  const std::string text = R"({
    "version": "v1.2.0", "notes": "Faster PDF pages\nFixes", "pub_date": "2026-12-01T10:00:00Z",
    "platforms": {
      "darwin-aarch64": {"url": "https://example.invalid/mac.tar.gz", "signature": "mac"},
      "linux-x86_64": {"url": "https://example.invalid/kovi", "signature": "c2ln"}
    }, "extra": [1, 2]})";
  const Manifest manifest = parse_manifest(text, "linux-x86_64");
  EXPECT_EQ(manifest.version, "v1.2.0");
  // The text keeps its leading "v", while the parsed version, which is what can be compared,
  // prints without it.
  EXPECT_EQ(to_string(manifest.parsed_version), "1.2.0");
  EXPECT_EQ(manifest.notes, "Faster PDF pages\nFixes");
  EXPECT_EQ(manifest.pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(manifest.url, "https://example.invalid/kovi");
  EXPECT_EQ(manifest.signature, "c2ln");
  // The whole document is kept, including the other platform's entry and the unknown "extra".
  EXPECT_EQ(manifest.raw, json::parse(text));

  // A null "notes" and a missing "pub_date" both read as no value. A missing signature becomes an
  // empty text, which does not make the manifest invalid.
  const Manifest bare = parse_manifest(
      R"({"version":"2.0.0","notes":null,"platforms":{"linux-x86_64":{"url":"https://x.invalid/k"}}})",
      "linux-x86_64");
  EXPECT_FALSE(bare.notes);
  EXPECT_FALSE(bare.pub_date);
  EXPECT_EQ(bare.signature, "");

  // A release not built for this platform: whether that matters depends on its version.
  for (const char* platforms : {R"({"darwin-aarch64":{"url":"https://x.invalid/k"}})",
                                R"({"linux-x86_64":null})",
                                R"({"linux-x86_64":{"signature":"c2ln"}})",
                                R"({"linux-x86_64":{"url":null,"signature":"c2ln"}})"}) {
    SCOPED_TRACE(platforms);
    const Manifest elsewhere = parse_manifest(
        std::string(R"({"version":"2.0.0","platforms":)") + platforms + "}", "linux-x86_64");
    EXPECT_EQ(elsewhere.version, "2.0.0");
    // An empty address marks a release without a package for this platform. The signature is empty
    // too, even where the entry has one, so no half-filled package comes back.
    EXPECT_EQ(elsewhere.url, "");
    EXPECT_EQ(elsewhere.signature, "");
  }
}

TEST(ManifestTest, SaysWhatIsWrong) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Each text breaks one rule. "2.0" fails because a semantic version has three numbers, the notes
  // are checked even though no platform is listed, and the byte 0xff is never valid in UTF-8,
  // which JSON text must be.
  const Case cases[] = {
      {"", "not JSON"},
      {"{\"version\": \"1.0.0\"", "not JSON"},
      {"[1]", "not a JSON object"},
      {"{}", "no \"version\""},
      {R"({"version": 2})", "\"version\" is not a text"},
      {R"({"version": "2.0"})", "\"2.0\" is not a semantic version"},
      {R"({"version": "2.0.0"})", "no \"platforms\" object"},
      {R"({"version": "2.0.0", "platforms": {"linux-x86_64": "https://x"}})",
       "the entry for linux-x86_64 is not an object"},
      {R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": 5}}})", "\"url\" is not a text"},
      {R"({"version": "2.0.0", "notes": [], "platforms": {}})", "\"notes\" is not a text"},
      {"{\"version\": \"1.0.0\xff\"}", "not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_manifest(c.text, "linux-x86_64");
      // Reached only if nothing was thrown. It records the failure without throwing, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const ManifestError& error) {
      // Looks for the reason anywhere in the message, so text around it does not matter.
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
}

TEST(PageMessagesTest, AnswersTheCheckAndTheChannelInThePagesShapes) {
  EXPECT_EQ(check_answer(std::nullopt), json(nullptr));
  // The list stops before package_managed, which keeps its default; the answer below shows it as
  // false.
  const Update update{"1.1.0", "0.1.0", std::nullopt, "notes", "https://x", "sig", json{{"a", 1}}};
  // Compared as JSON values, so the order of the keys and the spaces do not count.
  EXPECT_EQ(check_answer(update), json::parse(R"({"version":"1.1.0","currentVersion":"0.1.0",
                                                  "date":null,"body":"notes","rawJson":{"a":1},
                                                  "packageManaged":false})"));
  Update managed = update;
  managed.package_managed = true;
  EXPECT_EQ(check_answer(managed)["packageManaged"], true);

  using Kind = DownloadEvent::Kind;
  // From here on the serialized text itself is compared. The library sorts object keys, which puts
  // "data" before "event", and an event without details has no "data" at all.
  EXPECT_EQ(channel_message({Kind::Connecting, std::nullopt, 0}).dump(), R"({"event":"Connecting"})");
  EXPECT_EQ(channel_message({Kind::Started, 1024, 0}).dump(),
            R"({"data":{"contentLength":1024},"event":"Started"})");
  // An unknown length is sent as null, not left out, so the page finds the key in both cases.
  EXPECT_EQ(channel_message({Kind::Started, std::nullopt, 0}).dump(),
            R"({"data":{"contentLength":null},"event":"Started"})");
  EXPECT_EQ(channel_message({Kind::Progress, std::nullopt, 256}).dump(),
            R"({"data":{"chunkLength":256},"event":"Progress"})");
  EXPECT_EQ(channel_message({Kind::Finished, std::nullopt, 0}).dump(), R"({"event":"Finished"})");
}

TEST(UpdaterSettingsTest, BuiltInValuesGiveWayToTheEnvironment) {
  ::unsetenv(kEndpointsVariable);
  ::unsetenv(kPublicKeyVariable);
  ::unsetenv(kMaxPackageBytesVariable);
  UpdaterSettings settings = updater_settings_from_environment("0.1.0");
  EXPECT_EQ(settings.endpoints, std::vector<std::string>{std::string(kDefaultEndpoint)});
  // 2^32 bytes, or 4 GiB, which is one more than 32 bits can hold.
  EXPECT_EQ(settings.max_package_bytes, 4'294'967'296u);
  EXPECT_TRUE(settings.endpoints[0].ends_with("/releases/latest/download/latest.json"));
  // Checks only that the built-in key can be parsed, so the key can change without a change here.
  EXPECT_NO_THROW(parse_public_key(settings.pubkey));
  EXPECT_EQ(settings.current_version, "0.1.0");
  EXPECT_EQ(settings.platform, build_platform());
  EXPECT_FALSE(settings.install_path.empty());

  ::setenv(kEndpointsVariable, " https://a.invalid/latest.json,https://b.invalid/latest.json ", 1);
  ::setenv(kPublicKeyVariable, "KEY", 1);
  settings = updater_settings_from_environment("0.1.0");
  // The list is split at the comma, and the spaces around it are dropped.
  EXPECT_EQ(settings.endpoints,
            (std::vector<std::string>{"https://a.invalid/latest.json", "https://b.invalid/latest.json"}));
  EXPECT_EQ(settings.pubkey, "KEY");

  // Set but empty means not set.
  ::setenv(kEndpointsVariable, "", 1);
  ::setenv(kPublicKeyVariable, "", 1);
  settings = updater_settings_from_environment("0.1.0");
  EXPECT_EQ(settings.endpoints.size(), 1u);
  EXPECT_EQ(settings.pubkey, kDefaultPublicKey);
  ::unsetenv(kEndpointsVariable);
  ::unsetenv(kPublicKeyVariable);

  // The package limit: a positive number of bytes, else 0, which the updater refuses.
  const std::pair<const char*, uint64_t> limits[] = {
      {"", 4'294'967'296u}, {"1048576", 1'048'576u}, {"0", 0u}, {"4GiB", 0u}, {"-1", 0u},
      {"99999999999999999999", 0u},
  };
  for (const auto& [text, bytes] : limits) {
    SCOPED_TRACE(text);
    ::setenv(kMaxPackageBytesVariable, text, 1);
    EXPECT_EQ(updater_settings_from_environment("0.1.0").max_package_bytes, bytes);
  }
  ::unsetenv(kMaxPackageBytesVariable);
}

}  // namespace
}  // namespace kovi::updater
