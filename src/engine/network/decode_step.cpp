#include "engine/network/language.h"

#include "engine/compute/step_team.h"
#include "engine/network/attention.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace kovi {

namespace {

std::atomic<bool> team_enabled{true};

// Weights one chunk of a product reads: 128 KB of F16 rows, a few microseconds
// of one core's memory traffic. Shorter chunks end a phase more evenly, longer
// ones claim less often.
constexpr int64_t kChunkWeights = int64_t(96) << 10;
// Jobs kept for reuse per model: one runs, one may still be held by a thread
// that was held up in it.
constexpr std::size_t kKeptJobs = 4;

enum Stage : int { kNormIn, kQkv, kRotate, kAttend, kMerge, kOut, kNormPost, kGateUp, kDown, kStages };

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

int64_t chunk_rows(int64_t in) { return std::max<int64_t>(1, kChunkWeights / std::max<int64_t>(1, in)); }

void copy(const float* from, int64_t n, float* to) { std::memcpy(to, from, std::size_t(n) * sizeof(float)); }

float silu(float x) { return x / (1.0f + std::exp(-x)); }

}  // namespace

void set_decode_step_team(bool on) { team_enabled.store(on); }

struct DecodeStep::Pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<StepJob>> free;
};

// One step's inputs, working buffers and chunk states. Every buffer a phase
// writes is the job's own (one set per layer, never reused within the step), so
// a thread that computes a chunk late reads only what stays as it was.
class StepJob final : public TeamJob {
 public:
  explicit StepJob(const DecodeStep& step);

  void prepare(std::shared_ptr<const DecodeStep> step, const at::Tensor& embedding, const at::Tensor& cos,
               const at::Tensor& sin, LayerKVCache& cache, int threads);
  // Drops the references to the model and the caches, for a job kept idle.
  void release_inputs();

  std::size_t scratch_floats() const override { return scratch_floats_; }
  void compute(int p, int64_t c, float* scratch) const override;
  void publish(int p, int64_t c, const float* scratch) override;

  at::Tensor logits;              // (1, V) when lm_head runs in the job
  const float* final_hidden() const { return data_.data() + int64_t(layers_) * layer_floats_; }

 private:
  // Where each buffer of a layer starts within the layer's block.
  struct Layout {
    int64_t x, xn, qkv, q, partials, context, out, h, hn, act, down;
  };
  float* buffer(int64_t layer, int64_t offset) { return data_.data() + layer * layer_floats_ + offset; }
  const float* buffer(int64_t layer, int64_t offset) const {
    return data_.data() + layer * layer_floats_ + offset;
  }
  // Output rows [lo, hi) of chunk c of a product with `rows` rows per chunk.
  static std::pair<int64_t, int64_t> span(int64_t c, int64_t rows, int64_t total) {
    return {c * rows, std::min(total, (c + 1) * rows)};
  }
  void compute_final(int stage, int64_t c, float* scratch) const;

  const DecodeStep* step_ = nullptr;
  std::shared_ptr<const DecodeStep> keep_;  // keeps the weights for threads still in the job
  std::vector<at::Tensor> keys_, values_;   // keep the caches' storage likewise
  std::vector<float*> key_data_, value_data_;
  std::vector<int64_t> capacity_;
  int64_t length_ = 0;
  DecodeAttentionSplit split_;
  std::vector<float> embedding_, cos_, sin_;
  int layers_ = 0;
  Layout at_{};
  int64_t layer_floats_ = 0;
  std::vector<float> data_;
  int64_t qkv_rows_ = 0, out_rows_ = 0, pair_rows_ = 0, down_rows_ = 0, lm_rows_ = 0;
  std::size_t scratch_floats_ = 0;
  float* logits_data_ = nullptr;
};

StepJob::StepJob(const DecodeStep& s) : step_(&s), layers_(int(s.layers_.size())) {
  const int64_t E = s.hidden_, H = s.heads_, KV = s.kv_heads_, D = s.head_dim_, I = s.intermediate_;
  const int64_t most_runs = split_decode_attention(H, KV, D, std::numeric_limits<int32_t>::max(),
                                                   int(std::max(1u, std::thread::hardware_concurrency())), 1.0)
                                .runs;
  int64_t at = 0;
  auto take = [&](int64_t n) { const int64_t start = at; at += n; return start; };
  at_.x = take(E);
  at_.xn = take(E);
  at_.qkv = take((H + 2 * KV) * D);
  at_.q = take(H * D);
  at_.partials = take(H * most_runs * (D + 2));
  at_.context = take(H * D);
  at_.out = take(E);
  at_.h = take(E);
  at_.hn = take(E);
  at_.act = take(I);
  at_.down = take(E);
  layer_floats_ = at;
  data_.resize(std::size_t(layers_ * layer_floats_ + E));
  qkv_rows_ = chunk_rows(E);
  out_rows_ = chunk_rows(H * D);
  pair_rows_ = chunk_rows(2 * E);
  down_rows_ = chunk_rows(I);
  lm_rows_ = chunk_rows(E);
  key_data_.resize(std::size_t(layers_));
  value_data_.resize(std::size_t(layers_));
  capacity_.resize(std::size_t(layers_));
  keys_.resize(std::size_t(layers_));
  values_.resize(std::size_t(layers_));
}

