// How long a test waits for something that takes a moment on an idle machine.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kovi::testing {

// Long enough for a machine whose every core is taken by other work (a load of 20 on 8 cores),
// where a program's start, a thread's turn or a connection's answer takes many times longer
// than on an idle one. Every wait ends as soon as its condition holds: this bounds only a wait
// whose condition never comes, so that the test fails rather than hangs.
inline constexpr std::chrono::seconds kDeadline{120};

// Asks `condition` until it holds or `limit` has passed; whether it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration limit = kDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kovi::testing
