// Times as the core writes them in names and files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kovi {

// Whole milliseconds since the Unix epoch (the sub-millisecond part dropped).
uint64_t unix_millis(std::chrono::system_clock::time_point when);
uint64_t unix_millis_now();

// UTC in RFC 3339 with a numeric offset, as "2024-05-01T08:09:10.120+00:00": the
// fraction only when the sub-second part is not zero, with 3, 6 or 9 digits,
// the fewest that show every non-zero digit.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

}  // namespace kovi
