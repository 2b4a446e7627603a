#include "engine/network/attention.h"

#include "engine/compute/cpu_isa.h"
#include "engine/compute/parallel.h"
#include "engine/compute/prefetch.h"
#include "engine/network/linear.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12 warns about the deliberately undefined lanes inside its own AVX-512 reductions.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#define KOVI_FUSED_ATTENTION 1
#endif

namespace kovi {

namespace {

// The blocked two-product form: scores of a block of query rows through
// memory, the library's softmax, then the product with the values.
at::Tensor attention_by_blocks(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                               const at::Tensor& mask) {
  const int64_t batch = q.size(0), heads = q.size(1), rows = q.size(2), head_dim = q.size(3);
  const int64_t kv_heads = k.size(1), keys = k.size(2);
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

// One query row of one head against `length` cached keys and values (rows
// head_dim apart), unnormalised: with m the largest of the scaled scores
// scale · q·kⱼ, acc = Σⱼ e^(sⱼ − m) · vⱼ and sum = Σⱼ e^(sⱼ − m). `scores` holds
// `length` floats. This is the form for CPUs without AVX2.
struct PartialRow {
  float max = -std::numeric_limits<float>::infinity();
  float sum = 0;
};

PartialRow attend_partial_portable(const float* q, const float* keys, const float* values, int64_t length,
                                   int64_t head_dim, float scale, float* scores, float* acc_out) {
  PartialRow row;
  for (int64_t j = 0; j < length; ++j) {
    const float* key = keys + j * head_dim;
    float dot = 0;
    for (int64_t d = 0; d < head_dim; ++d) dot += q[d] * key[d];
    scores[j] = dot * scale;
    row.max = std::max(row.max, scores[j]);
  }
  std::fill(acc_out, acc_out + head_dim, 0.0f);
  for (int64_t j = 0; j < length; ++j) {
    const float p = std::exp(scores[j] - row.max);
    row.sum += p;
    const float* value = values + j * head_dim;
    for (int64_t d = 0; d < head_dim; ++d) acc_out[d] += p * value[d];
  }
  return row;
}

constexpr int64_t kLanes = 16;
constexpr int64_t kMaxValueVectors = 8;  // value rows of up to 128 floats in the vector forms
constexpr int64_t kMinDecodeRun = 64;    // fewest positions a decode step's attention task takes
// How much longer a decode step's first runs are than its last (see
// DecodeAttentionSplit::slope). The threads that claim a phase's first tasks
// were waiting at the end of the phase before and have fetched their run's keys
// and values ahead; the last to claim come from that phase's slowest chunk
// and find theirs in memory. With runs of one length the phase ended with the
// last-claimed task, half again as long as the first; with these it ended
// about a tenth sooner. The fetch ahead only covers the first blocks of a run:
// at 0.35 the first tasks took a quarter longer than the last and the phase
// ended with them, about 2 per cent later than at this slope.
constexpr float kDecodeRunSlope = 0.2f;

#ifdef KOVI_FUSED_ATTENTION

// ---- Fused attention on 16-wide vectors
//
// For each head and block of kQueryBlock query rows, the keys are visited in
// blocks of kKeyBlock. A block's scores live only in a small buffer (32 KB, in
// the core's first-level cache): the running maximum m and sum l of each row
// are updated with the block (online softmax), the row's output accumulator is
// rescaled by exp(m_old − m_new), and the block's probabilities are multiplied
// into it. Nothing of size rows × keys ever reaches memory. The keys are first
// laid out transposed per key block and the values padded to whole vectors, so
// that both products run as register-tiled broadcast-and-multiply-add loops.

constexpr int64_t kQueryBlock = 64;
constexpr int64_t kKeyBlock = 128;
constexpr int64_t kValueKeys = 64;  // keys of a block whose wide values meet every query row of it at a time

// The coefficients of e^r's degree-7 Taylor polynomial, highest first (Horner's rule).
constexpr int kExpTerms = 8;
constexpr float kExpTaylor[kExpTerms] = {1.0f / 5040, 1.0f / 720, 1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f};

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,fma")

// e^x on 16 lanes: x = n·ln2 + r with |r| ≤ ln2/2, e^r by its degree-7 Taylor
// polynomial (relative error below 2e-8 there), scaled by 2^n. Lanes below
// −87.3 (where e^x leaves the normal floats), −inf included, give 0.
inline __m512 exp16(__m512 x) {
  const __m512 log2e = _mm512_set1_ps(1.44269504088896341f);
  const __m512 ln2_hi = _mm512_set1_ps(0.693359375f);
  const __m512 ln2_lo = _mm512_set1_ps(-2.12194440e-4f);
  const __mmask16 live = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.3f), _CMP_GE_OQ);
  x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.3f)), _mm512_set1_ps(88.7f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, ln2_hi, x);
  r = _mm512_fnmadd_ps(n, ln2_lo, r);
  __m512 p = _mm512_set1_ps(kExpTaylor[0]);
  for (int i = 1; i < kExpTerms; ++i) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpTaylor[i]));
  return _mm512_maskz_mov_ps(live, _mm512_scalef_ps(p, n));
}

// scores[r][0, 32) = scale · Σ_d q_r[d] · kt[d][0, 32) for 8 query rows; kt rows are kKeyBlock apart.
inline void score_tile(const float* const* q_rows, const float* kt, int64_t head_dim, float scale,
                       float* scores) {
  // The tiles' loops are unrolled so that the accumulators stay in registers.
  __m512 acc[8][2];
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_ps();
  for (int64_t d = 0; d < head_dim; ++d) {
    const __m512 k0 = _mm512_loadu_ps(kt + d * kKeyBlock);
    const __m512 k1 = _mm512_loadu_ps(kt + d * kKeyBlock + kLanes);
#pragma GCC unroll 8
    for (int r = 0; r < 8; ++r) {
      const __m512 qv = _mm512_set1_ps(q_rows[r][d]);
      acc[r][0] = _mm512_fmadd_ps(qv, k0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(qv, k1, acc[r][1]);
    }
  }
  const __m512 s = _mm512_set1_ps(scale);
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) {
    _mm512_storeu_ps(scores + r * kKeyBlock, _mm512_mul_ps(acc[r][0], s));
    _mm512_storeu_ps(scores + r * kKeyBlock + kLanes, _mm512_mul_ps(acc[r][1], s));
  }
}

// acc rows [r0, r0 + R) += probs[r][0, n) · values[0, n) over NV vectors per row.
template <int NV, int R>
inline void value_tile(const float* probs, const float* values, int64_t n, float* acc_rows) {
  constexpr int64_t stride = NV * kLanes;
  __m512 acc[R][NV];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < NV; ++c) acc[r][c] = _mm512_loadu_ps(acc_rows + r * stride + c * kLanes);
  for (int64_t j = 0; j < n; ++j) {
    __m512 v[NV];
#pragma GCC unroll 8
    for (int c = 0; c < NV; ++c) v[c] = _mm512_loadu_ps(values + j * stride + c * kLanes);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m512 p = _mm512_set1_ps(probs[r * kKeyBlock + j]);
#pragma GCC unroll 8
      for (int c = 0; c < NV; ++c) acc[r][c] = _mm512_fmadd_ps(p, v[c], acc[r][c]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < NV; ++c) _mm512_storeu_ps(acc_rows + r * stride + c * kLanes, acc[r][c]);
}

struct FusedShape {
  int64_t batch, heads, kv_heads, rows, keys, head_dim, value_dim;
  int64_t key_blocks;  // ⌈keys / kKeyBlock⌉
  // Causal: query row i (counted from the head's first) sees the keys j ≤ i + causal_offset; else every key.
  bool causal = false;
  int64_t causal_offset = 0;
};

