// Matrix products of the model: linear maps and batched products.
//
// Matrix products are nearly all of the model's work. On the CPU with F32 data
// they run through oneDNN's matrix-multiply primitives (several times faster
// here than the tensor library's BLAS): a Linear packs its weight once into the
// primitive's blocked layout, and the primitives are kept per input shape.
// Everywhere else (other dtypes, other devices, a build without oneDNN) the
// tensor library's own operations compute the same products.
//
// All operations are read-only and safe to call from several threads at once.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kovi {

class ParameterBuilder;

// y = x·Wᵀ + b, with the weight W stored as (out, in).
class Linear {
 public:
  Linear() = default;
  // `weight` (out, in); `bias` (out) or an undefined tensor for none.
  Linear(const at::Tensor& weight, const at::Tensor& bias);

  // Reads "weight" (out, in) and, when `with_bias`, "bias" (out) from `b`.
  static Linear load(const ParameterBuilder& b, int64_t in, int64_t out, bool with_bias);

  // Several maps of one input stacked into one (their outputs side by side), so
  // that one product replaces several. Weights are read in the order added.
  class Stack {
   public:
    void add(const ParameterBuilder& b, int64_t in, int64_t out, bool with_bias);
    Linear build() const;

   private:
    std::vector<at::Tensor> weights_, biases_;
  };

  // (..., in) -> (..., out), in the weight's dtype.
  at::Tensor forward(const at::Tensor& x) const;

  int64_t in_features() const { return in_; }
  int64_t out_features() const { return out_; }

 private:
  struct Packed;
  at::Tensor weight_;  // plain weight, kept only when not packed
  at::Tensor bias_;
  std::shared_ptr<const Packed> packed_;
  int64_t in_ = 0;
  int64_t out_ = 0;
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

// scale · (a · b) over the last two axes: a (..., M, K), b (..., K, N) -> (..., M, N),
// with the same number of leading axes, each equal or 1 on one side. Any strides.
at::Tensor scaled_matmul(const at::Tensor& a, const at::Tensor& b, double scale = 1.0);

}  // namespace kovi
