#include "engine/network/linear.h"

#include "engine/compute/kernels.h"
#include "engine/compute/parallel.h"
#include "engine/error.h"
#include "engine/files/builder.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#ifdef KOVI_HAVE_DNNL
#include <dnnl.hpp>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <omp.h>
#endif

namespace kovi {

namespace {

std::atomic<bool> stats_enabled{false};
std::atomic<int64_t> stats_ns{0};
std::atomic<int64_t> stats_calls{0};
std::atomic<double> stats_flops{0};

// Counts one product of `flops` operations around `body` when stats are enabled.
template <typename Body>
auto counted(double flops, Body&& body) {
  if (!stats_enabled.load(std::memory_order_relaxed)) return body();
  const auto start = std::chrono::steady_clock::now();
  auto result = body();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  stats_ns.fetch_add(ns.count(), std::memory_order_relaxed);
  stats_calls.fetch_add(1, std::memory_order_relaxed);
  double seen = stats_flops.load(std::memory_order_relaxed);
  while (!stats_flops.compare_exchange_weak(seen, seen + flops, std::memory_order_relaxed)) {
  }
  return result;
}

// The product of x (..., in) as one block of m rows: counts it, checks the
// width, and hands `body(rows, y)` the contiguous (m, in) rows and the (m, out)
// result to fill (only when m > 0). Returns y shaped (..., out).
template <typename Body>
at::Tensor row_product(const at::Tensor& x, int64_t in, int64_t out, Body&& body) {
  const double flops = 2.0 * double(x.numel() / std::max<int64_t>(1, in)) * double(in) * double(out);
  return counted(flops, [&] { return translate_errors([&] {
    TORCH_CHECK(x.size(-1) == in, "linear map expects ", in, " input features, got ", x.size(-1));
    at::Tensor rows = x.reshape({-1, in}).contiguous();
    auto out_sizes = x.sizes().vec();
    out_sizes.back() = out;
    at::Tensor y = at::empty({rows.size(0), out}, x.options());
    if (rows.size(0) > 0) body(rows, y);
    return y.view(out_sizes);
  }); });
}

// widen(begin, end, out) widens the weight's rows [begin, end) (row-major, in floats each) into out.
using WidenRows = std::function<void(int64_t, int64_t, float*)>;

// The whole (out, in) weight that `widen` gives, widened into a buffer of its own
// in runs of rows of about 64 K weights each, claimed as the threads come free.
at::Tensor widen_whole(const WidenRows& widen, int64_t out, int64_t in) {
  at::Tensor wide = at::empty({out, in}, at::kFloat);
  float* ws = wide.data_ptr<float>();
  const int64_t run = std::max<int64_t>(1, (int64_t(64) << 10) / in);
  for_each_claimed((out + run - 1) / run, [&](int64_t r) {
    widen(r * run, std::min(out, (r + 1) * run), ws + r * run * in);
  });
  return wide;
}

}  // namespace

const char* product_library_isa() {
#ifdef KOVI_HAVE_DNNL
  switch (dnnl::get_effective_cpu_isa()) {
    case dnnl::cpu_isa::sse41: return "sse41";
    case dnnl::cpu_isa::avx: return "avx";
    case dnnl::cpu_isa::avx2: return "avx2";
    case dnnl::cpu_isa::avx2_vnni: return "avx2_vnni";
    case dnnl::cpu_isa::avx512_core: return "avx512_core";
    case dnnl::cpu_isa::avx512_core_vnni: return "avx512_core_vnni";
    case dnnl::cpu_isa::avx512_core_bf16: return "avx512_core_bf16";
    case dnnl::cpu_isa::avx512_core_amx: return "avx512_core_amx";
    default: return "other";
  }
#else
  return "none";
#endif
}

void enable_matmul_stats(bool on) { stats_enabled.store(on); }

MatmulStats matmul_stats() {
  return MatmulStats{double(stats_ns.load()) * 1e-9, stats_flops.load(), stats_calls.load()};
}

void reset_matmul_stats() {
  stats_ns.store(0);
  stats_calls.store(0);
  stats_flops.store(0);
}

#ifdef KOVI_HAVE_DNNL
namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

const dnnl::engine& cpu_engine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

bool use_dnnl(const at::Tensor& t) { return t.device().is_cpu() && t.scalar_type() == at::kFloat; }

// A primitive with the scratchpad size it needs; the scratchpad is the caller's,
// so one primitive can run on several threads at once.
struct Prepared {
  dnnl::primitive primitive;
  std::size_t scratchpad_bytes = 0;
};

dnnl::primitive_attr user_scratchpad_attr(float scale) {
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  if (scale != 1.0f) attr.set_output_scales(0, {scale});
  return attr;
}

Prepared prepare(const dnnl::matmul::primitive_desc& pd) {
  return Prepared{dnnl::matmul(pd), pd.scratchpad_desc().get_size()};
}
Prepared prepare(const dnnl::reorder::primitive_desc& pd) {
  return Prepared{dnnl::reorder(pd), pd.scratchpad_desc().get_size()};
}

// Runs a prepared primitive; `args` without the scratchpad.
void execute(const Prepared& p, std::unordered_map<int, dnnl::memory> args) {
  // oneDNN's OpenMP threads follow this thread's setting; give it the library's.
  at::internal::lazy_init_num_threads();
  at::Tensor scratch;
  if (p.scratchpad_bytes > 0) {
    scratch = at::empty({int64_t(p.scratchpad_bytes)}, at::kByte);
    dnnl::memory::desc sd({int64_t(p.scratchpad_bytes)}, dt::u8, tag::a);
    args.emplace(DNNL_ARG_SCRATCHPAD, dnnl::memory(sd, cpu_engine(), scratch.data_ptr()));
  }
  dnnl::stream stream(cpu_engine());
  p.primitive.execute(stream, args);
  stream.wait();
}

// Primitives keyed by shape. Few shapes recur (the layers of one pass share them);
// the map is emptied when it grows past a bound so that a long-running process
// seeing many image sizes does not accumulate them.
template <typename Key>
class PrimitiveCache {
 public:
  template <typename Make>
  std::shared_ptr<const Prepared> get(const Key& key, Make&& make) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = map_.find(key); it != map_.end()) return it->second;
    }
    auto made = std::make_shared<const Prepared>(make());
    std::unique_lock lock(mutex_);
    if (map_.size() >= kMaxEntries) map_.clear();
    return map_.emplace(key, std::move(made)).first->second;
  }

 private:
  static constexpr std::size_t kMaxEntries = 256;
  std::shared_mutex mutex_;
  std::map<Key, std::shared_ptr<const Prepared>> map_;
};

// A primitive is sized for the thread count current where it is made
// (omp_get_max_threads()): it never runs on more threads, and its scratchpad
// holds that many threads' buffers. Primitives are therefore kept per count.
using RowsAndThreads = std::pair<int64_t, int>;
RowsAndThreads rows_and_threads(int64_t rows) {
  at::internal::lazy_init_num_threads();
  return {rows, omp_get_max_threads()};
}

