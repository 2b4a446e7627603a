/*
 * Turns the text of an update manifest into a Manifest for one platform, or throws ManifestError
 * with the reason. The version, notes and date are read before the platform's entry, so a manifest
 * without a package still returns them, with an empty url.
 */
#include "updater/updater_manifest.h"

namespace kovi::updater {
namespace {

using nlohmann::json;

// A missing key and a null both give nullopt, but an empty string comes back as a value. Another
// type throws, so "notes": 5 rejects the whole manifest.
std::optional<std::string> optional_text(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ManifestError(std::string("\"") + key + "\" is not a text");
  return it->get<std::string>();
}

}  // namespace

Manifest parse_manifest(std::string_view text, std::string_view platform) {
  Manifest manifest;
  try {
    manifest.raw = json::parse(text);
  } catch (const json::parse_error& error) {
    throw ManifestError(std::string("not JSON: ") + error.what());
  }
  // A reference into the manifest, so raw must not be moved or changed until the last lookup
  // below.
  const json& root = manifest.raw;
  if (!root.is_object()) throw ManifestError("not a JSON object");

  const std::optional<std::string> version = optional_text(root, "version");
  if (!version) throw ManifestError("no \"version\"");
  const std::optional<SemanticVersion> parsed = parse_version(*version);
  if (!parsed) throw ManifestError("\"" + *version + "\" is not a semantic version");
  manifest.version = *version;
  manifest.parsed_version = *parsed;
  manifest.notes = optional_text(root, "notes");
  manifest.pub_date = optional_text(root, "pub_date");

  const auto platforms = root.find("platforms");
  if (platforms == root.end() || !platforms->is_object()) {
    throw ManifestError("no \"platforms\" object");
  }
  // No entry, a null one and one without an address all say the same: no package for this
  // platform. Only the version can tell whether that is a fault (see updater.cpp).
  const auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || entry->is_null()) return manifest;
  if (!entry->is_object()) {
    throw ManifestError("the entry for " + std::string(platform) + " is not an object");
  }
  const std::optional<std::string> url = optional_text(*entry, "url");
  if (!url || url->empty()) return manifest;
  manifest.url = *url;
  // A missing signature becomes empty text here: the check can still report the release, and
  // download_and_install refuses it before fetching.
  manifest.signature = optional_text(*entry, "signature").value_or("");
  return manifest;
}

}  // namespace kovi::updater
