// Our own inner loops over stored weights: dot products of an F32 row with a
// stored weight row, and widening runs of stored elements to F32.
//
// One set per instruction level (AVX-512, AVX2 with F16C and FMA, and a
// portable one); best_kernels() gives the set of the level in force (see
// cpu_isa.h). Every set accumulates in F32 and never rounds the F32 operand: the
// stored element is widened exactly and multiplied in single precision, so the
// sets differ from one another only in the order of summation.
#pragma once

#include "engine/compute/cpu_isa.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace kovi {

// The Q8_0 block the kernels read: 32 elements in 34 bytes (see stored_weight.h).
inline constexpr int64_t kQ8BlockElements = 32;
inline constexpr int64_t kQ8BlockBytes = 34;

}  // namespace kovi

namespace kovi::kernels {

struct KernelSet {
  const char* name;
  // Σ x[k] · w[k] over k < K, with w the K stored elements starting at `w`.
  float (*dot_f32)(const float* w, const float* x, int64_t K);
  float (*dot_f16)(const uint16_t* w, const float* x, int64_t K);
  float (*dot_bf16)(const uint16_t* w, const float* x, int64_t K);
  // Elements first .. first + K − 1 of the Q8_0 blocks starting at `blocks`
  // (first < 32: the offset inside the first block).
  float (*dot_q8_0)(const uint8_t* blocks, int64_t first, const float* x, int64_t K);
  // y[r] = Σ x[k] · w_r[k] over k < K for `rows` whole rows one after another:
  // w_r starts at w + r·K, or for Q8_0 (K a multiple of 32) at block r·K/32.
  // Row by row: four rows at a time, sharing the loads of x, is the slower, as
  // four streams of weights per core outrun the processor's prefetching.
  void (*dots_f16)(const uint16_t* w, int64_t K, int64_t rows, const float* x, float* y);
  void (*dots_q8_0)(const uint8_t* blocks, int64_t K, int64_t rows, const float* x, float* y);
  // out[i] = element i, for i < n.
  void (*widen_f16)(const uint16_t* w, int64_t n, float* out);
  void (*widen_bf16)(const uint16_t* w, int64_t n, float* out);
  void (*widen_q8_0)(const uint8_t* blocks, int64_t first, int64_t n, float* out);
};

// Whether `candidate`, coming later in a row, takes the place of `best` as the
// row's greedy choice: the first of equals stays, and a NaN counts as the
// largest (the first NaN stays), as the tensor library's argmax has it.
inline bool takes_over(float candidate, float best) {
  return !std::isnan(best) && (candidate > best || std::isnan(candidate));
}
// The index of the choice over v[0, n) by takes_over() (0 for n = 0).
int64_t first_max_index(const float* v, int64_t n);

// The set of the level in force (cpu_isa()).
const KernelSet& best_kernels();
// The set of `isa`, which the CPU must run.
const KernelSet& kernels_for(CpuIsa isa);
// Every set this CPU runs, best first (the portable one last).
std::vector<const KernelSet*> supported_kernels();

}  // namespace kovi::kernels
