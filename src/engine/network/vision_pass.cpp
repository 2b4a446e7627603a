/*
 * Runs the encoder layers of one vision pass as a shared job cut into small chunks.
 * run_vision_layers_on_team screens the input, plan copies the layers' maps and allocates the
 * buffers, and the team then takes the chunks through compute and publish, phase by phase. compute
 * leaves its output in the scratch it is given and publish copies it into the shared buffers,
 * through which the stages feed one another. The last stage of a layer writes x_, which is the
 * input of the next layer and, after the last one, the result.
 */
#include "engine/network/vision.h"

#include "engine/compute/parallel.h"
#include "engine/compute/step_team.h"
#include "engine/error.h"
#include "engine/network/attention.h"
#include "engine/network/linear.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace kovi {

namespace {

// Read once at the start of a pass, so a change takes effect from the next pass and leaves a
// running one alone.
std::atomic<bool> team_enabled{true};

// This is the order of work within a layer and must match the order of the pushes in
// chunks_per_phase. Phase p belongs to layer p / kStages and stage p % kStages: phase 16 is stage
// 2, kRotate, of layer 2.
enum Stage : int { kWiden, kQkv, kRotate, kAttend, kOut, kFc1, kFc2, kStages };
// Indexes both Layer::maps and weights_; the list that fills l.maps in plan must keep this order.
enum Map : int { kQkvMap, kOutMap, kFc1Map, kFc2Map, kMaps };

void copy(const float* from, int64_t n, float* to) { std::memcpy(to, from, std::size_t(n) * sizeof(float)); }

// Rows of `columns` floats from a dense block into a matrix `stride` wide.
void copy_rows(const float* from, int64_t rows, int64_t columns, float* to, int64_t stride) {
  for (int64_t r = 0; r < rows; ++r) copy(from + r * columns, columns, to + r * stride);
}

// tile (rows × columns, dense) += the same rows and columns of a matrix `stride` wide.
void add_rows(const float* from, int64_t stride, int64_t rows, int64_t columns, float* tile) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* f = from + r * stride;
    float* t = tile + r * columns;
    for (int64_t c = 0; c < columns; ++c) t[c] += f[c];
  }
}

}  // namespace

void set_vision_team(bool on) { team_enabled.store(on); }

// One pass: the layers' maps and norms (copies, which share the weights), the
// pass's buffers, and the chunk states. Threads of the team held up in a chunk
// may still read the job after the pass has returned: it keeps all of that alive.
class VisionTeamJob final : public TeamJob {
 public:
  // Null where a map does not split into tiles.
  static std::shared_ptr<VisionTeamJob> plan(const std::vector<VisionEncoderLayer>& layers, const at::Tensor& x,
                                             const RotaryTable& rope);

  std::vector<int64_t> chunks_per_phase() const;
  // The features, or the first error a chunk met (rethrown).
  at::Tensor result() const;

  std::size_t scratch_floats() const override { return scratch_floats_; }
  void compute(int p, int64_t c, float* scratch) const override;
  void publish(int p, int64_t c, const float* scratch) override;

 private:
  struct Layer {
    std::array<std::unique_ptr<const TiledProduct>, kMaps> maps;
    LayerNorm norm1, norm2;
  };

  // Chunk `c` of an attention phase: a head and its block of query rows.
  struct QueryBlock {
    int64_t head, first, rows;
  };
  QueryBlock query_block(int64_t c) const;
  // The parts of a rotation chunk's scratch: q by head (H × valid × D), the
  // heads' laid-out keys (H × D × 128) and values (H × 128 × width), then one
  // head's rotated keys (valid × D).
  struct RotateScratch {
    float *q, *kt, *vp, *rotated;
  };
  RotateScratch rotate_scratch(float* scratch, int64_t valid) const;

  void compute_chunk(int p, int64_t c, float* scratch) const;
  // The map and run of chunk `c` of a widening phase.
  std::pair<int, int64_t> widen_chunk(const Layer& l, int64_t c) const;
  // Tile `c` of map `m` into `scratch`, over the rows of `input` (n × in),
  // normalized by `norm` first when given. Returns the tile.
  ProductTile multiply(const Layer& l, int m, int64_t c, const at::Tensor& input, const LayerNorm* norm,
                       float* scratch) const;

