// StoredWeight: a weight in the form its file stores it.
//
// Weights are not widened to F32 at load: an F16 file stays half the size of
// its F32 copy and a Q8_0 file about a quarter. The products widen them as they
// read them (see kernels.h), and widening is exact, so every result is the F32
// result up to the order of summation.
//
// Forms:
//   F32, F16, BF16   `data` is a tensor of that dtype and the weight's shape;
//   Q8_0             `data` is a flat byte tensor of 34-byte blocks: an F16 scale d
//                    and 32 signed quants q, element i of a block being d · q[i].
//                    Blocks run over the elements in row-major order, so a row of
//                    a weight whose width is not a multiple of 32 starts inside a
//                    block; `first` is the element at which the weight starts.
// `data` may view a mapped file (`file` then keeps it and says whether it is
// still intact) or own its memory.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kovi {

class MappedFile;

enum class WeightFormat : uint8_t { F32, F16, BF16, Q8_0 };

struct StoredWeight {
  WeightFormat format = WeightFormat::F32;
  std::vector<int64_t> shape;  // outermost first
  at::Tensor data;
  int64_t first = 0;  // Q8_0 only
  std::shared_ptr<const MappedFile> file;

  // An F32, F16 or BF16 tensor as it is (other dtypes are widened to F32).
  static StoredWeight of(at::Tensor tensor);
  // `blocks` holds at least the blocks of `shape`'s elements.
  static StoredWeight q8_0(at::Tensor blocks, std::vector<int64_t> shape);

  bool defined() const { return data.defined(); }
  int64_t numel() const;
  // Bytes of one element (Q8_0: 0, its rows are counted in blocks).
  int64_t element_bytes() const;
  // Start of element `e` for F32/F16/BF16, or of the block holding it for Q8_0.
  const uint8_t* bytes_at(int64_t e) const;

  // The whole weight widened to an F32 CPU tensor of its shape.
  at::Tensor to_float() const;
  // Rows of a 2-D weight for `ids` (any shape of integer ids), widened: (..., columns).
  at::Tensor rows_to_float(const at::Tensor& ids) const;
};

}  // namespace kovi

namespace kovi::kernels {

struct KernelSet;

// y[i · ldy + r] = Σ_k x[i · K + k] · W[r][k] for the m rows i of x and the rows
// r in [row_begin, row_end) of the 2-D weight `w` (K columns). Serial: callers
// split rows across threads.
void dot_rows(const KernelSet& set, const StoredWeight& w, int64_t row_begin, int64_t row_end, const float* x,
              int64_t m, float* y, int64_t ldy);

// y[r − row_begin] = x · row r of the 2-D weight `w` (K columns) for the rows
// r in [row_begin, row_end), x holding K floats. Serial.
void dot_rows(const KernelSet& set, const StoredWeight& w, int64_t row_begin, int64_t row_end, const float* x,
              float* y);

// x · row r of the 2-D weight `w` (K columns), x holding K floats.
float dot_row(const KernelSet& set, const StoredWeight& w, int64_t r, const float* x);

// Rows [row_begin, row_end) of the 2-D weight `w` widened into `out` (row-major,
// K floats per row). Serial.
void widen_rows(const KernelSet& set, const StoredWeight& w, int64_t row_begin, int64_t row_end, float* out);

}  // namespace kovi::kernels
