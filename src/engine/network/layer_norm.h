// LayerNorm: y = (x − mean) / √(variance + eps) · weight + bias over the last axis,
// with the biased variance. Used by the vision tower and the projector.
#pragma once

#include "engine/files/builder.h"

#include <ATen/ATen.h>

namespace kovi {

struct LayerNorm {
  at::Tensor weight;  // (size)
  at::Tensor bias;    // (size)
  double eps = 1e-6;

  // Reads "weight" and "bias", each (size).
  static LayerNorm load(const ParameterBuilder& b, int64_t size, double eps) {
    LayerNorm norm;
    norm.weight = b.get("weight", {size});
    norm.bias = b.get("bias", {size});
    norm.eps = eps;
    return norm;
  }

  at::Tensor forward(const at::Tensor& x) const {
    return at::layer_norm(x, {weight.size(0)}, weight, bias, eps);
  }
};

}  // namespace kovi
