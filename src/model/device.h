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

// Sets the tensor library's intra-op thread count to the machine's cores,
// unless OMP_NUM_THREADS names a count of its own. Safe to call from any thread, any number of times; only the first call acts.
void configure_tensor_threads();

}  // namespace kovi
