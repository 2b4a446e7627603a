// The vision tower: a vision transformer over 14 × 14 pixel patches.
//
//   pixels (1, C, Hpx, Wpx)
//     -> patch embedding (convolution, stride P) + learned position table   (1, n, E)
//     -> L pre-norm layers: two-axis rotary self-attention, exact-GELU MLP  (1, n, E)
//     -> post_layernorm                                                     (1, n, E)
//
// n = gh·gw patches in row-major order, gh = ⌊Hpx / P⌋, gw = ⌊Wpx / P⌋.
// Built once from weights under "visual.vision_model."; read-only afterwards and
// safe to run from several threads at once.
#pragma once

#include "engine/files/builder.h"
#include "engine/files/config.h"
#include "engine/network/layer_norm.h"
#include "engine/network/linear.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kovi {

// Throws EngineError naming the first field of `config` with which no tower can
// be formed (no heads, no patch size, a head size the rotary halves cannot split).
void check_vision_config(const VisionConfig& config);

// cos and sin of the rotary angles, each (n, D), F32.
struct RotaryTable {
  at::Tensor cos;
  at::Tensor sin;
};

// Inverse frequencies 1 / 10000^(2i / R) for i < F = R − ⌊R/2⌋, as (1, F) F32.
class SigLIPRotaryEmbedding {
 public:
  SigLIPRotaryEmbedding() = default;
  SigLIPRotaryEmbedding(int64_t dim, const ComputeDevice& device);
  // Angle table (length, F): entry [p][i] = p · inv_freq[i].
  at::Tensor forward(int64_t length) const;

 private:
  at::Tensor inv_freq_;  // (1, F)
};

// x·cos + rotate_half(x)·sin, with x (B, H, n, D) and cos, sin (1, 1, n, D).
at::Tensor rotate_half_and_apply(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin);
// q and k (B, H, n, D) rotated in F32 by cos, sin (n, D); returned in q's dtype.
std::pair<at::Tensor, at::Tensor> apply_rotary_pos_emb_vision(const at::Tensor& q, const at::Tensor& k,
                                                              const at::Tensor& cos, const at::Tensor& sin);

// The two-axis table of a gh × gw grid: for patch k the first F entries of each
// half rotate with its row ⌊k / gw⌋, the next F with its column k mod gw.
RotaryTable vision_rotary_table(const SigLIPRotaryEmbedding& rope, int64_t gh, int64_t gw);

class PatchEmbedding {
 public:
  static PatchEmbedding load(const VisionConfig& config, const ParameterBuilder& b);

  struct Output {
    at::Tensor embeddings;  // (1, gh·gw, E)
    int64_t gh = 0;
    int64_t gw = 0;
  };
  Output forward(const at::Tensor& pixels) const;

  // The position table resized by nearest neighbour to gh × gw: (1, gh·gw, E).
  at::Tensor interpolate_pos_encoding(int64_t gh, int64_t gw) const;

 private:
  at::Tensor conv_weight_;     // embeddings.patch_embedding.weight (E, C, P, P)
  at::Tensor conv_bias_;       // embeddings.patch_embedding.bias (E)
  at::Tensor position_table_;  // embeddings.position_embedding.weight (G², E)
  int64_t patch_ = 0;
  int64_t hidden_ = 0;
};

class VisionAttention {
 public:
  static VisionAttention load(const VisionConfig& config, const ParameterBuilder& b);
  // x (B, n, E) -> (B, n, E); `rope` rotates q and k when given.
  at::Tensor forward(const at::Tensor& x, const RotaryTable* rope) const;

 private:
  friend class VisionTeamJob;
  // q_proj, k_proj and v_proj stacked into one map E -> 3E: one product instead of three.
  Linear qkv_proj_;
  Linear out_proj_;
  int64_t heads_ = 0;
  int64_t head_dim_ = 0;
  double scale_ = 0;  // 1/√D
};

