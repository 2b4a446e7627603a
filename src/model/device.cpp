#include "model/device.h"

#include <ATen/Context.h>
#include <ATen/Parallel.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace kovi {

ComputeDevice ComputeDevice::select() {
  configure_tensor_threads();
  // hasMPS() is true only on a macOS build of the library with a usable Metal device.
  if (at::hasMPS()) return ComputeDevice(c10::Device(c10::kMPS, 0));
  return ComputeDevice();
}

void configure_tensor_threads() {
  static std::once_flag once;
  std::call_once(once, [] {
    // An explicit OMP_NUM_THREADS (the tensor library's own setting) is left to stand.
    if (std::getenv("OMP_NUM_THREADS")) return;
    unsigned cores = std::thread::hardware_concurrency();
    if (cores > 0) at::set_num_threads(static_cast<int>(cores));
  });
}

}  // namespace kovi
