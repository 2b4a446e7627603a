/*
 * Wraps tensors and quantized blocks as weights that keep their stored form, and turns them into
 * floats or dot products when they are read. Element positions go through bytes_at(), which gives
 * a byte address; for Q8_0 the caller must also pass the kernel the position inside that block.
 * The tensor-returning methods allocate the output for non-F32 forms and fill it through
 * widen_rows(). The row functions pick a kernel from the given set by format.
 */
#include "engine/compute/stored_weight.h"

#include "engine/compute/kernels.h"
#include "engine/error.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <cstring>

namespace kovi {

StoredWeight StoredWeight::of(at::Tensor tensor) {
  StoredWeight w;
  // The default branch leaves the format at its initial F32, which matches the tensor after
  // conversion: an int64 tensor ends up as F32 data.
  switch (tensor.scalar_type()) {
    case at::kHalf: w.format = WeightFormat::F16; break;
    case at::kBFloat16: w.format = WeightFormat::BF16; break;
    case at::kFloat: w.format = WeightFormat::F32; break;
    default: tensor = translate_errors([&] { return tensor.to(at::kFloat); }); break;
  }
  // Taken before the tensor is moved into data below.
  w.shape = tensor.sizes().vec();
  // The kernels read rows in place: they need the plain row-major layout.
  w.data = tensor.is_contiguous() ? std::move(tensor) : translate_errors([&] { return tensor.contiguous(); });
  return w;
}

// Leaves first at 0, so element 0 of the weight is the first quant of the first block.
StoredWeight StoredWeight::q8_0(at::Tensor blocks, std::vector<int64_t> shape) {
  StoredWeight w;
  w.format = WeightFormat::Q8_0;
  w.shape = std::move(shape);
  w.data = std::move(blocks);
  return w;
}

// An empty shape gives 1, a scalar; a zero dimension gives 0.
int64_t StoredWeight::numel() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

int64_t StoredWeight::element_bytes() const {
  switch (format) {
    case WeightFormat::F32: return 4;
    case WeightFormat::F16: case WeightFormat::BF16: return 2;
    case WeightFormat::Q8_0: return 0;
  }
  return 0;
}

const uint8_t* StoredWeight::bytes_at(int64_t e) const {
  const auto* base = static_cast<const uint8_t*>(data.data_ptr());
  // Dividing before multiplying rounds down to a block start: with first 0, element 70 lies in
  // block 70 / 32 = 2, at byte 68, and the caller must skip 70 % 32 = 6 quants.
  if (format == WeightFormat::Q8_0) return base + (first + e) / kQ8BlockElements * kQ8BlockBytes;
  return base + e * element_bytes();
}

namespace {

// Elements [begin, end) of `w` into `out`, in parallel over runs of whole rows
// of a flat view.
void widen_range(const StoredWeight& w, int64_t begin, int64_t end, float* out) {
  const auto& set = kernels::best_kernels();
  StoredWeight flat = w;
  // With K = 1 a row number is an element number, so a thread's run may start anywhere, even
  // inside a Q8_0 block. Copying the weight shares its data.
  flat.shape = {w.numel(), 1};  // one element per "row": widen_rows of any run
  at::parallel_for(begin, end, 1 << 16, [&](int64_t b, int64_t e) {
    kernels::widen_rows(set, flat, b, e, out + (b - begin));
  });
}

}  // namespace

at::Tensor StoredWeight::to_float() const {
  return translate_errors([&] {
    // No copy is made when the data is already contiguous on the CPU, so the result can share
    // memory with the weight.
    if (format == WeightFormat::F32) return data.contiguous().to(at::kCPU).view(shape);
    // The kernels read through a raw pointer and know nothing of strides or devices.
    TORCH_CHECK(data.device().is_cpu() && data.is_contiguous(), "stored weight must be contiguous on the CPU");
    at::Tensor out = at::empty(shape, at::kFloat);
    widen_range(*this, 0, numel(), out.data_ptr<float>());
    return out;
  });
}

at::Tensor StoredWeight::rows_to_float(const at::Tensor& ids) const {
  return translate_errors([&] {
    TORCH_CHECK(shape.size() == 2, "row lookup needs a 2-D weight");
    if (format == WeightFormat::F32) return at::embedding(data, ids.to(at::kLong));
    const int64_t rows = shape[0], columns = shape[1];
    at::Tensor flat_ids = ids.to(at::kCPU, at::kLong).contiguous().view(-1);
    auto sizes = ids.sizes().vec();
    // Ids of shape (2, 3) with 8 columns fill a 6 × 8 buffer, viewed as (2, 3, 8) at the end.
    sizes.push_back(columns);
    at::Tensor out = at::empty({flat_ids.numel(), columns}, at::kFloat);
    const int64_t* id = flat_ids.data_ptr<int64_t>();
    for (int64_t i = 0; i < flat_ids.numel(); ++i) {
      // Must precede the read: widen_rows() does no bounds check of its own.
      TORCH_CHECK(id[i] >= 0 && id[i] < rows, "index ", id[i], " is out of range for ", rows, " rows");
      kernels::widen_rows(kernels::best_kernels(), *this, id[i], id[i] + 1, out.data_ptr<float>() + i * columns);
    }
    return out.view(sizes);
  });
}

}  // namespace kovi

