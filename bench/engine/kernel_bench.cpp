// The fused forms against the blocked ones, measured alternately in one run:
//   - the vision tower's attention core (16 heads of 72) at the patch counts of an
//     812 × 588 and a 1204 × 812 image;
//   - decode steps of the text decoder at its real widths (4 layers, small
//     vocabulary) after a 634-token prompt: fused norm, rotation, cache append
//     and attention against the library's operations.
//
//   bench_kernel_bench [repeats]    (default 3)
#include "engine/compute/host_memory.h"
#include "engine/device.h"
#include "engine/network/attention.h"
#include "engine/network/language.h"
#include "support/model_fixture.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "bench_timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kovi::bench::Clock;
using kovi::bench::seconds_since;

using kovi::bench::load_average;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  kovi::configure_tensor_threads();
  kovi::install_host_memory_cache();
  std::printf("threads %d, fused forms available: %s, load average %s\n", kovi::prepare_tensor_threads(),
              kovi::fused_attention_available() ? "yes" : "no", load_average().c_str());
  if (!kovi::fused_attention_available()) return 0;

  for (int64_t patches : {2436, 4988}) {
    at::Tensor q = at::randn({1, 16, patches, 72}), k = at::randn({1, 16, patches, 72}), v = at::randn({1, 16, patches, 72});
    const double scale = 1.0 / std::sqrt(72.0);
    std::vector<double> fused, blocked;
    for (int r = 0; r <= repeats; ++r) {  // the first pair warms up
      auto t0 = Clock::now();
      kovi::attention(q, k, v, scale, at::Tensor(), kovi::AttentionKernel::Blocked);
      const double b = seconds_since(t0);
      t0 = Clock::now();
      kovi::attention(q, k, v, scale, at::Tensor(), kovi::AttentionKernel::Fused);
      const double f = seconds_since(t0);
      if (r > 0) blocked.push_back(b), fused.push_back(f);
    }
    std::printf("attention core, %lld patches: blocked %.1f ms, fused %.1f ms per layer (fused/blocked %.2f, load %s)\n",
                (long long)patches, median(blocked) * 1e3, median(fused) * 1e3, median(fused) / median(blocked),
                load_average().c_str());
    std::fflush(stdout);
  }

  kovi::ModelConfig config;
  config.num_hidden_layers = 4;
  config.vocab_size = 1024;
  config.vision_config.num_hidden_layers = 1;
  auto weights = kovi::testing::make_model_weights(config, 7);
  auto builder = kovi::ParameterBuilder::from_tensors(std::move(weights), at::kFloat, kovi::ComputeDevice::cpu());
  const kovi::LanguageModel lm = kovi::LanguageModel::create(config, builder, kovi::ComputeDevice::cpu());
  const int64_t prompt = 634, steps = 32, E = int64_t(config.hidden_size);
  at::Tensor positions = at::arange(prompt, at::kInt).view({1, 1, prompt}).expand({3, 1, prompt}).contiguous();
  at::Tensor mask = at::full({prompt, prompt}, -INFINITY).triu_(1).view({1, 1, prompt, prompt});
  at::Tensor embeddings = at::randn({1, prompt, E});
  std::vector<double> fused, blocked;
  for (int r = 0; r <= repeats; ++r) {
    for (bool fuse : {false, true}) {
      kovi::set_default_attention_kernel(fuse ? kovi::AttentionKernel::Auto : kovi::AttentionKernel::Blocked);
      kovi::LayerKVCache cache = lm.create_kv_cache(prompt + steps);
      lm.forward_hidden(embeddings, positions, mask, cache);
      at::Tensor x = at::randn({1, 1, E});
      auto t0 = Clock::now();
      for (int64_t n = 0; n < steps; ++n) {
        x = lm.forward_hidden(x, at::full({3, 1, 1}, prompt + n, at::kInt), at::Tensor(), cache) * 0.5;
      }
      const double ms = seconds_since(t0) * 1e3 / double(steps);
      if (r > 0) (fuse ? fused : blocked).push_back(ms);
    }
  }
  kovi::set_default_attention_kernel(kovi::AttentionKernel::Auto);
  std::printf("decode step, %zu layers of width %lld: library operations %.2f ms, fused %.2f ms (fused/unfused %.2f, "
              "load %s)\n",
              config.num_hidden_layers, (long long)E, median(blocked), median(fused), median(fused) / median(blocked),
              load_average().c_str());
  return 0;
}