// One head's block of up to kQueryBlock query rows against all keys.
// q: the block's first query row (rows head_dim apart); kt: the head's
// transposed key blocks (key_blocks × head_dim × kKeyBlock); values: the head's
// padded values (key_blocks·kKeyBlock × NV·16); out: the first row's output,
// rows out_stride apart.
// With s.causal, `first_row` is the block's first query row within the head:
// key blocks past the last row's last visible key are skipped, and scores of
// keys a row may not see are −inf, as the additive causal mask makes them.
template <int NV>
void attend_block(const FusedShape& s, const float* q, int64_t n_rows, const float* kt, const float* values,
                  float scale, float* out, int64_t out_stride, int64_t first_row) {
  constexpr int64_t width = NV * kLanes;
  constexpr int R = NV <= 5 ? 4 : (NV <= 6 ? 3 : 2);  // R·NV accumulators and NV values within 32 registers
  alignas(64) float scores[kQueryBlock * kKeyBlock];
  alignas(64) float acc[kQueryBlock * width];
  float row_max[kQueryBlock], row_sum[kQueryBlock];
  std::fill(acc, acc + n_rows * width, 0.0f);
  std::fill(row_max, row_max + n_rows, -std::numeric_limits<float>::infinity());
  std::fill(row_sum, row_sum + n_rows, 0.0f);
  const float* q_rows[8];
  // Keys [0, seen) are visible to some row of the block.
  const int64_t seen = s.causal ? std::min(s.keys, first_row + n_rows + s.causal_offset) : s.keys;
  const int64_t key_blocks = (seen + kKeyBlock - 1) / kKeyBlock;
  for (int64_t kb = 0; kb < key_blocks; ++kb) {
    const int64_t valid = std::min(kKeyBlock, seen - kb * kKeyBlock);
    const int64_t tiles = (valid + 31) / 32;
    const float* kt_block = kt + kb * s.head_dim * kKeyBlock;
    // Scores, 8 rows × 32 keys at a time; rows past the block repeat its last row.
    for (int64_t r0 = 0; r0 < n_rows; r0 += 8) {
      for (int r = 0; r < 8; ++r) q_rows[r] = q + std::min(r0 + r, n_rows - 1) * s.head_dim;
      for (int64_t t = 0; t < tiles; ++t) {
        score_tile(q_rows, kt_block + t * 32, s.head_dim, scale, scores + r0 * kKeyBlock + t * 32);
      }
    }
    // Online softmax: keys past the last one count as −inf, so their probability is 0.
    const int64_t vectors = (valid + kLanes - 1) / kLanes;
    const __mmask16 tail = valid % kLanes == 0 ? __mmask16(0xFFFF) : __mmask16((1u << (valid % kLanes)) - 1);
    const __m512 minus_inf = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    for (int64_t r = 0; r < n_rows; ++r) {
      float* row = scores + r * kKeyBlock;
      if (s.causal) {
        // Keys of this block past the row's last visible one.
        const int64_t visible = std::clamp<int64_t>(first_row + r + s.causal_offset + 1 - kb * kKeyBlock, 0, valid);
        std::fill(row + visible, row + valid, -std::numeric_limits<float>::infinity());
      }
      __m512 mx = minus_inf;
      for (int64_t c = 0; c < vectors; ++c) {
        const __m512 x = _mm512_mask_loadu_ps(minus_inf, c + 1 == vectors ? tail : __mmask16(0xFFFF), row + c * kLanes);
        mx = _mm512_max_ps(mx, x);
      }
      const float block_max = _mm512_reduce_max_ps(mx);
      const float new_max = std::max(row_max[r], block_max);
      const __m512 m = _mm512_set1_ps(new_max);
      __m512 sum = _mm512_setzero_ps();
      for (int64_t c = 0; c < vectors; ++c) {
        const __m512 x = _mm512_mask_loadu_ps(minus_inf, c + 1 == vectors ? tail : __mmask16(0xFFFF), row + c * kLanes);
        const __m512 p = exp16(_mm512_sub_ps(x, m));
        _mm512_storeu_ps(row + c * kLanes, p);
        sum = _mm512_add_ps(sum, p);
      }
      if (row_max[r] != new_max) {
        // The first block has no earlier maximum (−inf) and nothing to rescale.
        const float correction = row_max[r] == -std::numeric_limits<float>::infinity()
                                     ? 0.0f
                                     : std::exp(row_max[r] - new_max);
        row_sum[r] *= correction;
        const __m512 cv = _mm512_set1_ps(correction);
        for (int64_t c = 0; c < NV; ++c) {
          float* a = acc + r * width + c * kLanes;
          _mm512_storeu_ps(a, _mm512_mul_ps(_mm512_loadu_ps(a), cv));
        }
        row_max[r] = new_max;
      }
      row_sum[r] += _mm512_reduce_add_ps(sum);
    }
    // Probabilities times values, R rows at a time, and with values of more than
    // 5 vectors a key kValueKeys keys at a time: those keys' values stay in the
    // first-level cache while every row takes them. (A block's values of 128
    // floats a key for each R rows in turn came from the second-level cache, 2 MB
    // of it for each block of 64 queries by 128 keys, and the prompt's attention
    // took a tenth longer; the vision tower's 5 vectors a key, 40 KB a block,
    // stay in the cache whole, and in pieces took 3 per cent longer.)
    constexpr int64_t keys_at_once = NV > 5 ? kValueKeys : kKeyBlock;
    const float* v_block = values + kb * kKeyBlock * width;
    for (int64_t j0 = 0; j0 < valid; j0 += keys_at_once) {
      const int64_t n = std::min(keys_at_once, valid - j0);
      const float* probs = scores + j0;
      const float* v = v_block + j0 * width;
      int64_t r0 = 0;
      for (; r0 + R <= n_rows; r0 += R) value_tile<NV, R>(probs + r0 * kKeyBlock, v, n, acc + r0 * width);
      for (; r0 < n_rows; ++r0) value_tile<NV, 1>(probs + r0 * kKeyBlock, v, n, acc + r0 * width);
    }
  }
  for (int64_t r = 0; r < n_rows; ++r) {
    const float inv = 1.0f / row_sum[r];
    for (int64_t d = 0; d < s.value_dim; ++d) out[r * out_stride + d] = acc[r * width + d] * inv;
  }
}

// One query row of one head against `length` cached keys and values (rows
// head_dim apart); see attend_partial_portable. NV, the row's vectors, is a
// constant so that the query and the accumulators stay in registers: with a
// count known only at run time they went through the stack, every
// multiply-add of the values waiting on the store of the one before.
template <int64_t NV>
PartialRow attend_partial_rows(const float* q, const float* keys, const float* values, int64_t length,
                               int64_t head_dim, float scale, float* scores, float* acc_out) {
  const __mmask16 tail =
      head_dim % kLanes == 0 ? __mmask16(0xFFFF) : __mmask16((1u << (head_dim % kLanes)) - 1);
  auto lanes = [&](int64_t c) { return c + 1 == NV ? tail : __mmask16(0xFFFF); };
  __m512 qv[NV];
#pragma GCC unroll 8
  for (int64_t c = 0; c < NV; ++c) qv[c] = _mm512_maskz_loadu_ps(lanes(c), q + c * kLanes);
  PartialRow row;
  // Four keys at a time: four independent chains of multiply-adds instead of one
  // whose every step waits for the last (each key's sum is taken in the same order).
  constexpr int64_t kKeys = 4;
  int64_t first = 0;
  for (; first + kKeys <= length; first += kKeys) {
    const float* key = keys + first * head_dim;
    __m512 acc[kKeys];
#pragma GCC unroll 4
    for (int64_t i = 0; i < kKeys; ++i) acc[i] = _mm512_mul_ps(qv[0], _mm512_maskz_loadu_ps(lanes(0), key + i * head_dim));
#pragma GCC unroll 8
    for (int64_t c = 1; c < NV; ++c) {
#pragma GCC unroll 4
      for (int64_t i = 0; i < kKeys; ++i) {
        acc[i] = _mm512_fmadd_ps(qv[c], _mm512_maskz_loadu_ps(lanes(c), key + i * head_dim + c * kLanes), acc[i]);
      }
    }
#pragma GCC unroll 4
    for (int64_t i = 0; i < kKeys; ++i) {
      scores[first + i] = _mm512_reduce_add_ps(acc[i]) * scale;
      row.max = std::max(row.max, scores[first + i]);
    }
  }
  for (int64_t j = first; j < length; ++j) {
    const float* key = keys + j * head_dim;
    __m512 acc = _mm512_mul_ps(qv[0], _mm512_maskz_loadu_ps(lanes(0), key));
#pragma GCC unroll 8
    for (int64_t c = 1; c < NV; ++c) {
      acc = _mm512_fmadd_ps(qv[c], _mm512_maskz_loadu_ps(lanes(c), key + c * kLanes), acc);
    }
    scores[j] = _mm512_reduce_add_ps(acc) * scale;
    row.max = std::max(row.max, scores[j]);
  }
  const __m512 m = _mm512_set1_ps(row.max);
  __m512 sum = _mm512_setzero_ps();
  int64_t j = 0;
  for (; j + kLanes <= length; j += kLanes) {
    const __m512 p = exp16(_mm512_sub_ps(_mm512_loadu_ps(scores + j), m));
    _mm512_storeu_ps(scores + j, p);
    sum = _mm512_add_ps(sum, p);
  }
  if (j < length) {
    const __mmask16 rest = __mmask16((1u << (length - j)) - 1);
    const __m512 p = _mm512_maskz_mov_ps(rest, exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(rest, scores + j), m)));
    _mm512_mask_storeu_ps(scores + j, rest, p);
    sum = _mm512_add_ps(sum, p);
  }
  row.sum = _mm512_reduce_add_ps(sum);
  __m512 acc[NV];
