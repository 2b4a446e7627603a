/*
 * Builds the updater's settings from the caller's values, the environment and the build target.
 * Variables are read through one helper that treats an empty value like an unset one, then taken
 * as a list, a string or a number. Fields not assigned here, such as the timeouts, keep the
 * defaults of the struct.
 */
#include "updater/updater_settings.h"

#include "core/base/process_files.h"

#include <cstdlib>

namespace kovi::updater {
namespace {

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  std::string item;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r') {
      if (!item.empty()) items.push_back(std::move(item));
      // The move leaves the string in an unspecified state, so it is cleared before the next item
      // is collected.
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) items.push_back(std::move(item));
  return items;
}

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// A positive decimal number of bytes, else 0.
uint64_t byte_count(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // The limit is tested before multiplying, so the value cannot wrap: after 1844674407370955161
    // a digit 5 still fits 64 bits, while a 6 gives 0. A sign, space or unit makes the whole text
    // 0, so "4G" is not read as 4.
    if (c < '0' || c > '9' || value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string_view build_platform() {
#if defined(__APPLE__)
#define KOVI_OS "darwin"
#elif defined(_WIN32)
#define KOVI_OS "windows"
#else
#define KOVI_OS "linux"
#endif
#if defined(__x86_64__) || defined(_M_X64)
#define KOVI_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define KOVI_ARCH "aarch64"
#elif defined(__i386__) || defined(_M_IX86)
#define KOVI_ARCH "i686"
#else
#define KOVI_ARCH "armv7"
#endif
  // Adjacent literals join at compile time, so the returned view refers to static storage and
  // stays valid.
  return KOVI_OS "-" KOVI_ARCH;
#undef KOVI_OS
#undef KOVI_ARCH
}

UpdaterSettings updater_settings(std::vector<std::string> endpoints, std::string pubkey,
                                 std::string current_version) {
  UpdaterSettings settings;
  const char* endpoints_variable = environment(kEndpointsVariable);
  settings.endpoints = endpoints_variable ? split_list(endpoints_variable) : std::move(endpoints);
  const char* pubkey_variable = environment(kPublicKeyVariable);
  settings.pubkey = pubkey_variable ? std::string(pubkey_variable) : std::move(pubkey);
  if (const char* limit_variable = environment(kMaxPackageBytesVariable)) {
    settings.max_package_bytes = byte_count(limit_variable);
  }
  settings.current_version = std::move(current_version);
  settings.platform = std::string(build_platform());
  settings.install_path = running_program_file();
  return settings;
}

UpdaterSettings updater_settings_from_environment(std::string current_version) {
  return updater_settings({std::string(kDefaultEndpoint)}, std::string(kDefaultPublicKey),
                          std::move(current_version));
}

}  // namespace kovi::updater
