/*
 * Turns embeddings into logits, layer by layer for any number of positions, or through a prebuilt
 * step job for one new token when that job accepts it. Loading checks the configuration first,
 * because the rotary code later indexes three sections unchecked. A pass computes the rotation
 * tables and the causal-mask test once and hands them to each layer, where attention takes a fused
 * single-token route, a CPU prompt route or a general tensor route. All three routes follow one
 * cache order: make room, write past the current length, then commit. The model is only read
 * during a pass; the caller's cache is what changes.
 */
#include "engine/network/language.h"

#include "engine/compute/kernels.h"
#include "engine/error.h"
#include "engine/network/attention.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>

namespace kovi {

void check_text_config(const ModelConfig& c) {
  auto refuse = [](const auto&... parts) { return engine_error("Invalid model configuration: ", parts...); };
  if (c.num_attention_heads == 0) throw refuse("num_attention_heads is 0");
  // This zero test has to stay ahead of the remainder below, which would otherwise divide by zero.
  if (c.num_key_value_heads == 0) throw refuse("num_key_value_heads is 0");
  if (c.num_attention_heads % c.num_key_value_heads != 0) {
    throw refuse("num_attention_heads (", c.num_attention_heads, ") is not a multiple of num_key_value_heads (",
                 c.num_key_value_heads, ")");
  }
  if (c.head_dim == 0 || c.head_dim % 2 != 0) throw refuse("head_dim (", c.head_dim, ") is not a positive even number");
  const std::size_t slots = c.head_dim / 2;
  const std::size_t sum = std::accumulate(c.mrope_section.begin(), c.mrope_section.end(), std::size_t(0));
  // Both halves matter: RotaryEmbedding::forward reads sections 0 to 2 and lays them side by side
  // to fill every slot. With head_dim 128 there are 64 slots, so [16, 24, 24] passes, [16, 24, 20]
  // is refused for adding up to 60, and four sections are refused whatever their sum.
  if (c.mrope_section.size() != 3 || sum != slots) {
    std::ostringstream list;
    for (std::size_t i = 0; i < c.mrope_section.size(); ++i) list << (i ? ", " : "") << c.mrope_section[i];
    throw refuse("rope_scaling.mrope_section [", list.str(), "] must be three sections (t, h, w) adding up to "
                 "head_dim / 2 = ", slots);
  }
}

// ---- Key/value cache

std::pair<at::Tensor, at::Tensor> KVCache::append(const at::Tensor& k, const at::Tensor& v) {
  const int64_t added = k.size(2);
  // This may replace keys_ and values_ with larger tensors, so the slices to write are taken only
  // afterwards.
  make_room(k, v, added);
  keys_.narrow(2, length_, added).copy_(k);
  values_.narrow(2, length_, added).copy_(v);
  commit(added);
  // Taken after commit(), so the views include the new positions. They share the cache's storage;
  // later appends write behind them or move the cache to new storage, leaving these views valid.
  return {keys_.narrow(2, 0, length_), values_.narrow(2, 0, length_)};
}

// Only reserves: length_ stays as it was, so a second call without commit() hands out the same
// free positions again. The capacity of keys_ stands for both tensors because they are replaced
// together.
std::pair<at::Tensor, at::Tensor> KVCache::make_room(const at::Tensor& k, const at::Tensor& v, int64_t added) {
  const int64_t needed = length_ + added;
  if (!keys_.defined() || needed > keys_.size(2)) {
    const int64_t current = keys_.defined() ? keys_.size(2) : 0;
    // Doubling keeps the number of copies small as single tokens arrive. A full cache of 10
    // positions that needs one more gets max(11, reserve, 20), so 20 when the reserve is smaller;
    // a first append of 30 positions with a reserve of 512 gets 512.
    const int64_t capacity = std::max({needed, reserve_, 2 * current});
    auto grow = [&](const at::Tensor& old, const at::Tensor& like) {
      // Batch, heads, width and dtype come from `like`, while its position count is ignored.
      // Positions beyond length_ hold uninitialised memory until a caller fills them.
      at::Tensor fresh = at::empty({like.size(0), like.size(1), capacity, like.size(3)}, like.options());
      // On the first call `old` is undefined and must not be sliced; length_ is 0 then, which
      // skips the copy.
      if (length_ > 0) fresh.narrow(2, 0, length_).copy_(old.narrow(2, 0, length_));
      return fresh;
    };
    keys_ = grow(keys_, k);
    values_ = grow(values_, v);
  }
  return {keys_, values_};
}

// ---- Norm and rotary embedding

RmsNorm RmsNorm::load(const ParameterBuilder& b, int64_t size, double eps) {
  RmsNorm n;
  n.weight_ = b.get("weight", {size}).to(at::kFloat);
  n.eps_ = eps;
  return n;
}

// The row loop works through raw float pointers, so it is taken only for contiguous, non-empty F32
// on the CPU whose last axis matches the weight. Everything else, including a width mismatch, goes
// through the tensor operations, where broadcasting accepts it or throws.
at::Tensor RmsNorm::forward(const at::Tensor& x) const {
  if (x.device().is_cpu() && x.scalar_type() == at::kFloat && x.is_contiguous() && x.numel() > 0 &&
      x.size(-1) == weight_.numel()) {
    return forward_row(x);
  }
  at::Tensor xf = x.to(at::kFloat);
  at::Tensor rms = xf.square().mean(-1, /*keepdim=*/true).add_(eps_).sqrt_();
  return (xf / rms).mul_(weight_).to(x.scalar_type());
}

// The sum is complete before the first write, so y may be the same row as x. For x = (3, 4), unit
// weights and eps 0, the sum is 25, the mean 12.5 and the root about 3.536, giving about (0.849,
// 1.131). A positive eps also keeps an all-zero row from dividing by zero.
void rms_norm_row(const float* x, const float* weight, int64_t n, float eps, float* y) {
  // Eight partial sums: independent additions the processor can overlap.
  float partial[8] = {};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) partial[j] += x[i + j] * x[i + j];
  // Leftover elements join the first partial sum: with n = 10, elements 8 and 9 land here.
  for (; i < n; ++i) partial[0] += x[i] * x[i];
  float sum = 0;
  for (float p : partial) sum += p;
  const float rms = std::sqrt(sum / float(n) + eps);
  for (int64_t k = 0; k < n; ++k) y[k] = x[k] / rms * weight[k];
}