  std::vector<Layer> layers_;
  int64_t n_ = 0, hidden_ = 0, heads_ = 0, head_dim_ = 0, intermediate_ = 0;
  int64_t query_blocks_ = 0;  // per head
  double scale_ = 1;
  FusedAttentionShape shape_;
  std::size_t scratch_floats_ = 0;
  at::Tensor cos_, sin_;                     // (n, D)
  // No stage writes a buffer that it also reads: kOut goes from x_ and context_ to h_, and kFc2
  // from h_ and mid_ back to x_. Computing a chunk a second time within its phase therefore gives
  // the same values; adding the residual in place would break that.
  at::Tensor x_, qkv_, q_, kt_, vp_, context_, h_, mid_;
  // Refilled in each layer's kWiden phase. An entry stays undefined when the map brings its own
  // packed weight.
  std::array<at::Tensor, kMaps> weights_;  // the blocked weights of the layer at work
  // compute is const but has to record failures, and several threads may fail at once, hence the
  // mutable pair under a lock.
  mutable std::mutex error_mutex_;
  mutable std::exception_ptr error_;
};

// Returns null for anything the job cannot handle, so that the caller falls back to running the
// layers itself; a rotary table of the wrong shape throws instead. Sizes are taken from x and the
// first layer, and each layer is then held against them.
std::shared_ptr<VisionTeamJob> VisionTeamJob::plan(const std::vector<VisionEncoderLayer>& layers, const at::Tensor& x,
                                                   const RotaryTable& rope) {
  if (layers.empty()) return nullptr;
  auto job = std::make_shared<VisionTeamJob>();
  const VisionAttention& first = layers.front().self_attn_;
  job->n_ = x.size(1);
  job->hidden_ = x.size(2);
  job->heads_ = first.heads_;
  job->head_dim_ = first.head_dim_;
  job->scale_ = first.scale_;
  job->intermediate_ = layers.front().mlp_.fc1_.out_features();
  if (!fused_attention_pieces_fit(job->head_dim_, job->head_dim_)) return nullptr;
  const int64_t n = job->n_, E = job->hidden_, H = job->heads_, D = job->head_dim_, I = job->intermediate_;
  for (const VisionEncoderLayer& layer : layers) {
    const VisionAttention& a = layer.self_attn_;
    Layer l;
    l.maps = {TiledProduct::plan(a.qkv_proj_, n), TiledProduct::plan(a.out_proj_, n),
              TiledProduct::plan(layer.mlp_.fc1_, n), TiledProduct::plan(layer.mlp_.fc2_, n)};
    for (const auto& m : l.maps) {
      if (!m) return nullptr;
    }
    // The buffers are shared by all layers: every layer must be alike.
    if (a.heads_ != H || a.head_dim_ != D || l.maps[kQkvMap]->out() != 3 * E || l.maps[kFc1Map]->out() != I) {
      return nullptr;
    }
    for (int m = 0; m < kMaps; ++m) {
      const TiledProduct& like = job->layers_.empty() ? *l.maps[m] : *job->layers_.front().maps[m];
      // The two negations compare only whether a packed weight exists, not the pointers. weights_
      // is allocated once from the first layer, so a layer that needed widening where the first
      // did not, or had another size, would find no buffer that fits.
      if (!l.maps[m]->packed_weight() != !like.packed_weight() || l.maps[m]->weight_floats() != like.weight_floats()) {
        return nullptr;
      }
    }
    l.norm1 = layer.layer_norm1_;
    l.norm2 = layer.layer_norm2_;
    job->layers_.push_back(std::move(l));
  }
  job->shape_ = FusedAttentionShape{n, D, D};
  // Rounds up, so a short last block counts: with blocks of 64 rows, 100 patches make 2 blocks per
  // head, of 64 and 36 rows.
  job->query_blocks_ = (n + kFusedQueryBlock - 1) / kFusedQueryBlock;

  // The scratch of the largest chunk of any phase.
  std::size_t floats = std::size_t(kFusedQueryBlock * D);  // attend
  const int64_t width = job->shape_.value_width();
  // Matches rotate_scratch for a full block: per head 128·D floats of q, 128·D of keys and
  // 128·width of values, plus 128·D once for the rotated keys that the heads reuse in turn. A
  // short last block needs less.
  floats = std::max(floats, std::size_t(H * kFusedKeyBlock * (2 * D + width) + kFusedKeyBlock * D));  // rotate
  for (int m = 0; m < kMaps; ++m) {
    const TiledProduct& product = *job->layers_.front().maps[m];
    floats = std::max({floats, product.widen_scratch_floats(),
                       std::size_t(product.max_tile_rows() * product.max_tile_columns())});
    if (!product.packed_weight()) job->weights_[m] = at::empty({int64_t(product.weight_floats())}, at::kFloat);
  }
  job->scratch_floats_ = floats;

  job->cos_ = rope.cos.to(at::kFloat).contiguous();
  job->sin_ = rope.sin.to(at::kFloat).contiguous();
  // The rotation reads both tables through raw pointers at row offsets, so a wrong shape has to be
  // caught here.
  TORCH_CHECK(job->cos_.sizes() == at::IntArrayRef({n, D}) && job->sin_.sizes() == job->cos_.sizes(),
              "rotary table ", job->cos_.sizes(), " does not fit ", n, " patches of head size ", D);
  // The copy is needed for contiguous rows and also because kFc2 publishes into x_: without it the
  // caller's tensor could be overwritten.
  job->x_ = x.reshape({n, E}).clone(at::MemoryFormat::Contiguous);  // the patch embeddings may be a permuted view
  auto options = at::TensorOptions().dtype(at::kFloat);
  job->qkv_ = at::empty({n, 3 * E}, options);
  job->q_ = at::empty({H, n, D}, options);
  job->kt_ = at::empty({H, job->shape_.key_floats()}, options);
  job->vp_ = at::empty({H, job->shape_.value_floats()}, options);
  job->context_ = at::empty({n, E}, options);
  job->h_ = at::empty({n, E}, options);
  job->mid_ = at::empty({n, I}, options);
  return job;
}