#pragma GCC unroll 8
  for (int64_t c = 0; c < NV; ++c) acc[c] = _mm512_setzero_ps();
  for (int64_t t = 0; t < length; ++t) {
    const __m512 p = _mm512_set1_ps(scores[t]);
    const float* value = values + t * head_dim;
#pragma GCC unroll 8
    for (int64_t c = 0; c < NV; ++c) {
      acc[c] = _mm512_fmadd_ps(p, _mm512_maskz_loadu_ps(lanes(c), value + c * kLanes), acc[c]);
    }
  }
#pragma GCC unroll 8
  for (int64_t c = 0; c < NV; ++c) _mm512_mask_storeu_ps(acc_out + c * kLanes, lanes(c), acc[c]);
  return row;
}

PartialRow attend_partial(const float* q, const float* keys, const float* values, int64_t length, int64_t head_dim,
                          float scale, float* scores, float* acc_out) {
  static_assert(kMaxValueVectors == 8);
  switch ((head_dim + kLanes - 1) / kLanes) {
    case 1: return attend_partial_rows<1>(q, keys, values, length, head_dim, scale, scores, acc_out);
    case 2: return attend_partial_rows<2>(q, keys, values, length, head_dim, scale, scores, acc_out);
    case 3: return attend_partial_rows<3>(q, keys, values, length, head_dim, scale, scores, acc_out);
    case 4: return attend_partial_rows<4>(q, keys, values, length, head_dim, scale, scores, acc_out);
    case 5: return attend_partial_rows<5>(q, keys, values, length, head_dim, scale, scores, acc_out);
    case 6: return attend_partial_rows<6>(q, keys, values, length, head_dim, scale, scores, acc_out);
    case 7: return attend_partial_rows<7>(q, keys, values, length, head_dim, scale, scores, acc_out);
    default: return attend_partial_rows<8>(q, keys, values, length, head_dim, scale, scores, acc_out);
  }
}

#pragma GCC pop_options

// ---- Attention on 8-wide vectors (AVX2 and FMA, for CPUs without AVX-512)

#pragma GCC push_options
#pragma GCC target("avx2,fma")

// e^x on 8 lanes, the same polynomial as exp16; 2^n is built in the exponent
// bits, so x is kept below 88.3 (n at most 127). Lanes below −87.3, −inf and
// NaN included, give 0, as in exp16.
inline __m256 exp8(__m256 x) {
  const __m256 log2e = _mm256_set1_ps(1.44269504088896341f);
  const __m256 ln2_hi = _mm256_set1_ps(0.693359375f);
  const __m256 ln2_lo = _mm256_set1_ps(-2.12194440e-4f);
  const __m256 live = _mm256_cmp_ps(x, _mm256_set1_ps(-87.3f), _CMP_GE_OQ);
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3f)), _mm256_set1_ps(88.3f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, ln2_hi, x);
  r = _mm256_fnmadd_ps(n, ln2_lo, r);
  __m256 p = _mm256_set1_ps(kExpTaylor[0]);
  for (int i = 1; i < kExpTerms; ++i) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpTaylor[i]));
  const __m256i two_n = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_and_ps(live, _mm256_mul_ps(p, _mm256_castsi256_ps(two_n)));
}

inline float hsum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Lanes [0, n) of 8 set, for masked loads of a row's last vector.
inline __m256i first_lanes(int64_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The scores of TN keys (rows head_dim apart) for the 8 query heads of one
// vector of qt, the group's queries transposed (row d holds every head's
// element d, `heads8` floats apart): one accumulator per key, whose lanes are
// the heads, so no sum across lanes is needed. Key t's scores go to
// scores + t · heads8.
// KD, when not 0, is head_dim known at compile time: the keys' elements are
// then addressed with constant offsets instead of a pointer per key.
template <int TN, int KD>
inline void transposed_score_tile(const float* qt, int64_t heads8, const float* keys, int64_t runtime_head_dim,
                                  float scale, float* scores) {
  const int64_t head_dim = KD ? KD : runtime_head_dim;
  __m256 acc[TN];
#pragma GCC unroll 12
  for (int t = 0; t < TN; ++t) acc[t] = _mm256_setzero_ps();
  for (int64_t d = 0; d < head_dim; ++d) {
    const __m256 q = _mm256_loadu_ps(qt + d * heads8);
#pragma GCC unroll 12
    for (int t = 0; t < TN; ++t) acc[t] = _mm256_fmadd_ps(_mm256_broadcast_ss(keys + t * head_dim + d), q, acc[t]);
  }
  const __m256 s = _mm256_set1_ps(scale);
#pragma GCC unroll 12
  for (int t = 0; t < TN; ++t) _mm256_storeu_ps(scores + t * heads8, _mm256_mul_ps(acc[t], s));
}

// acc rows [0, HN) (out_stride apart), vectors [c0, c0 + NC) += Σ over positions
// [t0, t1) of probs[t · stride + h] · values[t]; `first` starts them at zero.
// Each vector's sum runs over the positions in order, block after block, as
// one sweep over them would take it.
template <int HN, int NC, bool partial>
inline void group_value_tile(const float* probs, int64_t stride, const float* values, int64_t head_dim, int64_t c0,
                             __m256i tail, int64_t t0, int64_t t1, bool first, float* out,
                             int64_t out_stride) {
  __m256 acc[HN][NC];
#pragma GCC unroll 4
  for (int h = 0; h < HN; ++h) {
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) {
      const float* o = out + h * out_stride + (c0 + c) * 8;
      acc[h][c] = first                     ? _mm256_setzero_ps()
                  : partial && c + 1 == NC ? _mm256_maskload_ps(o, tail)
                                           : _mm256_loadu_ps(o);
    }
  }
  const float* value = values + t0 * head_dim + c0 * 8;
  for (int64_t t = t0; t < t1; ++t, value += head_dim) {
    __m256 v[NC];
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) {
      v[c] = partial && c + 1 == NC ? _mm256_maskload_ps(value + c * 8, tail) : _mm256_loadu_ps(value + c * 8);
    }
#pragma GCC unroll 4
    for (int h = 0; h < HN; ++h) {
      const __m256 p = _mm256_broadcast_ss(probs + t * stride + h);
#pragma GCC unroll 4
      for (int c = 0; c < NC; ++c) acc[h][c] = _mm256_fmadd_ps(p, v[c], acc[h][c]);
    }
  }
#pragma GCC unroll 4
  for (int h = 0; h < HN; ++h) {
#pragma GCC unroll 4
    for (int c = 0; c < NC; ++c) {
      float* o = out + h * out_stride + (c0 + c) * 8;
      if (partial && c + 1 == NC) _mm256_maskstore_ps(o, tail, acc[h][c]);
      else _mm256_storeu_ps(o, acc[h][c]);
    }
  }
}

// Rows [first, first + n) of a run's rows (head_dim apart) toward the cache
// level `fetch` takes them to.
template <void (*fetch)(const void*)>
inline void fetch_rows(const float* rows, int64_t first, int64_t n, int64_t head_dim) {
  prefetch_range<fetch>(rows + first * head_dim, std::size_t(n * head_dim) * sizeof(float));
}

// The sweep over the scores asks for the keys kFetchRows rows ahead into the
// first-level cache; the sweep over the values asks for the next block of them
// into the first and the one after into the second. Left to the hardware, a
// run's first pass in memory took twice as long as a pass over it in the cache.
// Each sweep asks for its own rows only: fetching the values during the scores
// as well asked the memory bus for a run's every byte in the first half of the
// task and left it idle through the second (the attention phase of a decode
// step 5 to 15 per cent slower).
constexpr int64_t kFetchRows = 16;
// Positions per block of the values' sweep: 6 KB of values of 128 floats. The
// sweep passes over a block once per tile of vectors and heads (a dozen times),
// so the block it is on and the next one, being fetched, must both stay in the
// first-level cache beside the scores. Blocks of 16 KB filled it between them:
// a decode step's attention phase took about 5 per cent longer than with these.
// The sums run over the positions in the same order at any block size.
constexpr int64_t kValueBlock8 = 12;
// Query heads of a group the 8-wide decode attention takes through a run together.
constexpr int64_t kMaxGroup8 = 32;

