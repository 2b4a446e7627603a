// Decode steps of a model file, each step as one team job against the same
// step layer by layer, alternately in one process, after a prefill of
// `positions` (default 1200, about the prompt of a 1204 × 812 image).
//
//   bench_decode_bench FILE.gguf [rounds] [steps] [positions]   (default 5 rounds of 32 steps)
//
// Prints each round's milliseconds per step for both, then the median of the
// per-round ratios job / layers.
#include "engine/inference.h"
#include "engine/network/language.h"
#include "engine/network/vlm.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "bench_timing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.gguf [rounds] [steps] [positions]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int64_t steps = argc > 3 ? std::max(1, std::atoi(argv[3])) : 32;
  const int64_t prompt = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1200;
  kovi::configure_tensor_threads();
  auto engine = kovi::InferenceEngine::load_with_progress_auto(argv[1], kovi::ComputeDevice(),
                                                               [](uint32_t, const std::string&) {});
  const auto& lm = engine->model().language();
  std::printf("threads %d, team job: %s, %lld cached positions, load average %s\n", at::get_num_threads(),
              lm.steps_as_one_job() ? "yes" : "no", (long long)prompt, kovi::bench::load_average(3).c_str());
  at::Tensor embeddings = lm.embed(at::randint(1000, 2000, {1, prompt}, at::kLong));
  at::Tensor positions = at::arange(prompt, at::kInt).view({1, 1, prompt}).expand({3, 1, prompt}).contiguous();
  at::Tensor mask = engine->model().create_causal_mask(std::size_t(prompt));
  kovi::LayerKVCache base = lm.create_kv_cache(prompt + steps);
  lm.forward_hidden(embeddings, positions, mask, base);

  auto decode = [&](bool team) {
    kovi::set_decode_step_team(team);
    kovi::LayerKVCache cache = base;  // shares the prefill's storage; each run rewrites the same slots after it
    int64_t next = 1500;
    const auto start = kovi::bench::Clock::now();
    for (int64_t n = 0; n < steps; ++n) {
      at::Tensor step = lm.embed(at::full({1, 1}, next, at::kLong));
      next = kovi::greedy_id(lm.step_logits(step, at::full({3, 1, 1}, prompt + n, at::kInt), cache));
    }
    return kovi::bench::seconds_since(start) * 1e3 / double(steps);
  };
  decode(true);
  decode(false);
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    const bool job_first = r % 2 == 0;
    const double a = decode(job_first), b = decode(!job_first);
    const double job = job_first ? a : b, layers = job_first ? b : a;
    ratios.push_back(job / layers);
    std::printf("round %d: job %.2f ms, layers %.2f ms, ratio %.3f  (load %s)\n", r + 1, job, layers, ratios.back(),
                kovi::bench::load_average(1).c_str());
    std::fflush(stdout);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median job / layers: %.3f\n", ratios[ratios.size() / 2]);
  return 0;
}
