// ParameterBuilder: the one road by which weights reach the model.
//
// Made over an in-memory map of weights (the GGUF loader's weight map, each as
// stored) or over a memory-mapped `model.safetensors`. The model's parts ask it
// for each weight by name and expected shape: get() hands out an owned,
// contiguous tensor of the builder's dtype on the builder's device, converting
// what is stored (F32, F16, BF16 or Q8_0) as needed; get_stored() hands out the
// weight as stored, for the products that read it so (see linear.h).
//
// Names: a builder carries a prefix; push_prefix() gives a builder whose names
// are the prefix parts joined with "." (a layer index is written in decimal):
//   root.push_prefix("visual").push_prefix("vision_model").get("post_layernorm.weight", {1152})
//   asks for "visual.vision_model.post_layernorm.weight".
//
// Copies are cheap and share the source. Thread-safe for concurrent reads.
#pragma once

#include "engine/compute/stored_weight.h"
#include "engine/device.h"

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kovi {

class MappedFile;
class SafeTensorsFile;

class ParameterBuilder {
 public:
  using TensorMap = std::unordered_map<std::string, at::Tensor>;
  using StoredMap = std::unordered_map<std::string, StoredWeight>;

  // Over a weight map (moved in); F16 and BF16 tensors count as stored so. Never fails.
  static ParameterBuilder from_tensors(TensorMap tensors, at::ScalarType dtype, ComputeDevice device);
  static ParameterBuilder from_stored(StoredMap weights, at::ScalarType dtype, ComputeDevice device);
  // Over the memory-mapped file at `path`. Throws EngineError when the file cannot
  // be opened or its header is malformed (see SafeTensorsFile).
  static ParameterBuilder from_safetensors(const std::filesystem::path& path, at::ScalarType dtype,
                                           ComputeDevice device);

  // A builder for the names under `part` (or under the decimal `index`).
  ParameterBuilder push_prefix(std::string_view part) const;
  ParameterBuilder push_prefix(std::size_t index) const;

  // The weight `name` under this builder's prefix, checked against `shape`.
  // Throws EngineError naming the full weight name when it is absent, and both
  // shapes when it has another shape.
  at::Tensor get(std::string_view name, at::IntArrayRef shape) const;
  // The same weight as stored, when the builder computes in F32 on the CPU (and
  // what get() gives otherwise). F32 weights are always owned copies; others
  // may view a mapped file.
  StoredWeight get_stored(std::string_view name, at::IntArrayRef shape) const;
  bool contains(std::string_view name) const;

  // The mapped files that the weights handed out so far view.
  std::vector<std::shared_ptr<const MappedFile>> mapped_files() const;

  // `name` with this builder's prefix in front.
  std::string full_name(std::string_view name) const;

  at::ScalarType dtype() const { return dtype_; }
  const ComputeDevice& device() const { return device_; }

 private:
  class Source;
  ParameterBuilder(std::shared_ptr<const Source> source, at::ScalarType dtype, ComputeDevice device)
      : source_(std::move(source)), dtype_(dtype), device_(device) {}

  std::shared_ptr<const Source> source_;
  std::string prefix_;
  at::ScalarType dtype_;
  ComputeDevice device_;
};

}  // namespace kovi