at::Tensor RmsNorm::forward_row(const at::Tensor& x) const {
  at::Tensor y = at::empty_like(x);
  const int64_t n = weight_.numel(), rows = x.numel() / n;
  const float* xs = x.data_ptr<float>();
  const float* w = weight_.data_ptr<float>();
  float* ys = y.data_ptr<float>();
  // Rows are independent, so any split gives the same result. The grain of 16 keeps small inputs,
  // such as a single decode step, on the calling thread.
  at::parallel_for(0, rows, 16, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) rms_norm_row(xs + r * n, w, n, float(eps_), ys + r * n);
  });
  return y;
}

// (1, 2, 3, 4) becomes (-3, -4, 1, 2). An odd last axis would lose its final element, which the
// even head_dim demanded by check_text_config rules out.
at::Tensor rotate_half(const at::Tensor& x) {
  const int64_t half = x.size(-1) / 2;
  return at::cat({-x.narrow(-1, half, half), x.narrow(-1, 0, half)}, -1);
}

// Entry j and entry j + D/2 form one rotated pair: the first becomes a·cos − b·sin and the second
// b·cos + a·sin. This is a true rotation only because the tables hold the same angle at both
// entries. The dtype of q alone decides whether both tensors are converted and what they are
// returned as.
std::pair<at::Tensor, at::Tensor> apply_multimodal_rotary_pos_emb(const at::Tensor& q, const at::Tensor& k,
                                                                  const at::Tensor& cos, const at::Tensor& sin) {
  const auto dtype = q.scalar_type();
  const bool convert = dtype != at::kFloat;
  at::Tensor qf = convert ? q.to(at::kFloat) : q;
  at::Tensor kf = convert ? k.to(at::kFloat) : k;
  at::Tensor c = cos.unsqueeze(1);  // (B, 1, S, D)
  at::Tensor s = sin.unsqueeze(1);
  at::Tensor q_rot = qf * c + rotate_half(qf) * s;
  at::Tensor k_rot = kf * c + rotate_half(kf) * s;
  if (convert) return {q_rot.to(dtype), k_rot.to(dtype)};
  return {q_rot, k_rot};
}

