#include "engine/network/language.h"

#include "engine/compute/falling_sizes.h"
#include "engine/compute/kernels.h"
#include "engine/compute/prefetch.h"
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

// Bytes of stored weights one chunk of a product reads, whatever their form:
// tens of microseconds of one core's share of the memory bus. Shorter chunks
// end a phase more evenly, longer ones claim less often and read longer streams
// (each chunk is a new one to the processor's prefetching). Against chunks of a
// fixed count of weights (384 KB of F16, 200 KB of Q8_0) a decode step took 3
// to 9 per cent less at either vector width; twice this was no faster again.
constexpr double kChunkBytes = 768.0 * 1024;
// Jobs kept for reuse per model: one runs, one may still be held by a thread
// that was held up in it.
constexpr std::size_t kKeptJobs = 4;

enum Stage : int { kQkv, kAttend, kOut, kGateUp, kDown, kStages };

// Bytes a thread fetches ahead between two looks at whether its phase has ended.
constexpr int64_t kPrefetchPiece = 4096;

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// How much longer a product's first chunks are than its last (see
// falling_share: the first is 1.5 times the last). The team claims chunks in
// order, and the threads that claim last are the ones that finished the phase
// before last, with nothing of their chunk fetched ahead:
// with chunks of one size every phase ended with its last-claimed chunk, over a
// third longer than its first. Falling sizes end the phases together; a decode
// step took 4 to 6 per cent less.
constexpr double kChunkSlope = 0.2;

// The output rows of a product's chunks, in the order the team claims them.
struct ChunkPlan {
  std::vector<int64_t> bounds{0};  // chunk c is rows [bounds[c], bounds[c + 1])
  int64_t most_rows = 0;           // of any chunk
  int64_t chunks() const { return int64_t(bounds.size()) - 1; }
  std::pair<int64_t, int64_t> span(int64_t c) const { return {bounds[c], bounds[c + 1]}; }
};

// The chunks of a product of `rows` outputs of `row_bytes` each: about
// kChunkBytes each on average, in whole rounds of `threads` chunks (a phase
// whose last round is short leaves the threads without a chunk waiting: with 14
// chunks for 8 threads a quarter of the phase's second half went unused), the
// first longer than the last by kChunkSlope.
ChunkPlan plan_chunks(int64_t rows, double row_bytes, int threads) {
  const int64_t team = std::max(threads, 1);
  const int64_t per_chunk = std::max<int64_t>(1, int64_t(kChunkBytes / std::max(1.0, row_bytes)));
  const int64_t chunks = std::min(ceil_div(ceil_div(rows, per_chunk), team) * team, std::max<int64_t>(rows, 1));
  ChunkPlan plan;
  for (int64_t c = 0; c < chunks; ++c) {
    const int64_t end = std::min(rows, int64_t(std::llround(falling_share(c + 1, chunks, kChunkSlope) * double(rows))));
    if (end <= plan.bounds.back()) continue;
    plan.most_rows = std::max(plan.most_rows, end - plan.bounds.back());
    plan.bounds.push_back(end);
  }
  return plan;
}