class VisionMLP {
 public:
  static VisionMLP load(const VisionConfig& config, const ParameterBuilder& b);
  // fc2(GELU_erf(fc1(x))): (..., E) -> (..., E).
  at::Tensor forward(const at::Tensor& x) const;

 private:
  friend class VisionTeamJob;
  Linear fc1_, fc2_;
};

class VisionEncoderLayer {
 public:
  static VisionEncoderLayer load(const VisionConfig& config, const ParameterBuilder& b);
  // h = x + self_attn(layer_norm1(x)); out = h + mlp(layer_norm2(h)).
  at::Tensor forward(const at::Tensor& x, const RotaryTable* rope) const;

 private:
  friend class VisionTeamJob;
  VisionAttention self_attn_;
  VisionMLP mlp_;
  LayerNorm layer_norm1_, layer_norm2_;
};

class VisionEncoder {
 public:
  static VisionEncoder load(const VisionConfig& config, const ParameterBuilder& b, const ComputeDevice& device);
  // x (B, n, E) of a gh × gw grid -> (B, n, E).
  at::Tensor forward(const at::Tensor& x, int64_t gh, int64_t gw, bool use_rope) const;

 private:
  std::vector<VisionEncoderLayer> layers_;
  SigLIPRotaryEmbedding rope_;
};

class VisionModel {
 public:
  // Asks for the weights in the order of the checkpoint's tables; the first
  // missing or misshapen weight fails with the builder's EngineError.
  static VisionModel create(const VisionConfig& config, const ParameterBuilder& b, const ComputeDevice& device);

  struct Output {
    at::Tensor features;  // (1, gh·gw, E)
    int64_t t = 1;
    int64_t h = 0;  // gh
    int64_t w = 0;  // gw
  };
  // pixels (1, C, Hpx, Wpx) in the weights' dtype. Throws EngineError on tensor failures.
  Output forward(const at::Tensor& pixels, bool use_rope) const;

 private:
  PatchEmbedding embeddings_;
  VisionEncoder encoder_;
  LayerNorm post_layernorm_;
};

// The vision tower's encoder layers as one job of the process's StepTeam (see
// step_team.h).
//
// Run layer by layer, a pass is some thirty parallel regions per layer (every
// product, norm, activation and copy its own), and each region ends when the
// slowest of its threads does: on a busy machine, one the scheduler has taken
// off its core. As one job, threads claim chunks and a phase is complete when
// its chunks are published, whoever computed them. Per layer, seven phases:
//   widen    the layer's four weights widened into oneDNN's blocked layout  runs of column blocks
//            (none for F32 weights, which are in that layout from their load)
//   qkv      qkv = LN1(x)·W_qkv + b, the norm computed per tile             tiles of rows × columns
//   rotate   q and k rotated; q by head, k and v laid out for attention     blocks of 128 rows
//   attend   context = softmax(scale·q·kᵀ)·v                                heads × blocks of 64 rows
//   out      h = x + context·W_o + b                                        tiles
//   fc1      a = GELU(LN2(h)·W_1 + b)                                       tiles
//   fc2      x = h + a·W_2 + b                                              tiles
// The arithmetic is that of the layer-by-layer path (the same tiles, kernels
// and library operations), so both give the same features up to rounding.

// `layers` over x (1, n, E), F32 on the CPU, rotated by `rope` (n, D) in every
// layer, on the calling thread's team size. Returns an undefined tensor when
// the pass does not run as a job here (a map that does not split into tiles, a
// CPU without the fused attention pieces, the job turned off) or when the team
// is running another job: the caller then runs the layers itself.
at::Tensor run_vision_layers_on_team(const std::vector<VisionEncoderLayer>& layers, const at::Tensor& x,
                                     const RotaryTable& rope);

// Whether the vision tower may run as one team job (the default), process-wide;
// off, it runs layer by layer. For comparisons of the two.
void set_vision_team(bool on);

}  // namespace kovi