// make(), with the primitives it makes sized for one thread.
template <typename Make>
auto made_for_one_thread(Make&& make) {
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  try {
    auto made = make();
    omp_set_num_threads(threads);
    return made;
  } catch (...) {
    omp_set_num_threads(threads);
    throw;
  }
}

// ---- Products of many rows, in tiles
//
// oneDNN splits a product among its threads in fixed shares and returns when
// the last share is done; on a busy machine that is a share whose thread the
// scheduler has taken off its core, and every product of a pass waits for one.
// Here a product of many rows is cut into tiles of about kTileRows rows by a
// panel of about kPanelColumns output columns, each tile one single-threaded
// oneDNN product (oneDNN runs sequentially inside a parallel region), and the
// threads claim tiles as they come free. Tiles this size reuse each weight and
// input element as often as oneDNN's own split does: on a quiet machine the
// tiled product keeps pace with the whole one. Column panels keep it so for
// products with many rows and few columns alike; rows alone (tiles of every
// column) ran a fifth slower, each tile streaming the whole weight.
//
// A panel is a run of whole column blocks of the packed weight: the layouts
// oneDNN chooses here (BA16a64b with 16-wide vectors) keep the blocks of 64
// columns outermost, each holding every input row, so a panel is itself a
// weight of the same layout at an offset. oneDNN multiplies only into dense
// rows, so a panel's tile goes to a buffer and is copied into its columns.

constexpr int64_t kTileRows = 128;
constexpr int64_t kPanelColumns = 512;
constexpr int64_t kMinTiledRows = kTileRows;  // fewer rows: the whole product
// Columns per panel where a stored weight is widened panel by panel: the
// panel's widened and reordered copies stay in the core's second-level cache.
constexpr int64_t kNarrowPanelColumns = 128;

struct Panels {
  dnnl_memory_desc_t whole{};  // the packed (in, out) weight
  int64_t block = 0;           // columns per block of the layout
  int64_t width = 0;           // columns per panel but the last; 0: the layout does not split
  int64_t count = 0;

  int64_t columns(int64_t panel) const { return std::min(width, whole.dims[1] - panel * width); }
  // Elements of the packed weight before the panel's first column.
  int64_t offset(int64_t panel) const { return panel * (width / block) * whole.format_desc.blocking.strides[1]; }
  dnnl::memory::desc desc(int64_t panel) const { return first_columns(columns(panel)); }
  // The layout of the weight's first `n` columns (whole blocks of them): a run
  // of blocks anywhere in the weight has it too.
  dnnl::memory::desc first_columns(int64_t n) const {
    dnnl_memory_desc_t d = whole;
    d.dims[1] = n;
    d.padded_dims[1] = (n + block - 1) / block * block;
    return dnnl::memory::desc(d);
  }
};

// The layout of the (in, out) weight of the products: the blocked one oneDNN
// chooses for a product of many rows, or, where it chooses a plain one (on CPUs
// without AVX-512 its BLAS-like kernels pack the weight themselves and take
// either plain layout alike), the weight's own (out, in) rows, "ba". Then a
// panel of columns is a run of whole rows: a stored weight is widened straight
// into it, with no reorder.
dnnl::memory::desc product_weights_layout(int64_t in, int64_t out, bool with_bias) {
  const int64_t reference_rows = 512;
  dnnl::matmul::primitive_desc pd(
      dnnl::matmul::desc(dnnl::memory::desc({reference_rows, in}, dt::f32, tag::ab),
                         dnnl::memory::desc({in, out}, dt::f32, tag::any),
                         with_bias ? dnnl::memory::desc({1, out}, dt::f32, tag::ab) : dnnl::memory::desc(),
                         dnnl::memory::desc({reference_rows, out}, dt::f32, tag::ab)),
      user_scratchpad_attr(1.0f), cpu_engine());
  const dnnl::memory::desc chosen = pd.weights_desc();
  if (chosen.data.format_kind == dnnl_blocked && chosen.data.format_desc.blocking.inner_nblks == 0) {
    return dnnl::memory::desc({in, out}, dt::f32, tag::ba);
  }
  return chosen;
}

// Whether `layout` is the weight's own rows (see product_weights_layout).
bool is_row_layout(const dnnl::memory::desc& layout) {
  const dnnl_memory_desc_t& d = layout.data;
  return layout == dnnl::memory::desc({d.dims[0], d.dims[1]}, dt::f32, tag::ba);
}

constexpr int64_t kColumnBlockRows = 8;  // weight rows a call of to_column_blocks takes

// Whether `layout` is oneDNN's 16a64b for an (in, out) weight (its choice with
// 16-wide vectors): blocks of 64 columns, outermost, each holding its columns'
// in × 64 elements row by row (16 rows of 64 at a time, so row k of the block at
// k · 64), in rows padded to a multiple of 16.
bool is_column_block_layout(const dnnl::memory::desc& layout) {
  const dnnl_memory_desc_t& d = layout.data;
  const auto& b = d.format_desc.blocking;
  return d.ndims == 2 && d.format_kind == dnnl_blocked && d.offset0 == 0 && d.extra.flags == 0 &&
         b.inner_nblks == 2 && b.inner_idxs[0] == 0 && b.inner_blks[0] == 16 && b.inner_idxs[1] == 1 &&
         b.inner_blks[1] == 64 && b.strides[0] == 16 * 64 && b.strides[1] == d.padded_dims[0] * 64;
}

#if defined(__x86_64__)
// Rows [j0, j0 + n) (n ≤ 8) of a block of 64 columns in the 16a64b layout, from
// `rows` (n widened weight rows of `in` elements, one after another): element k
// of row j goes to block[k · 64 + j]; rows past n and elements from `in` to the
// padded `padded_in` are zero. 8 × 8 tiles transposed in registers.
__attribute__((target("avx2,fma"))) void to_column_blocks(const float* rows, int64_t n, int64_t in,
                                                          int64_t padded_in, int64_t j0, float* block) {
  alignas(32) static const float zeros[8] = {};
  int64_t k = 0;
  for (; k + 8 <= in; k += 8) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i) r[i] = i < n ? _mm256_loadu_ps(rows + i * in + k) : _mm256_load_ps(zeros);
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    float* to = block + k * 64 + j0;
    _mm256_storeu_ps(to + 0 * 64, _mm256_permute2f128_ps(u0, u4, 0x20));
    _mm256_storeu_ps(to + 1 * 64, _mm256_permute2f128_ps(u1, u5, 0x20));
    _mm256_storeu_ps(to + 2 * 64, _mm256_permute2f128_ps(u2, u6, 0x20));
    _mm256_storeu_ps(to + 3 * 64, _mm256_permute2f128_ps(u3, u7, 0x20));
    _mm256_storeu_ps(to + 4 * 64, _mm256_permute2f128_ps(u0, u4, 0x31));
    _mm256_storeu_ps(to + 5 * 64, _mm256_permute2f128_ps(u1, u5, 0x31));
    _mm256_storeu_ps(to + 6 * 64, _mm256_permute2f128_ps(u2, u6, 0x31));
    _mm256_storeu_ps(to + 7 * 64, _mm256_permute2f128_ps(u3, u7, 0x31));
  }
  for (; k < padded_in; ++k) {
    for (int64_t i = 0; i < 8; ++i) block[k * 64 + j0 + i] = i < n && k < in ? rows[i * in + k] : 0.0f;
  }
}
constexpr bool kColumnBlocks = true;
#else
void to_column_blocks(const float*, int64_t, int64_t, int64_t, int64_t, float*) {}
constexpr bool kColumnBlocks = false;  // the layout of 16-wide x86 vectors
#endif