// Keys per tile of the scores: 12 accumulators, with the query vector and a
// broadcast key element, fill the 16 registers.
constexpr int kGroupScoreKeys8 = 12;

// The scores of the group's heads to scores[t · heads8 + h], from qt (the
// queries transposed, heads8 floats per row): one sweep over the keys, each
// tile of keys meeting every vector of heads while it is in the first-level cache.
void group_scores(const float* qt, int64_t heads8, const float* keys, int64_t length, int64_t head_dim, float scale,
                  float* scores) {
  auto tile = [&](int64_t t, auto keys_in_tile) {
    constexpr int TN = decltype(keys_in_tile)::value;
    for (int64_t j = 0; j < heads8; j += 8) {
      if (head_dim == 128) {
        transposed_score_tile<TN, 128>(qt + j, heads8, keys + t * head_dim, head_dim, scale, scores + t * heads8 + j);
      } else {
        transposed_score_tile<TN, 0>(qt + j, heads8, keys + t * head_dim, head_dim, scale, scores + t * heads8 + j);
      }
    }
  };
  fetch_rows<prefetch_to_first_level>(keys, 0, std::min(kFetchRows, length), head_dim);
  int64_t t = 0;
  for (; t + kGroupScoreKeys8 <= length; t += kGroupScoreKeys8) {
    if (t + kFetchRows < length) {
      const int64_t n = std::min<int64_t>(kGroupScoreKeys8, length - t - kFetchRows);
      fetch_rows<prefetch_to_first_level>(keys, t + kFetchRows, n, head_dim);
    }
    tile(t, std::integral_constant<int, kGroupScoreKeys8>{});
  }
  for (; t + 4 <= length; t += 4) tile(t, std::integral_constant<int, 4>{});
  for (; t < length; ++t) tile(t, std::integral_constant<int, 1>{});
}

// Positions [t0, t1) of the values into the accumulated rows of HN heads, in
// tiles of 3 vectors (12 accumulators at 4 heads), the last 4 of a row as two
// tiles of 2 (a row's last vector masked where head_dim is no multiple of 8);
// the rows start at zero with the first block.
template <int HN>
void value_block(const float* probs, int64_t stride, const float* values, int64_t head_dim, int64_t t0, int64_t t1,
                 float* out, int64_t out_stride) {
  const int64_t vectors = (head_dim + 7) / 8, rest = head_dim % 8;
  const __m256i tail = first_lanes(rest);
  const bool first = t0 == 0;
  for (int64_t c0 = 0; c0 < vectors;) {
    const int64_t left = vectors - c0, n = left == 4 ? 2 : std::min<int64_t>(3, left);
    auto tile = [&](auto nc, auto partial) {
      group_value_tile<HN, decltype(nc)::value, decltype(partial)::value>(probs, stride, values, head_dim, c0, tail,
                                                                         t0, t1, first, out, out_stride);
    };
    auto of = [&](auto nc) {
      if (rest && c0 + n == vectors) tile(nc, std::true_type{});
      else tile(nc, std::false_type{});
    };
    switch (n) {
      case 3: of(std::integral_constant<int, 3>{}); break;
      case 2: of(std::integral_constant<int, 2>{}); break;
      default: of(std::integral_constant<int, 1>{}); break;
    }
    c0 += n;
  }
}

// The scores of 8 heads (lanes) over `length` positions, heads8 floats apart,
// to e^(s − max) in place; each head's largest score and sum to rows[0, n).
void softmax_scores8(float* scores, int64_t heads8, int64_t length, int64_t n, PartialRow* rows) {
  __m256 mx = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  for (int64_t t = 0; t < length; ++t) mx = _mm256_max_ps(mx, _mm256_loadu_ps(scores + t * heads8));
  __m256 sum0 = _mm256_setzero_ps(), sum1 = _mm256_setzero_ps();
  int64_t t = 0;
  for (; t + 2 <= length; t += 2) {
    const __m256 p0 = exp8(_mm256_sub_ps(_mm256_loadu_ps(scores + t * heads8), mx));
    const __m256 p1 = exp8(_mm256_sub_ps(_mm256_loadu_ps(scores + (t + 1) * heads8), mx));
    _mm256_storeu_ps(scores + t * heads8, p0);
    _mm256_storeu_ps(scores + (t + 1) * heads8, p1);
    sum0 = _mm256_add_ps(sum0, p0);
    sum1 = _mm256_add_ps(sum1, p1);
  }
  if (t < length) {
    const __m256 p = exp8(_mm256_sub_ps(_mm256_loadu_ps(scores + t * heads8), mx));
    _mm256_storeu_ps(scores + t * heads8, p);
    sum0 = _mm256_add_ps(sum0, p);
  }
  alignas(32) float m[8], total[8];
  _mm256_store_ps(m, mx);
  _mm256_store_ps(total, _mm256_add_ps(sum0, sum1));
  for (int64_t h = 0; h < n; ++h) rows[h] = {m[h], total[h]};
}

// The form of attend_partial for 8-wide vectors, for all `heads` query heads
// of one key/value group at once: the run's keys and values are read from
// memory once, in one sweep each, and meet every head while they are in the
// core's cache (a pass per pair of heads read them four times, and kept the
// core's share of the memory bus idle through three of the passes). The
// scores are taken with the heads in the lanes (the queries transposed, a
// vector of 8 heads per element, met by each key element broadcast): tiles of
// 12 keys and no sums across lanes. The values are tiles of 4 heads by 3
// vectors. Twelve accumulators keep both multipliers busy, where the tiles of
// 2 heads by 4 keys or vectors before (eight, and the scores' sums across
// lanes) took a task a fifth longer from the cache.
// `scores` holds heads rounded up to 8, times `length` floats; head h's
// accumulated values go to out + h · out_stride, its largest score and sum of
// exponentials to rows[h].
void attend_group_avx2(const float* q, int64_t heads, const float* keys, const float* values, int64_t length,
                       int64_t head_dim, float scale, float* scores, float* out, int64_t out_stride, PartialRow* rows) {
  const int64_t heads8 = (heads + 7) / 8 * 8;
  // Rows of up to 128 floats (the model's) transpose on the stack.
  alignas(32) float on_stack[kMaxGroup8 * kMaxValueVectors * kLanes];
  std::vector<float> larger;
  float* qt = on_stack;
  if (heads8 * head_dim > int64_t(std::size(on_stack))) {
    larger.resize(std::size_t(heads8 * head_dim));
    qt = larger.data();
  }
  for (int64_t d = 0; d < head_dim; ++d) {
    for (int64_t h = 0; h < heads8; ++h) qt[d * heads8 + h] = h < heads ? q[h * head_dim + d] : 0.0f;
  }
  group_scores(qt, heads8, keys, length, head_dim, scale, scores);
  for (int64_t j = 0; j < heads; j += 8) {
    softmax_scores8(scores + j, heads8, length, std::min<int64_t>(8, heads - j), rows + j);
  }
  for (int64_t t0 = 0; t0 < length; t0 += kValueBlock8) {
    const int64_t t1 = std::min(length, t0 + kValueBlock8);
    if (t1 < length) fetch_rows<prefetch_to_first_level>(values, t1, std::min(kValueBlock8, length - t1), head_dim);
    const int64_t t2 = t1 + kValueBlock8;
    if (t2 < length) fetch_rows<prefetch_to_second_level>(values, t2, std::min(kValueBlock8, length - t2), head_dim);
    for (int64_t h = 0; h < heads; h += 4) {
      const float* probs = scores + h;
      float* o = out + h * out_stride;
      switch (std::min<int64_t>(4, heads - h)) {
        case 4: value_block<4>(probs, heads8, values, head_dim, t0, t1, o, out_stride); break;
        case 3: value_block<3>(probs, heads8, values, head_dim, t0, t1, o, out_stride); break;
        case 2: value_block<2>(probs, heads8, values, head_dim, t0, t1, o, out_stride); break;
        default: value_block<1>(probs, heads8, values, head_dim, t0, t1, o, out_stride); break;
      }
    }
  }
}

// ---- Fused attention on 8-wide vectors
//
// The same blocks, online softmax and layout as attend_block, with register
// tiles that fit 16 registers: scores 6 query rows by 16 keys (12 accumulators,
// two key vectors, one broadcast query value), and values 4 rows by 3 vectors
// (12 accumulators, three value vectors, one broadcast probability). A value
// row of more vectors is accumulated in groups of at most 3, so the value
// width is a run-time count here: only the tiles' own loops must keep to
// registers, and their sizes are constants.

