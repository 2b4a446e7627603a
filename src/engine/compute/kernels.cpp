#include "engine/compute/kernels.h"

#include "engine/compute/cpu_isa.h"
#include "engine/compute/prefetch.h"

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
// GCC 12 warns about the deliberately undefined lanes inside its own AVX-512 reductions.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#define KOVI_X86 1
#endif

namespace kovi::kernels {
namespace {

inline uint16_t load_u16(const uint8_t* p) {
  uint16_t bits;
  std::memcpy(&bits, p, 2);
  return bits;
}
inline float half_bits(uint16_t bits) { return c10::detail::fp16_ieee_to_fp32_value(bits); }
inline float bf16_bits(uint16_t bits) {
  const uint32_t wide = uint32_t(bits) << 16;
  float f;
  std::memcpy(&f, &wide, 4);
  return f;
}
inline float q8_scale(const uint8_t* block) { return half_bits(load_u16(block)); }
inline const int8_t* q8_quants(const uint8_t* block) { return reinterpret_cast<const int8_t*>(block + 2); }

// Elements [first, first + count) of one block, first + count <= 32: Σ x[i] · q[first + i], times d.
inline float q8_partial_dot(const uint8_t* block, int64_t first, const float* x, int64_t count) {
  const int8_t* q = q8_quants(block) + first;
  float sum = 0;
  for (int64_t i = 0; i < count; ++i) sum += x[i] * float(q[i]);
  return sum * q8_scale(block);
}
inline void q8_partial_widen(const uint8_t* block, int64_t first, int64_t count, float* out) {
  const int8_t* q = q8_quants(block) + first;
  const float d = q8_scale(block);
  for (int64_t i = 0; i < count; ++i) out[i] = d * float(q[i]);
}

// Several rows by the single-row form, for the sets without a form of their own.
template <float (*dot)(const uint16_t*, const float*, int64_t)>
void dots_f16_by_row(const uint16_t* w, int64_t K, int64_t rows, const float* x, float* y) {
  for (int64_t r = 0; r < rows; ++r) y[r] = dot(w + r * K, x, K);
}
template <float (*dot)(const uint8_t*, int64_t, const float*, int64_t)>
void dots_q8_0_by_row(const uint8_t* blocks, int64_t K, int64_t rows, const float* x, float* y) {
  const int64_t row_bytes = K / kQ8BlockElements * kQ8BlockBytes;
  for (int64_t r = 0; r < rows; ++r) y[r] = dot(blocks + r * row_bytes, 0, x, K);
}

// ---- Portable

float dot_f32_portable(const float* w, const float* x, int64_t K) {
  float sum[4] = {0, 0, 0, 0};
  int64_t k = 0;
  for (; k + 4 <= K; k += 4)
    for (int j = 0; j < 4; ++j) sum[j] += x[k + j] * w[k + j];
  for (; k < K; ++k) sum[0] += x[k] * w[k];
  return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}
float dot_f16_portable(const uint16_t* w, const float* x, int64_t K) {
  float sum = 0;
  for (int64_t k = 0; k < K; ++k) sum += x[k] * half_bits(w[k]);
  return sum;
}
float dot_bf16_portable(const uint16_t* w, const float* x, int64_t K) {
  float sum = 0;
  for (int64_t k = 0; k < K; ++k) sum += x[k] * bf16_bits(w[k]);
  return sum;
}
float dot_q8_0_portable(const uint8_t* blocks, int64_t first, const float* x, int64_t K) {
  float sum = 0;
  for (int64_t k = 0; k < K; blocks += kQ8BlockBytes) {
    const int64_t count = std::min(kQ8BlockElements - first, K - k);
    sum += q8_partial_dot(blocks, first, x + k, count);
    k += count;
    first = 0;
  }
  return sum;
}
void widen_f16_portable(const uint16_t* w, int64_t n, float* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = half_bits(w[i]);
}
void widen_bf16_portable(const uint16_t* w, int64_t n, float* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = bf16_bits(w[i]);
}
void widen_q8_0_portable(const uint8_t* blocks, int64_t first, int64_t n, float* out) {
  for (int64_t i = 0; i < n; blocks += kQ8BlockBytes) {
    const int64_t count = std::min(kQ8BlockElements - first, n - i);
    q8_partial_widen(blocks, first, count, out + i);
    i += count;
    first = 0;
  }
}

const KernelSet kPortable = {"portable",
                             dot_f32_portable,
                             dot_f16_portable,
                             dot_bf16_portable,
                             dot_q8_0_portable,
                             dots_f16_by_row<dot_f16_portable>,
                             dots_q8_0_by_row<dot_q8_0_portable>,
                             widen_f16_portable,
                             widen_bf16_portable,
                             widen_q8_0_portable};

#ifdef KOVI_X86

// ---- AVX2 with F16C and FMA: 8 lanes

#define KOVI_AVX2 __attribute__((target("avx2,fma,f16c")))

// The weights 4 KB on, into the first-level cache. A one-row product streams
// its weights from memory in chunks of a few hundred kilobytes, each a new
// stream to the hardware prefetcher: alone it kept a core's stream a tenth
// (F16) to a fifth (Q8_0) below what it reaches so, and with 512 bytes ahead a
// decode step was still 5 to 13 per cent slower than with 4 KB.
template <typename T>
inline void prefetch_ahead(const T* p) {
  prefetch_to_first_level(reinterpret_cast<const char*>(p) + 4096);
}

KOVI_AVX2 inline float hsum256(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}
KOVI_AVX2 inline __m256 f16x8(const uint16_t* w) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
}
KOVI_AVX2 inline __m256 bf16x8(const uint16_t* w) {
  __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
}
KOVI_AVX2 inline __m256 q8x8(const uint8_t* q) {
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q))));
}