dnnl::matmul::primitive_desc tile_desc(const Panels& p, int64_t panel, int64_t rows, bool with_bias) {
  const int64_t in = p.whole.dims[0], columns = p.columns(panel);
  return dnnl::matmul::primitive_desc(
      dnnl::matmul::desc(dnnl::memory::desc({rows, in}, dt::f32, tag::ab), p.desc(panel),
                         with_bias ? dnnl::memory::desc({1, columns}, dt::f32, tag::ab) : dnnl::memory::desc(),
                         dnnl::memory::desc({rows, columns}, dt::f32, tag::ab)),
      user_scratchpad_attr(1.0f), cpu_engine());
}

// The panels of a packed weight, or none (width 0) when its layout does not
// split into them or a panel's product would not run on oneDNN's fast kernels.
//
// With `threads`, the panels are at most `panel_columns` wide and as many as
// keep those threads busy to the end: the width, in whole blocks, for which
// rounds of the threads times width is least (the widest of equals). A product
// that multiplies panel by panel waits for its last round: 20 panels of 128
// columns on 8 threads left half of the third round idle.
Panels plan_panels(const dnnl::memory::desc& weights, bool with_bias, int64_t panel_columns = kPanelColumns,
                   int threads = 0) {
  Panels p;
  p.whole = weights.data;
  const dnnl_memory_desc_t& d = p.whole;
  if (d.ndims != 2 || d.format_kind != dnnl_blocked || d.offset0 != 0 || d.extra.flags != 0) return p;
  const auto& blocking = d.format_desc.blocking;
  p.block = 1;
  for (int i = 0; i < blocking.inner_nblks; ++i) {
    if (blocking.inner_idxs[i] == 1) p.block *= blocking.inner_blks[i];
  }
  // Column blocks outermost: one block of columns spans every input row.
  if (blocking.strides[1] != d.padded_dims[0] * p.block) return p;
  const int64_t out = d.dims[1];
  if (threads > 0) {
    int64_t best_cost = 0;
    for (int64_t width = p.block; width <= std::max(p.block, panel_columns); width += p.block) {
      const int64_t count = (out + width - 1) / width, rounds = (count + threads - 1) / threads;
      if (p.width == 0 || rounds * width <= best_cost) p.width = width, best_cost = rounds * width;
      if (count == 1) break;
    }
  } else {
    const int64_t panels = std::max<int64_t>(1, (out + panel_columns / 2) / panel_columns);
    p.width = ((out + panels - 1) / panels + p.block - 1) / p.block * p.block;
  }
  p.count = (out + p.width - 1) / p.width;
  // Reference kernels would take a thousand times longer; oneDNN falls back to
  // them for layouts its own kernels do not take.
  for (int64_t panel : {int64_t(0), p.count - 1}) {
    const std::string impl = made_for_one_thread([&] { return tile_desc(p, panel, kTileRows, with_bias); }).impl_info_str();
    if (impl.rfind("ref", 0) == 0) p.width = 0;
  }
  return p;
}

using TileKey = std::pair<int64_t, int64_t>;  // rows, panel

// The tiles of a product of m rows: chunks of rows by panels, panel by panel
// (the threads at work then share one panel of the weight in the cache), with
// their primitives: at most two row counts by two panel widths.
struct TileSet {
  int64_t m = 0, chunk_rows = 0, chunks = 0;
  std::vector<std::shared_ptr<const Prepared>> prepared;  // [2 · panel + (last chunk)]

  int64_t count(const Panels& p) const { return chunks * p.count; }
  ProductTile tile(const Panels& p, int64_t task) const {
    const int64_t panel = task / chunks, chunk = task % chunks;
    const int64_t first_row = chunk * chunk_rows;
    return ProductTile{first_row, std::min(chunk_rows, m - first_row), panel * p.width, p.columns(panel)};
  }
  const Prepared& primitive(int64_t task) const {
    const int64_t panel = task / chunks, chunk = task % chunks;
    return *prepared[std::size_t(2 * panel + (chunk + 1 == chunks ? 1 : 0))];
  }
};

TileSet prepare_tiles(const Panels& p, PrimitiveCache<TileKey>& cache, int64_t m, bool with_bias) {
  TileSet s;
  s.m = m;
  s.chunks = (m + kTileRows - 1) / kTileRows;
  s.chunk_rows = (m + s.chunks - 1) / s.chunks;  // the last chunk may be shorter
  s.prepared.resize(std::size_t(2 * p.count));
  for (int64_t panel = 0; panel < p.count; ++panel) {
    for (int64_t chunk : {int64_t(0), s.chunks - 1}) {
      const int64_t n = std::min(s.chunk_rows, m - chunk * s.chunk_rows);
      // Panels of one width share their primitives.
      const int64_t like = p.columns(panel) == p.width ? 0 : panel;
      s.prepared[std::size_t(2 * panel + (chunk + 1 == s.chunks ? 1 : 0))] = cache.get({n, like}, [&] {
        return made_for_one_thread([&] { return prepare(tile_desc(p, like, n, with_bias)); });
      });
    }
  }
  return s;
}

// out (tile rows × tile columns, dense) = rows (tile rows × in, dense) · the
// tile's columns of W + bias; W the packed weight `p.whole` at `weights`, bias
// (out) or null. Single-threaded inside a parallel region or a serial scope.
// The same with `panel_weights` the tile's panel of W alone.
void multiply_panel_tile(const Panels& p, const TileSet& s, int64_t task, const float* rows,
                         const float* panel_weights, const float* bias, float* out) {
  const int64_t in = p.whole.dims[0];
  const ProductTile t = s.tile(p, task);
  const int64_t panel = t.first_column / p.width;
  const auto& engine = cpu_engine();
  std::unordered_map<int, dnnl::memory> args = {
      {DNNL_ARG_SRC, dnnl::memory({{t.rows, in}, dt::f32, tag::ab}, engine, const_cast<float*>(rows))},
      {DNNL_ARG_WEIGHTS, dnnl::memory(p.desc(panel), engine, const_cast<float*>(panel_weights))},
      {DNNL_ARG_DST, dnnl::memory({{t.rows, t.columns}, dt::f32, tag::ab}, engine, out)}};
  if (bias) {
    args.emplace(DNNL_ARG_BIAS,
                 dnnl::memory({{1, t.columns}, dt::f32, tag::ab}, engine, const_cast<float*>(bias + t.first_column)));
  }
  execute(s.primitive(task), std::move(args));
}