// The stored bytes of a map's rows, on average per row.
double row_bytes(const Linear& map) {
  int64_t total = 0;
  map.for_row_bytes(0, map.out_features(), [&](const uint8_t*, int64_t n) { total += n; });
  return double(total) / double(std::max<int64_t>(1, map.out_features()));
}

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
  bool prefetch(int p, int64_t c, int64_t piece) const override;

  at::Tensor logits;              // (1, V) when lm_head runs in the job
  const float* final_hidden() const { return data_.data() + int64_t(layers_ + 1) * layer_floats_; }
  // The greedy choice of the logits, from the best of each lm_head chunk.
  int64_t greedy_id() const;

 private:
  // Where each buffer of a layer starts within the layer's block. x is the
  // layer's residual input: the embedding for the first layer, h + d of the
  // layer before for the others (written by its down products), and after the
  // last layer the input of the final norm.
  struct Layout {
    int64_t x, qkv, partials, h, act;
  };
  float* buffer(int64_t layer, int64_t offset) { return data_.data() + layer * layer_floats_ + offset; }
  const float* buffer(int64_t layer, int64_t offset) const {
    return data_.data() + layer * layer_floats_ + offset;
  }
  void compute_attention(int l, int64_t c, float* scratch) const;
  // Chunk c of residual + map · input, the map's rows [lo, hi) of the plan's chunk c into scratch.
  void residual_product(const Linear& map, const ChunkPlan& plan, int64_t c, const float* input, const float* residual,
                        float* scratch) const;
  void compute_final(int stage, int64_t c, float* scratch) const;
  // Where compute_attention() leaves a task's parts in its scratch.
  int64_t new_key_at() const { return group_ * (head_dim_ + 2); }
  int64_t queries_at() const { return new_key_at() + head_dim_; }
  int64_t scores_at() const { return queries_at() + heads_ * head_dim_; }
  // The run of the attention tasks that holds the new position: the last.
  int64_t last_run() const { return split_.runs - 1; }

  const DecodeStep* step_ = nullptr;
  std::shared_ptr<const DecodeStep> keep_;  // keeps the weights for threads still in the job
  std::vector<at::Tensor> keys_, values_;   // keep the caches' storage likewise
  std::vector<float*> key_data_, value_data_;
  std::vector<int64_t> capacity_;
  int64_t length_ = 0;
  DecodeAttentionSplit split_;
  std::vector<float> cos_, sin_;
  int layers_ = 0;
  int64_t heads_ = 0, head_dim_ = 0, group_ = 1;
  Layout at_{};
  int64_t layer_floats_ = 0;
  std::vector<float> data_;
  ChunkPlan qkv_plan_, out_plan_, pair_plan_, down_plan_, lm_plan_;
  int chunked_for_ = 0;  // the thread count the chunk rows were chosen for
  std::size_t scratch_floats_ = 0;
  float* logits_data_ = nullptr;
  std::vector<int64_t> best_id_;  // per lm_head chunk
  std::vector<float> best_value_;
};

StepJob::StepJob(const DecodeStep& s) : step_(&s), layers_(int(s.layers_.size())) {
  const int64_t E = s.hidden_, H = s.heads_, KV = s.kv_heads_, D = s.head_dim_, I = s.intermediate_;
  heads_ = H;
  head_dim_ = D;
  group_ = H / KV;
  const int64_t most_runs = split_decode_attention(H, KV, D, std::numeric_limits<int32_t>::max(),
                                                   int(std::max(1u, std::thread::hardware_concurrency())), 1.0)
                                .runs;
  int64_t at = 0;
  auto take = [&](int64_t n) { const int64_t start = at; at += n; return start; };
  at_.x = take(E);
  at_.qkv = take((H + 2 * KV) * D);
  at_.partials = take(H * most_runs * (D + 2));
  at_.h = take(E);
  at_.act = take(I);
  layer_floats_ = at;
  // A block per layer, one more for the final norm's input, then the final hidden state.
  data_.resize(std::size_t((layers_ + 1) * layer_floats_ + E));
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
  std::copy(e.data_ptr<float>(), e.data_ptr<float>() + E, buffer(0, at_.x));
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
  if (threads != chunked_for_) {
    const DecodeStep::Layer& first = s.layers_.front();
    qkv_plan_ = plan_chunks((H + 2 * KV) * D, row_bytes(first.qkv), threads);
    out_plan_ = plan_chunks(E, row_bytes(first.out), threads);
    pair_plan_ = plan_chunks(I, 2 * row_bytes(first.gate_up), threads);
    down_plan_ = plan_chunks(E, row_bytes(first.down), threads);
    lm_plan_ = plan_chunks(s.vocab_, s.lm_head_in_job_ ? row_bytes(s.lm_head_) : 4.0 * E, threads);
    chunked_for_ = threads;
  }
  logits = s.lm_head_in_job_ ? at::empty({1, s.vocab_}, at::kFloat) : at::Tensor();
  logits_data_ = logits.defined() ? logits.data_ptr<float>() : nullptr;
  const int64_t lm_chunks = logits.defined() ? lm_plan_.chunks() : 0;
  best_id_.assign(std::size_t(lm_chunks), 0);
  best_value_.assign(std::size_t(lm_chunks), 0.0f);

  scratch_floats_ = std::size_t(std::max({E + qkv_plan_.most_rows, scores_at() + split_.scores_floats(),
                                          out_plan_.most_rows + H * D, E + 2 * pair_plan_.most_rows,
                                          down_plan_.most_rows, E, lm_plan_.most_rows}));
  std::vector<int64_t> chunks;
  chunks.reserve(std::size_t(layers_ * kStages + 2));
  for (int l = 0; l < layers_; ++l) {
    chunks.insert(chunks.end(), {qkv_plan_.chunks(), split_.tasks(), out_plan_.chunks(), pair_plan_.chunks(),
                                 down_plan_.chunks()});
  }
  chunks.push_back(1);          // final norm
  chunks.push_back(lm_chunks);  // lm_head
  reset(chunks);
}

