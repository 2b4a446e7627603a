// Semantic versions (MAJOR.MINOR.PATCH[-PRE.RELEASE][+BUILD]) and their
// precedence, as used to decide whether a published release is newer than the
// running program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovi::updater {

struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;  // the dot-separated identifiers, empty for a release
  std::string build;                     // kept for display; plays no part in precedence
};

// The version written in `text`, or nullopt when it is not a semantic version.
// Numbers and numeric pre-release identifiers have no leading zeros, identifiers
// are non-empty runs of [0-9A-Za-z-]. A single leading "v" ("v1.2.3"), as release
// tags are often written, is accepted.
std::optional<SemanticVersion> parse_version(std::string_view text);

// Negative, zero or positive as `a` has lower, equal or higher precedence than
// `b`: numbers compare numerically, a pre-release ranks below its release, and
// pre-releases compare identifier by identifier (numeric below alphanumeric,
// a shorter list below a longer one with the same start).
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// The canonical text, "1.2.3-rc.1+build.5".
std::string to_string(const SemanticVersion& version);

}  // namespace kovi::updater