void multiply_tile(const Panels& p, const TileSet& s, int64_t task, const float* rows, const void* weights,
                   const float* bias, float* out) {
  const int64_t panel = s.tile(p, task).first_column / p.width;
  multiply_panel_tile(p, s, task, rows, static_cast<const float*>(weights) + p.offset(panel), bias, out);
}

// Rows of a tile (dense, `columns` wide) to their place in y (`out` wide).
void store_tile(const ProductTile& t, const float* tile, int64_t out, float* y) {
  for (int64_t r = 0; r < t.rows; ++r) {
    std::memcpy(y + (t.first_row + r) * out + t.first_column, tile + r * t.columns, sizeof(float) * t.columns);
  }
}

// y (m, out) = rows (m, in) · W + bias in tiles claimed by the threads; W the
// packed weight `p.whole` at `weights`, bias (out) or null. Needs p.width > 0.
void tiled_product(const Panels& p, PrimitiveCache<TileKey>& cache, const float* rows, int64_t m, void* weights,
                   const float* bias, float* y) {
  const int64_t in = p.whole.dims[0], out = p.whole.dims[1];
  // The primitives first, outside the parallel region.
  const TileSet tiles = prepare_tiles(p, cache, m, bias != nullptr);
  for_each_claimed(tiles.count(p), [&](int64_t task) {
    const ProductTile t = tiles.tile(p, task);
    const bool whole_rows = t.columns == out;
    thread_local std::vector<float> buffer;
    if (!whole_rows) buffer.resize(std::size_t(t.rows * t.columns));
    float* target = whole_rows ? y + t.first_row * out : buffer.data();
    multiply_tile(p, tiles, task, rows + t.first_row * in, weights, bias, target);
    if (!whole_rows) store_tile(t, target, out, y);
  });
}

}  // namespace

struct Linear::Packed {
  dnnl::memory::desc weights_desc;  // the blocked layout chosen by the primitive
  at::Tensor weights_storage;  // the packed bytes, from the tensor library's allocator
  dnnl::memory weights;
  dnnl::memory bias;  // empty when there is none
  at::Tensor bias_storage;
  Panels panels;
  mutable PrimitiveCache<RowsAndThreads> by_rows;
  mutable PrimitiveCache<TileKey> tiles;
};

Linear::Linear(const at::Tensor& weight, const at::Tensor& bias)
    : bias_(bias), in_(weight.size(1)), out_(weight.size(0)) {
  if (!use_dnnl(weight)) {
    weight_ = weight;
    return;
  }
  translate_errors([&] {
    auto packed = std::make_shared<Packed>();
    const auto& engine = cpu_engine();
    // W (out, in) read as the (in, out) right-hand matrix is the transposed layout "ba".
    dnnl::memory::desc plain({in_, out_}, dt::f32, tag::ba);
    dnnl::memory::desc bias_desc({1, out_}, dt::f32, tag::ab);
    // The packed layout is chosen for a many-row product; it serves every row count.
    packed->weights_desc = product_weights_layout(in_, out_, bias.defined());
    at::Tensor contiguous = weight.contiguous();
    dnnl::memory source(plain, engine, contiguous.data_ptr());
    packed->weights_storage = at::empty({int64_t(packed->weights_desc.get_size())}, at::kByte);
    packed->weights = dnnl::memory(packed->weights_desc, engine, packed->weights_storage.data_ptr());
    dnnl::stream stream(engine);
    dnnl::reorder(source, packed->weights).execute(stream, source, packed->weights);
    stream.wait();
    if (bias.defined()) {
      packed->bias_storage = bias.contiguous();
      packed->bias = dnnl::memory(bias_desc, engine, packed->bias_storage.data_ptr());
    }
    packed->panels = plan_panels(packed->weights_desc, bias.defined());
    packed_ = std::move(packed);
  });
}

at::Tensor Linear::forward(const at::Tensor& x) const {
  if (!parts_.empty()) return forward_stored(x);
  if (!packed_ || !use_dnnl(x)) {
    if (packed_) throw engine_error("Linear map holds F32 weights; input has dtype ", x.scalar_type());
    return at::linear(x, weight_, bias_);
  }
  return row_product(x, in_, out_, [&](const at::Tensor& rows, at::Tensor& y) {
    const int64_t m = rows.size(0);
    const Packed& p = *packed_;
    const bool with_bias = bias_.defined();
    if (m >= kMinTiledRows && p.panels.width > 0) {
      tiled_product(p.panels, p.tiles, rows.data_ptr<float>(), m, p.weights.get_data_handle(),
                    with_bias ? p.bias_storage.data_ptr<float>() : nullptr, y.data_ptr<float>());
      return;
    }
    dnnl::memory::desc src_desc({m, in_}, dt::f32, tag::ab);
    dnnl::memory::desc dst_desc({m, out_}, dt::f32, tag::ab);
    auto prepared = p.by_rows.get(rows_and_threads(m), [&] {
      return prepare(dnnl::matmul::primitive_desc(
          dnnl::matmul::desc(src_desc, p.weights_desc,
                             with_bias ? p.bias.get_desc() : dnnl::memory::desc(), dst_desc),
          user_scratchpad_attr(1.0f), cpu_engine()));
    });
    std::unordered_map<int, dnnl::memory> args = {
        {DNNL_ARG_SRC, dnnl::memory(src_desc, cpu_engine(), rows.data_ptr())},
        {DNNL_ARG_WEIGHTS, p.weights},
        {DNNL_ARG_DST, dnnl::memory(dst_desc, cpu_engine(), y.data_ptr())}};
    if (with_bias) args.emplace(DNNL_ARG_BIAS, p.bias);
    execute(*prepared, std::move(args));
  });
}