KOVI_AVX2 float dot_f32_avx2(const float* w, const float* x, int64_t K) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 16 <= K; k += 16) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + k), _mm256_loadu_ps(x + k), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + k + 8), _mm256_loadu_ps(x + k + 8), a1);
  }
  for (; k + 8 <= K; k += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + k), _mm256_loadu_ps(x + k), a0);
  float sum = hsum256(_mm256_add_ps(a0, a1));
  for (; k < K; ++k) sum += x[k] * w[k];
  return sum;
}
KOVI_AVX2 float dot_f16_avx2(const uint16_t* w, const float* x, int64_t K) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 16 <= K; k += 16) {
    if (k % 32 == 0) prefetch_ahead(w + k);
    a0 = _mm256_fmadd_ps(f16x8(w + k), _mm256_loadu_ps(x + k), a0);
    a1 = _mm256_fmadd_ps(f16x8(w + k + 8), _mm256_loadu_ps(x + k + 8), a1);
  }
  for (; k + 8 <= K; k += 8) a0 = _mm256_fmadd_ps(f16x8(w + k), _mm256_loadu_ps(x + k), a0);
  float sum = hsum256(_mm256_add_ps(a0, a1));
  for (; k < K; ++k) sum += x[k] * _cvtsh_ss(w[k]);
  return sum;
}
KOVI_AVX2 float dot_bf16_avx2(const uint16_t* w, const float* x, int64_t K) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 16 <= K; k += 16) {
    a0 = _mm256_fmadd_ps(bf16x8(w + k), _mm256_loadu_ps(x + k), a0);
    a1 = _mm256_fmadd_ps(bf16x8(w + k + 8), _mm256_loadu_ps(x + k + 8), a1);
  }
  for (; k + 8 <= K; k += 8) a0 = _mm256_fmadd_ps(bf16x8(w + k), _mm256_loadu_ps(x + k), a0);
  float sum = hsum256(_mm256_add_ps(a0, a1));
  for (; k < K; ++k) sum += x[k] * bf16_bits(w[k]);
  return sum;
}
KOVI_AVX2 float dot_q8_0_avx2(const uint8_t* b, int64_t first, const float* x, int64_t K) {
  float sum = 0;
  int64_t k = 0;
  if (first != 0) {
    k = std::min(kQ8BlockElements - first, K);
    sum = q8_partial_dot(b, first, x, k);
    b += kQ8BlockBytes;
  }
  __m256 acc = _mm256_setzero_ps();
  for (; k + 32 <= K; k += 32, b += kQ8BlockBytes) {
    prefetch_ahead(b);
    const uint8_t* q = b + 2;
    __m256 s = _mm256_mul_ps(q8x8(q), _mm256_loadu_ps(x + k));
    s = _mm256_fmadd_ps(q8x8(q + 8), _mm256_loadu_ps(x + k + 8), s);
    s = _mm256_fmadd_ps(q8x8(q + 16), _mm256_loadu_ps(x + k + 16), s);
    s = _mm256_fmadd_ps(q8x8(q + 24), _mm256_loadu_ps(x + k + 24), s);
    acc = _mm256_fmadd_ps(s, _mm256_set1_ps(_cvtsh_ss(load_u16(b))), acc);
  }
  sum += hsum256(acc);
  if (k < K) sum += q8_partial_dot(b, 0, x + k, K - k);
  return sum;
}
// Whole rows of Q8_0 blocks. Each quant goes to the top byte of its 32-bit lane,
// so that it converts to q · 2^24 exactly, from one load of the block: lane j
// of each half holds the half's quants 4j .. 4j + 3, and vector v of the block
// takes quant 4j + v of every lane. Vector 0 is the block shifted left by 24
// bits and vector 3 the block with its low three bytes cleared, vectors 1 and 2
// are byte shuffles: the integer and shuffle units share the work, where four
// shuffles a block left it all to the shuffle unit (of which many cores have
// one): a core's product from its cache ran up to a tenth faster so. x is put
// in that order once per call. Against a sign extension per 8 quants (a load
// each), the one load and the scale broadcast by the conversion itself made a
// core's product a fifth faster from its cache and a decode step's products
// some 7 per cent.
// The shuffles' byte orders: byte 4j + 3 of each half of vector v (1, 2) takes byte 4j + v of that half.
struct Q8Order {
  alignas(32) int8_t bytes[2][32];
  constexpr Q8Order() : bytes{} {
    for (int v = 1; v <= 2; ++v)
      for (int i = 0; i < 32; ++i) bytes[v - 1][i] = i % 4 == 3 ? int8_t(i % 16 / 4 * 4 + v) : int8_t(-1);
  }
};
constexpr Q8Order kQ8Order;
KOVI_AVX2 inline __m256 q8_scale8(const uint8_t* block) {
  return _mm256_cvtph_ps(_mm_set1_epi16(static_cast<short>(load_u16(block))));
}
// Σ x[k] · q[k] of one block times 2^24, as two partial sums' vector; xs in the block's order.
KOVI_AVX2 inline __m256 q8_block_sum(const uint8_t* b, const float* xs, const __m256i* order) {
  const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2));
  const __m256i top = _mm256_set1_epi32(int(0xFF000000u));
  __m256 s = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_slli_epi32(q, 24)), _mm256_loadu_ps(xs));
  __m256 t = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(q, order[0])), _mm256_loadu_ps(xs + 8));
  s = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(q, order[1])), _mm256_loadu_ps(xs + 16), s);
  t = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(q, top)), _mm256_loadu_ps(xs + 24), t);
  return _mm256_add_ps(s, t);
}
KOVI_AVX2 void dots_q8_0_avx2(const uint8_t* blocks, int64_t K, int64_t rows, const float* x, float* y) {
  static thread_local std::vector<float> shuffled;
  if (int64_t(shuffled.size()) < K) shuffled.resize(std::size_t(K));
  float* xs = shuffled.data();
  // Per half of a block, its 16 values as 4 × 4 transposed: vector v takes x[16h + 4j + v] to lane 4h + j.
  for (int64_t k = 0; k < K; k += kQ8BlockElements) {
    __m128 half[2][4];
    for (int h = 0; h < 2; ++h) {
      __m128 r0 = _mm_loadu_ps(x + k + 16 * h), r1 = _mm_loadu_ps(x + k + 16 * h + 4);
      __m128 r2 = _mm_loadu_ps(x + k + 16 * h + 8), r3 = _mm_loadu_ps(x + k + 16 * h + 12);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      half[h][0] = r0, half[h][1] = r1, half[h][2] = r2, half[h][3] = r3;
    }
    for (int v = 0; v < 4; ++v) {
      _mm256_storeu_ps(xs + k + 8 * v, _mm256_insertf128_ps(_mm256_castps128_ps256(half[0][v]), half[1][v], 1));
    }
  }
  __m256i order[2];
  for (int v = 0; v < 2; ++v) order[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(kQ8Order.bytes[v]));
  // The sums are 2^24 times the product's; the power of two comes off exactly at the end.
  const __m256 unit = _mm256_set1_ps(1.0f / 16777216.0f);
  const int64_t row_bytes = K / kQ8BlockElements * kQ8BlockBytes;
  for (int64_t r = 0; r < rows; ++r) {
    const uint8_t* b = blocks + r * row_bytes;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    int64_t k = 0;
    for (; k + 64 <= K; k += 64, b += 2 * kQ8BlockBytes) {
      prefetch_ahead(b);
      a0 = _mm256_fmadd_ps(q8_block_sum(b, xs + k, order), q8_scale8(b), a0);
      a1 = _mm256_fmadd_ps(q8_block_sum(b + kQ8BlockBytes, xs + k + 32, order), q8_scale8(b + kQ8BlockBytes), a1);
    }
    if (k < K) a0 = _mm256_fmadd_ps(q8_block_sum(b, xs + k, order), q8_scale8(b), a0);
    y[r] = hsum256(_mm256_mul_ps(_mm256_add_ps(a0, a1), unit));
  }
}
KOVI_AVX2 void widen_f16_avx2(const uint16_t* w, int64_t n, float* out) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, f16x8(w + i));
  for (; i < n; ++i) out[i] = _cvtsh_ss(w[i]);
}
KOVI_AVX2 void widen_bf16_avx2(const uint16_t* w, int64_t n, float* out) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, bf16x8(w + i));
  for (; i < n; ++i) out[i] = bf16_bits(w[i]);
}
KOVI_AVX2 void widen_q8_0_avx2(const uint8_t* b, int64_t first, int64_t n, float* out) {
  int64_t i = 0;
  if (first != 0) {
    i = std::min(kQ8BlockElements - first, n);
    q8_partial_widen(b, first, i, out);
    b += kQ8BlockBytes;
  }
  for (; i + 32 <= n; i += 32, b += kQ8BlockBytes) {
    const __m256 d = _mm256_set1_ps(_cvtsh_ss(load_u16(b)));
    for (int j = 0; j < 4; ++j) _mm256_storeu_ps(out + i + 8 * j, _mm256_mul_ps(d, q8x8(b + 2 + 8 * j)));
  }
  if (i < n) q8_partial_widen(b, 0, n - i, out + i);
}

