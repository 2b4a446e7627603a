// Scaled dot-product attention shared by the vision tower and the text decoder.
//
//   out = softmax(scale · q·kᵀ + mask) · v
//
// Two forms compute it:
//   - fused (CPUs with 16- or 8-wide vectors, F32, no mask): per head and block of
//     query rows, the keys are visited in blocks whose scores stay in the core's
//     cache, with a running maximum and sum per row (online softmax), so the
//     score matrix never exists;
//   - blocked: the scores of a block of query rows go through memory, within a
//     fixed budget (a full 5120 × 5120 score matrix for 16 heads would be
//     1.6 GB), then the library's softmax and a second product.
// Both equal the unblocked formula row by row within float rounding.
//
// Grouped-query attention: with H query heads and KV key/value heads (H a
// multiple of KV), query head j attends with key/value head ⌊j / (H / KV)⌋.
// The key/value heads are shared, never copied H / KV times.
#pragma once

#include "engine/compute/cpu_isa.h"
#include "engine/compute/falling_sizes.h"

#include <ATen/core/Tensor.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kovi {

enum class AttentionKernel {
  Auto,     // fused where it applies and pays (several query rows), else blocked
  Fused,    // fused where it applies (CPU, F32, no mask, value rows of at most 128), else blocked
  Blocked,  // always the blocked form
};

// q (B, H, S, D), k (B, KV, T, D) and v (B, KV, T, Dv), any strides; `mask`
// undefined or an additive F32 tensor that broadcasts to (B, H, S, T).
// Returns (B, S, H·Dv), contiguous, in q's dtype.
at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                     const at::Tensor& mask, AttentionKernel kernel = AttentionKernel::Auto);

// Whether `mask` is the causal mask of `rows` query rows over `keys` keys
// (keys ≥ rows, the queries the last rows): 0 where key j ≤ i + keys − rows for
// query row i, −inf elsewhere; an F32 CPU tensor (rows, keys) under leading
// axes of 1. Reads the whole mask.
bool is_causal_mask(const at::Tensor& mask, int64_t rows, int64_t keys);

// attention() with a `mask` for which is_causal_mask() holds: the fused form
// applies it by itself and skips the keys no query row of a block sees; the
// blocked form adds it.
at::Tensor causal_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                            const at::Tensor& mask, AttentionKernel kernel = AttentionKernel::Auto);

// Whether the fused form runs at the instruction level in force (AVX2 or AVX-512).
bool fused_attention_available();

// The form that calls with Auto take, process-wide; Auto (the default) chooses
// per call. Blocked also turns the fused decode step off. Lets a whole model run
// on either form for comparison.
void set_default_attention_kernel(AttentionKernel kernel);

// One new position of grouped-query attention against a key/value cache, fused
// into one parallel region over runs of cached positions (a decode step):
//   1. the new query and key heads are rotated by cos, sin (D values, entry j
//      paired with j + D/2 as in rotate_half), in F32;
//   2. the rotated key and the value are stored at position `length` of the
//      cache storage;
//   3. the query attends over positions [0, length].
// qkv (1, 1, (H + 2·KV)·D): the new token's queries, keys and values side by
// side; cos, sin (1, 1, D); keys, values (1, KV, capacity, D), contiguous, with
// capacity > length. Returns (1, 1, H·D). Needs decode_step_attention_fits().
at::Tensor decode_step_attention(const at::Tensor& qkv, const at::Tensor& cos, const at::Tensor& sin,
                                 const at::Tensor& keys, const at::Tensor& values, int64_t length, int64_t heads,
                                 int64_t kv_heads, double scale);

// Whether decode_step_attention runs here for a token like `x` (16- or 8-wide
// vectors at the level in force, F32 on the CPU, head size at most 128, fused
// forms not turned off).
bool decode_step_attention_fits(const at::Tensor& x, int64_t head_dim);