constexpr int64_t kScoreRows8 = 6;   // query rows of a score tile
constexpr int64_t kScoreKeys8 = 16;  // keys of a score tile
constexpr int kValueRows8 = 4;       // query rows of a value tile
constexpr int kValueVectors8 = 3;    // vectors of a value tile

// scores[r][0, 16) = scale · Σ_d q_r[d] · kt[d][0, 16) for R query rows; kt rows are kKeyBlock apart.
template <int R>
inline void score_tile8(const float* const* q_rows, const float* kt, int64_t head_dim, float scale, float* scores) {
  __m256 acc[R][2];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_ps();
  for (int64_t d = 0; d < head_dim; ++d) {
    const __m256 k0 = _mm256_loadu_ps(kt + d * kKeyBlock);
    const __m256 k1 = _mm256_loadu_ps(kt + d * kKeyBlock + 8);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m256 qv = _mm256_broadcast_ss(q_rows[r] + d);
      acc[r][0] = _mm256_fmadd_ps(qv, k0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_ps(qv, k1, acc[r][1]);
    }
  }
  const __m256 s = _mm256_set1_ps(scale);
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(scores + r * kKeyBlock, _mm256_mul_ps(acc[r][0], s));
    _mm256_storeu_ps(scores + r * kKeyBlock + 8, _mm256_mul_ps(acc[r][1], s));
  }
}

// The score tiles of rows [0, rows) (at most kScoreRows8) over one tile of 16 keys.
inline void score_rows8(const float* const* q_rows, int64_t rows, const float* kt, int64_t head_dim, float scale,
                        float* scores) {
  switch (rows) {
    case 6: return score_tile8<6>(q_rows, kt, head_dim, scale, scores);
    case 5: return score_tile8<5>(q_rows, kt, head_dim, scale, scores);
    case 4: return score_tile8<4>(q_rows, kt, head_dim, scale, scores);
    case 3: return score_tile8<3>(q_rows, kt, head_dim, scale, scores);
    case 2: return score_tile8<2>(q_rows, kt, head_dim, scale, scores);
    default: return score_tile8<1>(q_rows, kt, head_dim, scale, scores);
  }
}

// acc rows [0, R) (width apart) += probs[r][0, n) · values[0, n), over the C
// vectors of the values' and the accumulators' rows at which both point; value
// rows are width apart.
template <int R, int C>
inline void value_tile8(const float* probs, const float* values, int64_t width, int64_t n, float* acc_rows) {
  __m256 acc[R][C];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 3
    for (int c = 0; c < C; ++c) acc[r][c] = _mm256_loadu_ps(acc_rows + r * width + c * 8);
  for (int64_t j = 0; j < n; ++j) {
    __m256 v[C];
#pragma GCC unroll 3
    for (int c = 0; c < C; ++c) v[c] = _mm256_loadu_ps(values + j * width + c * 8);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m256 p = _mm256_broadcast_ss(probs + r * kKeyBlock + j);
#pragma GCC unroll 3
      for (int c = 0; c < C; ++c) acc[r][c] = _mm256_fmadd_ps(p, v[c], acc[r][c]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 3
    for (int c = 0; c < C; ++c) _mm256_storeu_ps(acc_rows + r * width + c * 8, acc[r][c]);
}

// The value tiles of rows [0, rows) over one group of C vectors.
template <int C>
void value_rows8(const float* probs, const float* values, int64_t width, int64_t n, int64_t rows, float* acc) {
  int64_t r0 = 0;
  for (; r0 + kValueRows8 <= rows; r0 += kValueRows8) {
    value_tile8<kValueRows8, C>(probs + r0 * kKeyBlock, values, width, n, acc + r0 * width);
  }
  const float* p = probs + r0 * kKeyBlock;
  float* a = acc + r0 * width;
  switch (rows - r0) {
    case 3: return value_tile8<3, C>(p, values, width, n, a);
    case 2: return value_tile8<2, C>(p, values, width, n, a);
    case 1: return value_tile8<1, C>(p, values, width, n, a);
    default: return;
  }
}

// One step of a row's online softmax over the `valid` scores of a key block:
// the scores become e^(score − m) in place, with m the row's new running
// maximum, and the row's sum and accumulator (width floats) are first brought
// from the old maximum to m. The row has room for whole vectors.
inline void softmax_row8(float* row, int64_t valid, float& row_max, float& row_sum, float* acc, int64_t width) {
  const __m256 minus_inf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  const int64_t whole = valid / 8, vectors = (valid + 7) / 8;
  if (whole < vectors) {
    // Lanes past the last key count as −inf, so their probability is 0.
    float* last = row + whole * 8;
    const __m256 tail = _mm256_castsi256_ps(first_lanes(valid - whole * 8));
    _mm256_storeu_ps(last, _mm256_blendv_ps(minus_inf, _mm256_loadu_ps(last), tail));
  }
  // Two vectors a step, in two chains of maxima and of sums.
  __m256 mx0 = minus_inf, mx1 = minus_inf;
  int64_t c = 0;
  for (; c + 2 <= vectors; c += 2) {
    mx0 = _mm256_max_ps(mx0, _mm256_loadu_ps(row + c * 8));
    mx1 = _mm256_max_ps(mx1, _mm256_loadu_ps(row + c * 8 + 8));
  }
  if (c < vectors) mx0 = _mm256_max_ps(mx0, _mm256_loadu_ps(row + c * 8));
  const __m256 mx = _mm256_max_ps(mx0, mx1);
  __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(mx), _mm256_extractf128_ps(mx, 1));
  m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
  m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
  const float new_max = std::max(row_max, _mm_cvtss_f32(m4));
  const __m256 m = _mm256_set1_ps(new_max);
  __m256 sum0 = _mm256_setzero_ps(), sum1 = _mm256_setzero_ps();
  for (c = 0; c + 2 <= vectors; c += 2) {
    const __m256 p0 = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + c * 8), m));
    const __m256 p1 = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + c * 8 + 8), m));
    _mm256_storeu_ps(row + c * 8, p0);
    _mm256_storeu_ps(row + c * 8 + 8, p1);
    sum0 = _mm256_add_ps(sum0, p0);
    sum1 = _mm256_add_ps(sum1, p1);
  }
  if (c < vectors) {
    const __m256 p = exp8(_mm256_sub_ps(_mm256_loadu_ps(row + c * 8), m));
    _mm256_storeu_ps(row + c * 8, p);
    sum0 = _mm256_add_ps(sum0, p);
  }
  if (row_max != new_max) {
    // The first block has no earlier maximum (−inf) and nothing to rescale.
    const float correction =
        row_max == -std::numeric_limits<float>::infinity() ? 0.0f : std::exp(row_max - new_max);
    row_sum *= correction;
    const __m256 cv = _mm256_set1_ps(correction);
    for (int64_t d = 0; d < width; d += 8) _mm256_storeu_ps(acc + d, _mm256_mul_ps(_mm256_loadu_ps(acc + d), cv));
    row_max = new_max;
  }
  row_sum += hsum8(_mm256_add_ps(sum0, sum1));
}

// Share `part` of `parts` of the cache lines of `floats` floats at `p`, into the second-level cache.
inline void fetch_share(const float* p, int64_t floats, int64_t part, int64_t parts) {
  constexpr int64_t kLineFloats = 16;
  const int64_t lines = (floats + kLineFloats - 1) / kLineFloats, share = (lines + parts - 1) / parts;
  for (int64_t l = part * share; l < std::min(lines, (part + 1) * share); ++l) {
    prefetch_to_second_level(p + l * kLineFloats);
  }
}

