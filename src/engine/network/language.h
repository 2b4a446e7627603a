// The text decoder: a decoder-only transformer with grouped-query attention,
// three-axis (t, h, w) rotary positions, SwiGLU feed-forward blocks, RMS norms
// and a key/value cache per layer.
//
//   embeddings (B, S, E)
//     -> L layers: h = x + attn(rms(x)); out = h + mlp(rms(h))              (B, S, E)
//     -> norm -> lm_head                                                    (B, S, V)
//
// Built once from the root builder ("model.…", "lm_head.weight"); read-only
// afterwards. Each generation brings its own LayerKVCache, so one decoder
// serves several generations at once.
#pragma once

#include "engine/files/builder.h"
#include "engine/files/config.h"
#include "engine/network/linear.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kovi {

// Throws EngineError naming the first field of `config` with which no decoder
// can be formed (no heads, query heads not a multiple of key/value heads, odd
// head_dim, rotary sections that are not three adding up to head_dim / 2).
void check_text_config(const ModelConfig& config);

// Keys (after rotation) and values of one layer, before heads are repeated.
// Room is reserved ahead, so a step appends in place instead of copying the
// whole cache.
class KVCache {
 public:
  // `reserve`: positions to allocate at the first append, at least.
  explicit KVCache(int64_t reserve = 0) : reserve_(reserve) {}

  // Appends k, v (B, KV, S, D); returns all keys and values so far,
  // (B, KV, P + S, D) views of the cache's storage.
  std::pair<at::Tensor, at::Tensor> append(const at::Tensor& k, const at::Tensor& v);

  // Makes room for `added` more positions of keys like `k` and values like `v`
  // (B, KV, ·, D) and returns the whole storage (B, KV, capacity, D) of both.
  // The caller fills positions [length(), length() + added), then commit()s them.
  std::pair<at::Tensor, at::Tensor> make_room(const at::Tensor& k, const at::Tensor& v, int64_t added);
  void commit(int64_t added) { length_ += added; }

  int64_t length() const { return length_; }
  bool empty() const { return length_ == 0; }

 private:
  at::Tensor keys_;    // (B, KV, capacity, D)
  at::Tensor values_;  // (B, KV, capacity, D)
  int64_t length_ = 0;
  int64_t reserve_ = 0;
};

// One KVCache per decoder layer, in layer order; owned by the caller.
using LayerKVCache = std::vector<KVCache>;

// y = x / √(mean(x²) + eps) · weight, computed in F32; returned in x's dtype.
class DecodeStep;

class RmsNorm {
 public:
  RmsNorm() = default;
  static RmsNorm load(const ParameterBuilder& b, int64_t size, double eps);
  at::Tensor forward(const at::Tensor& x) const;

 private:
  // Contiguous F32 CPU rows, each in a single loop (one row: a decode step), the
  // rows in parallel; the general form is half a dozen library calls.
  at::Tensor forward_row(const at::Tensor& x) const;

  friend class DecodeStep;
  at::Tensor weight_;  // (size), always F32
  double eps_ = 1e-5;
};

// y = x / √(mean(x²) + eps) · weight over one row of n floats: the arithmetic of
// RmsNorm on a row, shared by every path that normalises a single token.
void rms_norm_row(const float* x, const float* weight, int64_t n, float eps, float* y);

// rotate_half(x) = concat(−x[..., h:2h], x[..., :h]) with h = ⌊D / 2⌋.
at::Tensor rotate_half(const at::Tensor& x);

// q (B, H, S, D) and k (B, KV, S, D) rotated in F32 by cos, sin (B, S, D); in q's dtype.
std::pair<at::Tensor, at::Tensor> apply_multimodal_rotary_pos_emb(const at::Tensor& q, const at::Tensor& k,
                                                                  const at::Tensor& cos, const at::Tensor& sin);

// The text rotary embedding. With F = D/2 frequency slots and sections
// (s0, s1, s2), slot j takes its angle from the t position when j < s0, from h
// when j < s0 + s1, from w otherwise; the D-entry table is the F angles twice.
class RotaryEmbedding {
 public:
  RotaryEmbedding() = default;
  RotaryEmbedding(int64_t head_dim, double theta, std::vector<int64_t> sections, const ComputeDevice& device);
  // position ids (3, B, S) -> cos, sin, each (B, S, D), F32.
  std::pair<at::Tensor, at::Tensor> forward(const at::Tensor& position_ids) const;

 private:
  at::Tensor inv_freq_;  // (1, F, 1)
  std::vector<int64_t> sections_;
};

class Attention {
 public:
  static Attention load(const ModelConfig& config, const ParameterBuilder& b);
  // x (B, S, E) -> (B, S, E). `mask` undefined or additive, broadcast to (B, H, S, P + S);
  // `causal`: is_causal_mask() holds for it (see attention.h).
  at::Tensor forward_with_cache(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                                const at::Tensor& mask, KVCache* cache, bool causal = false) const;

 private:
  // One token against its cache (B = S = 1, no mask) with rotation, cache append
  // and attention fused; only where decode_step_attention_fits().
  at::Tensor forward_step(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                                         KVCache& cache) const;

  // Many positions of one sequence: qkv (1, S, (H + 2·KV)·D), cos, sin (1, S, D),
  // contiguous F32 CPU; the keys and values go to the cache. Returns (1, S, H·D).
  at::Tensor prefill_attention(const at::Tensor& qkv, const at::Tensor& cos, const at::Tensor& sin,
                               const at::Tensor& mask, KVCache& cache, bool causal) const;

  friend class DecodeStep;
  // q_proj, k_proj and v_proj stacked into one map E -> (H + 2·KV)·D.
  Linear qkv_proj_;
  Linear o_proj_;
  int64_t heads_ = 0;
  int64_t kv_heads_ = 0;
  int64_t head_dim_ = 0;
  double scale_ = 0;  // 1/√D
};