std::vector<int64_t> VisionTeamJob::chunks_per_phase() const {
  std::vector<int64_t> chunks;
  for (const Layer& l : layers_) {
    int64_t runs = 0;
    for (const auto& m : l.maps) runs += m->widen_runs();
    chunks.push_back(runs);
    chunks.push_back(l.maps[kQkvMap]->tiles());
    chunks.push_back(shape_.key_blocks());
    chunks.push_back(heads_ * query_blocks_);
    chunks.push_back(l.maps[kOutMap]->tiles());
    chunks.push_back(l.maps[kFc1Map]->tiles());
    chunks.push_back(l.maps[kFc2Map]->tiles());
  }
  return chunks;
}

VisionTeamJob::QueryBlock VisionTeamJob::query_block(int64_t c) const {
  // Chunks run through all blocks of head 0, then head 1, and so on. With 100 patches and blocks
  // of 64, query_blocks_ is 2 and chunk 5 is head 2, first row 64, 36 rows.
  const int64_t first = (c % query_blocks_) * kFusedQueryBlock;
  return QueryBlock{c / query_blocks_, first, std::min(kFusedQueryBlock, n_ - first)};
}

VisionTeamJob::RotateScratch VisionTeamJob::rotate_scratch(float* scratch, int64_t valid) const {
  // The offset of kt depends on `valid`, so compute and publish must pass the same value for a
  // chunk. The key and value parts keep their full block size even when fewer rows are valid.
  RotateScratch r;
  r.q = scratch;
  r.kt = r.q + heads_ * valid * head_dim_;
  r.vp = r.kt + heads_ * head_dim_ * kFusedKeyBlock;
  r.rotated = r.vp + heads_ * kFusedKeyBlock * shape_.value_width();
  return r;
}

std::pair<int, int64_t> VisionTeamJob::widen_chunk(const Layer& l, int64_t c) const {
  // Walks the maps, subtracting their run counts. With counts 6, 2, 8 and 8, chunk 7 becomes run 1
  // of map 1. The chunk must be below the sum of the counts, which is what chunks_per_phase
  // announces, or the walk would leave the array.
  int m = 0;
  while (c >= l.maps[m]->widen_runs()) c -= l.maps[m++]->widen_runs();
  return {m, c};
}

