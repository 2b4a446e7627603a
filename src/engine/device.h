// ComputeDevice: where the engine's tensors live and its arithmetic runs.
//
// The Metal (MPS) device of the tensor library when one can be created, else
// the CPU. A copy names the same device. Callers choose the device (see
// ComputeDevice::select) and move it into a loader, which keeps it in the engine.
#pragma once

#include <c10/core/Device.h>

#include <string>

namespace kovi {

class ComputeDevice {
 public:
  // The CPU.
  ComputeDevice() : device_(c10::kCPU) {}

  static ComputeDevice cpu() { return ComputeDevice(); }

  // Metal device 0 when the tensor library can create it, else the CPU, without a message.
  static ComputeDevice select();

  bool is_metal() const { return device_.is_mps(); }
  const c10::Device& torch_device() const { return device_; }
  // "cpu" or "mps:0".
  std::string name() const { return device_.str(); }

  friend bool operator==(const ComputeDevice& a, const ComputeDevice& b) {
    return a.device_ == b.device_;
  }

 private:
  explicit ComputeDevice(c10::Device device) : device_(device) {}
  c10::Device device_;
};

// The tensor library's threads. Idle OpenMP threads spin only briefly before they
// sleep (a program that links the engine sets GOMP_SPINCOUNT for itself when the
// environment sets no wait policy; see device.cpp). Every recognition runs on one
// thread per core, also on a busy machine: its work is claimed in small pieces by
// whichever threads the scheduler runs (StepTeam for decode steps, claimed loops
// elsewhere), so a thread waiting for a core holds up little, and fewer threads
// would only take a smaller share of the machine. OMP_NUM_THREADS, when set,
// fixes the count instead.

// Sets the tensor library's default thread count to the machine's cores, unless
// OMP_NUM_THREADS names a count of its own. Safe to call from any thread, any
// number of times; only the first call acts.
void configure_tensor_threads();

// Gives the calling thread's parallel regions (the tensor library's and the
// matrix products') the engine's thread count and returns it: the machine's
// cores, or OMP_NUM_THREADS when set. Called at the start of each recognition,
// on the recognition's thread.
int prepare_tensor_threads();

// The spin count that idle OpenMP threads use when the environment sets none.
const char* openmp_spin_count();

}  // namespace kovi
