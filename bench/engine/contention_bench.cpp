// Speed of the real-size model (random weights) on a busy machine against the
// same machine without the extra load, measured alternately in one run:
//   - milliseconds per decode step (after the prompt of an 812 × 588 image);
//   - the vision tower on an 812 × 588 image.
// The load is the bench's own: one spinning process per core at normal priority,
// each bounded in time, started before and stopped after every loaded phase.
// The machine may be busy with other work too, so every phase prints the load
// average, and the ratios pair each loaded phase with the idle one just before.
//
// The weights are F16 kept as stored, as the published model file holds them
// (--f32: F32 weights, whose products are oneDNN's).
//
//   bench_contention_bench [rounds] [--threads N,M,...] [--spinners K] [--f32]
//     rounds      idle/loaded pairs (default 3)
//     --threads   fixed thread counts measured beside the engine's own count
//     --spinners  background processes (default: one per core)
// Besides the thread counts asked for, the engine's count is measured with
// decode steps and the vision tower layer by layer ("engine, layers") against
// both as team jobs.
#include "engine/compute/host_memory.h"
#include "engine/device.h"
#include "engine/network/language.h"
#include "engine/network/vision.h"
#include "engine/network/vlm.h"
#include "support/model_fixture.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "bench_timing.h"
#include "machine_line.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <spawn.h>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include <omp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using kovi::bench::Clock;
using kovi::bench::seconds_since;

std::string load_average() { return kovi::bench::load_average(2); }

// One background process: spins until killed, for at most `seconds`, and dies with its parent.
[[noreturn]] void spin(int seconds) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(unsigned(std::max(seconds, 1)));
  volatile unsigned long counter = 0;
  for (;;) counter = counter + 1;
}

class BackgroundLoad {
 public:
  BackgroundLoad(int processes, int seconds) {
    std::string limit = std::to_string(seconds);
    for (int i = 0; i < processes; ++i) {
      char* argv[] = {const_cast<char*>("contention_spinner"), const_cast<char*>("--spin"), limit.data(), nullptr};
      pid_t pid;
      if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let them start and take the cores
  }
  ~BackgroundLoad() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Measurement {
  double step_ms = 0, decode_cores = 0;  // cores: process CPU time over wall time
  double vision_s = 0, vision_cores = 0;
  int threads_decode = 0, threads_vision = 0;
  std::string load;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--spin") == 0) spin(std::atoi(argv[2]));
  int rounds = 3, spinners = int(std::thread::hardware_concurrency());
  bool f32 = false;
  struct Policy {
    int threads;  // 0: the engine's count
    bool team;    // decode steps and the vision tower as team jobs
    std::string name() const { return (threads ? std::to_string(threads) : "engine") + (team ? "" : ", layers"); }
  };
  std::vector<Policy> policies = {{0, true}, {0, false}};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      for (char* item = std::strtok(argv[++i], ","); item; item = std::strtok(nullptr, ",")) {
        policies.push_back({std::atoi(item), true});
      }
    }
    else if (std::strcmp(argv[i], "--spinners") == 0 && i + 1 < argc) spinners = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--f32") == 0) f32 = true;
    else rounds = std::max(1, std::atoi(argv[i]));
  }
  kovi::configure_tensor_threads();
  kovi::install_host_memory_cache();
  const char* spin_env = std::getenv("GOMP_SPINCOUNT");
  std::printf("%s\n", kovi::bench::machine_line().c_str());
  std::printf("cores %u, spinners %d, OpenMP spin count %s\n", std::thread::hardware_concurrency(), spinners,
              spin_env ? spin_env : "(runtime default)");
  int fixed_threads = 0;
  auto threads_now = [&] {
    if (fixed_threads) {
      at::internal::lazy_init_num_threads();
      omp_set_num_threads(fixed_threads);
      return fixed_threads;
    }
    return kovi::prepare_tensor_threads();
  };

  const kovi::ModelConfig config;
  auto start = Clock::now();
  kovi::PaddleOCRVL model = [&] {
    auto weights = kovi::testing::make_model_weights(config, 7);
    if (f32) {
      return kovi::PaddleOCRVL::create(
          config, kovi::ParameterBuilder::from_tensors(std::move(weights), at::kFloat, kovi::ComputeDevice::cpu()),
          kovi::ComputeDevice::cpu());
    }
    kovi::ParameterBuilder::StoredMap stored;
    for (auto it = weights.begin(); it != weights.end(); it = weights.erase(it)) {
      stored.emplace(it->first, kovi::StoredWeight::of(it->second.to(at::kHalf)));
    }
    return kovi::PaddleOCRVL::create(
        config, kovi::ParameterBuilder::from_stored(std::move(stored), at::kFloat, kovi::ComputeDevice::cpu()),
        kovi::ComputeDevice::cpu());
  }();
  std::printf("%s model built in %.1f s; decode steps as one job: %s\n", f32 ? "F32" : "F16", seconds_since(start),
              model.language().steps_as_one_job() ? "yes" : "no");

