#include "engine/files/builder.h"

#include "engine/error.h"
#include "engine/files/mapped_file.h"
#include "engine/files/safetensors.h"

#include <ATen/ATen.h>

#include <algorithm>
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

// Where the stored weights come from: a map, or a mapped file.
//
// A map hands each weight over and lets go of it: the model keeps what it needs
// (often a repacked copy), so the map's own reference would otherwise hold a
// second copy of every weight until the build ends. Only a weak reference stays,
// so a weight asked for again while the model still holds it is handed out again.
class ParameterBuilder::Source {
 public:
  explicit Source(StoredMap weights) : weights_(std::move(weights)) {
    for (const auto& [name, weight] : weights_) shapes_.emplace(name, weight.shape);
  }
  explicit Source(std::shared_ptr<const SafeTensorsFile> file) : file_(std::move(file)) {}

  bool contains(const std::string& name) const {
    return file_ ? file_->find(name) != nullptr : shapes_.count(name) > 0;
  }
  std::vector<int64_t> shape(const std::string& name) const {
    if (file_) return file_->find(name)->shape;
    return shapes_.at(name);
  }
  StoredWeight stored(const std::string& name) const {
    if (file_) {
      StoredWeight w = StoredWeight::of(file_->view(name));
      w.file = file_->mapping();
      note(w.file);
      return w;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = weights_.find(name); it != weights_.end()) {
      StoredWeight w = std::move(it->second);
      weights_.erase(it);
      note_locked(w.file);
      StoredWeight shell = w;
      shell.data = at::Tensor();
      handed_out_.emplace(name, Released{std::move(shell), WeakTensor(w.data.getIntrusivePtr())});
      return w;
    }
    if (auto it = handed_out_.find(name); it != handed_out_.end()) {
      if (auto alive = it->second.data.lock(); alive.defined()) {
        StoredWeight w = it->second.shell;
        w.data = at::Tensor(std::move(alive));
        return w;
      }
    }
    throw engine_error("Weight ", name, " was handed out once and has been released");
  }
  // A view of the mapping must be copied out; the map's own tensors are owned already.
  bool stores_views() const { return file_ != nullptr; }

  std::vector<std::shared_ptr<const MappedFile>> files() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
  }

 private:
  using WeakTensor = c10::weak_intrusive_ptr<c10::TensorImpl, c10::UndefinedTensorImpl>;
  struct Released {
    StoredWeight shell;  // all but the data
    WeakTensor data;
  };

  void note(const std::shared_ptr<const MappedFile>& file) const {
    std::lock_guard<std::mutex> lock(mutex_);
    note_locked(file);
  }
  void note_locked(const std::shared_ptr<const MappedFile>& file) const {
    if (file && std::find(files_.begin(), files_.end(), file) == files_.end()) files_.push_back(file);
  }

  mutable std::mutex mutex_;
  mutable StoredMap weights_;
  mutable std::unordered_map<std::string, Released> handed_out_;
  mutable std::vector<std::shared_ptr<const MappedFile>> files_;
  std::unordered_map<std::string, std::vector<int64_t>> shapes_;
  std::shared_ptr<const SafeTensorsFile> file_;
};

ParameterBuilder ParameterBuilder::from_tensors(TensorMap tensors, at::ScalarType dtype, ComputeDevice device) {
  StoredMap weights;
  weights.reserve(tensors.size());
  for (auto& [name, tensor] : tensors) weights.emplace(name, StoredWeight::of(std::move(tensor)));
  return from_stored(std::move(weights), dtype, device);
}

ParameterBuilder ParameterBuilder::from_stored(StoredMap weights, at::ScalarType dtype, ComputeDevice device) {
  return ParameterBuilder(std::make_shared<const Source>(std::move(weights)), dtype, device);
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

namespace {

void check_shape(const std::string& full, const std::vector<int64_t>& stored_shape, at::IntArrayRef shape) {
  if (at::IntArrayRef(stored_shape) != shape) {
    throw engine_error("Weight ", full, " has shape ", shape_text(stored_shape), ", expected ", shape_text(shape));
  }
}

}  // namespace

at::Tensor ParameterBuilder::get(std::string_view name, at::IntArrayRef shape) const {
  const std::string full = full_name(name);
  if (!source_->contains(full)) throw engine_error("Missing weight: ", full);
  check_shape(full, source_->shape(full), shape);
  return translate_errors([&] {
    StoredWeight stored = source_->stored(full);
    // Weights taken from a mapping are copied out, so that the model never
    // depends on the file staying mapped (or unchanged on disk).
    const bool owned = !stored.file && !source_->stores_views();
    at::Tensor plain = stored.format == WeightFormat::Q8_0 ? stored.to_float() : stored.data;
    auto options = at::TensorOptions().dtype(dtype_).device(device_.torch_device());
    return plain.to(options, /*non_blocking=*/false, /*copy=*/!owned).contiguous();
  });
}

StoredWeight ParameterBuilder::get_stored(std::string_view name, at::IntArrayRef shape) const {
  if (dtype_ != at::kFloat || !device_.torch_device().is_cpu()) return StoredWeight::of(get(name, shape));
  const std::string full = full_name(name);
  if (!source_->contains(full)) throw engine_error("Missing weight: ", full);
  check_shape(full, source_->shape(full), shape);
  StoredWeight stored = source_->stored(full);
  if (stored.format == WeightFormat::F32) return StoredWeight::of(get(name, shape));
  return stored;
}

std::vector<std::shared_ptr<const MappedFile>> ParameterBuilder::mapped_files() const { return source_->files(); }

}  // namespace kovi