RotaryEmbedding::RotaryEmbedding(int64_t head_dim, double theta, std::vector<int64_t> sections,
                                 const ComputeDevice& device)
    : sections_(std::move(sections)) {
  const int64_t count = head_dim - head_dim / 2;
  const float base = float(theta);
  std::vector<float> values(count);
  for (int64_t i = 0; i < count; ++i) {
    // Single precision throughout, as the checkpoint was trained with.
    float exponent = float(2 * i) / float(head_dim);
    // Frequencies fall geometrically from 1. With head_dim 8 and theta 10000 the exponents 0,
    // 0.25, 0.5 and 0.75 give 1, 0.1, 0.01 and 0.001.
    values[i] = 1.0f / std::pow(base, exponent);
  }
  inv_freq_ = at::tensor(values, at::kFloat).view({1, count, 1}).to(device.torch_device());
}

std::pair<at::Tensor, at::Tensor> RotaryEmbedding::forward(const at::Tensor& position_ids) const {
  TORCH_CHECK(position_ids.dim() == 3 && position_ids.size(0) == 3, "Position IDs must have 3 dimensions (t, h, w)");
  // Per axis: (B, 1, S) · (1, F, 1) -> (B, F, S) -> (B, S, F), angle = position · inv_freq.
  auto axis_angles = [&](int64_t axis) {
    at::Tensor positions = position_ids[axis].to(at::kFloat).unsqueeze(1);
    return (positions * inv_freq_).transpose(1, 2);
  };
  std::vector<at::Tensor> pieces;
  int64_t start = 0;
  for (int64_t axis = 0; axis < 3; ++axis) {
    const int64_t width = sections_[axis];
    // Each axis computes angles for all F slots and keeps only its own range. Sections (16, 24,
    // 24) take slots 0–15 from t, 16–39 from h and 40–63 from w. Where the three position ids are
    // equal, the result is the same as ordinary one-axis rotary embedding.
    if (width > 0) pieces.push_back(axis_angles(axis).narrow(2, start, width));
    start += width;
  }
  at::Tensor slots = at::cat(pieces, 2);               // (B, S, F)
  at::Tensor table = at::cat({slots, slots}, 2);       // (B, S, D): entry j and j + F equal
  return {table.cos(), table.sin()};
}

// ---- Attention, MLP, layers

Attention Attention::load(const ModelConfig& c, const ParameterBuilder& b) {
  const auto E = int64_t(c.hidden_size), H = int64_t(c.num_attention_heads), KV = int64_t(c.num_key_value_heads),
             D = int64_t(c.head_dim);
  Attention a;
  // The stacking order q, k, v fixes the column offsets that the forward routes rely on. With H =
  // 8, KV = 2 and D = 64, queries fill columns 0–511, keys 512–639 and values 640–767.
  Linear::Stack qkv;
  qkv.add(b.push_prefix("q_proj"), E, H * D, false);
  qkv.add(b.push_prefix("k_proj"), E, KV * D, false);
  qkv.add(b.push_prefix("v_proj"), E, KV * D, false);
  a.qkv_proj_ = qkv.build();
  a.o_proj_ = Linear::load(b.push_prefix("o_proj"), H * D, E, false);
  a.heads_ = H;
  a.kv_heads_ = KV;
  a.head_dim_ = D;
  a.scale_ = 1.0 / std::sqrt(double(D));
  return a;
}

at::Tensor Attention::forward_step(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                                  KVCache& cache) const {
  at::Tensor qkv = qkv_proj_.forward(x).contiguous();  // (1, 1, (H + 2·KV)·D)
  // Serves only as a template for shape and dtype. Its numbers come from the query columns, which
  // are wide enough because H is a multiple of KV.
  at::Tensor like = qkv.narrow(2, 0, kv_heads_ * head_dim_).view({1, 1, kv_heads_, head_dim_}).transpose(1, 2);
  auto [keys, values] = cache.make_room(like, like, 1);  // (1, KV, capacity, D)
  at::Tensor context =
      decode_step_attention(qkv, cos, sin, keys, values, cache.length(), heads_, kv_heads_, scale_);  // (1, 1, H·D)
  // Committed after the attention call, which needs the old length as the slot of the new token.
  cache.commit(1);
  return o_proj_.forward(context);
}

