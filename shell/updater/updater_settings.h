// Where the updater looks for releases and which key their packages must be
// signed with, and how large a package may be. All are deployment settings with
// built-in values here, each overridable from the environment for mirrors and tests:
//   KOVI_UPDATER_ENDPOINTS          update manifest addresses (https), separated by spaces or commas
//   KOVI_UPDATER_PUBKEY             the minisign public key, as its two-line text, that text in
//                                   base64, or the bare key line
//   KOVI_UPDATER_MAX_PACKAGE_BYTES  the largest package downloaded, in bytes (decimal)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kovi::updater {

inline constexpr std::string_view kDefaultEndpoint =
    "https://github.com/quorvane/kovi-desktop/releases/latest/download/latest.json";
// The release key's public half (base64 of its minisign key file); the secret
// half never leaves the release machine.
inline constexpr std::string_view kDefaultPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjJGQTFGOTlCRkQwMDM4MQpSV1NCQTlDL21SLzZZb0"
    "xtMXBrZlRlU0NPU3FjT0ttZXFlZjgxSS90Qnc5WGtBSXZaV3ZGU3lRUQo=";
// A package is the program file; far beyond any build of it, and a bound on
// what a broken or hostile server can make the download write to disk.
inline constexpr uint64_t kDefaultMaxPackageBytes = uint64_t{4} << 30;
inline constexpr const char* kEndpointsVariable = "KOVI_UPDATER_ENDPOINTS";
inline constexpr const char* kPublicKeyVariable = "KOVI_UPDATER_PUBKEY";
inline constexpr const char* kMaxPackageBytesVariable = "KOVI_UPDATER_MAX_PACKAGE_BYTES";

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // tried in order until one answers a manifest
  std::string pubkey;
  std::string current_version;         // the running program's version
  std::string platform;                // the manifest's key for this system, "linux-x86_64"
  std::filesystem::path install_path;  // the file an update replaces: the program itself
  std::filesystem::path ca_file;       // trusted certificate authorities; empty: the system's
  // A package larger than this is not downloaded; 0 (a setting that does not
  // read as a positive number) refuses every check and install.
  uint64_t max_package_bytes = kDefaultMaxPackageBytes;
  std::chrono::seconds connect_timeout{30};
  // A transfer that delivers no byte for this long fails.
  std::chrono::seconds stall_timeout{60};
};

// The platform key of the build: "<os>-<arch>" with os linux, darwin or windows
// and arch x86_64, aarch64, i686 or armv7.
std::string_view build_platform();

// The configured `endpoints` and `pubkey`, each replaced by its environment variable
// when that is set and not empty; the package limit from its variable when set
// and not empty, else the built-in one; the build's platform, the running program
// as install path, and `current_version`.
UpdaterSettings updater_settings(std::vector<std::string> endpoints, std::string pubkey,
                                 std::string current_version);

// updater_settings() with the built-in endpoint and key.
UpdaterSettings updater_settings_from_environment(std::string current_version);

}  // namespace kovi::updater
