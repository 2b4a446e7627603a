/*
 * Tests parsing, printing and ordering of semantic versions. The helper v turns text into a
 * SemanticVersion for the tests that expect valid input, while the refusal test calls
 * parse_version directly and expects an empty optional.
 */
#include "updater/updater_version.h"

#include <gtest/gtest.h>

namespace kovi::updater {
namespace {

// A parse failure is recorded without stopping the test; the default version stands in so the
// caller can go on.
SemanticVersion v(const char* text) {
  const std::optional<SemanticVersion> version = parse_version(text);
  EXPECT_TRUE(version) << text;
  return version.value_or(SemanticVersion{});
}

TEST(VersionTest, ReadsEveryPart) {
  // Only the first hyphen starts the pre-release part, so "x-y" stays one identifier. The leading
  // "v" is accepted but not printed back.
  const SemanticVersion version = v("v12.0.345-rc.1.x-y+build.7");
  EXPECT_EQ(version.major, 12u);
  EXPECT_EQ(version.minor, 0u);
  EXPECT_EQ(version.patch, 345u);
  EXPECT_EQ(version.pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(version.build, "build.7");
  EXPECT_EQ(to_string(version), "12.0.345-rc.1.x-y+build.7");
}

TEST(VersionTest, RefusesWhatIsNotASemanticVersion) {
  // The last entry is 2^64, one more than an unsigned 64-bit number can hold.
  for (const char* text : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.02.0", "1.0.0-", "1.0.0-01",
                           "1.0.0-a..b", "1.0.0+", "1.0.0+a_b", "a.b.c", "1.0.0 ", " 1.0.0",
                           "vv1.0.0", "-1.0.0", "1.0.-1", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_version(text)) << '"' << text << '"';
  }
}

TEST(VersionTest, OrdersByPrecedence) {
  // Each version ranks strictly below the next.
  const char* ascending[] = {"0.0.9",         "0.1.0-alpha",  "0.1.0-alpha.1", "0.1.0-alpha.beta",
                             "0.1.0-beta",    "0.1.0-beta.2", "0.1.0-beta.11", "0.1.0-rc.1",
                             "0.1.0",         "0.1.1",        "0.2.0",         "0.10.0",
                             "1.0.0",         "2.0.0",        "10.0.0"};
  const std::size_t n = std::size(ascending);
  // Comparing every pair in both directions also checks antisymmetry and equality with itself.
  // Numeric parts must compare as numbers: beta.2 comes before beta.11, and 0.2.0 before 0.10.0.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      const int actual = compare_versions(v(ascending[i]), v(ascending[j]));
      // Reduces the result to its sign, so a return of 5 would count as 1.
      EXPECT_EQ((actual > 0) - (actual < 0), expected);
    }
  }
}

TEST(VersionTest, IgnoresBuildAndTagPrefix) {
  EXPECT_EQ(compare_versions(v("1.2.3+a"), v("1.2.3+b")), 0);
  EXPECT_EQ(compare_versions(v("v1.2.3"), v("1.2.3")), 0);
}

}  // namespace
}  // namespace kovi::updater