// The pieces of decode_step_attention, for callers that schedule the work
// themselves. The attention of one new position is split into tasks
// (key/value head g, run r of cached positions), task = r · kv_heads + g; each
// gives, for every query head of its group, the run's unnormalised partial
// result: head_dim accumulated values, then the run's largest score and its
// sum of exponentials (head_dim + 2 floats). merge_decode_attention() combines
// one head's runs.
struct DecodeAttentionSplit {
  int64_t heads = 0, kv_heads = 0, head_dim = 0;
  int64_t positions = 0;  // cached positions attended over, the new one included
  int64_t runs = 1, run_length = 0;  // run_length: the longest run's
  // How much longer the first runs are than the last: runs [0, r) hold about
  // falling_share(r, runs, slope) of the positions.
  float slope = 0;
  float scale = 1;
  int lanes = 1;  // the vector loops' width: 16 or 8 where the CPU has them, else 1 (portable loops)
  int64_t tasks() const { return kv_heads * runs; }
  // Floats of the scores buffer a task takes: a run's scores for every head of a group,
  // the group rounded up to a whole vector of 8 heads.
  int64_t scores_floats() const { return (heads / std::max<int64_t>(1, kv_heads) + 7) / 8 * 8 * run_length; }
  // The first position of run r (positions for r = runs).
  int64_t run_first(int64_t r) const {
    if (r >= runs) return positions;
    return std::min(positions, int64_t(double(positions) * falling_share(r, runs, slope)));
  }
  // Task `task`'s key/value head, its run, and the first and the number of the
  // positions it attends over. The tasks go run by run, every key/value head's
  // run 0 first: a team claims them in that order, the longest first.
  struct Run {
    int64_t kv_head, index, first, count;
  };
  Run run(int64_t task) const {
    const int64_t r = task / std::max<int64_t>(1, kv_heads), first = run_first(r);
    return {task % std::max<int64_t>(1, kv_heads), r, first, run_first(r + 1) - first};
  }
};
DecodeAttentionSplit split_decode_attention(int64_t heads, int64_t kv_heads, int64_t head_dim, int64_t positions,
                                            int threads, double scale);

// x·cos + rotate_half(x)·sin for one head of D (even) values.
void rotate_head(const float* x, const float* cos, const float* sin, int64_t head_dim, float* out);

// Task `task` over rotated `queries` (H·D) and the cache storage `keys`,
// `values` (KV, capacity, D). Head i of the group goes to out + i · out_stride;
// `scores` holds split.scores_floats() floats. With `new_key` and `new_value` (D floats of
// the task's key/value head) the last position is read from them instead of
// the cache, whose slot may then still be unwritten. Serial.
void decode_attention_task(const DecodeAttentionSplit& split, int64_t task, const float* queries, const float* keys,
                           const float* values, int64_t capacity, float* scores, float* out, int64_t out_stride,
                           const float* new_key = nullptr, const float* new_value = nullptr);

// Head `head`'s output (D floats) from `partials`, laid out [head][run][D + 2].
void merge_decode_attention(const DecodeAttentionSplit& split, int64_t head, const float* partials, float* out);

// The fused form in pieces, for callers that schedule the work themselves (the
// vision tower's job on the StepTeam). First each block of kFusedKeyBlock keys
// of a key/value head is laid out (keys transposed, values padded to whole
// vectors), then each block of at most kFusedQueryBlock query rows of a head
// attends over its key/value head's blocks. Serial; needs
// fused_attention_pieces_fit().
inline constexpr int64_t kFusedKeyBlock = 128;
inline constexpr int64_t kFusedQueryBlock = 64;

struct FusedAttentionShape {
  int64_t keys = 0, head_dim = 0, value_dim = 0;
  // The vector width the blocks are laid out and attended with: that of the
  // level in force when the shape is made, so that a pass keeps one layout
  // throughout.
  int lanes = vector_lanes();
  int64_t key_blocks() const;
  int64_t value_width() const;  // floats per padded value row: whole vectors of 16 at 16 lanes, else of 8
  // Floats of one key/value head laid out: transposed keys, padded values.
  int64_t key_floats() const { return key_blocks() * head_dim * kFusedKeyBlock; }
  int64_t value_floats() const { return key_blocks() * kFusedKeyBlock * value_width(); }
};

// Whether the pieces run at the level in force for heads of this size (and the
// fused forms are not turned off).
bool fused_attention_pieces_fit(int64_t head_dim, int64_t value_dim);

// Lays out `valid` (at most kFusedKeyBlock) keys and values of one head, rows
// key_stride and value_stride apart, into one block: kt_block (head_dim ×
// kFusedKeyBlock floats) and vp_block (kFusedKeyBlock × value_width() floats).
// Block b of a head goes to key_floats() / key_blocks() · b and likewise.
void fused_attention_layout(const FusedAttentionShape& s, const float* keys, int64_t key_stride, const float* values,
                            int64_t value_stride, int64_t valid, float* kt_block, float* vp_block);

// softmax(scale · q·kᵀ)·v for `rows` query rows (head_dim apart, from q) of a
// head over its laid-out keys `kt` and values `vp`; row r goes to out + r · out_stride.
void fused_attention_rows(const FusedAttentionShape& s, const float* q, int64_t rows, const float* kt,
                          const float* vp, double scale, float* out, int64_t out_stride);

// Score elements one block may hold (16 Mi floats, 64 MB in F32).
inline constexpr std::size_t kAttentionScoreBudget = std::size_t(16) << 20;

}  // namespace kovi
