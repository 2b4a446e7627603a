#include "model/attention.h"

#include "model/linear.h"

#include <ATen/ATen.h>

#include <algorithm>

namespace kovi {

at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                     const at::Tensor& mask) {
  const int64_t batch = q.size(0), heads = q.size(1), rows = q.size(2), head_dim = q.size(3);
  const int64_t kv_heads = k.size(1), keys = k.size(2);
  TORCH_CHECK(kv_heads > 0 && heads % kv_heads == 0, "attention: ", heads,
              " query heads cannot share ", kv_heads, " key/value heads");
  TORCH_CHECK(v.size(1) == kv_heads && v.size(2) == keys, "attention: keys ", k.sizes(),
              " and values ", v.sizes(), " differ");
  const int64_t group = heads / kv_heads;
  const int64_t value_dim = v.size(3);

  at::Tensor k_t = k.transpose(-2, -1);  // (B, KV, D, T), a strided view
  at::Tensor expanded_mask;
  if (mask.defined()) expanded_mask = mask.to(q.scalar_type()).expand({batch, heads, rows, keys});

  // (B, S, H, Dv): written block by block, then read as (B, S, H·Dv) without a copy.
  at::Tensor out = at::empty({batch, rows, heads, value_dim}, q.options());
  const int64_t per_row = std::max<int64_t>(1, batch * heads * keys);
  const int64_t block = std::clamp<int64_t>(int64_t(kAttentionScoreBudget) / per_row, 1, std::max<int64_t>(rows, 1));

  for (int64_t start = 0; start < rows; start += block) {
    const int64_t n = std::min(block, rows - start);
    // Queries of one key/value group side by side: (B, KV, G·n, D).
    at::Tensor qb = q.narrow(2, start, n).reshape({batch, kv_heads, group * n, head_dim});
    at::Tensor scores = scaled_matmul(qb, k_t, scale);  // (B, KV, G·n, T)
    if (expanded_mask.defined()) {
      scores = scores.view({batch, kv_heads, group, n, keys});
      scores.add_(expanded_mask.narrow(2, start, n).view({batch, kv_heads, group, n, keys}));
      scores = scores.view({batch, kv_heads, group * n, keys});
    }
    at::Tensor probs = at::softmax(scores, -1);
    at::Tensor ob = scaled_matmul(probs, v);  // (B, KV, G·n, Dv)
    out.narrow(1, start, n).copy_(ob.view({batch, heads, n, value_dim}).transpose(1, 2));
  }
  return out.view({batch, rows, heads * value_dim});
}

}  // namespace kovi
