// Where the page lives and where it may go.
//
// The page is served over our own URI scheme, kovi://localhost/. Every
// navigation of the main frame or of a subframe must stay on it; a link that
// asks for a new window opens in the user's browser when it is an http, https,
// mailto or tel address, and nowhere otherwise.
#pragma once

#include <string>
#include <string_view>

namespace kovi::shell {

inline constexpr std::string_view kSchemeName = "kovi";
inline constexpr std::string_view kPageOrigin = "kovi://localhost";

// The address of an asset key ("index.html" or "/index.html").
std::string page_uri(std::string_view key);

// True when `uri` is on our scheme and host (compared exactly; a scheme in upper
// case is folded first, as URL parsers do).
bool is_local_uri(std::string_view uri);

enum class NavigationVerdict { kAllow, kOpenInBrowser, kRefuse };

// The rule for a navigation of the main frame or of a subframe (`new_window`
// false) or for a link or script that asks for a new window (`new_window` true).
NavigationVerdict navigation_verdict(std::string_view uri, bool new_window);

// The asset key that a request path names: the path without query or fragment,
// "/" meaning "/index.html".
std::string asset_key_for_path(std::string_view path);

}  // namespace kovi::shell