// A stored weight widened for one product goes into the same blocked layout as
// a packed F32 weight: oneDNN multiplies by a plain (transposed) weight several
// per cent slower, and reordering costs a fraction of a per cent of the product.
//
// A product of many rows widens it panel by panel: each thread widens a narrow
// panel of columns into its own cache, reorders it there and multiplies every
// row by it before it takes the next. The weight is read once and no widened
// copy of it goes through memory; widening the whole weight first, and
// reordering it in a pass of its own, made such a product a third slower than
// the same product by a weight packed at load.
struct Linear::Widened {
  dnnl::memory::desc plain;    // (in, out) read from the (out, in) widened rows
  dnnl::memory::desc blocked;  // the layout of the products (product_weights_layout)
  bool rows = false;           // blocked is the plain layout itself: widened rows need no reorder
  bool column_blocks = false;  // blocked is 16a64b: blocks of 64 columns, each its (in, 64) rows (see to_column_blocks)
  Prepared pack;  // plain -> blocked; none when `rows`
  dnnl::memory::desc bias_desc;
  Panels panels;
  Panels narrow;  // the panels a product of many rows widens one at a time
  mutable PrimitiveCache<RowsAndThreads> by_rows;
  mutable PrimitiveCache<TileKey> tiles;
  mutable PrimitiveCache<TileKey> narrow_tiles;
  mutable PrimitiveCache<int64_t> run_packs;  // plain -> blocked for a run of this many columns
};

namespace {

std::shared_ptr<const Linear::Widened> make_widened(int64_t in, int64_t out);
// y (m, out) = rows (m, in) · Wᵀ + bias, with W the (out, in) weight that `widen` gives.
void widened_product(const Linear::Widened& w, const at::Tensor& rows, const WidenRows& widen,
                     const at::Tensor& bias, at::Tensor& y);

}  // namespace

#else  // without oneDNN: the tensor library's products

struct Linear::Packed {};
struct Linear::Widened {};
struct TiledProduct::Impl {};

std::unique_ptr<const TiledProduct> TiledProduct::plan(const Linear&, int64_t) { return nullptr; }

namespace {

std::shared_ptr<const Linear::Widened> make_widened(int64_t, int64_t) { return std::make_shared<Linear::Widened>(); }

void widened_product(const Linear::Widened&, const at::Tensor& rows, const WidenRows& widen, const at::Tensor& bias,
                     at::Tensor& y) {
  y.copy_(at::linear(rows, widen_whole(widen, y.size(1), rows.size(1)), bias));
}

}  // namespace

Linear::Linear(const at::Tensor& weight, const at::Tensor& bias)
    : weight_(weight), bias_(bias), in_(weight.size(1)), out_(weight.size(0)) {}

at::Tensor Linear::forward(const at::Tensor& x) const {
  if (!parts_.empty()) return forward_stored(x);
  return at::linear(x, weight_, bias_);
}

at::Tensor scaled_matmul(const at::Tensor& a, const at::Tensor& b, double scale) {
  at::Tensor product = at::matmul(a, b);
  return scale == 1.0 ? product : product * scale;
}

#endif

#ifdef KOVI_HAVE_DNNL

namespace {

std::shared_ptr<const Linear::Widened> make_widened(int64_t in, int64_t out) {
  return translate_errors([&] {
    auto widened = std::make_shared<Linear::Widened>();
    widened->plain = dnnl::memory::desc({in, out}, dt::f32, tag::ba);
    widened->bias_desc = dnnl::memory::desc({1, out}, dt::f32, tag::ab);
    widened->blocked = product_weights_layout(in, out, true);
    widened->rows = is_row_layout(widened->blocked);
    widened->column_blocks =
        kColumnBlocks && is_column_block_layout(widened->blocked) && cpu_isa() != CpuIsa::Portable;
    widened->panels = plan_panels(widened->blocked, true);
    widened->narrow = plan_panels(widened->blocked, true, kNarrowPanelColumns, at::get_num_threads());
    if (!widened->rows) {
      widened->pack = prepare(dnnl::reorder::primitive_desc(cpu_engine(), widened->plain, cpu_engine(),
                                                           widened->blocked, user_scratchpad_attr(1.0f)));
    }
    return widened;
  });
}

// plain (in, columns) -> the blocked layout of a run of `columns` columns, on one thread; null
// where the layout is the weight's own rows, which are widened in place.
std::shared_ptr<const Prepared> run_pack(const Linear::Widened& w, const Panels& p, int64_t in, int64_t columns) {
  if (w.rows) return nullptr;
  return w.run_packs.get(columns, [&] {
    dnnl::memory::desc plain({in, columns}, dt::f32, tag::ba);
    return made_for_one_thread([&] {
      return prepare(dnnl::reorder::primitive_desc(cpu_engine(), plain, cpu_engine(), p.first_columns(columns),
                                                   user_scratchpad_attr(1.0f)));
    });
  });
}

// The product panel by panel of w.narrow (see Linear::Widened). A thread claims
// a panel, widens it into its own cache and multiplies the panel's chunks of
// rows, which it claims one by one too. A thread that finds no panel left
// takes chunks of the panels still in progress, from the widened copies of
// their threads: the product no longer waits for the slowest thread's whole
// panel (with a panel per thread, one thread the host slowed held up the rest).
// A thread widens its next panel only once every chunk of its last is done.
void product_by_panels(const Linear::Widened& w, const at::Tensor& rows, const WidenRows& widen,
                       const at::Tensor& bias, at::Tensor& y) {
  const Panels& p = w.narrow;
  const int64_t m = rows.size(0), in = rows.size(1), out = y.size(1);
  const TileSet tiles = prepare_tiles(p, w.narrow_tiles, m, bias.defined());
  const auto pack = run_pack(w, p, in, p.width), pack_last = run_pack(w, p, in, p.columns(p.count - 1));
  // Where the layout is blocks of columns, a panel is widened 8 rows at a time
  // and each 8 put straight into their blocks (see to_column_blocks); else whole
  // into a plain copy that oneDNN reorders: a second pass over the panel, which
  // made a prompt's products 2 to 6 per cent slower.
  const int64_t plain_floats = (w.column_blocks ? kColumnBlockRows : p.width) * in;
  const int64_t blocked_floats = (p.width / p.block) * p.whole.format_desc.blocking.strides[1];
  const float* xs = rows.data_ptr<float>();
  const float* bs = bias.defined() ? bias.data_ptr<float>() : nullptr;
  float* ys = y.data_ptr<float>();
  const auto& engine = cpu_engine();
  // Columns [first, first + columns) of the weight into `blocked` by 8 rows at a time through `plain`.
  auto widen_to_column_blocks = [&](int64_t first, int64_t columns, float* plain, float* blocked) {
    const int64_t padded_in = p.whole.padded_dims[0];
    for (int64_t b = 0; b * 64 < columns; ++b) {
      float* block = blocked + b * p.whole.format_desc.blocking.strides[1];
      for (int64_t j0 = 0; j0 < 64; j0 += kColumnBlockRows) {
        const int64_t j = first + b * 64 + j0, n = std::clamp<int64_t>(columns - b * 64 - j0, 0, kColumnBlockRows);
        if (n > 0) widen(j, j + n, plain);
        to_column_blocks(plain, n, in, padded_in, j0, block);
      }
    }
  };
  struct PanelState {
    std::atomic<const float*> blocked{nullptr};  // the widened panel, once it is ready
    std::atomic<int64_t> next{0};                // the next chunk to claim
    std::atomic<int64_t> done{0};                // chunks multiplied
  };
  std::vector<PanelState> states(std::size_t(p.count));
  std::atomic<int64_t> next_panel{0};
  std::atomic<bool> failed{false};  // a thread's chunk threw: no thread waits for chunks any more
  // Claims and multiplies chunks of `panel` (widened at `blocked`) until none is left.
  auto multiply_chunks = [&](int64_t panel, const float* blocked, float* tile) {
    PanelState& state = states[std::size_t(panel)];
    for (int64_t chunk; (chunk = state.next.fetch_add(1, std::memory_order_relaxed)) < tiles.chunks;) {
      const int64_t task = panel * tiles.chunks + chunk;
      const ProductTile t = tiles.tile(p, task);
      multiply_panel_tile(p, tiles, task, xs + t.first_row * in, blocked, bs, tile);
      store_tile(t, tile, out, ys);
      state.done.fetch_add(1, std::memory_order_release);
    }
  };
  auto claim_and_help = [&] {
    thread_local std::vector<float> scratch;
    scratch.resize(std::size_t(plain_floats + blocked_floats + tiles.chunk_rows * p.width + 32));
    float* plain = scratch.data();
    float* blocked = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(plain + plain_floats) + 63) & ~uintptr_t(63));
    float* tile = blocked + blocked_floats;
    int64_t mine = -1;  // the panel last widened into this thread's scratch
    for (;;) {
      // Other threads may still multiply chunks of the last panel from this scratch.
      const bool free = mine < 0 || states[std::size_t(mine)].done.load(std::memory_order_acquire) == tiles.chunks;
      if (free && next_panel.load(std::memory_order_relaxed) < p.count) {
        const int64_t panel = next_panel.fetch_add(1, std::memory_order_relaxed);
        if (panel < p.count) {
          const int64_t first = panel * p.width, columns = p.columns(panel);
          if (w.rows) {
            widen(first, first + columns, blocked);
          } else if (w.column_blocks) {
            widen_to_column_blocks(first, columns, plain, blocked);
          } else {
            widen(first, first + columns, plain);
            execute(panel + 1 == p.count ? *pack_last : *pack,
                    {{DNNL_ARG_FROM, dnnl::memory({{in, columns}, dt::f32, tag::ba}, engine, plain)},
                     {DNNL_ARG_TO, dnnl::memory(p.first_columns(columns), engine, blocked)}});
          }
          mine = panel;
          states[std::size_t(panel)].blocked.store(blocked, std::memory_order_release);
          multiply_chunks(panel, blocked, tile);
          continue;
        }
      }
      // The chunks of the panels in progress, the one with most left first.
      int64_t best = -1, most = 0;
      for (int64_t q = 0; q < p.count; ++q) {
        const PanelState& state = states[std::size_t(q)];
        const int64_t left = tiles.chunks - state.next.load(std::memory_order_relaxed);
        if (left > most && state.blocked.load(std::memory_order_relaxed)) best = q, most = left;
      }
      if (best >= 0) {
        multiply_chunks(best, states[std::size_t(best)].blocked.load(std::memory_order_acquire), tile);
        continue;
      }
      if (next_panel.load(std::memory_order_relaxed) >= p.count || failed.load(std::memory_order_relaxed)) break;
      cpu_pause();  // until the last chunk of this thread's panel is done
    }
  };
  at::parallel_for(0, p.count, 1, [&](int64_t, int64_t) {
    try {
      claim_and_help();
    } catch (...) {
      failed.store(true);
      throw;
    }
  });
}

