#include "model/builder.h"

#include "model/error.h"
#include "model/safetensors.h"

#include <ATen/ATen.h>

#include <mutex>
#include <sstream>

namespace kovi {
namespace {

std::string shape_text(at::IntArrayRef shape) {
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
  out << "]";
  return out.str();
}

}  // namespace

// Where the stored tensors come from: a map, or a mapped file.
//
// A map hands each tensor over and lets go of it: the model keeps what it needs
// (often a repacked copy), so the map's own reference would otherwise hold a
// second copy of every weight until the build ends. Only a weak reference stays,
// so a weight asked for again while the model still holds it is handed out again.
class ParameterBuilder::Source {
 public:
  explicit Source(TensorMap tensors) : tensors_(std::move(tensors)) {
    for (const auto& [name, tensor] : tensors_) shapes_.emplace(name, tensor.sizes().vec());
  }
  explicit Source(std::shared_ptr<const SafeTensorsFile> file) : file_(std::move(file)) {}

  bool contains(const std::string& name) const {
    return file_ ? file_->find(name) != nullptr : shapes_.count(name) > 0;
  }
  std::vector<int64_t> shape(const std::string& name) const {
    if (file_) return file_->find(name)->shape;
    return shapes_.at(name);
  }
  at::Tensor stored(const std::string& name) const {
    if (file_) return file_->view(name);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = tensors_.find(name); it != tensors_.end()) {
      at::Tensor tensor = std::move(it->second);
      tensors_.erase(it);
      handed_out_.emplace(name, WeakTensor(tensor.getIntrusivePtr()));
      return tensor;
    }
    if (auto it = handed_out_.find(name); it != handed_out_.end()) {
      if (auto alive = it->second.lock(); alive.defined()) return at::Tensor(std::move(alive));
    }
    throw engine_error("Weight ", name, " was handed out once and has been released");
  }
  // A view of the mapping must be copied out; the map's own tensors are owned already.
  bool stores_views() const { return file_ != nullptr; }

 private:
  using WeakTensor = c10::weak_intrusive_ptr<c10::TensorImpl, c10::UndefinedTensorImpl>;

  mutable std::mutex mutex_;
  mutable TensorMap tensors_;
  mutable std::unordered_map<std::string, WeakTensor> handed_out_;
  std::unordered_map<std::string, std::vector<int64_t>> shapes_;
  std::shared_ptr<const SafeTensorsFile> file_;
};

ParameterBuilder ParameterBuilder::from_tensors(TensorMap tensors, at::ScalarType dtype, ComputeDevice device) {
  return ParameterBuilder(std::make_shared<const Source>(std::move(tensors)), dtype, device);
}

ParameterBuilder ParameterBuilder::from_safetensors(const std::filesystem::path& path, at::ScalarType dtype,
                                                    ComputeDevice device) {
  return ParameterBuilder(std::make_shared<const Source>(SafeTensorsFile::open(path)), dtype, device);
}

ParameterBuilder ParameterBuilder::push_prefix(std::string_view part) const {
  ParameterBuilder child = *this;
  child.prefix_ = full_name(part);
  return child;
}

ParameterBuilder ParameterBuilder::push_prefix(std::size_t index) const {
  return push_prefix(std::to_string(index));
}

std::string ParameterBuilder::full_name(std::string_view name) const {
  if (prefix_.empty()) return std::string(name);
  std::string full = prefix_;
  full += '.';
  full += name;
  return full;
}

bool ParameterBuilder::contains(std::string_view name) const { return source_->contains(full_name(name)); }

at::Tensor ParameterBuilder::get(std::string_view name, at::IntArrayRef shape) const {
  const std::string full = full_name(name);
  if (!source_->contains(full)) throw engine_error("Missing weight: ", full);
  auto stored_shape = source_->shape(full);
  if (at::IntArrayRef(stored_shape) != shape) {
    throw engine_error("Weight ", full, " has shape ", shape_text(stored_shape), ", expected ", shape_text(shape));
  }
  return translate_errors([&] {
    at::Tensor stored = source_->stored(full);
    // Weights taken from the mapping are copied out, so that the model never
    // depends on the file staying mapped (or unchanged on disk).
    auto options = at::TensorOptions().dtype(dtype_).device(device_.torch_device());
    return stored.to(options, /*non_blocking=*/false, /*copy=*/source_->stores_views()).contiguous();
  });
}

}  // namespace kovi
