// Small timing helpers shared by the benchmark programs that time phases by hand.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

namespace kovi::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The shortest of `runs` timed calls of `body`, in seconds.
template <typename Body>
double best_of(int runs, Body&& body) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// The first `count` load averages of /proc/loadavg (1, 5, 15 minutes), separated by spaces.
inline std::string load_average(int count = 1) {
  std::ifstream in("/proc/loadavg");
  std::string text, value;
  for (int i = 0; i < count && in >> value; ++i) text += (i ? " " : "") + value;
  return text;
}

// A memory figure of this process from /proc/self/status ("VmHWM:" for the peak
// resident set, "VmRSS:" for the current one), in GiB. VmHWM starts afresh at
// exec, where getrusage's ru_maxrss carries the parent's peak into a spawned child.
inline double status_gib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1048576.0;  // kB -> GiB
  }
  return 0;
}
inline double peak_resident_gib() { return status_gib("VmHWM:"); }
inline double resident_gib() { return status_gib("VmRSS:"); }

}  // namespace kovi::bench