void widened_product(const Linear::Widened& w, const at::Tensor& rows, const WidenRows& widen,
                     const at::Tensor& bias, at::Tensor& y) {
  if (w.narrow.width > 0) return product_by_panels(w, rows, widen, bias, y);
  const int64_t m = rows.size(0), in = rows.size(1), out = y.size(1);
  at::Tensor wide = widen_whole(widen, out, in);
  const auto& engine = cpu_engine();
  at::Tensor blocked = wide;
  if (!w.rows) {
    blocked = at::empty({int64_t(w.blocked.get_size())}, at::kByte);
    execute(w.pack, {{DNNL_ARG_FROM, dnnl::memory(w.plain, engine, wide.data_ptr())},
                     {DNNL_ARG_TO, dnnl::memory(w.blocked, engine, blocked.data_ptr())}});
  }
  dnnl::memory blocked_memory(w.blocked, engine, blocked.data_ptr());
  if (m >= kMinTiledRows && w.panels.width > 0) {
    tiled_product(w.panels, w.tiles, rows.data_ptr<float>(), m, blocked.data_ptr(),
                  bias.defined() ? bias.data_ptr<float>() : nullptr, y.data_ptr<float>());
    return;
  }
  dnnl::memory::desc src_desc({m, in}, dt::f32, tag::ab);
  dnnl::memory::desc dst_desc({m, out}, dt::f32, tag::ab);
  auto prepared = w.by_rows.get(rows_and_threads(m), [&] {
    return prepare(dnnl::matmul::primitive_desc(
        dnnl::matmul::desc(src_desc, w.blocked, bias.defined() ? w.bias_desc : dnnl::memory::desc(), dst_desc),
        user_scratchpad_attr(1.0f), engine));
  });
  std::unordered_map<int, dnnl::memory> args = {
      {DNNL_ARG_SRC, dnnl::memory(src_desc, engine, rows.data_ptr())},
      {DNNL_ARG_WEIGHTS, blocked_memory},
      {DNNL_ARG_DST, dnnl::memory(dst_desc, engine, y.data_ptr())}};
  if (bias.defined()) args.emplace(DNNL_ARG_BIAS, dnnl::memory(w.bias_desc, engine, bias.data_ptr()));
  execute(*prepared, std::move(args));
}

}  // namespace

// ---- A product in pieces

// Weights one run of the widening covers: about a megabyte of F32, so that a
// run's plain and blocked copies stay in the core's cache.
constexpr int64_t kRunWeights = int64_t(256) << 10;

struct TiledProduct::Impl {
  Linear map;  // holds the weights, the bias and the blocked layout
  const Panels* layout = nullptr;
  const float* packed = nullptr;  // the weight packed at load, for F32 weights
  const float* bias = nullptr;
  std::size_t weight_floats = 0;
  TileSet tiles;
  int64_t run_columns = 0, runs = 0;  // whole blocks per run but the last
  int64_t block_floats = 0;           // floats per block of columns in the blocked layout
  std::shared_ptr<const Prepared> pack_run, pack_last;

  const Panels& panels() const { return *layout; }
  int64_t run_width(int64_t r) const { return std::min(run_columns, map.out_ - r * run_columns); }
  int64_t blocks(int64_t columns) const { return (columns + panels().block - 1) / panels().block; }
  int64_t plain_floats() const { return run_columns * map.in_; }
  int64_t blocked_floats() const { return blocks(run_columns) * block_floats; }
  // The blocked copy of a run follows the plain one in the scratch, on a cache line of its own.
  float* blocked_part(float* scratch) const {
    const auto end = reinterpret_cast<uintptr_t>(scratch + plain_floats());
    return reinterpret_cast<float*>((end + 63) & ~uintptr_t(63));
  }
};