// Picks the cheapest route whose conditions hold. Without a cache the general route always runs,
// and attention then sees just the positions of this call.
at::Tensor Attention::forward_with_cache(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                                         const at::Tensor& mask, KVCache* cache, bool causal) const {
  const int64_t batch = x.size(0), seq = x.size(1);
  if (cache && batch == 1 && seq == 1 && !mask.defined() && decode_step_attention_fits(x, head_dim_)) {
    return forward_step(x, cos, sin, *cache);
  }
  at::Tensor qkv = qkv_proj_.forward(x);  // (B, S, (H + 2·KV)·D)
  // prefill_attention steps through raw float arrays with one table row per position, hence the
  // checks on dtype and on the exact element count of cos and sin.
  if (cache && batch == 1 && qkv.device().is_cpu() && qkv.scalar_type() == at::kFloat && cos.scalar_type() == at::kFloat &&
      sin.scalar_type() == at::kFloat && cos.numel() == seq * head_dim_ && sin.numel() == seq * head_dim_) {
    return o_proj_.forward(prefill_attention(qkv.contiguous(), cos.contiguous(), sin.contiguous(), mask, *cache, causal));
  }
  auto heads = [&](int64_t first, int64_t n) {  // heads [first, first + n) -> (B, n, S, D)
    return qkv.narrow(2, first * head_dim_, n * head_dim_).view({batch, seq, n, head_dim_}).transpose(1, 2).contiguous();
  };
  at::Tensor q = heads(0, heads_);
  at::Tensor k = heads(heads_, kv_heads_);
  at::Tensor v = heads(heads_ + kv_heads_, kv_heads_);
  // Rotation comes before the append, so cached keys already carry their positions and are never
  // rotated again.
  std::tie(q, k) = apply_multimodal_rotary_pos_emb(q, k, cos, sin);
  if (cache) std::tie(k, v) = cache->append(k, v);  // (B, KV, P + S, D)
  // Query head j reads key/value head ⌊j / (H / KV)⌋.
  at::Tensor context = causal ? causal_attention(q, k, v, scale_, mask) : attention(q, k, v, scale_, mask);  // (B, S, H·D)
  return o_proj_.forward(context);
}

at::Tensor Attention::prefill_attention(const at::Tensor& qkv, const at::Tensor& cos, const at::Tensor& sin,
                                        const at::Tensor& mask, KVCache& cache, bool causal) const {
  const int64_t seq = qkv.size(1), H = heads_, KV = kv_heads_, D = head_dim_, width = (H + 2 * KV) * D;
  at::Tensor like = qkv.narrow(2, 0, KV * D).view({1, seq, KV, D}).transpose(1, 2);
  // The data pointers below must be taken after this call, since growing the cache replaces its
  // storage.
  auto [keys, values] = cache.make_room(like, like, seq);  // (1, KV, capacity, D)
  const int64_t capacity = keys.size(2), length = cache.length();
  at::Tensor q = at::empty({1, H, seq, D}, qkv.options());
  const float* in = qkv.data_ptr<float>();
  const float* cs = cos.data_ptr<float>();
  const float* sn = sin.data_ptr<float>();
  float* qs = q.data_ptr<float>();
  float* ks = keys.data_ptr<float>();
  float* vs = values.data_ptr<float>();
  // One pass over the projections: every head of a position rotated (the values
  // copied) straight to its place in the queries or the cache.
  at::parallel_for(0, seq, 8, [&](int64_t begin, int64_t end) {
    for (int64_t p = begin; p < end; ++p) {
      const float* row = in + p * width;
      const float* c = cs + p * D;
      const float* s = sn + p * D;
      // Queries are laid out head by head with `seq` rows each, so the row for head h at position
      // p is h · seq + p. Threads handle different positions and therefore write to separate rows.
      for (int64_t h = 0; h < H; ++h) rotate_head(row + h * D, c, s, D, qs + (h * seq + p) * D);
      for (int64_t g = 0; g < KV; ++g) {
        // Cache rows are spaced by capacity, not by the filled length. With capacity 512, length
        // 10, g = 1 and p = 2 the key goes to row 524.
        rotate_head(row + (H + g) * D, c, s, D, ks + (g * capacity + length + p) * D);
        std::copy(row + (H + KV + g) * D, row + (H + KV + g + 1) * D, vs + (g * capacity + length + p) * D);
      }
    }
  });
  cache.commit(seq);
  // The views start at position 0, so the new queries also see what earlier calls cached. Unused
  // capacity leaves gaps between heads, so these views are generally not contiguous.
  at::Tensor k = keys.narrow(2, 0, length + seq), v = values.narrow(2, 0, length + seq);
  return causal ? causal_attention(q, k, v, scale_, mask) : attention(q, k, v, scale_, mask);  // (1, S, H·D)
}