void StepJob::prepare(std::shared_ptr<const DecodeStep> step, const at::Tensor& embedding, const at::Tensor& cos,
                      const at::Tensor& sin, LayerKVCache& cache, int threads) {
  const DecodeStep& s = *step;
  const int64_t E = s.hidden_, H = s.heads_, KV = s.kv_heads_, D = s.head_dim_, I = s.intermediate_;
  keep_ = std::move(step);
  at::Tensor e = embedding.contiguous();
  embedding_.assign(e.data_ptr<float>(), e.data_ptr<float>() + E);
  at::Tensor c = cos.to(at::kFloat).contiguous(), n = sin.to(at::kFloat).contiguous();
  TORCH_CHECK(c.numel() == D && n.numel() == D, "decode step: rotation ", cos.sizes(), " is not one row of ", D);
  cos_.assign(c.data_ptr<float>(), c.data_ptr<float>() + D);
  sin_.assign(n.data_ptr<float>(), n.data_ptr<float>() + D);
  length_ = cache.front().length();
  at::Tensor like = at::empty({1, KV, 0, D}, at::kFloat);
  for (int l = 0; l < layers_; ++l) {
    std::tie(keys_[l], values_[l]) = cache[l].make_room(like, like, 1);
    TORCH_CHECK(keys_[l].is_contiguous() && values_[l].is_contiguous(), "decode step: cache storage is not contiguous");
    key_data_[l] = keys_[l].data_ptr<float>();
    value_data_[l] = values_[l].data_ptr<float>();
    capacity_[l] = keys_[l].size(2);
  }
  split_ = split_decode_attention(H, KV, D, length_ + 1, threads, s.scale_);
  logits = s.lm_head_in_job_ ? at::empty({1, s.vocab_}, at::kFloat) : at::Tensor();
  logits_data_ = logits.defined() ? logits.data_ptr<float>() : nullptr;

  const int64_t group = H / KV;
  scratch_floats_ = std::size_t(std::max({2 * E, qkv_rows_, out_rows_, 2 * pair_rows_, down_rows_, lm_rows_,
                                          (H + 2 * KV) * D, group * (D + 2) + split_.run_length}));
  std::vector<int64_t> chunks;
  chunks.reserve(std::size_t(layers_ * kStages + 2));
  for (int l = 0; l < layers_; ++l) {
    chunks.insert(chunks.end(), {1, ceil_div((H + 2 * KV) * D, qkv_rows_), 1, split_.tasks(), H,
                                 ceil_div(E, out_rows_), 1, ceil_div(I, pair_rows_), ceil_div(E, down_rows_)});
  }
  chunks.push_back(1);                                            // final norm
  chunks.push_back(logits.defined() ? ceil_div(s.vocab_, lm_rows_) : 0);  // lm_head
  reset(chunks);
}

void StepJob::release_inputs() {
  keep_.reset();
  for (auto& t : keys_) t = at::Tensor();
  for (auto& t : values_) t = at::Tensor();
  logits = at::Tensor();
  logits_data_ = nullptr;
}

