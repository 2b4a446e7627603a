// The update manifest: one JSON object describing the latest release.
//   {"version": "1.2.0", "notes": "...", "pub_date": "2026-01-05T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}, ...}}
// Only `version` and `platforms` are required; `notes`, `pub_date` and the
// signature may be missing (a missing signature is refused at install). A
// manifest whose entry for this system is missing, null or without a `url`
// reads as one without a package: a release that was not built for it, which
// matters only when it is newer.
#pragma once

#include "updater/updater_version.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kovi::updater {

class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Manifest {
  std::string version;  // as written
  SemanticVersion parsed_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // this platform's package; empty when the manifest has none for it
  std::string signature;  // this platform's package signature; empty when missing
  nlohmann::json raw;     // the whole manifest as received
};

// Reads `text` for `platform` ("linux-x86_64"); throws ManifestError with the reason.
Manifest parse_manifest(std::string_view text, std::string_view platform);

}  // namespace kovi::updater
