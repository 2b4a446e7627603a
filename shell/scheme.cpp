/*
 * Judges addresses by string comparison alone: scheme_of extracts and folds the scheme,
 * is_local_uri builds on it, and navigation_verdict chooses between the two according to whether a
 * new window is asked for.
 */
#include "scheme.h"

#include <cctype>

namespace kovi::shell {
namespace {

// An empty result means no usable scheme: no colon, a leading colon, or a disallowed character
// before it, as in "/a:b".
std::string scheme_of(std::string_view uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

}  // namespace

std::string page_uri(std::string_view key) {
  std::string uri(kPageOrigin);
  if (!key.starts_with('/')) uri += '/';
  return uri.append(key);
}

bool is_local_uri(std::string_view uri) {
  if (scheme_of(uri) != kSchemeName) return false;
  const std::string_view rest = uri.substr(kSchemeName.size() + 1);
  constexpr std::string_view kAuthority = "//localhost";
  if (!rest.starts_with(kAuthority)) return false;
  // The authority must end right after the host: no port, no user, no longer host.
  const std::string_view tail = rest.substr(kAuthority.size());
  return tail.empty() || tail.front() == '/' || tail.front() == '?' || tail.front() == '#';
}

NavigationVerdict navigation_verdict(std::string_view uri, bool new_window) {
  if (!new_window) return is_local_uri(uri) ? NavigationVerdict::kAllow : NavigationVerdict::kRefuse;
  const std::string scheme = scheme_of(uri);
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") {
    return NavigationVerdict::kOpenInBrowser;
  }
  return NavigationVerdict::kRefuse;
}

std::string asset_key_for_path(std::string_view path) {
  const size_t end = path.find_first_of("?#");
  // Without a ? or # the end is npos and the whole path is kept; "?a=1" leaves an empty key, hence
  // the index page.
  std::string key(path.substr(0, end));
  if (key.empty() || key == "/") return "/index.html";
  if (!key.starts_with('/')) key.insert(key.begin(), '/');
  return key;
}

}  // namespace kovi::shell
