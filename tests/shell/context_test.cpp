/*
 * Pins the values of the generated application context, then checks version parsing and the rules
 * of the page scheme: where a navigation may lead and which asset a request path means. The tests
 * share no state and work on literal cases.
 */
#include "context.h"
#include "scheme.h"

#include <gtest/gtest.h>

namespace kovi::shell {
namespace {

TEST(Context, WindowIdentityAndPackage) {
  const AppContext c = generate_context();
  // This has to stop the test on failure, because the next line takes the first window.
  ASSERT_EQ(c.config.windows.size(), 1u);
  const WindowConfig& w = c.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "QV - Quorvane OCR");
  EXPECT_EQ(w.width, 1100);
  EXPECT_EQ(w.height, 800);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable && w.decorations && w.shadow && w.visible && w.focus);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(c.config.identifier, "com.quorvane.de-ruz");
  EXPECT_EQ(c.package.version.text(), "0.1.0");
  EXPECT_EQ(c.package.name, "QV - Quorvane OCR");
  // 32 by 32 pixels of 4 bytes each make 4096.
  EXPECT_EQ(c.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(c.config.plugins["updater"]["windows"]["installMode"], "passive");
  EXPECT_TRUE(c.config.plugins["updater"]["endpoints"][0].get<std::string>().ends_with(
      "/releases/latest/download/latest.json"));
}

TEST(Context, SemanticVersions) {
  // The first "-" starts the pre-release and "+" the build, and text() puts both marks back.
  const auto v = SemanticVersion::parse("1.20.3-beta.1+build.5");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 20u);
  EXPECT_EQ(v.patch, 3u);
  EXPECT_EQ(v.pre_release, "beta.1");
  EXPECT_EQ(v.build, "build.5");
  EXPECT_EQ(v.text(), "1.20.3-beta.1+build.5");
  // Refused are too few or too many parts, a leading zero, parts that are empty or no number, a
  // "-" or "+" with nothing after it, and a space.
  for (const char* bad : {"", "0.1", "0.1.0.0", "01.1.0", "a.b.c", "0.1.0-", "0.1.0+", "0..1",
                          "0.1.x", "-1.0.0", "0.1.0-be ta"}) {
    EXPECT_THROW(SemanticVersion::parse(bad), std::invalid_argument) << bad;
  }
}

TEST(Scheme, NavigationRule) {
  struct Case {
    const char* uri;
    bool new_window;
    NavigationVerdict verdict;
  };
  // The same address can get opposite verdicts. The window itself may go only to our own pages,
  // while a new window is never opened for them and instead hands web, mail and telephone links to
  // the browser. Schemes are compared without case, but the host must match fully, and even an
  // added port is refused.
  const Case cases[] = {
      {"kovi://localhost/index.html", false, NavigationVerdict::kAllow},
      {"KOVI://localhost/assets/x.js", false, NavigationVerdict::kAllow},
      {"kovi://localhost", false, NavigationVerdict::kAllow},
      {"kovi://localhost.evil/index.html", false, NavigationVerdict::kRefuse},
      {"kovi://localhost:80/index.html", false, NavigationVerdict::kRefuse},
      {"kovi://other/index.html", false, NavigationVerdict::kRefuse},
      {"http://example.invalid/", false, NavigationVerdict::kRefuse},
      {"https://blocked.invalid/", false, NavigationVerdict::kRefuse},
      {"file:///etc/passwd", false, NavigationVerdict::kRefuse},
      {"about:blank", false, NavigationVerdict::kRefuse},
      {"data:text/html,hi", false, NavigationVerdict::kRefuse},
      {"https://example.invalid/guide", true, NavigationVerdict::kOpenInBrowser},
      {"HTTP://example.invalid/", true, NavigationVerdict::kOpenInBrowser},
      {"mailto:someone@example.invalid", true, NavigationVerdict::kOpenInBrowser},
      {"tel:+100", true, NavigationVerdict::kOpenInBrowser},
      {"file:///etc/passwd", true, NavigationVerdict::kRefuse},
      {"javascript:alert(1)", true, NavigationVerdict::kRefuse},
      {"kovi://localhost/index.html", true, NavigationVerdict::kRefuse},
      {"", true, NavigationVerdict::kRefuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(navigation_verdict(c.uri, c.new_window), c.verdict) << c.uri << " " << c.new_window;
  }
}

TEST(Scheme, RequestPathsToKeys) {
  // An empty path and "/" both mean the index page. The query and fragment are cut off and a
  // missing leading slash is added, since the asset table is keyed by plain paths.
  EXPECT_EQ(asset_key_for_path("/"), "/index.html");
  EXPECT_EQ(asset_key_for_path(""), "/index.html");
  EXPECT_EQ(asset_key_for_path("/assets/a.js?v=1"), "/assets/a.js");
  EXPECT_EQ(asset_key_for_path("/a.css#x"), "/a.css");
  EXPECT_EQ(asset_key_for_path("index.html"), "/index.html");
  EXPECT_EQ(page_uri("index.html"), "kovi://localhost/index.html");
  EXPECT_EQ(page_uri("/index.html"), "kovi://localhost/index.html");
}

}  // namespace
}  // namespace kovi::shell
