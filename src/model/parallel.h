// Parallel loops whose tasks are claimed, not dealt out.
//
// The tensor library's parallel_for splits a range into one fixed share per
// thread, and the loop ends when the slowest share does. On a busy machine the
// slowest is a thread the scheduler has taken off its core, and every loop
// waits for it. Here each thread takes the next task from a shared counter as
// it comes free, so a thread held up delays only the task it holds.
#pragma once

#include <ATen/Parallel.h>

#include <atomic>
#include <cstdint>

namespace kovi {

// Calls body(task) once for every task in [0, count), on the tensor library's
// threads, in increasing order of claiming (not of finishing). Tasks should be
// small enough that many fall to each thread, and large enough to outweigh one
// atomic increment. An exception from a body is rethrown once the loop is over.
template <typename Body>
void for_each_claimed(int64_t count, Body&& body) {
  std::atomic<int64_t> next{0};
  at::parallel_for(0, count, 1, [&](int64_t, int64_t) {
    for (int64_t task; (task = next.fetch_add(1, std::memory_order_relaxed)) < count;) body(task);
  });
}

}  // namespace kovi
