// Writes GGUF files for tests and benchmarks: any version, every value type,
// F32 / F16 / Q8_0 tensors from libtorch tensors, and raw pieces for broken files.
#pragma once

#include "engine/files/gguf.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kovi::testing {

class GGUFWriter {
 public:
  explicit GGUFWriter(uint32_t version = 3) : version_(version) {}

  GGUFWriter& set_magic(uint32_t magic) { magic_ = magic; return *this; }
  // Tensor data offsets rounded up to multiples of `bytes` (1 to 32; the format's 32 by default).
  GGUFWriter& set_tensor_alignment(uint64_t bytes) { tensor_alignment_ = bytes; return *this; }
  // A metadata pair; keys may repeat.
  GGUFWriter& add(std::string key, const GGUFValue& value);
  // A metadata pair with any type number and hand-made value bytes (for broken files).
  GGUFWriter& add_raw(std::string key, uint32_t type, std::vector<uint8_t> value_bytes);

  // A tensor stored as `type` (F32, F16 or Q8_0; Q8_0 quantises per 32-element block).
  // The directory's dims are the tensor's shape innermost first.
  GGUFWriter& add_tensor(std::string name, const at::Tensor& tensor, GGMLType type = GGMLType::F32);
  // A directory entry with any type number and hand-made data bytes.
  GGUFWriter& add_raw_tensor(std::string name, std::vector<uint64_t> dims, uint32_t type,
                             std::vector<uint8_t> data);

  // The whole file. Tensor data is streamed from the tensors, so large files are fine.
  void write(const std::filesystem::path& path) const;
  std::vector<uint8_t> bytes() const;

  // Encodes a string or a bare value the way the file does (for hand-made pieces).
  static std::vector<uint8_t> encode_string(std::string_view s);
  static std::vector<uint8_t> encode_value(const GGUFValue& value);
  // Q8_0 blocks of a flat F32 tensor.
  static std::vector<uint8_t> quantize_q8_0(const at::Tensor& tensor);

 private:
  struct Tensor {
    std::string name;
    std::vector<uint64_t> dims;
    uint32_t type;
    at::Tensor source;           // F32 / F16 / Q8_0 from a tensor, or
    std::vector<uint8_t> raw;    // hand-made bytes
    uint64_t offset = 0;
  };
  template <typename Sink>
  void emit(Sink& sink) const;

  uint32_t version_;
  uint32_t magic_ = 0x46554747;
  uint64_t tensor_alignment_ = 32;
  std::vector<std::vector<uint8_t>> metadata_;  // encoded pairs
  std::vector<Tensor> tensors_;
};

}  // namespace kovi::testing
