// DecodeStep: one decode step of the text decoder (one new token through every
// layer, the final norm and lm_head) as a single job of the process's StepTeam.
//
// Per layer the step is nine phases, each split into chunks that any thread of
// the team may compute:
//   norm_in    x = residual of the layer before; xn = rms(x)               1 chunk
//   qkv        qkv = W_qkv · xn                                            runs of rows
//   rotate     q, k rotated; k and v stored at the new cache slot          1 chunk
//   attend     partial attention per (key/value head, run of positions)   KV · runs
//   merge      context of each query head from its runs                   H chunks
//   out        o = W_o · context                                           runs of rows
//   norm_post  h = x + o; hn = rms(h)                                      1 chunk
//   gate_up    act = SiLU(W_gate · hn) ⊙ (W_up · hn)                       runs of rows
//   down       d = W_down · act                                            runs of rows
// then the final norm of h + d and lm_head. The arithmetic is that of the
// layer-by-layer path (the same kernels and formulas), so both give the same
// logits up to the order of summation.
//
// Built once per model; read-only and shared by concurrent generations.
#pragma once

#include "model/language.h"
#include "model/linear.h"

#include <ATen/core/Tensor.h>

#include <memory>
#include <vector>

namespace kovi {

class StepJob;

class DecodeStep : public std::enable_shared_from_this<DecodeStep> {
 public:
  // The step of `model`, or null when one of its decoder maps does not keep its
  // weights as stored on the CPU (an F32 model: its products are oneDNN's).
  static std::shared_ptr<const DecodeStep> plan(const LanguageModel& model);

  // Whether run() takes this token and cache: one F32 CPU row of E values, one
  // cache entry per layer, all of one length; the team not switched off.
  bool fits(const at::Tensor& embedding, const LayerKVCache& cache) const;

  // Logits (1, V) of the token at rotation cos, sin (1, 1, D), on the calling
  // thread's team size; every cache entry grows by one position. Returns an
  // undefined tensor, the cache's length unchanged, when the team is running
  // another generation's step: the caller then takes the layer-by-layer path.
  at::Tensor run(const at::Tensor& embedding, const at::Tensor& cos, const at::Tensor& sin,
                 LayerKVCache& cache) const;

  struct Pool;

 private:
  friend class StepJob;
  struct Layer {
    Linear qkv, out, gate_up, down;
    at::Tensor norm_in, norm_post;  // (E), F32
    float norm_in_eps = 1e-5f, norm_post_eps = 1e-5f;
  };

  std::vector<Layer> layers_;
  at::Tensor final_norm_;
  float final_norm_eps_ = 1e-5f;
  Linear lm_head_;
  bool lm_head_in_job_ = false;  // lm_head keeps its weights as stored: its rows run in the job
  int64_t hidden_ = 0, heads_ = 0, kv_heads_ = 0, head_dim_ = 0, intermediate_ = 0, vocab_ = 0;
  double scale_ = 1;
  std::shared_ptr<Pool> pool_;  // jobs kept for reuse
};

}  // namespace kovi
