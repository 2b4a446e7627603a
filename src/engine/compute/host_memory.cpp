#include "engine/compute/host_memory.h"

#include <c10/core/Allocator.h>
#include <c10/core/impl/alloc_cpu.h>

#include <algorithm>
#include <list>
#include <vector>
#include <mutex>
#include <new>
#include <unordered_map>

#include <sys/mman.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kovi {
namespace {

constexpr std::size_t kLargeBlock = std::size_t(1) << 20;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and pages fault in as usual
#endif

class CachingHostAllocator final : public c10::Allocator {
 public:
  static CachingHostAllocator& instance() {
    static CachingHostAllocator* allocator = new CachingHostAllocator();  // lives as long as its blocks
    return *allocator;
  }

  c10::DataPtr allocate(std::size_t n) const override {
    void* p = n < kLargeBlock ? c10::alloc_cpu(n) : const_cast<CachingHostAllocator*>(this)->take(n);
    return {p, p, &release, c10::Device(c10::DeviceType::CPU)};
  }

  // One deleter for both sizes, so that the library's raw allocation calls work too.
  c10::DeleterFnPtr raw_deleter() const override { return &release; }

  void release_all() {
    std::lock_guard lock(mutex_);
    for (auto& [size, p] : order_) ::munmap(p, size);
    order_.clear();
    free_.clear();
    cached_bytes_ = 0;
  }

 private:
  static void release(void* p) {
    if (p && !instance().give_back(p)) c10::free_cpu(p);
  }

  // Size classes m · 2^k with m in [8, 16): at most an eighth is wasted, and a
  // pass that repeats its shapes (every layer of a tower) finds exact matches.
  static std::size_t size_class(std::size_t n) {
    std::size_t step = std::size_t(1) << 20;
    while (n > 16 * step) step <<= 1;
    return (n + step - 1) / step * step;
  }

  void* take(std::size_t n) {
    const std::size_t size = size_class(n);
    {
      std::lock_guard lock(mutex_);
      auto it = free_.find(size);
      if (it != free_.end() && !it->second.empty()) {
        auto block = it->second.back();
        it->second.pop_back();
        void* p = block->second;
        order_.erase(block);
        cached_bytes_ -= size;
        live_[p] = size;
        return p;
      }
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      release_all();  // the cache may hold what the system lacks
      p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
    }
#ifdef __linux__
    ::madvise(p, size, MADV_POPULATE_WRITE);
#endif
    std::lock_guard lock(mutex_);
    live_[p] = size;
    return p;
  }

  // False when `p` is not a large block of ours (then it came from the default allocator).
  bool give_back(void* p) {
    std::lock_guard lock(mutex_);
    auto it = live_.find(p);
    if (it == live_.end()) return false;
    const std::size_t size = it->second;
    live_.erase(it);
    order_.emplace_back(size, p);
    free_[size].push_back(std::prev(order_.end()));
    cached_bytes_ += size;
    // Over the bound, the blocks freed longest ago go back to the system.
    while (cached_bytes_ > kHostMemoryCacheLimit) {
      auto [old_size, old_p] = order_.front();
      auto& same = free_[old_size];
      same.erase(std::find(same.begin(), same.end(), order_.begin()));
      order_.pop_front();
      cached_bytes_ -= old_size;
      ::munmap(old_p, old_size);
    }
    return true;
  }

  using Order = std::list<std::pair<std::size_t, void*>>;  // free blocks, oldest first

  std::mutex mutex_;
  Order order_;
  std::unordered_map<std::size_t, std::vector<Order::iterator>> free_;  // by size class
  std::unordered_map<void*, std::size_t> live_;
  std::size_t cached_bytes_ = 0;
};

}  // namespace

void install_host_memory_cache() {
  static std::once_flag once;
  std::call_once(once, [] { c10::SetAllocator(c10::DeviceType::CPU, &CachingHostAllocator::instance(), 1); });
}

void release_host_memory_cache() { CachingHostAllocator::instance().release_all(); }

void trim_host_memory() {
  release_host_memory_cache();
#ifdef __GLIBC__
  // Freed small and medium blocks stay in the heap's arenas until trimmed.
  ::malloc_trim(0);
#endif
}

}  // namespace kovi
