#include "model/host_memory.h"

#include <c10/core/Allocator.h>
#include <c10/core/impl/alloc_cpu.h>

#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include <sys/mman.h>

namespace kovi {
namespace {

constexpr std::size_t kLargeBlock = std::size_t(1) << 20;
constexpr std::size_t kGranule = std::size_t(2) << 20;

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
    for (auto& [size, p] : free_) ::munmap(p, size);
    free_.clear();
    cached_bytes_ = 0;
  }

 private:
  static void release(void* p) {
    if (p && !instance().give_back(p)) c10::free_cpu(p);
  }

  void* take(std::size_t n) {
    const std::size_t size = (n + kGranule - 1) / kGranule * kGranule;
    {
      std::lock_guard lock(mutex_);
      // Best fit, but not a block so much larger that most of it would sit idle.
      auto it = free_.lower_bound(size);
      if (it != free_.end() && it->first <= size + size / 4) {
        void* p = it->second;
        live_[p] = it->first;
        cached_bytes_ -= it->first;
        free_.erase(it);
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
    if (cached_bytes_ + size > kHostMemoryCacheLimit) {
      ::munmap(p, size);
    } else {
      free_.emplace(size, p);
      cached_bytes_ += size;
    }
    return true;
  }

  std::mutex mutex_;
  std::multimap<std::size_t, void*> free_;
  std::unordered_map<void*, std::size_t> live_;
  std::size_t cached_bytes_ = 0;
};

}  // namespace

void install_host_memory_cache() {
  static std::once_flag once;
  std::call_once(once, [] { c10::SetAllocator(c10::DeviceType::CPU, &CachingHostAllocator::instance(), 1); });
}

void release_host_memory_cache() { CachingHostAllocator::instance().release_all(); }

}  // namespace kovi