MLP MLP::load(const ModelConfig& c, const ParameterBuilder& b) {
  const auto E = int64_t(c.hidden_size), I = int64_t(c.intermediate_size);
  MLP m;
  Linear::Stack gate_up;
  gate_up.add(b.push_prefix("gate_proj"), E, I, false);
  gate_up.add(b.push_prefix("up_proj"), E, I, false);
  m.gate_up_proj_ = gate_up.build();
  m.down_proj_ = Linear::load(b.push_prefix("down_proj"), I, E, false);
  m.intermediate_ = I;
  return m;
}

at::Tensor MLP::forward(const at::Tensor& x) const {
  at::Tensor gate_up = gate_up_proj_.forward(x);  // (..., 2I): gate, then up
  // silu returns a new tensor, so the in-place product below does not overwrite gate_up.
  at::Tensor gate = at::silu(gate_up.narrow(-1, 0, intermediate_));
  return down_proj_.forward(gate.mul_(gate_up.narrow(-1, intermediate_, intermediate_)));
}

DecoderLayer DecoderLayer::load(const ModelConfig& c, const ParameterBuilder& b) {
  const auto E = int64_t(c.hidden_size);
  DecoderLayer l;
  l.self_attn_ = Attention::load(c, b.push_prefix("self_attn"));
  l.mlp_ = MLP::load(c, b.push_prefix("mlp"));
  l.input_layernorm_ = RmsNorm::load(b.push_prefix("input_layernorm"), E, c.rms_norm_eps);
  l.post_attention_layernorm_ = RmsNorm::load(b.push_prefix("post_attention_layernorm"), E, c.rms_norm_eps);
  return l;
}

// The residuals are added in place into the fresh outputs of attention and MLP. x itself stays
// unchanged, which matters in the first layer, where it is the caller's embeddings.
at::Tensor DecoderLayer::forward_with_cache(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                                            const at::Tensor& mask, KVCache* cache, bool causal) const {
  at::Tensor h = self_attn_.forward_with_cache(input_layernorm_.forward(x), cos, sin, mask, cache, causal).add_(x);
  return mlp_.forward(post_attention_layernorm_.forward(h)).add_(h);
}

// ---- Whole decoder

LanguageModel LanguageModel::create(const ModelConfig& c, const ParameterBuilder& b, const ComputeDevice& device) {
  check_text_config(c);
  const auto E = int64_t(c.hidden_size), V = int64_t(c.vocab_size);
  LanguageModel m;
  m.embed_tokens_ = b.get_stored("model.embed_tokens.weight", {V, E});
  ParameterBuilder layers = b.push_prefix("model").push_prefix("layers");
  m.layers_.reserve(c.num_hidden_layers);
  for (std::size_t i = 0; i < c.num_hidden_layers; ++i) {
    m.layers_.push_back(DecoderLayer::load(c, layers.push_prefix(i)));
  }
  m.norm_ = RmsNorm::load(b.push_prefix("model").push_prefix("norm"), E, c.rms_norm_eps);
  m.lm_head_ = Linear::load(b.push_prefix("lm_head"), E, V, false);
  std::vector<int64_t> sections(c.mrope_section.begin(), c.mrope_section.end());
  m.rotary_ = RotaryEmbedding(int64_t(c.head_dim), c.rope_theta, std::move(sections), device);
  // Planned last, because the step is built from the layers, norm and head loaded above.
  m.step_ = DecodeStep::plan(m);
  return m;
}

