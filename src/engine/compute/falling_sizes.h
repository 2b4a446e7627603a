// Work split into pieces of falling size, for a team that claims them in order.
//
// The threads that claim a phase's first pieces were waiting at the end of the
// phase before and have fetched their piece ahead; the last to claim come from
// that phase's slowest piece with nothing fetched. Pieces that shrink in claim
// order let both end together.
#pragma once

#include <cstdint>

namespace kovi {

// The share of the whole that pieces [0, i) of n hold, where piece c holds
// (1 + slope · (1 − 2c / (n − 1))) / n: the first is (1 + slope) / (1 − slope)
// times the last. 0 for i ≤ 0, 1 for i ≥ n.
inline double falling_share(int64_t i, int64_t n, double slope) {
  if (i <= 0) return 0.0;
  if (i >= n) return 1.0;
  const double N = double(n), c = double(i);
  return (c + slope * c * (N - c) / (N - 1)) / N;
}

}  // namespace kovi
