// Throughput of reading one large tensor out of a GGUF file into F32, from a
// warm page cache. Figures are GB/s of stored data.
#include "engine/device.h"
#include "engine/files/gguf.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

#include <ATen/ATen.h>
#include <benchmark/benchmark.h>

namespace {

using kovi::GGMLType;

// About 100 MB stored: 50M F16 elements, or 94M Q8_0 elements.
const kovi::testing::TempDir& files() {
  static kovi::testing::TempDir dir;
  static bool written = [] {
    kovi::testing::GGUFWriter w;
    w.add_tensor("f16", at::randn({12500, 4000}), GGMLType::F16)
        .add_tensor("q8_0", at::randn({23500, 4000}), GGMLType::Q8_0);
    w.write(dir / "big.gguf");
    return true;
  }();
  (void)written;
  return dir;
}

void load(benchmark::State& state, size_t index) {
  kovi::configure_tensor_threads();
  const kovi::GGUFReader reader = kovi::GGUFReader::open(files() / "big.gguf");
  const kovi::GGUFTensorInfo& info = reader.tensor_infos()[index];
  const double stored = index == 0 ? info.element_count() * 2.0 : info.element_count() / 32.0 * 34.0;
  for (auto _ : state) benchmark::DoNotOptimize(reader.load_tensor_info(info, kovi::ComputeDevice()));
  state.counters["stored_GB/s"] = benchmark::Counter(stored * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["stored_MB"] = stored * 1e-6;
}

void BM_LoadF16Tensor(benchmark::State& state) { load(state, 0); }
void BM_LoadQ8_0Tensor(benchmark::State& state) { load(state, 1); }
BENCHMARK(BM_LoadF16Tensor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_LoadQ8_0Tensor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