// attend_block on 8-wide vectors: the values are padded to whole 8-float vectors.
void attend_block8(const FusedShape& s, const float* q, int64_t n_rows, const float* kt, const float* values,
                   float scale, float* out, int64_t out_stride, int64_t first_row) {
  const int64_t width = (s.value_dim + 7) / 8 * 8, vectors = width / 8;
  alignas(32) float scores[kQueryBlock * kKeyBlock];
  alignas(32) float acc[kQueryBlock * kMaxValueVectors * kLanes];
  float row_max[kQueryBlock], row_sum[kQueryBlock];
  std::fill(acc, acc + n_rows * width, 0.0f);
  std::fill(row_max, row_max + n_rows, -std::numeric_limits<float>::infinity());
  std::fill(row_sum, row_sum + n_rows, 0.0f);
  const float* q_rows[kQueryBlock];
  for (int64_t r = 0; r < n_rows; ++r) q_rows[r] = q + r * s.head_dim;
  const int64_t seen = s.causal ? std::min(s.keys, first_row + n_rows + s.causal_offset) : s.keys;
  const int64_t key_blocks = (seen + kKeyBlock - 1) / kKeyBlock;
  for (int64_t kb = 0; kb < key_blocks; ++kb) {
    const int64_t valid = std::min(kKeyBlock, seen - kb * kKeyBlock);
    const float* kt_block = kt + kb * s.head_dim * kKeyBlock;
    // Key tiles outside, rows inside: a tile's keys (head_dim × 16 floats) stay
    // in the first-level cache while every row of the block meets them.
    for (int64_t t = 0; t * kScoreKeys8 < valid; ++t) {
      for (int64_t r0 = 0; r0 < n_rows; r0 += kScoreRows8) {
        score_rows8(q_rows + r0, std::min(kScoreRows8, n_rows - r0), kt_block + t * kScoreKeys8, s.head_dim, scale,
                    scores + r0 * kKeyBlock + t * kScoreKeys8);
      }
    }
    // Meanwhile the next block's keys and values are fetched, a share with each
    // row: read only when their turn came, they kept the kernel waiting a fifth
    // of its time once a head's keys and values outgrew the second-level cache.
    for (int64_t r = 0; r < n_rows; ++r) {
      if (kb + 1 < key_blocks) {
        fetch_share(kt_block + s.head_dim * kKeyBlock, s.head_dim * kKeyBlock, r, n_rows);
        fetch_share(values + (kb + 1) * kKeyBlock * width, kKeyBlock * width, r, n_rows);
      }
      float* row = scores + r * kKeyBlock;
      if (s.causal) {
        const int64_t visible = std::clamp<int64_t>(first_row + r + s.causal_offset + 1 - kb * kKeyBlock, 0, valid);
        std::fill(row + visible, row + valid, -std::numeric_limits<float>::infinity());
      }
      softmax_row8(row, valid, row_max[r], row_sum[r], acc + r * width, width);
    }
    // Vector groups outside, rows inside: a group's values (valid × up to 3
    // vectors) stay in the first-level cache while every row of the block meets them.
    // The groups are as even as they come (16 vectors: four of 3, two of 2), as
    // a lone vector's tile has too few accumulators to keep the units busy.
    const float* v_block = values + kb * kKeyBlock * width;
    const int64_t groups = (vectors + kValueVectors8 - 1) / kValueVectors8;
    for (int64_t g = 0, c0 = 0; g < groups; ++g) {
      const int64_t n = vectors / groups + (g < vectors % groups ? 1 : 0);
      const float* v = v_block + c0 * 8;
      float* a = acc + c0 * 8;
      switch (n) {
        case 3: value_rows8<3>(scores, v, width, valid, n_rows, a); break;
        case 2: value_rows8<2>(scores, v, width, valid, n_rows, a); break;
        default: value_rows8<1>(scores, v, width, valid, n_rows, a); break;
      }
      c0 += n;
    }
  }
  for (int64_t r = 0; r < n_rows; ++r) {
    const float inv = 1.0f / row_sum[r];
    for (int64_t d = 0; d < s.value_dim; ++d) out[r * out_stride + d] = acc[r * width + d] * inv;
  }
}

// out[d] = inv · Σ_r weights[r] · runs[r · stride + d] for d in whole groups of
// 16 from 0, the runs in order, runs of weight 0 left out; returns how far it got.
int64_t merge_runs_avx2(const float* runs, int64_t stride, int64_t n_runs, int64_t D, const float* weights,
                        float inv, float* out) {
  const __m256 scale = _mm256_set1_ps(inv);
  int64_t d = 0;
  for (; d + 16 <= D; d += 16) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (int64_t r = 0; r < n_runs; ++r) {
      if (weights[r] == 0) continue;
      const __m256 w = _mm256_set1_ps(weights[r]);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(w, _mm256_loadu_ps(runs + r * stride + d)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(w, _mm256_loadu_ps(runs + r * stride + d + 8)));
    }
    _mm256_storeu_ps(out + d, _mm256_mul_ps(a0, scale));
    _mm256_storeu_ps(out + d + 8, _mm256_mul_ps(a1, scale));
  }
  return d;
}

#pragma GCC pop_options

using AttendBlock = void (*)(const FusedShape&, const float*, int64_t, const float*, const float*, float, float*,
                             int64_t, int64_t);

// The block form for keys and values laid out as `s` says, or null where none is built.
AttendBlock attend_block_for(const FusedAttentionShape& s) {
  if (s.lanes == 8) return &attend_block8;
  if (s.lanes != 16) return nullptr;
  switch (s.value_width() / 16) {
    case 1: return &attend_block<1>;
    case 2: return &attend_block<2>;
    case 3: return &attend_block<3>;
    case 4: return &attend_block<4>;
    case 5: return &attend_block<5>;
    case 6: return &attend_block<6>;
    case 7: return &attend_block<7>;
    case 8: return &attend_block<8>;
    default: return nullptr;
  }
}

// The vector width of the fused forms at the level in force: 16 or 8, or 0 where they do not run.
int fused_lanes() {
  const int lanes = vector_lanes();
  return lanes >= 8 ? lanes : 0;
}

// q (B, H, S, D), k (B, KV, T, D), v (B, KV, T, Dv): contiguous F32 CPU tensors.
// With `causal`, query row i sees the keys j ≤ i + T − S (T ≥ S).
at::Tensor fused_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                           bool causal = false) {
  FusedShape s{q.size(0), q.size(1), k.size(1), q.size(2), k.size(2), q.size(3), v.size(3), 0};
  s.causal = causal;
  s.causal_offset = s.keys - s.rows;
  s.key_blocks = (s.keys + kKeyBlock - 1) / kKeyBlock;
  const FusedAttentionShape pieces{s.keys, s.head_dim, s.value_dim};
  const int64_t width = pieces.value_width();
  const AttendBlock attend = attend_block_for(pieces);
  const int64_t group = s.heads / s.kv_heads;
  const int64_t padded_keys = s.key_blocks * kKeyBlock;

  // Keys transposed per block, (B·KV, key_blocks, D, kKeyBlock), and values padded
  // to whole vectors, (B·KV, padded_keys, width).
  at::Tensor kt = at::empty({s.batch * s.kv_heads, s.key_blocks, s.head_dim, kKeyBlock}, q.options());
  at::Tensor vp = at::empty({s.batch * s.kv_heads, padded_keys, width}, q.options());
  const float* k_data = k.data_ptr<float>();
  const float* v_data = v.data_ptr<float>();
  float* kt_data = kt.data_ptr<float>();
  float* vp_data = vp.data_ptr<float>();
  // Both passes claim their tasks (see parallel.h): the layout pass per key block,
  // the attention per head and block of query rows.
  for_each_claimed(s.batch * s.kv_heads * s.key_blocks, [&](int64_t task) {
    const int64_t head = task / s.key_blocks, kb = task % s.key_blocks;
    const int64_t first = kb * kKeyBlock, valid = std::min(kKeyBlock, s.keys - first);
    fused_attention_layout(pieces, k_data + (head * s.keys + first) * s.head_dim, s.head_dim,
                           v_data + (head * s.keys + first) * s.value_dim, s.value_dim, valid,
                           kt_data + (head * s.key_blocks + kb) * s.head_dim * kKeyBlock,
                           vp_data + (head * padded_keys + first) * width);
  });

  // (B, S, H, Dv), read as (B, S, H·Dv).
  at::Tensor out = at::empty({s.batch, s.rows, s.heads, s.value_dim}, q.options());
  const float* q_data = q.data_ptr<float>();
  float* out_data = out.data_ptr<float>();
  const int64_t query_blocks = (s.rows + kQueryBlock - 1) / kQueryBlock;
  const float scale_f = float(scale);
  for_each_claimed(s.batch * s.heads * query_blocks, [&](int64_t task) {
    // Causal blocks of later rows see more keys: those are claimed first, so that
    // the shortest come last and the threads finish together.
    const int64_t qb = causal ? query_blocks - 1 - task % query_blocks : task % query_blocks;
    const int64_t bh = task / query_blocks;
    const int64_t b = bh / s.heads, h = bh % s.heads;
    const int64_t kv = b * s.kv_heads + h / group;
    const int64_t first = qb * kQueryBlock, n_rows = std::min(kQueryBlock, s.rows - first);
    attend(s, q_data + (bh * s.rows + first) * s.head_dim, n_rows,
           kt_data + kv * s.key_blocks * s.head_dim * kKeyBlock, vp_data + kv * padded_keys * width, scale_f,
           out_data + ((b * s.rows + first) * s.heads + h) * s.value_dim, s.heads * s.value_dim, first);
  });
  return out.view({s.batch, s.rows, s.heads * s.value_dim});
}