void StepJob::compute(int p, int64_t c, float* scratch) const {
  const DecodeStep& s = *step_;
  const int64_t E = s.hidden_, H = s.heads_, KV = s.kv_heads_, D = s.head_dim_, I = s.intermediate_;
  const int l = p / kStages;
  if (l >= layers_) return compute_final(p - layers_ * kStages, c, scratch);
  const DecodeStep::Layer& layer = s.layers_[l];
  switch (p % kStages) {
    case kNormIn: {
      // The residual stream: the embedding, or the last layer's h + d.
      if (l == 0) {
        copy(embedding_.data(), E, scratch);
      } else {
        const float* h = buffer(l - 1, at_.h);
        const float* d = buffer(l - 1, at_.down);
        for (int64_t i = 0; i < E; ++i) scratch[i] = h[i] + d[i];
      }
      rms_norm_row(scratch, layer.norm_in.data_ptr<float>(), E, layer.norm_in_eps, scratch + E);
      return;
    }
    case kQkv: {
      auto [lo, hi] = span(c, qkv_rows_, (H + 2 * KV) * D);
      return layer.qkv.product_rows(lo, hi, buffer(l, at_.xn), scratch);
    }
    case kRotate: {
      const float* qkv = buffer(l, at_.qkv);
      for (int64_t h = 0; h < H + KV; ++h) rotate_head(qkv + h * D, cos_.data(), sin_.data(), D, scratch + h * D);
      copy(qkv + (H + KV) * D, KV * D, scratch + (H + KV) * D);
      return;
    }
    case kAttend: {
      const int64_t group = H / KV;
      return decode_attention_task(split_, c, buffer(l, at_.q), key_data_[l], value_data_[l], capacity_[l],
                                   scratch + group * (D + 2), scratch, D + 2);
    }
    case kMerge: return merge_decode_attention(split_, c, buffer(l, at_.partials), scratch);
    case kOut: {
      auto [lo, hi] = span(c, out_rows_, E);
      return layer.out.product_rows(lo, hi, buffer(l, at_.context), scratch);
    }
    case kNormPost: {
      const float* x = buffer(l, at_.x);
      const float* o = buffer(l, at_.out);
      for (int64_t i = 0; i < E; ++i) scratch[i] = x[i] + o[i];
      rms_norm_row(scratch, layer.norm_post.data_ptr<float>(), E, layer.norm_post_eps, scratch + E);
      return;
    }
    case kGateUp: {
      // Gate rows [lo, hi) and the same rows of up (I rows further) give act[lo, hi).
      auto [lo, hi] = span(c, pair_rows_, I);
      const int64_t n = hi - lo;
      const float* hn = buffer(l, at_.hn);
      layer.gate_up.product_rows(lo, hi, hn, scratch);
      layer.gate_up.product_rows(I + lo, I + hi, hn, scratch + n);
      for (int64_t j = 0; j < n; ++j) scratch[j] = silu(scratch[j]) * scratch[n + j];
      return;
    }
    case kDown: {
      auto [lo, hi] = span(c, down_rows_, E);
      return layer.down.product_rows(lo, hi, buffer(l, at_.act), scratch);
    }
  }
}

void StepJob::compute_final(int stage, int64_t c, float* scratch) const {
  const DecodeStep& s = *step_;
  const int64_t E = s.hidden_;
  if (stage == 0) {
    const float* h = buffer(layers_ - 1, at_.h);
    const float* d = buffer(layers_ - 1, at_.down);
    for (int64_t i = 0; i < E; ++i) scratch[i] = h[i] + d[i];
    rms_norm_row(scratch, s.final_norm_.data_ptr<float>(), E, s.final_norm_eps_, scratch + E);
    return;
  }
  auto [lo, hi] = span(c, lm_rows_, s.vocab_);
  s.lm_head_.product_rows(lo, hi, final_hidden(), scratch);
}

void StepJob::publish(int p, int64_t c, const float* scratch) {
  const DecodeStep& s = *step_;
  const int64_t E = s.hidden_, H = s.heads_, KV = s.kv_heads_, D = s.head_dim_, I = s.intermediate_;
  const int l = p / kStages;
  if (l >= layers_) {
    if (p - layers_ * kStages == 0) return copy(scratch + E, E, data_.data() + int64_t(layers_) * layer_floats_);
    auto [lo, hi] = span(c, lm_rows_, s.vocab_);
    return copy(scratch, hi - lo, logits_data_ + lo);
  }
  switch (p % kStages) {
    case kNormIn:
      copy(scratch, E, buffer(l, at_.x));
      return copy(scratch + E, E, buffer(l, at_.xn));
    case kQkv: {
      auto [lo, hi] = span(c, qkv_rows_, (H + 2 * KV) * D);
      return copy(scratch, hi - lo, buffer(l, at_.qkv) + lo);
    }
    case kRotate:
      copy(scratch, H * D, buffer(l, at_.q));
      for (int64_t g = 0; g < KV; ++g) {
        const int64_t slot = (g * capacity_[l] + length_) * D;
        copy(scratch + (H + g) * D, D, key_data_[l] + slot);
        copy(scratch + (H + KV + g) * D, D, value_data_[l] + slot);
      }
      return;
    case kAttend: {
      const int64_t group = H / KV, g = c / split_.runs, r = c % split_.runs;
      for (int64_t i = 0; i < group; ++i) {
        copy(scratch + i * (D + 2), D + 2, buffer(l, at_.partials) + ((g * group + i) * split_.runs + r) * (D + 2));
      }
      return;
    }
    case kMerge: return copy(scratch, D, buffer(l, at_.context) + c * D);
    case kOut: {
      auto [lo, hi] = span(c, out_rows_, E);
      return copy(scratch, hi - lo, buffer(l, at_.out) + lo);
    }
    case kNormPost:
      copy(scratch, E, buffer(l, at_.h));
      return copy(scratch + E, E, buffer(l, at_.hn));
    case kGateUp: {
      auto [lo, hi] = span(c, pair_rows_, I);
      return copy(scratch, hi - lo, buffer(l, at_.act) + lo);
    }
    case kDown: {
      auto [lo, hi] = span(c, down_rows_, E);
      return copy(scratch, hi - lo, buffer(l, at_.down) + lo);
    }
  }
}