ProductTile VisionTeamJob::multiply(const Layer& l, int m, int64_t c, const at::Tensor& input, const LayerNorm* norm,
                                   float* scratch) const {
  const TiledProduct& product = *l.maps[m];
  const ProductTile t = product.tile(c);
  const int64_t width = input.size(1);
  const float* rows = input.data_ptr<float>() + t.first_row * width;
  // Declared outside the branch because `rows` points into its storage until the product is done.
  // A layer norm treats each row by itself, so normalizing just the tile's rows gives the values a
  // norm over the whole input would give.
  at::Tensor normalized;
  if (norm) {
    normalized = norm->forward(at::from_blob(const_cast<float*>(rows), {t.rows, width}, at::kFloat));
    rows = normalized.data_ptr<float>();
  }
  // Without a packed weight this reads what the same layer's kWiden phase published, so that phase
  // must be complete first.
  const float* weight = product.packed_weight() ? product.packed_weight() : weights_[m].data_ptr<float>();
  product.multiply_tile(c, rows, weight, scratch);
  return t;
}

at::Tensor VisionTeamJob::result() const {
  {
    std::lock_guard lock(error_mutex_);
    // Checked before the features are handed out, since a failed chunk is published with whatever
    // its scratch held.
    if (error_) std::rethrow_exception(error_);
  }
  return x_.view({1, n_, hidden_});
}

void VisionTeamJob::compute(int p, int64_t c, float* scratch) const {
  // A chunk that fails still counts as done (the team threads cannot stop a
  // job); the pass then fails with its error.
  try {
    SerialOperations serial;
    compute_chunk(p, c, scratch);
  } catch (...) {
    std::lock_guard lock(error_mutex_);
    // Keeps the first error; later ones are often mere consequences of it.
    if (!error_) error_ = std::current_exception();
  }
}

void VisionTeamJob::compute_chunk(int p, int64_t c, float* scratch) const {
  const Layer& l = layers_[std::size_t(p / kStages)];
  const int64_t E = hidden_, D = head_dim_;
  switch (p % kStages) {
    case kWiden: {
      const auto [m, run] = widen_chunk(l, c);
      l.maps[m]->widen_run(run, scratch);
      return;
    }
    case kQkv:
      multiply(l, kQkvMap, c, x_, &l.norm1, scratch);
      return;
    case kRotate: {
      // The last block may be short: 300 patches in blocks of 128 give 128, 128 and 44 valid rows.
      const int64_t first = c * kFusedKeyBlock, valid = std::min(kFusedKeyBlock, n_ - first);
      const RotateScratch out = rotate_scratch(scratch, valid);
      const float* qkv = qkv_.data_ptr<float>() + first * 3 * E;
      const float* cos = cos_.data_ptr<float>() + first * D;
      const float* sin = sin_.data_ptr<float>() + first * D;
      for (int64_t h = 0; h < heads_; ++h) {
        for (int64_t j = 0; j < valid; ++j) {
          // A row of qkv holds q, k and v side by side, each E wide and divided into heads of D.
          // With E = 8 and D = 4, head 1 has q at 4, k at 12 and v at 20.
          const float* row = qkv + j * 3 * E + h * D;
          rotate_head(row, cos + j * D, sin + j * D, D, out.q + (h * valid + j) * D);
          rotate_head(row + E, cos + j * D, sin + j * D, D, out.rotated + j * D);
        }
        // Values are not rotated, so they are read straight from qkv with its stride of 3E, while
        // the rotated keys are dense with stride D.
        fused_attention_layout(shape_, out.rotated, D, qkv + 2 * E + h * D, 3 * E, valid,
                               out.kt + h * D * kFusedKeyBlock, out.vp + h * kFusedKeyBlock * shape_.value_width());
      }
      return;
    }
    case kAttend: {
      const QueryBlock b = query_block(c);
      // One head's block of queries is run against all of that head's keys and values, so every
      // kRotate chunk must be published before this phase starts.
      fused_attention_rows(shape_, q_.data_ptr<float>() + (b.head * n_ + b.first) * D, b.rows,
                           kt_.data_ptr<float>() + b.head * shape_.key_floats(),
                           vp_.data_ptr<float>() + b.head * shape_.value_floats(), scale_, scratch, D);
      return;
    }
    case kOut: {
      const ProductTile t = multiply(l, kOutMap, c, context_, nullptr, scratch);
      // The residual is added here, to the private tile, which leaves publish a plain copy.
      add_rows(x_.data_ptr<float>() + t.first_row * E + t.first_column, E, t.rows, t.columns, scratch);
      return;
    }
    case kFc1: {
      const ProductTile t = multiply(l, kFc1Map, c, h_, &l.norm2, scratch);
      // The tile is dense, so it can be activated as one flat run, in place in the scratch.
      at::Tensor activation = at::from_blob(scratch, {t.rows * t.columns}, at::kFloat);
      at::gelu_(activation);  // exact (erf) form
      return;
    }
    case kFc2: {
      const ProductTile t = multiply(l, kFc2Map, c, mid_, nullptr, scratch);
      add_rows(h_.data_ptr<float>() + t.first_row * E + t.first_column, E, t.rows, t.columns, scratch);
      return;
    }
  }
}

