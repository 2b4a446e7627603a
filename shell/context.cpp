/*
 * Builds the shell's fixed start-up data and checks its texts on the way. generate_context is the
 * way in: it fills one AppContext from constants, the drawn icon, the grant list and the script
 * hashes of the start page, and returns it by value. Version texts go through
 * SemanticVersion::parse and the development address through check_dev_url; both refuse by
 * throwing std::invalid_argument, which generate_context reports and passes on.
 */
#include "context.h"

#include "assets.h"
#include "icon.h"
#include "scheme.h"
#include "updater/updater_settings.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#ifndef KOVI_DEV_URL
// A build may define its own address; generate_context runs whichever one is set through
// check_dev_url, so a malformed value stops the context from being built.
#define KOVI_DEV_URL "http://localhost:1420"
#endif

namespace kovi::shell {
namespace {

constexpr const char* kProductName = "QV - Quorvane OCR";
// Parsed for both the configuration and the package, so it must stay three dotted numbers with
// optional suffixes.
constexpr const char* kVersion = "0.1.0";

uint64_t parse_number(std::string_view part, std::string_view whole) {
  uint64_t value = 0;
  const bool leading_zero = part.size() > 1 && part.front() == '0';
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || leading_zero || error != std::errc() || end != part.data() + part.size()) {
    throw std::invalid_argument("invalid version \"" + std::string(whole) + "\"");
  }
  return value;
}

// Walks the dot-separated identifiers, none of which may be empty: "rc.1" passes, while "rc..1"
// and "rc." fail.
bool identifiers_valid(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      // isalnum is undefined for negative values, so a byte above 127 must become unsigned first.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// An absolute http(s) address with a host: what a development server has.
void check_dev_url(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme) && url.size() > scheme.size() && url[scheme.size()] != '/') return;
  }
  throw std::invalid_argument("invalid development server address \"" + std::string(url) + "\"");
}

}  // namespace

SemanticVersion SemanticVersion::parse(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  // The build part is cut off before a hyphen is looked for, since it may hold hyphens itself:
  // "1.0.0+a-b" has the build "a-b" and no pre-release.
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!identifiers_valid(v.build)) throw std::invalid_argument("invalid version \"" + std::string(text) + "\"");
    core = core.substr(0, plus);
  }
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!identifiers_valid(v.pre_release)) throw std::invalid_argument("invalid version \"" + std::string(text) + "\"");
    core = core.substr(0, dash);
  }
  const size_t first = core.find('.');
  // A missing first dot is carried over as a missing second one; adding 1 to npos would wrap to 0
  // and search from the start.
  const size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos) throw std::invalid_argument("invalid version \"" + std::string(text) + "\"");
  v.major = parse_number(core.substr(0, first), text);
  v.minor = parse_number(core.substr(first + 1, second - first - 1), text);
  v.patch = parse_number(core.substr(second + 1), text);
  return v;
}

std::string SemanticVersion::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::string content_security_policy(const std::vector<std::string>& script_hashes) {
  std::string origin = std::string(kSchemeName) + ":";
  std::string script = "script-src 'self' " + origin;
  // Each hash becomes one more permitted script source; with none, scripts come only from 'self'
  // and the shell's own scheme.
  for (const std::string& hash : script_hashes) script += " " + hash;
  return "default-src 'self' " + origin + "; " + script + "; style-src 'self' " + origin +
         " 'unsafe-inline'; img-src 'self' " + origin + " data: blob:; font-src 'self' " + origin +
         " data:; connect-src 'self' " + origin + "; frame-src 'self' " + origin +
         "; object-src 'none'; base-uri 'self'; form-action 'none'; frame-ancestors 'none'";
}

AppContext generate_context() {
  try {
    AppContext context;
    AppConfig& config = context.config;
    config.product_name = kProductName;
    config.version = SemanticVersion::parse(kVersion);
    config.identifier = "com.quorvane.de-ruz";
    WindowConfig main;
    main.title = kProductName;
    // The label keeps its default "main", the only window label GrantedCommandList::build grants
    // to; under another label no plugin operation would resolve.
    config.windows.push_back(main);
    config.dev_url = KOVI_DEV_URL;
    check_dev_url(config.dev_url);
    config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
    config.plugins = Json::object();
    config.plugins["updater"] = Json{{"endpoints", Json::array({updater::kDefaultEndpoint})},
                                     {"pubkey", updater::kDefaultPublicKey},
                                     {"windows", Json{{"installMode", "passive"}}}};

    context.package.name = kProductName;
    context.package.version = SemanticVersion::parse(kVersion);
    context.package.authors = "you";
    context.package.description = "Kovi Desktop - Local OCR with libtorch";
    context.package.crate_name = "kovi-desktop";
    context.default_window_icon = draw_icon(kIconGrid);
    context.authority = GrantedCommandList::build();
    context.content_security_policy = content_security_policy(Assets::csp_hashes("/index.html"));
    return context;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to build the application context: %s\n", e.what());
    // The bare rethrow keeps the exception's own type for the caller.
    throw;
  }
}

}  // namespace kovi::shell