void StepJob::release_inputs() {
  keep_.reset();
  for (auto& t : keys_) t = at::Tensor();
  for (auto& t : values_) t = at::Tensor();
  logits = at::Tensor();
  logits_data_ = nullptr;
}

// Each product's chunk computes what it reads that no earlier phase published
// (the norm of the residual) for itself: a norm of E values costs less than a
// phase of its own, whose end every thread waits for.
void StepJob::compute(int p, int64_t c, float* scratch) const {
  const DecodeStep& s = *step_;
  const int64_t E = s.hidden_, H = s.heads_, D = s.head_dim_, I = s.intermediate_;
  const int l = p / kStages;
  if (l >= layers_) return compute_final(p - layers_ * kStages, c, scratch);
  const DecodeStep::Layer& layer = s.layers_[l];
  switch (p % kStages) {
    case kQkv: {
      // xn = rms(x), then rows [lo, hi) of W_qkv · xn.
      auto [lo, hi] = qkv_plan_.span(c);
      rms_norm_row(buffer(l, at_.x), layer.norm_in.data_ptr<float>(), E, layer.norm_in_eps, scratch);
      return layer.qkv.product_rows(lo, hi, scratch, scratch + E);
    }
    case kAttend: return compute_attention(l, c, scratch);
    case kOut: {
      // The context, every head's runs merged, then h = x + W_o · context. Each chunk
      // merges for itself (a few kilobytes from the other cores' caches): as a phase
      // of its own the merge made every step 3 to 4 per cent slower. Every line of
      // the runs is asked for first, so that they cross from the other cores
      // together: line by line as the merge reached them they took the merge half
      // again as long (4.6 to 4.9 µs against 2.8 to 3.2 µs per chunk).
      const float* partials = buffer(l, at_.partials);
      prefetch_range<prefetch_to_second_level>(partials, std::size_t(H * split_.runs * (D + 2)) * sizeof(float));
      float* context = scratch + out_plan_.most_rows;
      for (int64_t h = 0; h < H; ++h) merge_decode_attention(split_, h, partials, context + h * D);
      return residual_product(layer.out, out_plan_, c, context, buffer(l, at_.x), scratch);
    }
    case kGateUp: {
      // hn = rms(h); gate rows [lo, hi) and the same rows of up (I rows further) give act[lo, hi).
      auto [lo, hi] = pair_plan_.span(c);
      const int64_t n = hi - lo;
      rms_norm_row(buffer(l, at_.h), layer.norm_post.data_ptr<float>(), E, layer.norm_post_eps, scratch);
      float* gate = scratch + E;
      layer.gate_up.product_rows(lo, hi, scratch, gate);
      layer.gate_up.product_rows(I + lo, I + hi, scratch, gate + n);
      for (int64_t j = 0; j < n; ++j) gate[j] = silu(gate[j]) * gate[n + j];
      return;
    }
    // The next layer's residual: h + W_down · act.
    case kDown: return residual_product(layer.down, down_plan_, c, buffer(l, at_.act), buffer(l, at_.h), scratch);
  }
}

