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
// environment sets no wait policy; see device.cpp), and every recognition sizes its thread team
// to the cores that other programs leave free, so that a busy desktop slows a
// recognition down in proportion instead of stalling it at every barrier.
// OMP_NUM_THREADS, when set, fixes the count instead.

// Sets the tensor library's default thread count to the machine's cores, unless
// OMP_NUM_THREADS names a count of its own, and starts watching the machine's
// load. Safe to call from any thread, any number of times; only the first call acts.
void configure_tensor_threads();

// Sizes the thread team of the calling thread's parallel regions (the tensor
// library's and the matrix products') to the cores free right now, between 1
// and the machine's cores, and returns the count. With OMP_NUM_THREADS set it
// only returns that count. Cheap (a few reads of /proc); called at the start of
// each recognition and now and then during one, on the recognition's thread.
int adapt_tensor_threads();

// The thread count for `cores` cores of which `busy_elsewhere` (a number of
// cores, fractional) are taken by other work.
int threads_for_free_cores(int cores, double busy_elsewhere);

// Tasks of other programs (and of other threads of this process outside its
// parallel regions) that are running or waiting for a core, estimated from a few
// samples of the kernel's run queue taken over about a millisecond.
double runnable_elsewhere();

// The spin count that idle OpenMP threads use when the environment sets none.
const char* openmp_spin_count();

}  // namespace kovi