class MLP {
 public:
  static MLP load(const ModelConfig& config, const ParameterBuilder& b);
  // down_proj(SiLU(gate_proj(x)) ⊙ up_proj(x)).
  at::Tensor forward(const at::Tensor& x) const;

 private:
  friend class DecodeStep;
  // gate_proj and up_proj stacked into one map E -> 2I.
  Linear gate_up_proj_;
  Linear down_proj_;
  int64_t intermediate_ = 0;
};

class DecoderLayer {
 public:
  static DecoderLayer load(const ModelConfig& config, const ParameterBuilder& b);
  at::Tensor forward_with_cache(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                                const at::Tensor& mask, KVCache* cache, bool causal = false) const;

 private:
  friend class DecodeStep;
  Attention self_attn_;
  MLP mlp_;
  RmsNorm input_layernorm_, post_attention_layernorm_;
};

class LanguageModel {
 public:
  // Asks for the weights in checkpoint order; the first missing or misshapen one
  // fails with the builder's EngineError.
  static LanguageModel create(const ModelConfig& config, const ParameterBuilder& b, const ComputeDevice& device);

  // An empty cache per layer; each reserves `reserve` positions at its first append.
  LayerKVCache create_kv_cache(int64_t reserve = 0) const;

  // Rows of embed_tokens for `ids` (any shape of integer ids): (..., E).
  at::Tensor embed(const at::Tensor& ids) const;

  // embeddings (B, S, E), position ids (3, B, S), mask (undefined for none) ->
  // logits (B, S, V). Cache entry i serves layer i; layers past the cache's end
  // run without one. Every entry used grows by S positions.
  at::Tensor forward_with_cache(const at::Tensor& embeddings, const at::Tensor& position_ids,
                                const at::Tensor& mask, LayerKVCache& cache) const;

  // The same pass up to the final norm: (B, S, E). Generation takes the logits of
  // only the rows it needs with logits().
  at::Tensor forward_hidden(const at::Tensor& embeddings, const at::Tensor& position_ids,
                            const at::Tensor& mask, LayerKVCache& cache) const;
  // lm_head of normalised hidden states: (..., E) -> (..., V).
  at::Tensor logits(const at::Tensor& hidden) const { return lm_head_.forward(hidden); }

  // Logits (1, V) of one new token against `cache`, which grows by its
  // position: embedding (1, 1, E), position ids (3, 1, 1). The same as
  // logits(forward_hidden(embedding, position_ids, {}, cache).select(1, 0)); on
  // the CPU over weights kept as stored the whole step runs as one job of the
  // process's StepTeam, which keeps its pace on a busy machine.
  at::Tensor step_logits(const at::Tensor& embedding, const at::Tensor& position_ids, LayerKVCache& cache) const;
  // The greedy choice of step_logits()'s row, as greedy_id() makes it; in a team
  // job each chunk of lm_head's rows picks its best and the step their best.
  uint32_t step_greedy_id(const at::Tensor& embedding, const at::Tensor& position_ids, LayerKVCache& cache) const;
  // Whether step_logits() can run steps as team jobs: every map keeps its weights as stored on the CPU.
  bool steps_as_one_job() const { return step_ != nullptr; }

  std::size_t num_layers() const { return layers_.size(); }

 private:
  friend class DecodeStep;
  // step_logits(), and through `greedy` the choice when the step's job made it (else -1).
  at::Tensor step(const at::Tensor& embedding, const at::Tensor& position_ids, LayerKVCache& cache,
                  int64_t* greedy) const;
  StoredWeight embed_tokens_;  // model.embed_tokens.weight (V, E), as stored
  std::vector<DecoderLayer> layers_;
  RmsNorm norm_;
  Linear lm_head_;
  RotaryEmbedding rotary_;
  std::shared_ptr<const DecodeStep> step_;  // null where the step cannot run as one job
};

// The id of the largest logit of one row (the first of equals; a NaN counts as
// largest, as the library's argmax has it): greedy decoding's choice.
uint32_t greedy_id(const at::Tensor& row_logits);

// Whether step_logits() may run a step as one team job (the default), process-wide;
// off, every step takes the layer-by-layer path. For comparisons of the two.
void set_decode_step_team(bool on);

// DecodeStep: one decode step of the text decoder (one new token through every
// layer, the final norm and lm_head) as a single job of the process's StepTeam.
//
// Per layer the step is five phases, each split into chunks that any thread of
// the team may compute:
//   qkv        qkv = W_qkv · rms(x)                                        runs of rows
//   attend     partial attention per (key/value head, run of positions)   KV · runs
//              over q and k rotated; the run holding the new position
//              stores the new k and v at the cache slot
//   out        h = x + W_o · context, the context of each query head       runs of rows
//              merged from its runs (by every chunk for itself)
//   gate_up    act = SiLU(W_gate · hn) ⊙ (W_up · hn), hn = rms(h)          runs of rows
//   down       the next layer's x = h + W_down · act                       runs of rows
// where x is the layer's residual input (the embedding for the first); every
// chunk of a product computes the norm it reads itself. Then the final norm
// and lm_head, each of whose chunks also picks its rows' greedy choice. The
// arithmetic is that of the layer-by-layer path (the same kernels and
// formulas), so both give the same logits up to the order of summation.
//
// Built once per model; read-only and shared by concurrent generations.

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
  // With `greedy`, also the greedy choice of the logits there, when lm_head ran
  // in the job (else -1).
  at::Tensor run(const at::Tensor& embedding, const at::Tensor& cos, const at::Tensor& sin, LayerKVCache& cache,
                 int64_t* greedy = nullptr) const;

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
