// Speed and memory of the model at its real default sizes (about 0.9 B
// parameters, F32) on random weights:
//   - the machine's matrix-product throughput (oneDNN and the BLAS) and memory read bandwidth;
//   - vision tower + projector for an 812 × 588 and a 1204 × 812 input (609 and 1247 image tokens),
//     the tower's rate as a share of oneDNN's F32 product's;
//   - the prefill over a whole prompt and milliseconds per decode step over 64 steps;
//   - the share of each phase spent in matrix products, and the peak resident memory.
//
//   bench_model_bench [threads]    (default: all cores)
#include "engine/compute/host_memory.h"
#include "engine/device.h"
#include "engine/network/linear.h"
#include "engine/network/vlm.h"
#include "support/model_fixture.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "bench_timing.h"
#include "machine_line.h"
#include "vision_flops.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>

namespace {

using kovi::bench::best_of;
using kovi::bench::Clock;
using kovi::bench::seconds_since;

double peak_rss_gb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / (1024.0 * 1024.0);
}

// Read bandwidth in GB/s: the best of several sums over a 1 GiB tensor already in memory.
double read_bandwidth() {
  at::Tensor big = at::ones({int64_t(1) << 28});
  const double seconds = best_of(5, [&] { big.sum().item<float>(); });
  return double(big.numel()) * 4 / seconds / 1e9;
}

// The oneDNN product's rate in FLOP/s.
double matmul_throughput() {
  const int64_t M = 5120, K = 1152, N = 4304;
  at::Tensor x = at::randn({M, K}), w = at::randn({N, K}), b = at::randn({N});
  kovi::Linear fast(w, b);
  const double flops = 2.0 * M * K * N;
  const double onednn = best_of(5, [&] { fast.forward(x); });
  const double blas = best_of(5, [&] { at::linear(x, w, b); });
  std::printf("matmul %lldx%lld by %lldx%lld F32: oneDNN %.0f GFLOP/s, BLAS (at::linear) %.0f GFLOP/s\n",
              (long long)M, (long long)K, (long long)K, (long long)N, flops / onednn / 1e9, flops / blas / 1e9);
  return flops / onednn;
}

struct Phase {
  double seconds;
  kovi::MatmulStats products;
};

template <typename Body>
Phase measured(Body&& body) {
  kovi::reset_matmul_stats();
  auto start = Clock::now();
  body();
  return Phase{seconds_since(start), kovi::matmul_stats()};
}

void print_phase(const char* name, const Phase& p, const char* extra = "") {
  if (p.products.calls == 0) {
    // The products ran as pieces of a team job, which the counters do not time.
    std::printf("%-34s %9.1f ms   (one team job)%s\n", name, p.seconds * 1e3, extra);
    return;
  }
  std::printf("%-34s %9.1f ms   matrix products %5.1f%% (%lld calls, %.0f GFLOP/s)%s\n", name, p.seconds * 1e3,
              100.0 * p.products.seconds / p.seconds, (long long)p.products.calls,
              p.products.flops / std::max(1e-9, p.products.seconds) / 1e9, extra);
}

}  // namespace

