// Software prefetches that the compiler keeps.
//
// GCC counts a prefetch as free of side effects, so a loop that does nothing
// but prefetch (fetching a block of memory ahead of its use) is deleted as
// dead code at -O2: written with _mm_prefetch or __builtin_prefetch, such loops
// in the attention kernels compiled to nothing. An asm statement marked
// volatile is never deleted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovi {

// The cache line holding `p` toward the first-level cache.
inline void prefetch_to_first_level(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 0, 3);
#endif
}

// The cache line holding `p` toward the second-level cache.
inline void prefetch_to_second_level(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht1 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 0, 2);
#endif
}

// Every cache line of the `bytes` bytes from `p` toward the cache level `fetch`
// takes them to.
template <void (*fetch)(const void*)>
inline void prefetch_range(const void* p, std::size_t bytes) {
  const auto start = reinterpret_cast<uintptr_t>(p);
  for (uintptr_t line = start & ~uintptr_t(63); line < start + bytes; line += 64) {
    fetch(reinterpret_cast<const void*>(line));
  }
}

}  // namespace kovi