void StepJob::residual_product(const Linear& map, const ChunkPlan& plan, int64_t c, const float* input,
                               const float* residual, float* scratch) const {
  auto [lo, hi] = plan.span(c);
  map.product_rows(lo, hi, input, scratch);
  for (int64_t i = lo; i < hi; ++i) scratch[i - lo] += residual[i];
}

// Task c of the attention: key/value head g, run r of positions. It rotates
// the query heads of its group, and the run that holds the new position also
// rotates the new key and attends to it from its scratch: the cache slot is
// written when that task publishes, so no phase of its own has to come first.
void StepJob::compute_attention(int l, int64_t c, float* scratch) const {
  const int64_t H = heads_, D = head_dim_, KV = H / group_;
  const auto [g, r, first, count] = split_.run(c);
  const float* qkv = buffer(l, at_.qkv);
  float* queries = scratch + queries_at();
  for (int64_t h = g * group_; h < (g + 1) * group_; ++h) {
    rotate_head(qkv + h * D, cos_.data(), sin_.data(), D, queries + h * D);
  }
  float* new_key = scratch + new_key_at();
  const bool last = r == last_run();
  if (last) rotate_head(qkv + (H + g) * D, cos_.data(), sin_.data(), D, new_key);
  decode_attention_task(split_, c, queries, key_data_[l], value_data_[l], capacity_[l], scratch + scores_at(),
                        scratch, D + 2, last ? new_key : nullptr, last ? qkv + (H + KV + g) * D : nullptr);
}

void StepJob::compute_final(int stage, int64_t c, float* scratch) const {
  const DecodeStep& s = *step_;
  const int64_t E = s.hidden_;
  if (stage == 0) {
    rms_norm_row(buffer(layers_, at_.x), s.final_norm_.data_ptr<float>(), E, s.final_norm_eps_, scratch);
    return;
  }
  auto [lo, hi] = lm_plan_.span(c);
  s.lm_head_.product_rows(lo, hi, final_hidden(), scratch);
}

void StepJob::publish(int p, int64_t c, const float* scratch) {
  const DecodeStep& s = *step_;
  const int64_t E = s.hidden_, H = s.heads_, KV = s.kv_heads_, D = s.head_dim_;
  const int l = p / kStages;
  if (l >= layers_) {
    if (p - layers_ * kStages == 0) return copy(scratch, E, data_.data() + int64_t(layers_ + 1) * layer_floats_);
    auto [lo, hi] = lm_plan_.span(c);
    copy(scratch, hi - lo, logits_data_ + lo);
    const int64_t best = kernels::first_max_index(scratch, hi - lo);
    best_id_[std::size_t(c)] = lo + best;
    best_value_[std::size_t(c)] = scratch[best];
    return;
  }
  switch (p % kStages) {
    case kQkv: {
      auto [lo, hi] = qkv_plan_.span(c);
      return copy(scratch + E, hi - lo, buffer(l, at_.qkv) + lo);
    }
    case kAttend: {
      const auto [g, r, first, count] = split_.run(c);
      for (int64_t i = 0; i < group_; ++i) {
        copy(scratch + i * (D + 2), D + 2, buffer(l, at_.partials) + ((g * group_ + i) * split_.runs + r) * (D + 2));
      }
      if (r == last_run()) {
        // The new key and value to their slot, for the steps after this one.
        const int64_t slot = (g * capacity_[l] + length_) * D;
        copy(scratch + new_key_at(), D, key_data_[l] + slot);
        copy(buffer(l, at_.qkv) + (H + KV + g) * D, D, value_data_[l] + slot);
      }
      return;
    }
    case kOut: {
      auto [lo, hi] = out_plan_.span(c);
      return copy(scratch, hi - lo, buffer(l, at_.h) + lo);
    }
    case kGateUp: {
      auto [lo, hi] = pair_plan_.span(c);
      return copy(scratch + E, hi - lo, buffer(l, at_.act) + lo);
    }
    case kDown: {
      auto [lo, hi] = down_plan_.span(c);
      return copy(scratch, hi - lo, buffer(l + 1, at_.x) + lo);
    }
  }
}

