// Decode steps of a model file against the floor of a step, in one run:
//   - the floor: the time to read the stored decoder and lm_head weights once,
//     and those with the cache of keys and values the steps read besides;
//   - milliseconds per step as one team job, and layer by layer, alternately,
//     after a prefill of `positions` (default 1200, about the prompt of a
//     1204 × 812 image);
//   - the same steps in a process whose OpenMP threads wait passively
//     (OMP_WAIT_POLICY=PASSIVE) against one with the default policy.
// Each policy runs in a child process of its own, their order swapped every
// round, so that the load of a shared machine falls on both alike.
//
//   bench_decode_bench FILE.gguf [rounds] [steps] [positions]   (default 3 rounds of 32 steps)
//
// Prints each child's figures (against the floor taken so far), then the
// medians over the rounds, the step against the least floor.
#include "engine/inference.h"
#include "engine/network/language.h"
#include "engine/network/vlm.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "bench_timing.h"
#include "machine_line.h"
#include "child_result.h"
#include "weight_floor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds per step of both paths (the job's best of three runs), as a RESULT line.
int child(const char* file, int64_t steps, int64_t prompt) {
  auto engine = kovi::InferenceEngine::load_with_progress_auto(file, kovi::ComputeDevice(),
                                                               [](uint32_t, const std::string&) {});
  const auto& lm = engine->model().language();
  if (!lm.steps_as_one_job()) std::fprintf(stderr, "the steps of %s do not run as team jobs\n", file);
  at::Tensor embeddings = lm.embed(at::randint(1000, 2000, {1, prompt}, at::kLong));
  at::Tensor positions = at::arange(prompt, at::kInt).view({1, 1, prompt}).expand({3, 1, prompt}).contiguous();
  at::Tensor mask = engine->model().create_causal_mask(std::size_t(prompt));
  kovi::LayerKVCache base = lm.create_kv_cache(prompt + steps);
  lm.forward_hidden(embeddings, positions, mask, base);

  auto decode = [&](bool team, int64_t steps) {
    kovi::set_decode_step_team(team);
    kovi::LayerKVCache cache = base;  // shares the prefill's storage; each run rewrites the same slots after it
    int64_t next = 1500;
    const auto start = kovi::bench::Clock::now();
    for (int64_t n = 0; n < steps; ++n) {
      at::Tensor step = lm.embed(at::full({1, 1}, next, at::kLong));
      next = lm.step_greedy_id(step, at::full({3, 1, 1}, prompt + n, at::kInt), cache);
    }
    return kovi::bench::seconds_since(start) * 1e3 / double(steps);
  };
  // The layer-by-layer path is the slower by far: a few of its steps tell its pace.
  const int64_t layer_steps = std::max<int64_t>(2, steps / 8);
  decode(true, steps);
  decode(false, layer_steps);
  double job = 1e30, layers = 1e30;
  for (int run = 0; run < 3; ++run) {
    job = std::min(job, decode(true, steps));
    if (run == 0) layers = decode(false, layer_steps);
  }
  std::printf("RESULT job=%.4f layers=%.4f threads=%d\n", job, layers, at::get_num_threads());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kovi::configure_tensor_threads();
  if (argc == 5 && std::string(argv[1]) == "--child") return child(argv[2], std::atoll(argv[3]), std::atoll(argv[4]));
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.gguf [rounds] [steps] [positions]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string steps = std::to_string(argc > 3 ? std::max(1, std::atoi(argv[3])) : 32);
  const std::string prompt = std::to_string(argc > 4 ? std::max(1, std::atoi(argv[4])) : 1200);
  // The floor is taken again after every round and the least kept: a read that
  // another process slows looks like a higher floor, not a faster step. It is
  // taken twice: the stored weights alone, and with the cache of keys and values
  // the steps read besides (at the middle step's length, kept as F32).
  const double cache_bytes = kovi::bench::decode_cache_bytes(
      kovi::GGUFReader::open(argv[1]), std::atoll(prompt.c_str()) + std::atoll(steps.c_str()) / 2);
  kovi::bench::WeightFloor floor = kovi::bench::decode_weight_floor(argv[1]);
  kovi::bench::WeightFloor full = kovi::bench::decode_weight_floor(argv[1], cache_bytes);
  double floor_ms = floor.seconds * 1e3, full_ms = full.seconds * 1e3;
  std::printf("%s\n", kovi::bench::machine_line().c_str());
  std::printf("%s: %s cached positions, floor %.2f ms (%.3f GB read once, %.1f GB/s); with the cache %.2f ms "
              "(%.3f GB more), load average %s\n",
              argv[1], prompt.c_str(), floor_ms, floor.bytes / 1e9, floor.bytes / floor.seconds / 1e9, full_ms,
              cache_bytes / 1e9, kovi::bench::load_average(3).c_str());
  std::vector<double> default_ms, passive_ratio, job_ratio;
  int status = 0;
  for (int r = 0; r < rounds; ++r) {
    double job[2] = {0, 0};  // [default, passive]
    for (bool passive : {r % 2 != 0, r % 2 == 0}) {
      auto v = kovi::bench::run_self({"--child", argv[1], steps, prompt},
                                     passive ? std::vector<std::string>{"OMP_WAIT_POLICY=PASSIVE"}
                                             : std::vector<std::string>{});
      if (v.empty()) {
        status = 1;
        continue;
      }
      job[passive] = v["job"];
      if (!passive) {
        default_ms.push_back(v["job"]);
        job_ratio.push_back(v["job"] / v["layers"]);
      }
      std::printf("round %d %-7s: job %.2f ms (%.2fx floor, %.2fx with the cache), layers %.2f ms, %d threads  "
                  "(load %s)\n",
                  r + 1, passive ? "passive" : "default", v["job"], v["job"] / floor_ms, v["job"] / full_ms,
                  v["layers"], int(v["threads"]), kovi::bench::load_average(1).c_str());
      std::fflush(stdout);
    }
    if (job[0] > 0 && job[1] > 0) passive_ratio.push_back(job[1] / job[0]);
    floor_ms = std::min(floor_ms, kovi::bench::decode_weight_floor(argv[1]).seconds * 1e3);
    full_ms = std::min(full_ms, kovi::bench::decode_weight_floor(argv[1], cache_bytes).seconds * 1e3);
  }
  std::printf("least floor %.2f ms, with the cache %.2f ms; median: step %.2f ms, step / floor %.3f, "
              "step / floor with the cache %.3f, passive / default %.3f, job / layers %.3f  (load average %s)\n",
              floor_ms, full_ms, median(default_ms), median(default_ms) / floor_ms, median(default_ms) / full_ms,
              median(passive_ratio), median(job_ratio), kovi::bench::load_average(3).c_str());
  return status;
}
