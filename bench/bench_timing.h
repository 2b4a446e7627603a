// Small timing helpers shared by the benchmark programs that time phases by hand.
#pragma once

#include <chrono>
#include <fstream>
#include <string>

namespace kovi::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The first `count` load averages of /proc/loadavg (1, 5, 15 minutes), separated by spaces.
inline std::string load_average(int count = 1) {
  std::ifstream in("/proc/loadavg");
  std::string text, value;
  for (int i = 0; i < count && in >> value; ++i) text += (i ? " " : "") + value;
  return text;
}

}  // namespace kovi::bench