  // The prompt of an 812 × 588 image: 58 × 42 patches, 29 × 21 merged tokens.
  at::Tensor pixels = at::rand({1, 3, 588, 812}) * 2 - 1;
  threads_now();
  auto vision = model.vision().forward(pixels, true);  // also prepares the products for these shapes
  at::Tensor image = model.projector().forward(vision.features, vision.t, vision.h, vision.w);
  const auto& lm = model.language();
  const int64_t pre = 8, post = 17;
  at::Tensor text_ids = at::randint(1000, 2000, {1, pre + post}, at::kLong);
  at::Tensor embeddings =
      at::cat({lm.embed(text_ids.narrow(1, 0, pre)), image, lm.embed(text_ids.narrow(1, pre, post))}, 1);
  const int64_t length = embeddings.size(1);
  const int64_t steps = 24;
  kovi::LayerKVCache cache = lm.create_kv_cache(length + 2 * rounds * int64_t(policies.size()) * steps + 8);
  at::Tensor hidden = lm.forward_hidden(embeddings, model.build_position_ids(pre, 1, 21, 29, post),
                                        model.create_causal_mask(std::size_t(length)), cache);
  int64_t next = at::argmax(lm.logits(hidden.select(1, length - 1)), -1).item<int64_t>();
  int64_t position = pre + 29 + post;
  std::printf("prompt: %lld tokens\n\n", (long long)length);

  auto measure = [&] {
    Measurement m;
    m.load = load_average();
    m.threads_decode = threads_now();
    auto t0 = Clock::now();
    double cpu0 = process_cpu_seconds();
    for (int64_t n = 0; n < steps; ++n) {
      at::Tensor step = lm.embed(at::full({1, 1}, next, at::kLong));
      next = lm.step_greedy_id(step, at::full({3, 1, 1}, position++, at::kInt), cache);
    }
    m.step_ms = seconds_since(t0) * 1e3 / double(steps);
    m.decode_cores = (process_cpu_seconds() - cpu0) / seconds_since(t0);
    m.threads_vision = threads_now();
    t0 = Clock::now();
    cpu0 = process_cpu_seconds();
    model.vision().forward(pixels, true);
    m.vision_s = seconds_since(t0);
    m.vision_cores = (process_cpu_seconds() - cpu0) / m.vision_s;
    return m;
  };

  std::printf("%-6s %-17s %-8s %10s %8s %6s %10s %8s %6s  %s\n", "round", "threads", "phase", "decode ms", "threads",
              "cores", "vision s", "threads", "cores", "load avg (1, 5 min)");
  std::vector<std::vector<double>> decode_ratios(policies.size()), vision_ratios(policies.size());
  for (int r = 1; r <= rounds; ++r) {
    for (std::size_t p = 0; p < policies.size(); ++p) {
      fixed_threads = policies[p].threads;
      kovi::set_decode_step_team(policies[p].team);
      kovi::set_vision_team(policies[p].team);
      const std::string name = policies[p].name();
      Measurement idle = measure();
      Measurement loaded;
      {
        BackgroundLoad load(spinners, 120);
        loaded = measure();
      }
      for (const auto* m : {&idle, &loaded}) {
        std::printf("%-6d %-17s %-8s %10.1f %8d %6.1f %10.2f %8d %6.1f  %s\n", r, name.c_str(),
                    m == &idle ? "idle" : "loaded", m->step_ms, m->threads_decode, m->decode_cores, m->vision_s,
                    m->threads_vision, m->vision_cores, m->load.c_str());
      }
      decode_ratios[p].push_back(loaded.step_ms / idle.step_ms);
      vision_ratios[p].push_back(loaded.vision_s / idle.vision_s);
      std::printf("       loaded/idle: decode %.2fx, vision %.2fx\n", decode_ratios[p].back(), vision_ratios[p].back());
      std::fflush(stdout);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("\nmedian loaded/idle over %d rounds:\n", rounds);
  for (std::size_t p = 0; p < policies.size(); ++p) {
    std::printf("  threads %-17s decode %.2fx, vision %.2fx\n", policies[p].name().c_str(), median(decode_ratios[p]),
                median(vision_ratios[p]));
  }
  return 0;
}