const KernelSet kAvx2 = {"avx2",
                         dot_f32_avx2,
                         dot_f16_avx2,
                         dot_bf16_avx2,
                         dot_q8_0_avx2,
                         dots_f16_by_row<dot_f16_avx2>,
                         dots_q8_0_avx2,
                         widen_f16_avx2,
                         widen_bf16_avx2,
                         widen_q8_0_avx2};

// ---- AVX-512 (F, BW, VL): 16 lanes, tails by mask

#define KOVI_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")))

KOVI_AVX512 inline __mmask16 tail_mask(int64_t n) { return __mmask16((1u << n) - 1); }
KOVI_AVX512 inline __m512 f16x16(const uint16_t* w) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
}
KOVI_AVX512 inline __m512 bf16x16(const uint16_t* w) {
  __m512i wide = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)));
  return _mm512_castsi512_ps(_mm512_slli_epi32(wide, 16));
}
KOVI_AVX512 inline __m512 q8x16(const uint8_t* q) {
  return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))));
}

KOVI_AVX512 float dot_f32_avx512(const float* w, const float* x, int64_t K) {
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
  int64_t k = 0;
  for (; k + 32 <= K; k += 32) {
    a0 = _mm512_fmadd_ps(_mm512_loadu_ps(w + k), _mm512_loadu_ps(x + k), a0);
    a1 = _mm512_fmadd_ps(_mm512_loadu_ps(w + k + 16), _mm512_loadu_ps(x + k + 16), a1);
  }
  for (; k + 16 <= K; k += 16) a0 = _mm512_fmadd_ps(_mm512_loadu_ps(w + k), _mm512_loadu_ps(x + k), a0);
  if (k < K) {
    const __mmask16 m = tail_mask(K - k);
    a1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, w + k), _mm512_maskz_loadu_ps(m, x + k), a1);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
}
KOVI_AVX512 float dot_f16_avx512(const uint16_t* w, const float* x, int64_t K) {
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
  int64_t k = 0;
  for (; k + 32 <= K; k += 32) {
    prefetch_ahead(w + k);
    a0 = _mm512_fmadd_ps(f16x16(w + k), _mm512_loadu_ps(x + k), a0);
    a1 = _mm512_fmadd_ps(f16x16(w + k + 16), _mm512_loadu_ps(x + k + 16), a1);
  }
  for (; k + 16 <= K; k += 16) a0 = _mm512_fmadd_ps(f16x16(w + k), _mm512_loadu_ps(x + k), a0);
  if (k < K) {
    const __mmask16 m = tail_mask(K - k);
    __m512 wk = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, w + k));
    a1 = _mm512_fmadd_ps(wk, _mm512_maskz_loadu_ps(m, x + k), a1);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
}
KOVI_AVX512 float dot_bf16_avx512(const uint16_t* w, const float* x, int64_t K) {
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
  int64_t k = 0;
  for (; k + 32 <= K; k += 32) {
    a0 = _mm512_fmadd_ps(bf16x16(w + k), _mm512_loadu_ps(x + k), a0);
    a1 = _mm512_fmadd_ps(bf16x16(w + k + 16), _mm512_loadu_ps(x + k + 16), a1);
  }
  for (; k + 16 <= K; k += 16) a0 = _mm512_fmadd_ps(bf16x16(w + k), _mm512_loadu_ps(x + k), a0);
  float sum = _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
  for (; k < K; ++k) sum += x[k] * bf16_bits(w[k]);
  return sum;
}
KOVI_AVX512 float dot_q8_0_avx512(const uint8_t* b, int64_t first, const float* x, int64_t K) {
  float sum = 0;
  int64_t k = 0;
  if (first != 0) {
    k = std::min(kQ8BlockElements - first, K);
    sum = q8_partial_dot(b, first, x, k);
    b += kQ8BlockBytes;
  }
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
  for (; k + 64 <= K; k += 64, b += 2 * kQ8BlockBytes) {
    prefetch_ahead(b);
    __m512 s0 = _mm512_mul_ps(q8x16(b + 2), _mm512_loadu_ps(x + k));
    s0 = _mm512_fmadd_ps(q8x16(b + 18), _mm512_loadu_ps(x + k + 16), s0);
    a0 = _mm512_fmadd_ps(s0, _mm512_set1_ps(_cvtsh_ss(load_u16(b))), a0);
    const uint8_t* c = b + kQ8BlockBytes;
    __m512 s1 = _mm512_mul_ps(q8x16(c + 2), _mm512_loadu_ps(x + k + 32));
    s1 = _mm512_fmadd_ps(q8x16(c + 18), _mm512_loadu_ps(x + k + 48), s1);
    a1 = _mm512_fmadd_ps(s1, _mm512_set1_ps(_cvtsh_ss(load_u16(c))), a1);
  }
  for (; k + 32 <= K; k += 32, b += kQ8BlockBytes) {
    __m512 s = _mm512_mul_ps(q8x16(b + 2), _mm512_loadu_ps(x + k));
    s = _mm512_fmadd_ps(q8x16(b + 18), _mm512_loadu_ps(x + k + 16), s);
    a0 = _mm512_fmadd_ps(s, _mm512_set1_ps(_cvtsh_ss(load_u16(b))), a0);
  }
  sum += _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
  if (k < K) sum += q8_partial_dot(b, 0, x + k, K - k);
  return sum;
}
KOVI_AVX512 void widen_f16_avx512(const uint16_t* w, int64_t n, float* out) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, f16x16(w + i));
  if (i < n) {
    const __mmask16 m = tail_mask(n - i);
    _mm512_mask_storeu_ps(out + i, m, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, w + i)));
  }
}
KOVI_AVX512 void widen_bf16_avx512(const uint16_t* w, int64_t n, float* out) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(out + i, bf16x16(w + i));
  for (; i < n; ++i) out[i] = bf16_bits(w[i]);
}
KOVI_AVX512 void widen_q8_0_avx512(const uint8_t* b, int64_t first, int64_t n, float* out) {
  int64_t i = 0;
  if (first != 0) {
    i = std::min(kQ8BlockElements - first, n);
    q8_partial_widen(b, first, i, out);
    b += kQ8BlockBytes;
  }
  for (; i + 32 <= n; i += 32, b += kQ8BlockBytes) {
    const __m512 d = _mm512_set1_ps(_cvtsh_ss(load_u16(b)));
    _mm512_storeu_ps(out + i, _mm512_mul_ps(d, q8x16(b + 2)));
    _mm512_storeu_ps(out + i + 16, _mm512_mul_ps(d, q8x16(b + 18)));
  }
  if (i < n) q8_partial_widen(b, 0, n - i, out + i);
}