#endif  // KOVI_FUSED_ATTENTION

std::atomic<AttentionKernel> default_kernel{AttentionKernel::Auto};

}  // namespace

void set_default_attention_kernel(AttentionKernel kernel) { default_kernel.store(kernel); }

bool decode_step_attention_fits(const at::Tensor& x, int64_t head_dim) {
#ifdef KOVI_FUSED_ATTENTION
  return default_kernel.load(std::memory_order_relaxed) != AttentionKernel::Blocked && x.device().is_cpu() &&
         x.scalar_type() == at::kFloat && head_dim > 0 && head_dim <= kMaxValueVectors * kLanes && fused_lanes() > 0;
#else
  return false;
#endif
}

void rotate_head(const float* x, const float* cos, const float* sin, int64_t head_dim, float* out) {
  const int64_t half = head_dim / 2;
  for (int64_t j = 0; j < half; ++j) out[j] = x[j] * cos[j] - x[j + half] * sin[j];
  for (int64_t j = half; j < 2 * half; ++j) out[j] = x[j] * cos[j] + x[j - half] * sin[j];
}

DecodeAttentionSplit split_decode_attention(int64_t heads, int64_t kv_heads, int64_t head_dim, int64_t positions,
                                            int threads, double scale) {
  DecodeAttentionSplit s;
  s.heads = heads;
  s.kv_heads = kv_heads;
  s.head_dim = head_dim;
  s.positions = positions;
  s.scale = float(scale);
  // A task for every thread, none shorter than kMinDecodeRun positions. Twice as
  // many, shorter, made the attention and the merge of its runs a tenth slower:
  // each task reads its run from memory in one stream, whose start is its slowest part.
  s.runs = std::clamp<int64_t>((std::max(threads, 1) + kv_heads - 1) / kv_heads, 1,
                               std::max<int64_t>(1, positions / kMinDecodeRun));
  if (s.runs > 1) s.slope = kDecodeRunSlope;
  for (int64_t r = 0; r < s.runs; ++r) s.run_length = std::max(s.run_length, s.run_first(r + 1) - s.run_first(r));
#ifdef KOVI_FUSED_ATTENTION
  if (fused_lanes() == 16 && head_dim <= kMaxValueVectors * kLanes) s.lanes = 16;
  else if (fused_lanes() > 0) s.lanes = 8;
#endif
  return s;
}

void decode_attention_task(const DecodeAttentionSplit& s, int64_t task, const float* queries, const float* keys,
                           const float* values, int64_t capacity, float* scores, float* out, int64_t out_stride,
                           const float* new_key, const float* new_value) {
  const auto [g, r, first, count] = s.run(task);
  const int64_t group = s.heads / s.kv_heads, D = s.head_dim;
  // The run that ends with the new position takes it from new_key, new_value when given.
  const bool own_last = new_key && count > 0 && first + count == s.positions;
  const int64_t cached = own_last ? count - 1 : count;
  const float* run_keys = keys + (g * capacity + first) * D;
  const float* run_values = values + (g * capacity + first) * D;
#ifdef KOVI_FUSED_ATTENTION
  // The whole group goes through the run together, in 8-wide vectors at either
  // width: at 16 lanes a pass per head (attend_partial) found the run in the
  // core's cache but took a decode step's attention phase a seventh longer.
  PartialRow group_rows[kMaxGroup8];
  const bool whole_group = s.lanes >= 8 && cached > 0 && group <= kMaxGroup8;
  if (whole_group) {
    attend_group_avx2(queries + g * group * D, group, run_keys, run_values, cached, D, s.scale, scores, out, out_stride,
                      group_rows);
  }
#endif
  for (int64_t i = 0; i < group; ++i) {
    const float* q = queries + (g * group + i) * D;
    float* o = out + i * out_stride;
    PartialRow row;
    if (cached <= 0) {
      std::fill(o, o + D, 0.0f);  // an empty run: its sum of 0 leaves it out of the merge
#ifdef KOVI_FUSED_ATTENTION
    } else if (whole_group) {
      row = group_rows[i];
    } else if (s.lanes == 8) {
      attend_group_avx2(q, 1, run_keys, run_values, cached, D, s.scale, scores, o, out_stride, &row);
    } else if (s.lanes == 16) {
      row = attend_partial(q, run_keys, run_values, cached, D, s.scale, scores, o);
#endif
    } else {
      row = attend_partial_portable(q, run_keys, run_values, cached, D, s.scale, scores, o);
    }
    if (own_last) {
      // One position more: both parts brought to the larger maximum.
      float dot = 0;
      for (int64_t d = 0; d < D; ++d) dot += q[d] * new_key[d];
      const float score = dot * s.scale, m = std::max(row.max, score);
      const float old_weight = std::exp(row.max - m), new_weight = std::exp(score - m);
      for (int64_t d = 0; d < D; ++d) o[d] = o[d] * old_weight + new_weight * new_value[d];
      row.sum = row.sum * old_weight + new_weight;
      row.max = m;
    }
    o[D] = row.max;
    o[D + 1] = row.sum;
  }
}

// Runs of a head whose weights a merge keeps on the stack.
constexpr int64_t kMaxMergedRuns = 64;

void merge_decode_attention(const DecodeAttentionSplit& s, int64_t head, const float* partials, float* out) {
  const int64_t D = s.head_dim, stride = D + 2;
  const float* runs = partials + head * s.runs * stride;
  float m = -std::numeric_limits<float>::infinity();
  for (int64_t r = 0; r < s.runs; ++r) m = std::max(m, runs[r * stride + D]);
  // Each run's sums were taken against its own maximum: e^(m_run − m) brings them
  // to m. An empty run (a sum of 0) weighs nothing.
  float sum = 0;
  float weights[kMaxMergedRuns];
  float* w = s.runs <= kMaxMergedRuns ? weights : nullptr;
  std::vector<float> many;
  if (!w) {
    many.resize(std::size_t(s.runs));
    w = many.data();
  }
  for (int64_t r = 0; r < s.runs; ++r) {
    const float* run = runs + r * stride;
    w[r] = run[D + 1] == 0 ? 0.0f : std::exp(run[D] - m);
    sum += w[r] * run[D + 1];
  }
  const float inv = 1.0f / sum;
  int64_t d = 0;
#ifdef KOVI_FUSED_ATTENTION
  // Every decode step merges every head's runs for each chunk of the output
  // projection: in plain loops that took a third of that phase.
  if (s.lanes >= 8) d = merge_runs_avx2(runs, stride, s.runs, D, w, inv, out);
#endif
  for (; d < D; ++d) {
    float a = 0;
    for (int64_t r = 0; r < s.runs; ++r) {
      if (w[r] != 0) a += w[r] * runs[r * stride + d];
    }
    out[d] = a * inv;
  }
}

