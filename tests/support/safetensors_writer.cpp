/*
 * Writes safetensors files: an 8-byte header length, a JSON header, then the tensor bytes back to
 * back. write_safetensors converts the tensors and computes their offsets before it opens the
 * file, while write_raw_safetensors puts down whatever header, data and length it is given, so
 * tests can make malformed files.
 */
#include "support/safetensors_writer.h"

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace kovi::testing {
namespace {

const char* dtype_name(at::ScalarType type) {
  switch (type) {
    case at::kFloat: return "F32";
    case at::kHalf: return "F16";
    case at::kBFloat16: return "BF16";
    default: throw std::invalid_argument("safetensors writer stores F32, F16 or BF16 only");
  }
}

void write_bytes(std::ofstream& out, const void* data, std::size_t size) {
  out.write(static_cast<const char*>(data), std::streamsize(size));
}

}  // namespace

void write_safetensors(const std::filesystem::path& path,
                       const std::vector<std::pair<std::string, at::Tensor>>& tensors, at::ScalarType stored) {
  // The ordered variant keeps the header in the order of `tensors`, matching the data.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::vector<at::Tensor> data;
  uint64_t offset = 0;
  for (const auto& [name, tensor] : tensors) {
    // Contiguous CPU memory lets the bytes be written later in one piece from data_ptr().
    at::Tensor t = tensor.to(at::kCPU).to(stored).contiguous();
    const uint64_t bytes = uint64_t(t.numel()) * t.element_size();
    // Offsets count from the start of the data area, end exclusive: a {2, 3} F16 tensor at the
    // front takes [0, 12], and the next begins at 12.
    header[name] = {{"dtype", dtype_name(stored)}, {"shape", t.sizes().vec()}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
    data.push_back(t);
  }
  std::string text = header.dump();
  // A 61-byte header gets 3 spaces, which JSON ignores; the outer remainder turns 8 into 0 when it
  // is already aligned.
  text.append((8 - text.size() % 8) % 8, ' ');  // data area 8-byte aligned, as writers usually do
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  uint64_t length = text.size();
  uint8_t le[8];
  // Shifting gives little-endian bytes on any host: 300 becomes 2C 01 and six zeros. The length
  // includes the padding.
  for (int i = 0; i < 8; ++i) le[i] = uint8_t(length >> (8 * i));
  write_bytes(out, le, 8);
  write_bytes(out, text.data(), text.size());
  for (const at::Tensor& t : data) write_bytes(out, t.data_ptr(), std::size_t(t.numel()) * t.element_size());
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_raw_safetensors(const std::filesystem::path& path, const std::string& header,
                           const std::vector<uint8_t>& data, int64_t declared_length) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A negative value stands for the true header size; 0 and above are written as given, even when
  // they disagree with the header.
  uint64_t length = declared_length >= 0 ? uint64_t(declared_length) : header.size();
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = uint8_t(length >> (8 * i));
  write_bytes(out, le, 8);
  write_bytes(out, header.data(), header.size());
  write_bytes(out, data.data(), data.size());
}

}  // namespace kovi::testing