TiledProduct::TiledProduct(std::unique_ptr<const Impl> impl) : impl_(std::move(impl)) {}
TiledProduct::~TiledProduct() = default;

std::unique_ptr<const TiledProduct> TiledProduct::plan(const Linear& map, int64_t m) {
  const bool stored = !map.parts_.empty() && map.widened_ && map.widened_->panels.width > 0;
  const bool packed = map.parts_.empty() && map.packed_ && map.packed_->panels.width > 0;
  if (!(stored || packed) || m <= 0) return nullptr;
  return translate_errors([&] {
    auto impl = std::make_unique<Impl>();
    impl->map = map;
    if (packed) {
      const Linear::Packed& w = *map.packed_;
      impl->layout = &w.panels;
      impl->packed = static_cast<const float*>(w.weights.get_data_handle());
      impl->bias = map.bias_.defined() ? w.bias_storage.data_ptr<float>() : nullptr;
      impl->weight_floats = w.weights_desc.get_size() / sizeof(float);
      impl->tiles = prepare_tiles(w.panels, w.tiles, m, map.bias_.defined());
      return std::unique_ptr<const TiledProduct>(new TiledProduct(std::move(impl)));
    }
    impl->layout = &map.widened_->panels;
    impl->bias = map.bias_.defined() ? map.bias_.data_ptr<float>() : nullptr;
    impl->weight_floats = map.widened_->blocked.get_size() / sizeof(float);
    const Panels& p = impl->panels();
    impl->tiles = prepare_tiles(p, map.widened_->tiles, m, map.bias_.defined());
    impl->block_floats = p.whole.format_desc.blocking.strides[1];
    const int64_t blocks_per_run = std::max<int64_t>(1, kRunWeights / (p.block * map.in_));
    impl->run_columns = std::min(blocks_per_run * p.block, impl->blocks(map.out_) * p.block);
    impl->runs = (map.out_ + impl->run_columns - 1) / impl->run_columns;
    impl->pack_run = run_pack(*map.widened_, p, map.in_, impl->run_columns);
    impl->pack_last = run_pack(*map.widened_, p, map.in_, impl->run_width(impl->runs - 1));
    return std::unique_ptr<const TiledProduct>(new TiledProduct(std::move(impl)));
  });
}

int64_t TiledProduct::out() const { return impl_->map.out_; }
const float* TiledProduct::packed_weight() const { return impl_->packed; }
std::size_t TiledProduct::weight_floats() const { return impl_->weight_floats; }
int64_t TiledProduct::widen_runs() const { return impl_->runs; }
std::size_t TiledProduct::widen_scratch_floats() const {
  return std::size_t(impl_->plain_floats() + 16 + impl_->blocked_floats());
}

void TiledProduct::widen_run(int64_t r, float* scratch) const {
  const Impl& s = *impl_;
  const int64_t first = r * s.run_columns, columns = s.run_width(r);
  const auto& set = kernels::best_kernels();
  float* plain = s.map.widened_->rows ? s.blocked_part(scratch) : scratch;
  s.map.for_parts(first, first + columns, [&](const StoredWeight& w, int64_t part_first, int64_t lo, int64_t hi) {
    kernels::widen_rows(set, w, lo, hi, plain + (part_first + lo - first) * s.map.in_);
  });
  if (s.map.widened_->rows) return;
  const auto& engine = cpu_engine();
  execute(r + 1 == s.runs ? *s.pack_last : *s.pack_run,
          {{DNNL_ARG_FROM, dnnl::memory({{s.map.in_, columns}, dt::f32, tag::ba}, engine, scratch)},
           {DNNL_ARG_TO, dnnl::memory(s.panels().first_columns(columns), engine, s.blocked_part(scratch))}});
}

void TiledProduct::store_run(int64_t r, const float* scratch, float* weight) const {
  const Impl& s = *impl_;
  const float* blocked = s.blocked_part(const_cast<float*>(scratch));
  const int64_t floats = s.blocks(s.run_width(r)) * s.block_floats;
  std::memcpy(weight + r * s.blocks(s.run_columns) * s.block_floats, blocked, sizeof(float) * std::size_t(floats));
}

int64_t TiledProduct::tiles() const { return impl_->tiles.count(impl_->panels()); }
ProductTile TiledProduct::tile(int64_t t) const { return impl_->tiles.tile(impl_->panels(), t); }
int64_t TiledProduct::max_tile_rows() const { return impl_->tiles.chunk_rows; }
int64_t TiledProduct::max_tile_columns() const { return impl_->panels().width; }

void TiledProduct::multiply_tile(int64_t t, const float* rows, const float* weight, float* out) const {
  const Impl& s = *impl_;
  kovi::multiply_tile(s.panels(), s.tiles, t, rows, weight, s.bias, out);
}

at::Tensor scaled_matmul(const at::Tensor& a, const at::Tensor& b, double scale) {
  if (!use_dnnl(a) || !use_dnnl(b)) {
    at::Tensor product = at::matmul(a, b);
    return scale == 1.0 ? product : product * scale;
  }
  double flops = 2.0 * double(a.size(-1));
  if (a.dim() == b.dim()) {
    for (int64_t i = 0; i < a.dim() - 2; ++i) flops *= double(std::max(a.size(i), b.size(i)));
  }
  flops *= double(a.size(-2)) * double(b.size(-1));
  return counted(flops, [&] { return translate_errors([&] {
    TORCH_CHECK(a.dim() == b.dim() && a.dim() >= 2, "matrix product needs operands of equal rank");
    TORCH_CHECK(a.size(-1) == b.size(-2), "matrix product of ", a.sizes(), " and ", b.sizes());
    const int64_t rank = a.dim();
    std::vector<int64_t> out_sizes(rank);
    for (int64_t i = 0; i < rank - 2; ++i) {
      TORCH_CHECK(a.size(i) == b.size(i) || a.size(i) == 1 || b.size(i) == 1,
                  "matrix product cannot broadcast ", a.sizes(), " with ", b.sizes());
      out_sizes[i] = std::max(a.size(i), b.size(i));
    }
    out_sizes[rank - 2] = a.size(-2);
    out_sizes[rank - 1] = b.size(-1);
    at::Tensor y = at::empty(out_sizes, a.options());
    if (y.numel() == 0) return y;
    // Strides of size-1 axes do not matter but oneDNN checks them; normalise them.
    auto strides_of = [](const at::Tensor& t) {
      auto s = t.strides().vec();
      for (int64_t i = 0; i < t.dim(); ++i) if (t.size(i) == 1) s[i] = 0;
      return s;
    };
    // A stride of 0 is read by oneDNN as "broadcast" only on size-1 axes, which are those.
    auto desc = [](const at::Tensor& t, std::vector<int64_t> strides) {
      for (int64_t i = 0; i < t.dim(); ++i) if (t.size(i) == 1) strides[i] = 1;
      return dnnl::memory::desc(t.sizes().vec(), dt::f32, strides);
    };
    std::vector<int64_t> key;
    for (const at::Tensor* t : {&a, &b}) {
      key.insert(key.end(), t->sizes().begin(), t->sizes().end());
      auto s = strides_of(*t);
      key.insert(key.end(), s.begin(), s.end());
    }
    const float scale_f = float(scale);
    int64_t scale_bits = 0;
    std::memcpy(&scale_bits, &scale_f, sizeof scale_f);
    key.push_back(scale_bits);
    key.push_back(rows_and_threads(0).second);
    dnnl::memory::desc a_desc = desc(a, a.strides().vec());
    dnnl::memory::desc b_desc = desc(b, b.strides().vec());
    dnnl::memory::desc y_desc(out_sizes, dt::f32, y.strides().vec());
    static PrimitiveCache<std::vector<int64_t>> cache;
    auto prepared = cache.get(key, [&] {
      return prepare(dnnl::matmul::primitive_desc(dnnl::matmul::desc(a_desc, b_desc, y_desc),
                                                  user_scratchpad_attr(scale_f), cpu_engine()));
    });
    execute(*prepared, {{DNNL_ARG_SRC, dnnl::memory(a_desc, cpu_engine(), a.data_ptr())},
                        {DNNL_ARG_WEIGHTS, dnnl::memory(b_desc, cpu_engine(), b.data_ptr())},
                        {DNNL_ARG_DST, dnnl::memory(y_desc, cpu_engine(), y.data_ptr())}});
    return y;
  }); });
}

