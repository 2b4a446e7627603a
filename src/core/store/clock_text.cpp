/*
 * Turns a system clock time into a count of milliseconds or a UTC text. Both start from the time
 * since the epoch alone, so neither depends on the machine's time zone and no state is kept
 * between calls.
 */
#include "core/store/clock_text.h"

#include <cstdio>
#include <ctime>

namespace kovi {

uint64_t unix_millis(std::chrono::system_clock::time_point when) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
}

uint64_t unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
  auto seconds_part = duration_cast<seconds>(since_epoch);
  auto nanos = (since_epoch - seconds_part).count();
  // duration_cast rounds toward zero, so 1 ms before the epoch arrives here as 0 seconds and
  // -1'000'000 nanoseconds. The borrow makes that -1 second and 999'000'000, which prints as
  // 1969-12-31T23:59:59.999.
  if (nanos < 0) {  // before the epoch: borrow a second
    seconds_part -= seconds(1);
    nanos += 1'000'000'000;
  }
  const std::time_t t = static_cast<std::time_t>(seconds_part.count());
  std::tm utc;
  ::gmtime_r(&t, &utc);
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d",
                             utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                             utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    // The coarsest unit that divides the remainder wins: 120'000'000 prints as .120, while
    // 120'500'000 fails this test and prints as .120500.
    if (nanos % 1'000'000 == 0) {
      length += std::snprintf(text + length, sizeof text - length, ".%03lld",
                              static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      length += std::snprintf(text + length, sizeof text - length, ".%06lld",
                              static_cast<long long>(nanos / 1'000));
    } else {
      length += std::snprintf(text + length, sizeof text - length, ".%09lld",
                              static_cast<long long>(nanos));
    }
  }
  return std::string(text, static_cast<std::size_t>(length)) + "+00:00";
}

}  // namespace kovi