const KernelSet kAvx512 = {"avx512",
                           dot_f32_avx512,
                           dot_f16_avx512,
                           dot_bf16_avx512,
                           dot_q8_0_avx512,
                           dots_f16_by_row<dot_f16_avx512>,
                           dots_q8_0_by_row<dot_q8_0_avx512>,
                           widen_f16_avx512,
                           widen_bf16_avx512,
                           widen_q8_0_avx512};

#endif  // KOVI_X86

}  // namespace

int64_t first_max_index(const float* v, int64_t n) {
  int64_t best = 0;
  for (int64_t i = 1; i < n; ++i) {
    if (takes_over(v[i], v[best])) best = i;
  }
  return best;
}

const KernelSet& kernels_for(CpuIsa isa) {
#ifdef KOVI_X86
  if (isa == CpuIsa::Avx512) return kAvx512;
  if (isa == CpuIsa::Avx2) return kAvx2;
#endif
  (void)isa;
  return kPortable;
}

std::vector<const KernelSet*> supported_kernels() {
  std::vector<const KernelSet*> sets;
  for (CpuIsa isa : kCpuIsas) {
    if (isa <= cpu_isa_supported()) sets.push_back(&kernels_for(isa));
  }
  return sets;
}

const KernelSet& best_kernels() { return kernels_for(cpu_isa()); }

}  // namespace kovi::kernels
