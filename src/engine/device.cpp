#include "engine/device.h"

#include <ATen/Context.h>
#include <ATen/Parallel.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <omp.h>
#include <unistd.h>

namespace kovi {

ComputeDevice ComputeDevice::select() {
  configure_tensor_threads();
  // hasMPS() is true only on a macOS build of the library with a usable Metal device.
  if (at::hasMPS()) return ComputeDevice(c10::Device(c10::kMPS, 0));
  return ComputeDevice();
}

namespace {

// Idle OpenMP threads spin this many rounds before they sleep.
//
// The runtime (libgomp) reads its environment once, in its own constructor, and
// by default lets an idle thread spin for about 300,000 rounds (milliseconds)
// before it sleeps. On a quiet machine that saves a wake-up per parallel
// region; on a busy one the spinning threads take the cores from programs that
// have work, the scheduler then treats ours as hogs, and every barrier waits
// for a thread that is not running: decode steps become tens of times slower.
// 20,000 rounds (a fraction of a millisecond) is as fast as spinning between
// the back-to-back regions of a pass, yet gives the cores back soon.
constexpr const char* kSpinCount = "20000";

// Runs before main. The runtime has read its environment by now, and no
// constructor of ours can run before it (the loader initialises it with the
// tensor library, ahead of anything that could set the variable), so a program
// started without a setting sets one and starts itself again, once: the new
// image inherits it. An explicit OMP_WAIT_POLICY or GOMP_SPINCOUNT is the user's.
//
// The restart executes the program's own file, found through /proc/self/exe,
// with the same argv: the kernel names a process after the file it executes,
// so executing the link itself would rename the program "exe", and pgrep -x,
// killall, top and the desktop's task lists would no longer find it.
__attribute__((constructor)) void restart_with_bounded_spinning(int, char** argv, char**) {
#ifdef __linux__
  if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT")) return;
  if (!argv || !argv[0] || ::setenv("GOMP_SPINCOUNT", kSpinCount, 0) != 0) return;
  char program[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program);
  if (length > 0 && std::size_t(length) < sizeof program) {
    program[length] = '\0';
    ::execv(program, argv);
  }
  // The file is gone from its path (replaced or removed since the start): the link
  // still reaches it, at the price of the name.
  ::execv("/proc/self/exe", argv);
  // Not restarted (no /proc): this process keeps the runtime's default; its children get the setting.
#endif
}

int machine_cores() {
  static const int cores = [] {
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
  }();
  return cores;
}

bool threads_fixed_by_environment() {
  static const bool fixed = std::getenv("OMP_NUM_THREADS") != nullptr;
  return fixed;
}

}  // namespace

void configure_tensor_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    // An explicit OMP_NUM_THREADS (the tensor library's own setting) is left to stand.
    if (threads_fixed_by_environment()) return;
    at::set_num_threads(machine_cores());
  });
}

const char* openmp_spin_count() { return kSpinCount; }

int prepare_tensor_threads() {
  configure_tensor_threads();
  // The calling thread takes the library's default first, so that its lazy
  // initialisation cannot later undo the count set here.
  at::internal::lazy_init_num_threads();
  if (threads_fixed_by_environment()) return at::get_num_threads();
  const int threads = machine_cores();
  // Only this thread's regions: a thread that set a count of its own keeps it elsewhere.
  if (omp_get_max_threads() != threads) omp_set_num_threads(threads);
  return threads;
}

}  // namespace kovi
