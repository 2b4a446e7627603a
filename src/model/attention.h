// Scaled dot-product attention shared by the vision tower and the text decoder.
//
//   out = softmax(scale · q·kᵀ + mask) · v
//
// computed in blocks of query rows, so that the score matrix of one block stays
// within a fixed budget (a full 5120 × 5120 score matrix for 16 heads would be
// 1.6 GB). The result equals the unblocked formula row by row.
//
// Grouped-query attention: with H query heads and KV key/value heads (H a
// multiple of KV), query head j attends with key/value head ⌊j / (H / KV)⌋.
// The key/value heads are shared by reshaping the queries of each group
// together, not by copying the keys and values H / KV times.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstddef>

namespace kovi {

// q (B, H, S, D), k and v (B, KV, T, D), any strides; `mask` undefined or an
// additive F32 tensor that broadcasts to (B, H, S, T).
// Returns (B, S, H·D), contiguous, in q's dtype.
at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                     const at::Tensor& mask);

// Score elements one block may hold (16 Mi floats, 64 MB in F32).
inline constexpr std::size_t kAttentionScoreBudget = std::size_t(16) << 20;

}  // namespace kovi
