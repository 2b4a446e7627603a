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
#pragma once

#include <ATen/core/Tensor.h>

#include <vector>

namespace kovi {

class VisionEncoderLayer;
struct RotaryTable;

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