namespace kovi::kernels {

float dot_row(const KernelSet& set, const StoredWeight& w, int64_t r, const float* x) {
  const int64_t K = w.shape[1];
  const uint8_t* row = w.bytes_at(r * K);
  switch (w.format) {
    case WeightFormat::F32: return set.dot_f32(reinterpret_cast<const float*>(row), x, K);
    case WeightFormat::F16: return set.dot_f16(reinterpret_cast<const uint16_t*>(row), x, K);
    case WeightFormat::BF16: return set.dot_bf16(reinterpret_cast<const uint16_t*>(row), x, K);
    // With K = 40 and first 0, row 1 starts at element 40: block 1, offset 8.
    default: return set.dot_q8_0(row, (w.first + r * K) % kQ8BlockElements, x, K);
  }
}

void dot_rows(const KernelSet& set, const StoredWeight& w, int64_t row_begin, int64_t row_end, const float* x,
              float* y) {
  const int64_t K = w.shape[1], rows = row_end - row_begin;
  if (rows <= 0) return;
  const uint8_t* start = w.bytes_at(row_begin * K);
  if (w.format == WeightFormat::F16) return set.dots_f16(reinterpret_cast<const uint16_t*>(start), K, rows, x, y);
  // Q8_0 rows of whole blocks, each starting at one.
  if (w.format == WeightFormat::Q8_0 && K % kQ8BlockElements == 0 && w.first % kQ8BlockElements == 0) {
    return set.dots_q8_0(start, K, rows, x, y);
  }
  // Takes F32, BF16 and the Q8_0 rows that may start inside a block, each needing its own offset.
  for (int64_t r = 0; r < rows; ++r) y[r] = dot_row(set, w, row_begin + r, x);
}

void dot_rows(const KernelSet& set, const StoredWeight& w, int64_t row_begin, int64_t row_end, const float* x,
              int64_t m, float* y, int64_t ldy) {
  const int64_t K = w.shape[1];
  // The single-vector overload writes from y[0] for row_begin, while here y is indexed by the
  // absolute row, hence the shift.
  if (m == 1) return dot_rows(set, w, row_begin, row_end, x, y + row_begin);
  for (int64_t r = row_begin; r < row_end; ++r) {
    for (int64_t i = 0; i < m; ++i) y[i * ldy + r] = dot_row(set, w, r, x + i * K);
  }
}

void widen_rows(const KernelSet& set, const StoredWeight& w, int64_t row_begin, int64_t row_end, float* out) {
  const int64_t K = w.shape[1];
  // Consecutive rows are adjacent in row-major order, so one kernel call covers the whole run,
  // across row ends.
  const int64_t n = (row_end - row_begin) * K;
  const uint8_t* start = w.bytes_at(row_begin * K);
  switch (w.format) {
    case WeightFormat::F32: std::memcpy(out, start, std::size_t(n) * sizeof(float)); break;
    case WeightFormat::F16: set.widen_f16(reinterpret_cast<const uint16_t*>(start), n, out); break;
    case WeightFormat::BF16: set.widen_bf16(reinterpret_cast<const uint16_t*>(start), n, out); break;
    default: set.widen_q8_0(start, (w.first + row_begin * K) % kQ8BlockElements, n, out); break;
  }
}

}  // namespace kovi::kernels
