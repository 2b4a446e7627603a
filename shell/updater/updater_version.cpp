/*
 * Parses, orders and prints semantic versions. Parsing cuts the text from the right, build part
 * first, then pre-release, then the three numbers, and gives nullopt at the first part that breaks
 * the rules. Comparison relies on what parsing guarantees, namely non-empty identifiers and no
 * leading zeros in numeric ones, so a SemanticVersion filled by hand must keep to the same rules.
 */
#include "updater/updater_version.h"

#include <algorithm>

namespace kovi::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A number without a leading zero that fits 64 bits.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying so that the value cannot wrap; 18446744073709551615 is the largest
    // number accepted.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Keeps empty parts, so "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// callers depend on this to reject misplaced dots.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = s.find(separator, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool valid_identifiers(const std::vector<std::string_view>& identifiers) {
  return std::all_of(identifiers.begin(), identifiers.end(), [](std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), is_identifier_char);
  });
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = all_digits(a), b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros, the longer number is the larger one.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // With equal lengths, the order of the digits as text is their numeric order. The result may
    // be any negative or positive number, not just -1 or 1.
    return a.compare(b);
  }
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  return a.compare(b);
}

template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

std::optional<SemanticVersion> parse_version(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  SemanticVersion version;

  // The build part goes first because it may itself contain a dash: in "1.0.0+a-b" nothing is a
  // pre-release.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    if (!valid_identifiers(split(build, '.'))) return std::nullopt;
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-rc-1" has the
  // single identifier "rc-1".
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    const std::vector<std::string_view> identifiers = split(text.substr(dash + 1), '.');
    if (!valid_identifiers(identifiers)) return std::nullopt;
    for (std::string_view id : identifiers) {
      if (all_digits(id) && !parse_number(id)) return std::nullopt;  // "01"
      version.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }

  const std::vector<std::string_view> numbers = split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  const auto major = parse_number(numbers[0]);
  const auto minor = parse_number(numbers[1]);
  const auto patch = parse_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // The flags compare as false below true, so a release against a pre-release gives 1, and two
    // releases give 0.
    return three_way(a.pre_release.empty(), b.pre_release.empty());  // a release ranks above
  }
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    // For "rc.2" against "rc.10" the first pair is equal, then "2" is shorter than "10" and the
    // result is -1.
    if (int c = compare_identifier(a.pre_release[i], b.pre_release[i])) return c < 0 ? -1 : 1;
  }
  return three_way(a.pre_release.size(), b.pre_release.size());
}

// Parsing the result gives the same fields back, though a leading "v" in the original text is not
// restored.
std::string to_string(const SemanticVersion& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  for (std::size_t i = 0; i < version.pre_release.size(); ++i) {
    text += (i == 0 ? "-" : ".") + version.pre_release[i];
  }
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

}  // namespace kovi::updater
