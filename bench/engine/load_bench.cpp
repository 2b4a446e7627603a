// Loading a real-size model from an F16 GGUF file, from a warm page cache.
//
//   bench_load_bench [dir]        (default: a fresh directory under /tmp, removed afterwards)
//
// Writes a GGUF file with random weights of the published model's shapes
// (default configuration, about 0.9 B parameters, 1.9 GB in F16) and a small
// tokenizer beside it, then runs each measurement in a child process of its
// own so that peak memory is the measurement's alone:
//   baseline: read the file tensor by tensor and write its F32 copy once;
//   load:     InferenceEngine::load_with_progress_auto on the file.
// Prints seconds and peak resident memory of each, and the ratios.
#include "engine/files/gguf.h"
#include "engine/inference.h"
#include "support/model_fixture.h"
#include "support/model_gguf.h"

#include <ATen/ATen.h>

#include "bench_timing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kovi::bench::Clock;
using kovi::bench::seconds_since;

double peak_rss_gb() { return kovi::bench::peak_resident_gib(); }

void write_model(const fs::path& dir) {
  kovi::ModelConfig config;
  std::printf("writing %s ...\n", (dir / "model.gguf").c_str());
  std::fflush(stdout);
  kovi::testing::WeightMap weights;
  for (const auto& entry : kovi::testing::model_weight_shapes(config))
    weights.emplace(entry.name, (at::randn(entry.shape) * 0.02).to(at::kHalf));
  kovi::testing::write_model_gguf(dir / "model.gguf", config, weights, kovi::GGMLType::F16);
  std::ofstream(dir / "tokenizer.json") << kovi::testing::tiny_tokenizer_json(1000);
}

// Reads every tensor and writes its F32 copy: the least work any loader must do.
int baseline(const fs::path& dir) {
  const kovi::GGUFReader reader = kovi::GGUFReader::open(dir / "model.gguf");
  auto start = Clock::now();
  std::vector<at::Tensor> copies;
  double largest = 0;
  for (const auto& info : reader.tensor_infos()) {
    const int64_t n = static_cast<int64_t>(info.element_count());
    largest = std::max(largest, n * 2.0);
    std::vector<uint16_t> stored(static_cast<size_t>(n));
    std::ifstream in(reader.path(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(reader.data_offset() + info.offset));
    in.read(reinterpret_cast<char*>(stored.data()), n * 2);
    // The tensor library's own vectorised, multi-threaded conversion.
    copies.push_back(at::from_blob(stored.data(), {n}, at::kHalf).to(at::kFloat));
  }
  std::printf("baseline: %.2f s, peak %.2f GiB (largest tensor stored %.0f MB)\n", seconds_since(start),
              peak_rss_gb(), largest / 1e6);
  return 0;
}

double resident_gb() { return kovi::bench::resident_gib(); }

int load(const fs::path& dir) {
  auto start = Clock::now();
  auto engine = kovi::InferenceEngine::load_with_progress_auto(dir / "model.gguf", kovi::ComputeDevice(),
                                                               [](uint32_t, const std::string&) {});
  std::printf("load: %.2f s, peak %.2f GiB, resident after load %.2f GiB\n", seconds_since(start), peak_rss_gb(),
              resident_gb());
  return 0;
}

int run_child(const char* self, const char* mode, const fs::path& dir) {
  std::string dir_text = dir.string();
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), dir_text.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  kovi::configure_tensor_threads();
  if (argc == 3 && std::string(argv[1]) == "--baseline") return baseline(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--load") return load(argv[2]);

  const bool own_dir = argc < 2;
  fs::path dir = own_dir ? fs::temp_directory_path() / ("kovi_load_bench_" + std::to_string(getpid())) : fs::path(argv[1]);
  fs::create_directories(dir);
  if (!fs::exists(dir / "model.gguf")) write_model(dir);
  std::printf("file: %.2f GB; F32 weights: about %.2f GB\n", fs::file_size(dir / "model.gguf") / 1e9,
              fs::file_size(dir / "model.gguf") * 2 / 1e9);
  // Warm the page cache so both measurements read from memory.
  {
    std::ifstream in(dir / "model.gguf", std::ios::binary);
    std::vector<char> buffer(1 << 24);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
  }
  const char* self = "/proc/self/exe";
  int status = run_child(self, "--baseline", dir) | run_child(self, "--load", dir);
  if (own_dir) fs::remove_all(dir);
  return status;
}
