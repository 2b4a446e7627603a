// Writes `model.safetensors` files for tests and benchmarks: tensors stored as
// F32, F16 or BF16, and hand-made headers and data for broken files.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kovi::testing {

// Writes `tensors` in the given order, each converted to `stored` (F32, F16 or BF16).
void write_safetensors(const std::filesystem::path& path,
                       const std::vector<std::pair<std::string, at::Tensor>>& tensors,
                       at::ScalarType stored = at::kFloat);

// Writes the 8-byte length of `header` (or `declared_length` when given), the
// header text and `data` as they are.
void write_raw_safetensors(const std::filesystem::path& path, const std::string& header,
                           const std::vector<uint8_t>& data, int64_t declared_length = -1);

}  // namespace kovi::testing