void VisionTeamJob::publish(int p, int64_t c, const float* scratch) {
  const Layer& l = layers_[std::size_t(p / kStages)];
  const int64_t E = hidden_, D = head_dim_;
  // Takes the stride from the target's own width: 3E for qkv_, the MLP width for mid_, and E for
  // h_ and x_.
  auto store_tile = [&](int m, at::Tensor& to) {
    const ProductTile t = l.maps[m]->tile(c);
    const int64_t stride = to.size(1);
    copy_rows(scratch, t.rows, t.columns, to.data_ptr<float>() + t.first_row * stride + t.first_column, stride);
  };
  switch (p % kStages) {
    case kWiden: {
      const auto [m, run] = widen_chunk(l, c);
      l.maps[m]->store_run(run, scratch, weights_[m].data_ptr<float>());

      return;
    }
    case kQkv: return store_tile(kQkvMap, qkv_);
    case kRotate: {
      const int64_t first = c * kFusedKeyBlock, valid = std::min(kFusedKeyBlock, n_ - first);
      const int64_t width = shape_.value_width();
      // The cast only serves to reuse the offset arithmetic; the scratch is read, not written.
      const RotateScratch from = rotate_scratch(const_cast<float*>(scratch), valid);
      for (int64_t h = 0; h < heads_; ++h) {
        // q_ keeps plain rows, so only the valid ones are copied, whereas kt_ and vp_ are made of
        // whole blocks and chunk c goes to block c of each head.
        copy(from.q + h * valid * D, valid * D, q_.data_ptr<float>() + (h * n_ + first) * D);
        copy(from.kt + h * D * kFusedKeyBlock, D * kFusedKeyBlock,
             kt_.data_ptr<float>() + h * shape_.key_floats() + c * D * kFusedKeyBlock);
        copy(from.vp + h * kFusedKeyBlock * width, kFusedKeyBlock * width,
             vp_.data_ptr<float>() + h * shape_.value_floats() + c * kFusedKeyBlock * width);
      }
      return;
    }
    case kAttend: {
      const QueryBlock b = query_block(c);
      // Each head fills its own D columns of the E-wide rows, which joins the heads without a
      // separate transpose.
      copy_rows(scratch, b.rows, D, context_.data_ptr<float>() + b.first * E + b.head * D, E);
      return;
    }
    case kOut: return store_tile(kOutMap, h_);
    case kFc1: return store_tile(kFc1Map, mid_);
    case kFc2: return store_tile(kFc2Map, x_);
  }
}

at::Tensor run_vision_layers_on_team(const std::vector<VisionEncoderLayer>& layers, const at::Tensor& x,
                                     const RotaryTable& rope) {
  if (!team_enabled.load() || x.dim() != 3 || x.size(0) != 1 || x.size(1) == 0 || !x.device().is_cpu() ||
      x.scalar_type() != at::kFloat) {
    return at::Tensor();
  }
  return translate_errors([&] {
    std::shared_ptr<VisionTeamJob> job = VisionTeamJob::plan(layers, x, rope);
    if (!job) return at::Tensor();
    job->reset(job->chunks_per_phase());
    const int threads = at::get_num_threads();
    // When the team declines the job, the undefined tensor tells the caller to run the layers
    // itself; x is still untouched, since the job works on its copy.
    if (!StepTeam::shared().run(job, threads)) return at::Tensor();
    return job->result();
  });
}

}  // namespace kovi
