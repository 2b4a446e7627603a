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
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#ifdef _OPENMP
#include <omp.h>
#endif

namespace kovi {

// A moment's pause in a loop that waits for another thread.
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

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

// Within its scope the tensor library's operations and oneDNN's primitives run
// on the calling thread alone: for work that other threads already share out
// (a StepTeam job), where an operation that started threads of its own would
// only set them against the team.
class SerialOperations {
 public:
  SerialOperations() {
#ifdef _OPENMP
    at::internal::lazy_init_num_threads();  // or a thread's first operation would set its count again
    saved_ = omp_get_max_threads();
    omp_set_num_threads(1);
#endif
  }
  ~SerialOperations() {
#ifdef _OPENMP
    omp_set_num_threads(saved_);
#endif
  }
  SerialOperations(const SerialOperations&) = delete;
  SerialOperations& operator=(const SerialOperations&) = delete;

 private:
  int saved_ = 1;
};

}  // namespace kovi
