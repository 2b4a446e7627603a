// The fused forms against the blocked ones, measured alternately in one run:
//   - the vision tower's attention core (16 heads of 72) at the patch counts of an
//     812 × 588 and a 1204 × 812 image, the fused form at each vector width this
//     CPU runs, beside the F32 product of the vision tower's first feed-forward
//     map (5120 rows, 1152 → 4304, as the model's own products run it) as the
//     rate the machine's products reach;
//   - decode steps of the text decoder at its real widths (4 layers, small
//     vocabulary) after a 634-token prompt: fused norm, rotation, cache append
//     and attention against the library's operations.
//
//   bench_kernel_bench [repeats]    (default 3)
#include "engine/compute/cpu_isa.h"
#include "engine/compute/host_memory.h"
#include "engine/device.h"
#include "engine/network/attention.h"
#include "engine/network/language.h"
#include "engine/network/linear.h"
#include "support/model_fixture.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "bench_timing.h"
#include "machine_line.h"

#include <algorithm>
#include <chrono>
#include <cmath>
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
  kovi::prepare_tensor_threads();
  std::printf("%s; fused forms available: %s\n", kovi::bench::machine_line().c_str(),
              kovi::fused_attention_available() ? "yes" : "no");
  if (!kovi::fused_attention_available()) return 0;

  // Each round times every form once, in turn, so that a change in the machine's
  // load falls on all of them alike; each ratio is the median of the rounds' own.
  const kovi::Linear fc1(at::randn({4304, 1152}) * 0.03, at::randn({4304}));
  const at::Tensor rows = at::randn({5120, 1152});
  const double product_flops = 2.0 * 5120 * 1152 * 4304;
  for (int64_t patches : {2436, 4988}) {
    const int64_t heads = 16, head_dim = 72;
    at::Tensor q = at::randn({1, heads, patches, head_dim}), k = at::randn({1, heads, patches, head_dim});
    at::Tensor v = at::randn({1, heads, patches, head_dim});
    const double scale = 1.0 / std::sqrt(double(head_dim));
    const double attention_flops = 4.0 * double(heads) * double(patches) * double(patches) * double(head_dim);
    std::vector<kovi::CpuIsa> levels;
    for (kovi::CpuIsa isa : kovi::kCpuIsas) {
      if (isa != kovi::CpuIsa::Portable && isa <= kovi::cpu_isa_supported()) levels.push_back(isa);
    }
    std::vector<double> product, blocked;
    std::vector<std::vector<double>> fused(levels.size());
    for (int r = 0; r <= repeats; ++r) {  // the first round warms up
      auto t0 = Clock::now();
      fc1.forward(rows);
      const double p = seconds_since(t0);
      t0 = Clock::now();
      kovi::attention(q, k, v, scale, at::Tensor(), kovi::AttentionKernel::Blocked);
      const double bl = seconds_since(t0);
      std::vector<double> f;
      for (kovi::CpuIsa isa : levels) {
        kovi::ScopedCpuIsa level(isa);
        t0 = Clock::now();
        kovi::attention(q, k, v, scale, at::Tensor(), kovi::AttentionKernel::Fused);
        f.push_back(seconds_since(t0));
      }
      if (r == 0) continue;
      product.push_back(p);
      blocked.push_back(bl);
      for (std::size_t i = 0; i < levels.size(); ++i) fused[i].push_back(f[i]);
    }
    std::printf("attention core, %lld patches (load %s): F32 product %.1f ms, %.0f GFLOP/s\n", (long long)patches,
                load_average().c_str(), median(product) * 1e3, product_flops / median(product) / 1e9);
    auto line = [&](const std::string& form, const std::vector<double>& seconds) {
      std::vector<double> of_product, of_blocked;
      for (std::size_t r = 0; r < seconds.size(); ++r) {
        of_product.push_back(attention_flops / seconds[r] / (product_flops / product[r]));
        of_blocked.push_back(seconds[r] / blocked[r]);
      }
      std::printf("  %-22s %7.1f ms per layer, %4.0f GFLOP/s, %.2f of the product's rate, %.2f of the blocked time\n",
                  form.c_str(), median(seconds) * 1e3, attention_flops / median(seconds) / 1e9, median(of_product),
                  median(of_blocked));
    };
    line("blocked", blocked);
    for (std::size_t i = 0; i < levels.size(); ++i) {
      line("fused " + std::to_string(kovi::vector_lanes(levels[i])) + "-wide (" + kovi::cpu_isa_name(levels[i]) + ")",
           fused[i]);
    }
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