// ---- The plan

std::shared_ptr<const DecodeStep> DecodeStep::plan(const LanguageModel& model) {
  if (model.layers_.empty() || !model.norm_.weight_.device().is_cpu()) return nullptr;
  auto step = std::make_shared<DecodeStep>();
  for (const DecoderLayer& layer : model.layers_) {
    const Attention& a = layer.self_attn_;
    const MLP& m = layer.mlp_;
    for (const Linear* map : {&a.qkv_proj_, &a.o_proj_, &m.gate_up_proj_, &m.down_proj_}) {
      if (!map->reads_stored_rows()) return nullptr;
    }
    step->layers_.push_back(Layer{a.qkv_proj_, a.o_proj_, m.gate_up_proj_, m.down_proj_,
                                  layer.input_layernorm_.weight_.contiguous(),
                                  layer.post_attention_layernorm_.weight_.contiguous(),
                                  float(layer.input_layernorm_.eps_), float(layer.post_attention_layernorm_.eps_)});
    step->heads_ = a.heads_;
    step->kv_heads_ = a.kv_heads_;
    step->head_dim_ = a.head_dim_;
    step->scale_ = a.scale_;
    step->intermediate_ = m.intermediate_;
  }
  step->hidden_ = model.norm_.weight_.numel();
  step->final_norm_ = model.norm_.weight_.contiguous();
  step->final_norm_eps_ = float(model.norm_.eps_);
  step->lm_head_ = model.lm_head_;
  step->lm_head_in_job_ = model.lm_head_.reads_stored_rows();
  step->vocab_ = model.lm_head_.out_features();
  step->pool_ = std::make_shared<Pool>();
  return step;
}

bool DecodeStep::fits(const at::Tensor& embedding, const LayerKVCache& cache) const {
  if (!team_enabled.load(std::memory_order_relaxed)) return false;
  if (!embedding.device().is_cpu() || embedding.scalar_type() != at::kFloat || embedding.numel() != hidden_) {
    return false;
  }
  if (cache.size() != layers_.size()) return false;
  return std::all_of(cache.begin(), cache.end(),
                     [&](const KVCache& c) { return c.length() == cache.front().length(); });
}

at::Tensor DecodeStep::run(const at::Tensor& embedding, const at::Tensor& cos, const at::Tensor& sin,
                           LayerKVCache& cache) const {
  std::unique_ptr<StepJob> idle;
  {
    std::lock_guard lock(pool_->mutex);
    if (!pool_->free.empty()) {
      idle = std::move(pool_->free.back());
      pool_->free.pop_back();
    }
  }
  if (!idle) idle = std::make_unique<StepJob>(*this);
  // The last holder of the job, this thread or one of the team's, gives it back.
  std::weak_ptr<Pool> home = pool_;
  std::shared_ptr<StepJob> job(idle.release(), [home](StepJob* j) {
    j->release_inputs();
    if (auto pool = home.lock()) {
      std::lock_guard lock(pool->mutex);
      if (pool->free.size() < kKeptJobs) {
        pool->free.emplace_back(j);
        return;
      }
    }
    delete j;
  });
  const int threads = at::get_num_threads();
  job->prepare(shared_from_this(), embedding, cos, sin, cache, threads);
  if (!StepTeam::shared().run(job, threads)) return at::Tensor();
  for (KVCache& c : cache) c.commit(1);
  if (job->logits.defined()) return job->logits;
  at::Tensor hidden = at::from_blob(const_cast<float*>(job->final_hidden()), {1, hidden_}, at::kFloat).clone();
  return lm_head_.forward(hidden);
}

}  // namespace kovi
