// Matrix products of the model: linear maps and batched products.
//
// Matrix products are nearly all of the model's work. On the CPU with F32 data
// they run through oneDNN's matrix-multiply primitives (several times faster
// here than the tensor library's BLAS): a Linear packs its weight once into the
// primitive's blocked layout, and the primitives are kept per input shape.
// Everywhere else (other dtypes, other devices, a build without oneDNN) the
// tensor library's own operations compute the same products.
//
// A Linear over weights kept as stored (F16, BF16, Q8_0; see stored_weight.h)
// never holds an F32 copy of them. A product of a few rows (every decode step)
// reads the stored rows through our own kernels, each output row a dot product
// accumulated in F32, parallel over output rows. A product of many rows widens
// the weight into a buffer that lives for that product only and hands it to the
// same oneDNN primitives: there the arithmetic outweighs the widening by far.
//
// All operations are read-only and safe to call from several threads at once.
#pragma once

#include "engine/compute/stored_weight.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kovi {

class ParameterBuilder;
class TiledProduct;

// y = x·Wᵀ + b, with the weight W stored as (out, in).
class Linear {
 public:
  Linear() = default;
  // `weight` (out, in); `bias` (out) or an undefined tensor for none.
  Linear(const at::Tensor& weight, const at::Tensor& bias);
  // Weights as stored, each (out_i, in), stacked by rows in order: the output is
  // their outputs side by side. All F32 parts are packed as one F32 weight.
  Linear(std::vector<StoredWeight> parts, const at::Tensor& bias);

  // Reads "weight" (out, in) and, when `with_bias`, "bias" (out) from `b`.
  static Linear load(const ParameterBuilder& b, int64_t in, int64_t out, bool with_bias);

  // Several maps of one input stacked into one (their outputs side by side), so
  // that one product replaces several. Weights are read in the order added.
  class Stack {
   public:
    void add(const ParameterBuilder& b, int64_t in, int64_t out, bool with_bias);
    Linear build() const;

   private:
    std::vector<StoredWeight> weights_;
    std::vector<at::Tensor> biases_;
  };

  // (..., in) -> (..., out), in the weight's dtype (F32 for stored weights).
  at::Tensor forward(const at::Tensor& x) const;

  // Whether product_rows() runs for this map: its weights are kept as stored on the CPU.
  bool reads_stored_rows() const { return !parts_.empty(); }
  // y[r − begin] = x · W[r] + bias[r] for the output rows r in [begin, end) and
  // one input row x (in_features() floats). Serial and read-only: callers split
  // the rows across threads as they like. Needs reads_stored_rows().
  void product_rows(int64_t begin, int64_t end, const float* x, float* y) const;
  // The stored bytes that product_rows(begin, end, ...) reads, as body(start,
  // bytes) for each part's run of rows in order. Needs reads_stored_rows().
  void for_row_bytes(int64_t begin, int64_t end, const std::function<void(const uint8_t*, int64_t)>& body) const;

  // Products of at most this many rows read the stored weights directly.
  static constexpr int64_t kRowKernelRows = 4;

  // Product state kept per map (defined where the products are).
  struct Packed;
  struct Widened;

  int64_t in_features() const { return in_; }
  int64_t out_features() const { return out_; }

 private:
  friend class TiledProduct;
  at::Tensor forward_stored(const at::Tensor& x) const;
  // body(part, first output row of the part, lo, hi) for the rows [lo, hi) of
  // each part (counted within the part) that output rows [begin, end) cover.
  using PartRows = std::function<void(const StoredWeight&, int64_t, int64_t, int64_t)>;
  void for_parts(int64_t begin, int64_t end, const PartRows& body) const;

  at::Tensor weight_;  // plain weight, kept only when not packed
  at::Tensor bias_;
  std::shared_ptr<const Packed> packed_;
  std::vector<StoredWeight> parts_;  // weights as stored; empty for an F32 map
  std::vector<int64_t> part_rows_;   // first output row of each part, then out_
  std::shared_ptr<const Widened> widened_;
  int64_t in_ = 0;
  int64_t out_ = 0;
};

// Rows [first_row, first_row + rows) by output columns [first_column, first_column + columns).
struct ProductTile {
  int64_t first_row = 0, rows = 0, first_column = 0, columns = 0;
};

// The product of m rows by a map, cut into pieces for callers that schedule the
// work themselves (a StepTeam job). A weight kept as stored is widened run by
// run (a few whole column blocks each) into oneDNN's blocked layout; an F32
// weight is in that layout from its load. Then tiles of rows by a panel of
// columns multiply it: the same steps, sizes and primitives as forward() with
// its own threads.
//
// Every piece is serial: callers run them where the tensor library and oneDNN
// are single-threaded (see SerialOperations in parallel.h). Read-only.
class TiledProduct {
 public:
  // The product of `m` (> 0) rows by `map`, or null where it does not split so
  // (a build without oneDNN, weights off the CPU, a layout without column panels).
  static std::unique_ptr<const TiledProduct> plan(const Linear& map, int64_t m);
  ~TiledProduct();

  int64_t out() const;

  // The weight packed at load (F32 weights), or null when it is widened for
  // each product: into a buffer of weight_floats() floats, in widen_runs() runs
  // that each need widen_scratch_floats() of scratch.
  const float* packed_weight() const;
  std::size_t weight_floats() const;
  int64_t widen_runs() const;
  std::size_t widen_scratch_floats() const;
  // Widens run `r` of the weight into `scratch`; store_run() copies that result
  // to its place in `weight` (weight_floats() floats).
  void widen_run(int64_t r, float* scratch) const;
  void store_run(int64_t r, const float* scratch, float* weight) const;

  // Tiles, panel by panel; no tile has more than max_tile_rows() rows or
  // max_tile_columns() columns.
  int64_t tiles() const;
  ProductTile tile(int64_t t) const;
  int64_t max_tile_rows() const;
  int64_t max_tile_columns() const;
  // out (tile rows × tile columns, dense) = rows (tile rows × in, dense) times
  // the tile's columns of the widened `weight`, plus their bias.
  void multiply_tile(int64_t t, const float* rows, const float* weight, float* out) const;

  struct Impl;

 private:
  explicit TiledProduct(std::unique_ptr<const Impl> impl);
  std::unique_ptr<const Impl> impl_;
};

// Time and work of the matrix products since the last reset, counted only while
// enabled (for benchmarks: the share of a pass spent in matrix products).
struct MatmulStats {
  double seconds = 0;
  double flops = 0;
  int64_t calls = 0;
};
void enable_matmul_stats(bool on);
MatmulStats matmul_stats();
void reset_matmul_stats();

// The instruction set oneDNN's products run on here ("avx2", "avx512_core", ...;
// its DNNL_MAX_CPU_ISA setting caps it), or "none" in a build without oneDNN.
const char* product_library_isa();

// scale · (a · b) over the last two axes: a (..., M, K), b (..., K, N) -> (..., M, N),
// with the same number of leading axes, each equal or 1 on one side. Any strides.
at::Tensor scaled_matmul(const at::Tensor& a, const at::Tensor& b, double scale = 1.0);

}  // namespace kovi
