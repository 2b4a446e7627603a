// Our own inner loops over stored weights: dot products of an F32 row with a
// stored weight row, and widening runs of stored elements to F32.
//
// One set per instruction level (AVX-512, AVX2 with F16C and FMA, and a
// portable one); best_kernels() picks the best the CPU offers, once, at run
// time. Every set accumulates in F32 and never rounds the F32 operand: the
// stored element is widened exactly and multiplied in single precision, so the
// sets differ from one another only in the order of summation.
#pragma once

#include "model/stored_weight.h"

#include <cstdint>
#include <vector>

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
  // out[i] = element i, for i < n.
  void (*widen_f16)(const uint16_t* w, int64_t n, float* out);
  void (*widen_bf16)(const uint16_t* w, int64_t n, float* out);
  void (*widen_q8_0)(const uint8_t* blocks, int64_t first, int64_t n, float* out);
};

// The best set this CPU runs.
const KernelSet& best_kernels();
// Every set this CPU runs, best first (the portable one last).
std::vector<const KernelSet*> supported_kernels();

// y[i · ldy + r] = Σ_k x[i · K + k] · W[r][k] for the m rows i of x and the rows
// r in [row_begin, row_end) of the 2-D weight `w` (K columns). Serial: callers
// split rows across threads.
void dot_rows(const KernelSet& set, const StoredWeight& w, int64_t row_begin, int64_t row_end, const float* x,
              int64_t m, float* y, int64_t ldy);

// x · row r of the 2-D weight `w` (K columns), x holding K floats.
float dot_row(const KernelSet& set, const StoredWeight& w, int64_t r, const float* x);

// Rows [row_begin, row_end) of the 2-D weight `w` widened into `out` (row-major,
// K floats per row). Serial.
void widen_rows(const KernelSet& set, const StoredWeight& w, int64_t row_begin, int64_t row_end, float* out);

}  // namespace kovi::kernels
