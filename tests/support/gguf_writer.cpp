/*
 * Collects metadata pairs and tensors as encoded pieces, then lays them out as header, pairs,
 * tensor directory and data. The add calls keep the order in which they are made, and emit follows
 * it. File and memory output run the same emit and differ just in the sink. The directory comes
 * before the data, so offsets are computed from expected sizes first and must agree with what is
 * written later.
 */
#include "support/gguf_writer.h"

#include <ATen/ATen.h>
#include <c10/util/Half.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kovi::testing {
namespace {

// Appends the value's bytes as they lie in memory, so the file's byte order is the host's.
template <typename T>
void put(std::vector<uint8_t>& out, T value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

// F32 takes 4 bytes an element and F16 takes 2. Otherwise blocks of 32 elements take 34 bytes, a
// 2-byte scale and 32 codes: 33 elements need 2 blocks, 68 bytes.
uint64_t stored_bytes(uint32_t type, uint64_t n) {
  if (type == 0) return n * 4;
  if (type == 1) return n * 2;
  return (n + 31) / 32 * 34;
}

struct VectorSink {
  std::vector<uint8_t>& out;
  void write(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
};
struct FileSink {
  std::ofstream& out;
  void write(const void* p, size_t n) { out.write(static_cast<const char*>(p), static_cast<std::streamsize>(n)); }
};

}  // namespace

std::vector<uint8_t> GGUFWriter::encode_string(std::string_view s) {
  std::vector<uint8_t> out;
  put<uint64_t>(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// Gives the value without its own type number, which add writes in front of it. Array elements go
// through here too, so they carry no type each.
std::vector<uint8_t> GGUFWriter::encode_value(const GGUFValue& value) {
  std::vector<uint8_t> out;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          out = encode_string(v);
        } else if constexpr (std::is_same_v<V, GGUFValue::Array>) {
          // The first element's kind stands for the whole array, so the elements must share one
          // kind. An empty array is written with type 0.
          uint32_t element_type = v.empty() ? 0 : static_cast<uint32_t>(v.front().kind());
          put<uint32_t>(out, element_type);
          put<uint64_t>(out, v.size());
          for (const GGUFValue& e : v) {
            auto bytes = encode_value(e);
            out.insert(out.end(), bytes.begin(), bytes.end());
          }
        } else if constexpr (std::is_same_v<V, bool>) {
          put<uint8_t>(out, v ? 1 : 0);
        } else {
          put<V>(out, v);
        }
      },
      value.value);
  return out;
}

GGUFWriter& GGUFWriter::add(std::string key, const GGUFValue& value) {
  return add_raw(std::move(key), static_cast<uint32_t>(value.kind()), encode_value(value));
}

GGUFWriter& GGUFWriter::add_raw(std::string key, uint32_t type, std::vector<uint8_t> value_bytes) {
  std::vector<uint8_t> pair = encode_string(key);
  put<uint32_t>(pair, type);
  pair.insert(pair.end(), value_bytes.begin(), value_bytes.end());
  metadata_.push_back(std::move(pair));
  return *this;
}

GGUFWriter& GGUFWriter::add_tensor(std::string name, const at::Tensor& tensor, GGMLType type) {
  Tensor t;
  t.name = std::move(name);
  // A tensor of shape {2, 3} is listed with dims 3, 2.
  for (int64_t i = tensor.dim() - 1; i >= 0; --i) t.dims.push_back(static_cast<uint64_t>(tensor.size(i)));
  t.type = static_cast<uint32_t>(type);
  // One contiguous run on the CPU lets emit write the data straight from data_ptr.
  at::Tensor flat = tensor.detach().to(at::kCPU).contiguous().reshape({-1});
  if (type == GGMLType::F32) t.source = flat.to(at::kFloat).contiguous();
  else if (type == GGMLType::F16) t.source = flat.to(at::kHalf).contiguous();
  else if (type == GGMLType::Q8_0) t.raw = quantize_q8_0(flat);
  else throw std::invalid_argument("add_tensor stores F32, F16 or Q8_0");
  tensors_.push_back(std::move(t));
  return *this;
}

// The data's length is not compared with dims or type, and the next tensor's offset follows from
// that length.
GGUFWriter& GGUFWriter::add_raw_tensor(std::string name, std::vector<uint64_t> dims, uint32_t type,
                                       std::vector<uint8_t> data) {
  tensors_.push_back(Tensor{std::move(name), std::move(dims), type, {}, std::move(data)});
  return *this;
}

// Each block is scaled by its own largest magnitude: with a peak of 254 the scale is 2 and a value
// of 100 becomes 50. A short last block is filled up with zero codes.
std::vector<uint8_t> GGUFWriter::quantize_q8_0(const at::Tensor& tensor) {
  at::Tensor flat = tensor.detach().to(at::kCPU).to(at::kFloat).contiguous().reshape({-1});
  const float* x = flat.data_ptr<float>();
  const int64_t n = flat.numel();
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>((n + 31) / 32 * 34));
  for (int64_t first = 0; first < n; first += 32) {
    const int64_t count = std::min<int64_t>(32, n - first);
    float amax = 0;
    for (int64_t i = 0; i < count; ++i) amax = std::max(amax, std::abs(x[first + i]));
    const float d = amax / 127.0f;
    const uint16_t d_bits = c10::detail::fp16_ieee_from_fp32_value(d);
    put<uint16_t>(out, d_bits);
    // Codes are computed with the scale as a reader will see it, after rounding to half precision.
    // That rounding can shrink it and push the peak past 127, hence the clamp below. A scale of 0
    // gives zero codes instead of a division by zero.
    const float scale = c10::detail::fp16_ieee_to_fp32_value(d_bits);
    for (int64_t i = 0; i < 32; ++i) {
      float q = (i < count && scale != 0) ? std::round(x[first + i] / scale) : 0;
      put<int8_t>(out, static_cast<int8_t>(std::clamp(q, -127.0f, 127.0f)));
    }
  }
  return out;
}

