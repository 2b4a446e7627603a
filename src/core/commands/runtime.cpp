#include "core/commands/runtime.h"

#include <algorithm>
#include <thread>

namespace kovi {
namespace {

unsigned default_workers() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : workers_(worker_threads ? worker_threads : default_workers()),
      blocking_(blocking_threads ? blocking_threads : std::max(16u, 2 * default_workers())) {}

Runtime::~Runtime() {
  // Tasks waiting for blocking jobs hold work on the workers' pool, so the
  // workers finish first, and only then is the blocking pool empty for good.
  workers_.join();
  blocking_.join();
}

}  // namespace kovi