// A chunk's weight rows, or an attention task's cached keys and values: bytes
// [piece · kPrefetchPiece, (piece + 1) · kPrefetchPiece) of them, counted over
// their runs in order, toward the second-level cache.
bool StepJob::prefetch(int p, int64_t c, int64_t piece) const {
  const DecodeStep& s = *step_;
  int64_t skip = piece * kPrefetchPiece, left = kPrefetchPiece;
  auto fetch = [&](const uint8_t* start, int64_t bytes) {
    if (left <= 0) return;
    if (skip >= bytes) {
      skip -= bytes;
      return;
    }
    const int64_t n = std::min(left, bytes - skip);
    prefetch_range<prefetch_to_second_level>(start + skip, std::size_t(n));
    left -= n;
    skip = 0;
  };
  auto rows = [&](const Linear& map, const ChunkPlan& plan) {
    auto [lo, hi] = plan.span(c);
    map.for_row_bytes(lo, hi, fetch);
  };
  const int l = p / kStages;
  if (l >= layers_) {
    if (p - layers_ * kStages == 1) rows(s.lm_head_, lm_plan_);
  } else {
    const DecodeStep::Layer& layer = s.layers_[l];
    switch (p % kStages) {
      case kQkv: rows(layer.qkv, qkv_plan_); break;
      case kAttend: {
        // The positions already in the cache; the new one is the step's own.
        const auto [g, r, first, count] = split_.run(c);
        const int64_t cached = std::min(length_ - first, count);
        if (cached <= 0) break;
        const int64_t offset = (g * capacity_[l] + first) * head_dim_;
        const int64_t bytes = cached * head_dim_ * int64_t(sizeof(float));
        fetch(reinterpret_cast<const uint8_t*>(key_data_[l] + offset), bytes);
        fetch(reinterpret_cast<const uint8_t*>(value_data_[l] + offset), bytes);
        break;
      }
      case kOut: rows(layer.out, out_plan_); break;
      case kGateUp: {
        auto [lo, hi] = pair_plan_.span(c);
        layer.gate_up.for_row_bytes(lo, hi, fetch);
        layer.gate_up.for_row_bytes(s.intermediate_ + lo, s.intermediate_ + hi, fetch);
        break;
      }
      case kDown: rows(layer.down, down_plan_); break;
    }
  }
  return left < kPrefetchPiece;
}

int64_t StepJob::greedy_id() const {
  // The chunks in order, each the first of its largest: the first of the largest overall.
  std::size_t best = 0;
  for (std::size_t c = 1; c < best_id_.size(); ++c) {
    if (kernels::takes_over(best_value_[c], best_value_[best])) best = c;
  }
  return best_id_.empty() ? -1 : best_id_[best];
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
                           LayerKVCache& cache, int64_t* greedy) const {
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
  if (greedy) *greedy = job->greedy_id();
  if (job->logits.defined()) return job->logits;
  at::Tensor hidden = at::from_blob(const_cast<float*>(job->final_hidden()), {1, hidden_}, at::kFloat).clone();
  return lm_head_.forward(hidden);
}

}  // namespace kovi