LayerKVCache LanguageModel::create_kv_cache(int64_t reserve) const {
  // Copies of one empty cache are independent here: no tensor exists yet, and each layer allocates
  // its own at its first make_room().
  return LayerKVCache(layers_.size(), KVCache(reserve));
}

at::Tensor LanguageModel::embed(const at::Tensor& ids) const {
  return embed_tokens_.rows_to_float(ids);
}

at::Tensor LanguageModel::forward_hidden(const at::Tensor& embeddings, const at::Tensor& position_ids,
                                         const at::Tensor& mask, LayerKVCache& cache) const {
  return translate_errors([&] {
    auto [cos, sin] = rotary_.forward(position_ids);  // shared by every layer
    // The usual prompt mask, checked once for every layer: the fused attention applies it by itself.
    const int64_t rows = embeddings.size(1), cached = cache.empty() ? 0 : cache.front().length();
    const bool causal = embeddings.size(0) == 1 && is_causal_mask(mask, rows, cached + rows);
    at::Tensor h = embeddings;
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      KVCache* entry = i < cache.size() ? &cache[i] : nullptr;
      h = layers_[i].forward_with_cache(h, cos, sin, mask, entry, causal);
    }
    return norm_.forward(h);
  });
}

// Pass exactly one row. The direct scan treats all elements as a single run, so an index found in
// a second row would lie beyond the vocabulary.
uint32_t greedy_id(const at::Tensor& row_logits) {
  // One row on the CPU is read on this thread: the library would split it across
  // its thread team, and on a busy machine that region waits for every thread of
  // the team once per token.
  if (!row_logits.device().is_cpu() || row_logits.scalar_type() != at::kFloat || !row_logits.is_contiguous() ||
      row_logits.numel() == 0) {
    return uint32_t(at::argmax(row_logits, -1).item<int64_t>());
  }
  return uint32_t(kernels::first_max_index(row_logits.data_ptr<float>(), row_logits.numel()));
}

at::Tensor LanguageModel::step_logits(const at::Tensor& embedding, const at::Tensor& position_ids,
                                      LayerKVCache& cache) const {
  return step(embedding, position_ids, cache, nullptr);
}

uint32_t LanguageModel::step_greedy_id(const at::Tensor& embedding, const at::Tensor& position_ids,
                                       LayerKVCache& cache) const {
  // Stays negative unless the step job made the choice itself; then the returned row is searched
  // here instead.
  int64_t greedy = -1;
  at::Tensor row = step(embedding, position_ids, cache, &greedy);
  return greedy >= 0 ? uint32_t(greedy) : greedy_id(row);
}

// Tries the single job first. An undefined tensor from it means the token was not taken and the
// cache has not grown, so the layer-by-layer pass can process the same token without counting it
// twice.
at::Tensor LanguageModel::step(const at::Tensor& embedding, const at::Tensor& position_ids, LayerKVCache& cache,
                               int64_t* greedy) const {
  if (step_) {
    at::Tensor logits = translate_errors([&] {
      if (!step_->fits(embedding, cache)) return at::Tensor();
      auto [cos, sin] = rotary_.forward(position_ids);
      return step_->run(embedding, cos, sin, cache, greedy);
    });
    if (logits.defined()) return logits;
  }
  // Clears whatever the job attempt may have left, so the caller picks from the row returned
  // below.
  if (greedy) *greedy = -1;
  at::Tensor hidden = forward_hidden(embedding, position_ids, at::Tensor(), cache);
  // Selecting position 0 turns (1, 1, E) into (1, E), so the result is (1, V) as on the job route.
  return translate_errors([&] { return logits(hidden.select(1, 0)); });
}

// Computes logits for every position, which grows quickly: 1,000 positions with a vocabulary of
// 50,000 make 50 million values, about 200 MB in F32.
at::Tensor LanguageModel::forward_with_cache(const at::Tensor& embeddings, const at::Tensor& position_ids,
                                             const at::Tensor& mask, LayerKVCache& cache) const {
  at::Tensor hidden = forward_hidden(embeddings, position_ids, mask, cache);
  return translate_errors([&] { return logits(hidden); });
}

}  // namespace kovi