#endif

Linear::Linear(std::vector<StoredWeight> parts, const at::Tensor& bias) {
  if (parts.empty()) throw EngineError("A linear map needs at least one weight");
  bool plain = true;
  for (const StoredWeight& p : parts) {
    if (p.shape.size() != 2 || p.shape[1] != parts.front().shape[1])
      throw engine_error("Stacked linear maps need (out, in) weights of one input width");
    plain = plain && (p.format == WeightFormat::F32 || !p.data.device().is_cpu());
  }
  if (plain) {
    std::vector<at::Tensor> wide;
    for (const StoredWeight& p : parts) wide.push_back(p.to_float());
    *this = Linear(translate_errors([&] { return wide.size() == 1 ? wide.front() : at::cat(wide); }), bias);
    return;
  }
  in_ = parts.front().shape[1];
  part_rows_.push_back(0);
  for (const StoredWeight& p : parts) part_rows_.push_back(part_rows_.back() + p.shape[0]);
  out_ = part_rows_.back();
  parts_ = std::move(parts);
  if (bias.defined()) bias_ = translate_errors([&] { return bias.to(at::kFloat).contiguous(); });
  widened_ = make_widened(in_, out_);
}

at::Tensor Linear::forward_stored(const at::Tensor& x) const {
  if (!x.device().is_cpu() || x.scalar_type() != at::kFloat)
    throw engine_error("Linear map over stored weights takes F32 input on the CPU; input has dtype ", x.scalar_type());
  return row_product(x, in_, out_, [&](const at::Tensor& rows, at::Tensor& y) {
    const int64_t m = rows.size(0);
    const auto& set = kernels::best_kernels();
    if (m <= kRowKernelRows) {
      // Threads claim runs of rows (about 192 KB of F16 weights) as they come
      // free, so that one started late or slowed by a neighbour holds up nobody:
      // with a fixed split every thread waited for the slowest at each product.
      // Runs this long still stream from memory at full speed.
      const int64_t run = std::max<int64_t>(1, (int64_t(192) << 10) / (2 * in_));
      const int64_t runs = (out_ + run - 1) / run;
      const float* xs = rows.data_ptr<float>();
      float* ys = y.data_ptr<float>();
      for_each_claimed(runs, [&](int64_t r) {
        for_parts(r * run, std::min(out_, (r + 1) * run), [&](const StoredWeight& w, int64_t first, int64_t lo, int64_t hi) {
          kernels::dot_rows(set, w, lo, hi, xs, m, ys + first, out_);
        });
      });
      if (bias_.defined()) y.add_(bias_);
    } else {
      widened_product(*widened_, rows, [&](int64_t begin, int64_t end, float* out) {
        for_parts(begin, end, [&](const StoredWeight& w, int64_t first, int64_t lo, int64_t hi) {
          kernels::widen_rows(set, w, lo, hi, out + (first + lo - begin) * in_);
        });
      }, bias_, y);
    }
  });
}

void Linear::for_parts(int64_t begin, int64_t end, const PartRows& body) const {
  for (std::size_t p = 0; p < parts_.size(); ++p) {
    const int64_t first = part_rows_[p];
    const int64_t lo = std::max(begin, first), hi = std::min(end, part_rows_[p + 1]);
    if (lo < hi) body(parts_[p], first, lo - first, hi - first);
  }
}

void Linear::product_rows(int64_t begin, int64_t end, const float* x, float* y) const {
  const auto& set = kernels::best_kernels();
  const float* bias = bias_.defined() ? bias_.data_ptr<float>() : nullptr;
  for_parts(begin, end, [&](const StoredWeight& w, int64_t first, int64_t lo, int64_t hi) {
    float* out = y + (first + lo - begin);
    kernels::dot_rows(set, w, lo, hi, x, out);
    if (bias) {
      for (int64_t r = lo; r < hi; ++r) out[r - lo] += bias[first + r];
    }
  });
}

void Linear::for_row_bytes(int64_t begin, int64_t end,
                           const std::function<void(const uint8_t*, int64_t)>& body) const {
  for_parts(begin, end, [&](const StoredWeight& w, int64_t, int64_t lo, int64_t hi) {
    const uint8_t* start = w.bytes_at(lo * in_);
    body(start, w.bytes_at(hi * in_) - start);
  });
}

void Linear::Stack::add(const ParameterBuilder& b, int64_t in, int64_t out, bool with_bias) {
  weights_.push_back(b.get_stored("weight", {out, in}));
  if (with_bias) biases_.push_back(b.get("bias", {out}));
}

Linear Linear::Stack::build() const {
  at::Tensor bias = biases_.empty() ? at::Tensor() : translate_errors([&] { return at::cat(biases_); });
  return Linear(weights_, bias);
}

Linear Linear::load(const ParameterBuilder& b, int64_t in, int64_t out, bool with_bias) {
  StoredWeight weight = b.get_stored("weight", {out, in});
  at::Tensor bias = with_bias ? b.get("bias", {out}) : at::Tensor();
  return Linear(std::vector<StoredWeight>{std::move(weight)}, bias);
}

}  // namespace kovi