template <typename Sink>
void GGUFWriter::emit(Sink& sink) const {
  std::vector<uint8_t> head;
  put<uint32_t>(head, magic_);
  put<uint32_t>(head, version_);
  put<uint64_t>(head, tensors_.size());
  put<uint64_t>(head, metadata_.size());
  for (const auto& pair : metadata_) head.insert(head.end(), pair.begin(), pair.end());

  // Each tensor's data starts on a boundary of tensor_alignment_ bytes (32 as the
  // format asks, less for files whose tensors are not aligned).
  uint64_t offset = 0;
  std::vector<uint64_t> offsets;
  for (const Tensor& t : tensors_) {
    offsets.push_back(offset);
    uint64_t n = 1;
    for (uint64_t d : t.dims) n *= d;
    uint64_t size = t.source.defined() ? stored_bytes(t.type, n) : t.raw.size();
    // With an alignment of 32, a tensor of 40 bytes at offset 0 puts the next one at 64.
    offset = (offset + size + tensor_alignment_ - 1) / tensor_alignment_ * tensor_alignment_;
  }
  for (size_t i = 0; i < tensors_.size(); ++i) {
    const Tensor& t = tensors_[i];
    auto name = encode_string(t.name);
    head.insert(head.end(), name.begin(), name.end());
    put<uint32_t>(head, static_cast<uint32_t>(t.dims.size()));
    for (uint64_t d : t.dims) put<uint64_t>(head, d);
    put<uint32_t>(head, t.type);
    put<uint64_t>(head, offsets[i]);
  }
  // The directory's offsets count from this padded end of the head, which is rounded to 32
  // whatever tensor_alignment_ says.
  head.resize((head.size() + 31) / 32 * 32, 0);
  sink.write(head.data(), head.size());

  static const uint8_t zeros[32] = {};
  uint64_t written = 0;
  for (size_t i = 0; i < tensors_.size(); ++i) {
    const Tensor& t = tensors_[i];
    // The gap is smaller than the alignment, which is at most 32, so the zeros array covers it.
    // Nothing is padded after the last tensor.
    if (written < offsets[i]) sink.write(zeros, offsets[i] - written), written = offsets[i];
    if (t.source.defined()) {
      size_t size = static_cast<size_t>(t.source.numel() * t.source.element_size());
      sink.write(t.source.data_ptr(), size);
      written += size;
    } else {
      sink.write(t.raw.data(), t.raw.size());
      written += t.raw.size();
    }
  }
}

void GGUFWriter::write(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path.string());
  FileSink sink{out};
  emit(sink);
  // Stream errors stick, so this one check after the flush also covers the writes made by emit.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::vector<uint8_t> GGUFWriter::bytes() const {
  std::vector<uint8_t> out;
  VectorSink sink{out};
  emit(sink);
  return out;
}

}  // namespace kovi::testing