at::Tensor decode_step_attention(const at::Tensor& qkv, const at::Tensor& cos, const at::Tensor& sin,
                                 const at::Tensor& keys, const at::Tensor& values, int64_t length, int64_t heads,
                                 int64_t kv_heads, double scale) {
  const int64_t head_dim = keys.size(3), capacity = keys.size(2);
  TORCH_CHECK(decode_step_attention_fits(qkv, head_dim), "decode step attention does not run here");
  TORCH_CHECK(qkv.numel() == (heads + 2 * kv_heads) * head_dim && qkv.is_contiguous(), "decode step: projections ",
              qkv.sizes(), " do not hold ", heads, " + 2·", kv_heads, " heads of ", head_dim);
  TORCH_CHECK(kv_heads > 0 && heads % kv_heads == 0, "decode step: ", heads, " query heads cannot share ", kv_heads,
              " key/value heads");
  TORCH_CHECK(keys.is_contiguous() && values.is_contiguous() && values.sizes() == keys.sizes() &&
                  keys.size(0) == 1 && keys.size(1) == kv_heads && length < capacity,
              "decode step: cache ", keys.sizes(), " has no room at position ", length);
  at::Tensor c = cos.to(at::kFloat).contiguous(), s = sin.to(at::kFloat).contiguous();
  TORCH_CHECK(c.numel() == head_dim && s.numel() == head_dim, "decode step: rotation ", cos.sizes(),
              " is not one row of ", head_dim);
  const float* in = qkv.data_ptr<float>();
  const float* cos_data = c.data_ptr<float>();
  const float* sin_data = s.data_ptr<float>();
  float* key_data = keys.data_ptr<float>();
  float* value_data = values.data_ptr<float>();
  // The new key and value go to their slot first: every query head reads them.
  for (int64_t g = 0; g < kv_heads; ++g) {
    const float* k = in + (heads + g) * head_dim;
    const float* v = in + (heads + kv_heads + g) * head_dim;
    rotate_head(k, cos_data, sin_data, head_dim, key_data + (g * capacity + length) * head_dim);
    std::copy(v, v + head_dim, value_data + (g * capacity + length) * head_dim);
  }
  std::vector<float> queries(static_cast<std::size_t>(heads * head_dim));
  for (int64_t h = 0; h < heads; ++h) {
    rotate_head(in + h * head_dim, cos_data, sin_data, head_dim, queries.data() + h * head_dim);
  }
  // Tasks are (key/value head, run of positions): a task reads its keys and
  // values from memory once, and the group's other query heads find them in the
  // core's cache. Reading the whole cache once per query head instead made the
  // attention a seventh of a decode step.
  const DecodeAttentionSplit split =
      split_decode_attention(heads, kv_heads, head_dim, length + 1, at::get_num_threads(), scale);
  const int64_t stride = head_dim + 2, group = heads / kv_heads;
  std::vector<float> partials(static_cast<std::size_t>(heads * split.runs * stride));
  at::parallel_for(0, split.tasks(), 1, [&](int64_t begin, int64_t end) {
    std::vector<float> scores(static_cast<std::size_t>(split.scores_floats()));
    for (int64_t task = begin; task < end; ++task) {
      const auto [g, r, first, count] = split.run(task);
      decode_attention_task(split, task, queries.data(), key_data, value_data, capacity, scores.data(),
                            partials.data() + (g * group * split.runs + r) * stride, split.runs * stride);
    }
  });
  at::Tensor out = at::empty({1, 1, heads * head_dim}, qkv.options());
  float* out_data = out.data_ptr<float>();
  for (int64_t h = 0; h < heads; ++h) merge_decode_attention(split, h, partials.data(), out_data + h * head_dim);
  return out;
}

bool fused_attention_available() {
#ifdef KOVI_FUSED_ATTENTION
  return fused_lanes() > 0;
#else
  return false;
#endif
}

int64_t FusedAttentionShape::key_blocks() const { return (keys + kFusedKeyBlock - 1) / kFusedKeyBlock; }
int64_t FusedAttentionShape::value_width() const {
  const int64_t vector = lanes == 16 ? 16 : 8;
  return (value_dim + vector - 1) / vector * vector;
}

bool fused_attention_pieces_fit(int64_t head_dim, int64_t value_dim) {
#ifdef KOVI_FUSED_ATTENTION
  static_assert(kFusedKeyBlock == kKeyBlock && kFusedQueryBlock == kQueryBlock && kLanes == 16);
  return head_dim > 0 && value_dim > 0 && value_dim <= kMaxValueVectors * kLanes && fused_lanes() > 0 &&
         default_kernel.load(std::memory_order_relaxed) != AttentionKernel::Blocked;
#else
  (void)head_dim;
  (void)value_dim;
  return false;
#endif
}

void fused_attention_layout(const FusedAttentionShape& s, const float* keys, int64_t key_stride, const float* values,
                            int64_t value_stride, int64_t valid, float* kt_block, float* vp_block) {
  for (int64_t d = 0; d < s.head_dim; ++d) {
    float* out = kt_block + d * kFusedKeyBlock;
    for (int64_t j = 0; j < valid; ++j) out[j] = keys[j * key_stride + d];
    std::fill(out + valid, out + kFusedKeyBlock, 0.0f);  // padding is zero
  }
  const int64_t width = s.value_width();
  for (int64_t j = 0; j < kFusedKeyBlock; ++j) {
    float* out = vp_block + j * width;
    const int64_t filled = j < valid ? s.value_dim : 0;
    if (filled > 0) std::copy(values + j * value_stride, values + j * value_stride + filled, out);
    std::fill(out + filled, out + width, 0.0f);
  }
}

void fused_attention_rows(const FusedAttentionShape& s, const float* q, int64_t rows, const float* kt,
                          const float* vp, double scale, float* out, int64_t out_stride) {
#ifdef KOVI_FUSED_ATTENTION
  const FusedShape shape{1, 1, 1, rows, s.keys, s.head_dim, s.value_dim, s.key_blocks()};
  const AttendBlock attend = attend_block_for(s);
  if (!attend) throw std::logic_error("fused attention does not run at this instruction level");
  attend(shape, q, rows, kt, vp, float(scale), out, out_stride, 0);
#else
  (void)s, (void)q, (void)rows, (void)kt, (void)vp, (void)scale, (void)out, (void)out_stride;
  throw std::logic_error("fused attention is not built for this CPU");
#endif
}

bool is_causal_mask(const at::Tensor& mask, int64_t rows, int64_t keys) {
  if (!mask.defined() || !mask.device().is_cpu() || mask.scalar_type() != at::kFloat || !mask.is_contiguous() ||
      mask.dim() < 2 || mask.size(-2) != rows || mask.size(-1) != keys || mask.numel() != rows * keys || keys < rows) {
    return false;
  }
  const float* data = mask.data_ptr<float>();
  const float minus_inf = -std::numeric_limits<float>::infinity();
  std::atomic<bool> causal{true};
  at::parallel_for(0, rows, 64, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end && causal.load(std::memory_order_relaxed); ++i) {
      const float* row = data + i * keys;
      const int64_t visible = i + keys - rows + 1;
      bool ok = true;
      for (int64_t j = 0; j < visible; ++j) ok &= row[j] == 0.0f;
      for (int64_t j = visible; j < keys; ++j) ok &= row[j] == minus_inf;
      if (!ok) causal.store(false, std::memory_order_relaxed);
    }
  });
  return causal.load();
}

namespace {

void check_attention_shapes(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v) {
  const int64_t heads = q.size(1), kv_heads = k.size(1), keys = k.size(2);
  TORCH_CHECK(kv_heads > 0 && heads % kv_heads == 0, "attention: ", heads, " query heads cannot share ", kv_heads,
              " key/value heads");
  TORCH_CHECK(v.size(1) == kv_heads && v.size(2) == keys, "attention: keys ", k.sizes(), " and values ", v.sizes(),
              " differ");
  TORCH_CHECK(k.size(3) == q.size(3), "attention: queries ", q.sizes(), " and keys ", k.sizes(), " differ");
}

// Whether the fused form takes this call (masks aside).
bool takes_fused(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, AttentionKernel kernel) {
  if (kernel == AttentionKernel::Auto) kernel = default_kernel.load(std::memory_order_relaxed);
#ifdef KOVI_FUSED_ATTENTION
  const bool fits = q.device().is_cpu() && q.scalar_type() == at::kFloat && k.scalar_type() == at::kFloat &&
                    v.scalar_type() == at::kFloat && k.size(2) > 0 && v.size(3) <= kMaxValueVectors * kLanes &&
                    fused_lanes() > 0;
  // A few query rows (a decode step) gain nothing from the key layout the fused form builds.
  const bool worth_it = kernel == AttentionKernel::Fused || (kernel == AttentionKernel::Auto && q.size(2) >= 16);
  return fits && worth_it && q.size(2) > 0;
#else
  (void)q, (void)k, (void)v;
  return false;
#endif
}

}  // namespace

at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                     const at::Tensor& mask, AttentionKernel kernel) {
  check_attention_shapes(q, k, v);
#ifdef KOVI_FUSED_ATTENTION
  if (!mask.defined() && takes_fused(q, k, v, kernel)) {
    return fused_attention(q.contiguous(), k.contiguous(), v.contiguous(), scale);
  }
#endif
  return attention_by_blocks(q, k, v, scale, mask);
}

at::Tensor causal_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                            const at::Tensor& mask, AttentionKernel kernel) {
  check_attention_shapes(q, k, v);
#ifdef KOVI_FUSED_ATTENTION
  if (takes_fused(q, k, v, kernel)) return fused_attention(q.contiguous(), k.contiguous(), v.contiguous(), scale, true);
#endif
  return attention_by_blocks(q, k, v, scale, mask);
}

}  // namespace kovi