int main(int argc, char** argv) {
  kovi::configure_tensor_threads();
  kovi::install_host_memory_cache();  // as PaddleOCRVL::create does; here before the random weights too
  if (argc > 1) at::set_num_threads(std::atoi(argv[1]));
  std::printf("%s\n", kovi::bench::machine_line().c_str());
  kovi::enable_matmul_stats(true);

  const kovi::ModelConfig config;  // the real default sizes
  auto start = Clock::now();
  kovi::PaddleOCRVL model = [&] {
    auto weights = kovi::testing::make_model_weights(config, 7);
    int64_t params = 0;
    for (const auto& [name, t] : weights) params += t.numel();
    std::printf("random weights: %.3f B parameters in %.1f s\n", double(params) / 1e9, seconds_since(start));
    auto builder = kovi::ParameterBuilder::from_tensors(std::move(weights), at::kFloat, kovi::ComputeDevice::cpu());
    return kovi::PaddleOCRVL::create(config, std::move(builder), kovi::ComputeDevice::cpu());
  }();
  std::printf("model built in %.1f s total\n", seconds_since(start));

  const double bandwidth = read_bandwidth();
  std::printf("memory read bandwidth: %.1f GB/s\n", bandwidth);
  const double product_rate = matmul_throughput();

  // Vision tower + projector.
  at::Tensor image_tokens;
  for (auto [width, height] : {std::pair<int64_t, int64_t>{812, 588}, {1204, 812}}) {
    at::Tensor pixels = at::rand({1, 3, height, width}) * 2 - 1;
    kovi::VisionModel::Output vision;
    // The first pass of a new image size also prepares the products for its shapes.
    Phase cold = measured([&] { vision = model.vision().forward(pixels, true); });
    Phase v = measured([&] { vision = model.vision().forward(pixels, true); });
    Phase p = measured([&] { image_tokens = model.projector().forward(vision.features, vision.t, vision.h, vision.w); });
    char label[64], extra[96];
    std::snprintf(label, sizeof label, "vision %lldx%lld (%lld patches)", (long long)width, (long long)height,
                  (long long)(vision.h * vision.w));
    const double rate = kovi::bench::vision_flops(vision.h * vision.w) / v.seconds;
    std::snprintf(extra, sizeof extra, "\n  %.0f GFLOP/s, share of the F32 product %.0f%%", rate / 1e9,
                  100 * rate / product_rate);
    print_phase(label, v, extra);
    std::printf("  (first pass at this size: %.1f ms)\n", cold.seconds * 1e3);
    std::snprintf(extra, sizeof extra, "  -> %lld image tokens", (long long)image_tokens.size(1));
    print_phase("  projector", p, extra);
  }

  // Prefill over the prompt of the larger image, then 64 greedy steps.
  const auto& lm = model.language();
  const int64_t pre = 8, post = 17, merged_h = 29, merged_w = 43;
  at::Tensor text_ids = at::randint(1000, 2000, {1, pre + post}, at::kLong);
  at::Tensor embeddings = at::cat({lm.embed(text_ids.narrow(1, 0, pre)), image_tokens,
                                   lm.embed(text_ids.narrow(1, pre, post))}, 1);
  const int64_t length = embeddings.size(1);
  at::Tensor positions = model.build_position_ids(pre, 1, merged_h, merged_w, post);
  at::Tensor mask = model.create_causal_mask(std::size_t(length));
  const int64_t steps = 64;
  kovi::LayerKVCache cache = lm.create_kv_cache(length + steps);
  int64_t next = 0;
  Phase prefill = measured([&] {
    at::Tensor hidden = lm.forward_hidden(embeddings, positions, mask, cache);
    next = at::argmax(lm.logits(hidden.select(1, length - 1)), -1).item<int64_t>();
  });
  char label[64];
  std::snprintf(label, sizeof label, "prefill (%lld tokens)", (long long)length);
  print_phase(label, prefill);

  const int64_t last_position = pre + std::max(merged_h, merged_w) + post - 1;
  Phase decode = measured([&] {
    for (int64_t n = 0; n < steps; ++n) {  // stop tokens ignored
      at::Tensor step = lm.embed(at::full({1, 1}, next, at::kLong));
      at::Tensor position = at::full({3, 1, 1}, last_position + 1 + n, at::kInt);
      next = kovi::greedy_id(lm.step_logits(step, position, cache));
    }
  });
  const double step_ms = decode.seconds * 1e3 / steps;
  // The weights a step reads: every decoder layer and lm_head (embed_tokens only one row).
  const double layer_params = double(config.num_attention_heads * config.head_dim * config.hidden_size * 2 +
                                     config.num_key_value_heads * config.head_dim * config.hidden_size * 2 +
                                     config.intermediate_size * config.hidden_size * 3);
  const double read_bytes =
      4.0 * (layer_params * double(config.num_hidden_layers) + double(config.vocab_size * config.hidden_size));
  const double read_ms = read_bytes / (bandwidth * 1e9) * 1e3;
  char extra[128];
  std::snprintf(extra, sizeof extra, "\n  %.2f ms per step; reading %.2f GB of weights once takes %.2f ms (ratio %.2f)",
                step_ms, read_bytes / 1e9, read_ms, step_ms / read_ms);
  print_phase("decode (64 steps)", decode, extra);

  std::printf("peak resident memory: %.2f GB\n", peak_rss_gb());
  return 0;
}
