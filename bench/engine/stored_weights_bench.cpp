// Weights kept as stored against weights widened to F32 at load, side by side on
// the same real-size random GGUF files (F16 and Q8_0, about 0.9 B parameters).
//
//   bench_stored_weights_bench [dir] [rounds] [prefill]   (default: a fresh directory under /tmp, 1 round)
//
// Each file and form runs in a child process of its own, so that its peak
// resident memory is its own, and the two forms run back to back (their order
// swapped each round) so that the load of a shared machine falls on both alike:
//   load:    seconds to a built model from a warm page cache, then one 812 × 588
//            recognition (16 tokens), and the peak resident memory of both;
//   speed:   vision tower + projector at 812 × 588 and 1204 × 812 (best of 2),
//            milliseconds per decode step (best of 2 runs of 16 steps), and, for
//            the stored form, the floor of a step: the time to read the stored
//            decoder and lm_head weights once (best of 5).
// Prints each child's figures, then the ratios stored / widened (best round of each).
//
// With "prefill" it measures the prefill alone, for the F16 and Q8_0 files as
// stored and the F16 file widened to F32, each in a child of its own, their
// order rotated each round: the prefill of L = 617 and L = 1255 positions up to
// the last row's logits (best of 2), the share of it spent in matrix products,
// and the throughput of one F32 product of 5120 × 1152 by 4304 (the image
// tower's widest). Prints the ratios to the F32 prefill, and each prefill's
// throughput (2 × decoder layer weights × L / time) as a share of the F32
// product's.
#include "engine/files/gguf.h"
#include "engine/inference.h"
#include "engine/network/language.h"
#include "engine/network/vlm.h"
#include "support/model_fixture.h"
#include "support/model_gguf.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "bench_timing.h"
#include "machine_line.h"
#include "child_result.h"
#include "vision_flops.h"
#include "weight_floor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using kovi::bench::best_of;
using kovi::bench::Clock;
using kovi::bench::seconds_since;

double peak_rss_gb() { return kovi::bench::peak_resident_gib(); }
std::string load_average() { return kovi::bench::load_average(3); }

// The model of `path`, as stored (the loader) or widened to F32 at load (as weights once were).
struct Built {
  std::unique_ptr<kovi::InferenceEngine> engine;  // the stored form: the engine owns the model
  std::unique_ptr<kovi::PaddleOCRVL> widened;
  const kovi::PaddleOCRVL* operator->() const { return engine ? &engine->model() : widened.get(); }
};

Built build(const fs::path& path, bool stored) {
  Built built;
  if (stored) {
    built.engine = kovi::InferenceEngine::load_with_progress_auto(path, kovi::ComputeDevice(),
                                                                  [](uint32_t, const std::string&) {});
    return built;
  }
  const kovi::GGUFReader reader = kovi::GGUFReader::open(path);
  kovi::ParameterBuilder::TensorMap weights;
  for (const auto& info : reader.tensor_infos())
    weights.emplace(info.name, reader.load_tensor_info(info, kovi::ComputeDevice::cpu()));
  built.widened = std::make_unique<kovi::PaddleOCRVL>(kovi::PaddleOCRVL::create(
      kovi::InferenceEngine::config_from_gguf(reader),
      kovi::ParameterBuilder::from_tensors(std::move(weights), at::kFloat, kovi::ComputeDevice::cpu()),
      kovi::ComputeDevice::cpu()));
  return built;
}

at::Tensor pixels_of(int64_t width, int64_t height) { return at::rand({1, 3, height, width}) * 2 - 1; }

// Seconds of a prefill of `length` positions up to the last row's logits (best
// of 2 after one), and the seconds of it spent in matrix products.
std::pair<double, double> time_prefill(const kovi::PaddleOCRVL& model, int64_t length) {
  const auto& lm = model.language();
  // A prompt shaped like an image's: 8 positions, a grid, the rest after it.
  const int64_t h = length < 1000 ? 24 : 29, w = length < 1000 ? 24 : 42, post = length - 8 - h * w;
  at::Tensor embeddings = lm.embed(at::randint(1000, 2000, {1, length}, at::kLong));
  at::Tensor positions = model.build_position_ids(8, 1, std::size_t(h), std::size_t(w), std::size_t(post));
  at::Tensor mask = model.create_causal_mask(std::size_t(length));
  auto run = [&] {
    kovi::LayerKVCache cache = lm.create_kv_cache(length + 1);
    at::Tensor hidden = lm.forward_hidden(embeddings, positions, mask, cache);
    kovi::greedy_id(lm.logits(hidden.select(1, length - 1)));
  };
  run();
  double best = 1e30, products = 0;
  for (int i = 0; i < 2; ++i) {
    kovi::reset_matmul_stats();
    kovi::enable_matmul_stats(true);
    const auto start = Clock::now();
    run();
    const double seconds = seconds_since(start);
    kovi::enable_matmul_stats(false);
    if (seconds < best) best = seconds, products = kovi::matmul_stats().seconds;
  }
  return {best, products};
}

// Floating-point operations per second of the F32 product 5120 × 1152 by 4304 (with bias), best of 3.
double f32_product_rate() {
  kovi::Linear map(at::randn({4304, 1152}) * 0.02, at::randn({4304}));
  at::Tensor x = at::randn({5120, 1152});
  map.forward(x);
  return 2.0 * 5120 * 1152 * 4304 / best_of(3, [&] { map.forward(x); });
}

int prefill_child(const fs::path& path, bool stored) {
  auto model = build(path, stored);
  std::printf("RESULT");
  for (int64_t length : {617, 1255}) {
    auto [seconds, products] = time_prefill(*model.operator->(), length);
    std::printf(" prefill%lld=%.4f products%lld=%.4f", (long long)length, seconds, (long long)length, products);
  }
  std::printf(" f32_rate=%.4g\n", f32_product_rate());
  return 0;
}

// The vision tower and projector at both sizes (best of 2 after one), and the F32 product's rate.
int vision_child(const fs::path& path, bool stored) {
  auto model = build(path, stored);
  std::printf("RESULT");
  for (auto [width, height] : {std::pair<int64_t, int64_t>{812, 588}, {1204, 812}}) {
    at::Tensor pixels = pixels_of(width, height);
    int64_t patches = 0;
    auto run = [&] {
      auto vision = model->vision().forward(pixels, true);
      patches = vision.h * vision.w;
      model->projector().forward(vision.features, vision.t, vision.h, vision.w);
    };
    run();  // the first pass of a size also prepares its products
    std::printf(" vision%lld=%.4f flops%lld=%.6g", (long long)width, best_of(2, run), (long long)width,
                kovi::bench::vision_flops(patches));
  }
  std::printf(" f32_rate=%.4g\n", f32_product_rate());
  return 0;
}

// Elements of the decoder layers' weights in the file.
double decoder_layer_weights(const fs::path& path) {
  double n = 0;
  const kovi::GGUFReader reader = kovi::GGUFReader::open(path);
  for (const auto& info : reader.tensor_infos())
    if (info.name.rfind("model.layers.", 0) == 0) n += double(info.element_count());
  return n;
}

// The prefill or vision figures: F16 and Q8_0 as stored against F32 (the F16 file widened).
int compare_forms(const fs::path& dir, int rounds, const std::string& mode) {
  struct Form {
    const char* label;
    const char* file;
    bool stored;
    std::map<std::string, double> best;
  };
  Form forms[] = {{"F16", "model-f16.gguf", true, {}}, {"Q8_0", "model-q8_0.gguf", true, {}}, {"F32", "model-f16.gguf", false, {}}};
  int status = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 3; ++i) {
      Form& form = forms[(i + round) % 3];
      auto values = kovi::bench::run_self({"--" + mode, (dir / form.file).string(), form.stored ? "stored" : "widened"});
      if (values.empty()) status = 1;
      std::printf("%-4s round %d:", form.label, round + 1);
      for (auto& [key, value] : values) {
        std::printf(" %s=%.4g", key.c_str(), value);
        auto& slot = form.best[key];
        // Times: the least; the product rate: the most.
        slot = slot == 0 ? value : key == "f32_rate" ? std::max(slot, value) : std::min(slot, value);
      }
      std::printf("  (load average %s)\n", load_average().c_str());
      std::fflush(stdout);
    }
  }
  auto& f32 = forms[2].best;
  if (mode == "vision") {
    std::printf("== vision tower + projector, best of %d rounds\n", rounds);
    for (Form& form : forms) {
      auto& b = form.best;
      std::printf("   %-4s", form.label);
      for (const char* width : {"812", "1204"}) {
        const double s = b[std::string("vision") + width], flops = b[std::string("flops") + width];
        std::printf("  %s: %.0f ms, %.0f GFLOP/s, share of the F32 product %.0f%%, / F16 %.3fx", width, s * 1e3,
                    flops / s / 1e9, 100 * flops / s / b["f32_rate"], s / forms[0].best[std::string("vision") + width]);
      }
      std::printf("; F32 product %.0f GFLOP/s\n", b["f32_rate"] / 1e9);
    }
    return status;
  }
  const double weights = decoder_layer_weights(dir / "model-f16.gguf");
  std::printf("== prefill, best of %d rounds; decoder layers %.0f M weights\n", rounds, weights / 1e6);
  for (Form& form : forms) {
    auto& b = form.best;
    std::printf("   %-4s", form.label);
    for (const char* length : {"617", "1255"}) {
      const double s = b[std::string("prefill") + length], products = b[std::string("products") + length];
      const double share = 2.0 * weights * std::atof(length) / s / b["f32_rate"];
      std::printf("  L=%s %.0f ms (products %.0f%%) / F32 %.2fx, share of the F32 product %.0f%%", length, s * 1e3,
                  100 * products / s, s / f32[std::string("prefill") + length], 100 * share);
    }
    std::printf("; F32 product %.0f GFLOP/s\n", b["f32_rate"] / 1e9);
  }
  return status;
}

int child(const fs::path& path, bool stored) {
  auto start = Clock::now();
  auto model = build(path, stored);
  const double load_s = seconds_since(start);
  kovi::testing::ByteTokenizer tokenizer;
  start = Clock::now();
  model->generate_with_options(pixels_of(812, 588), kovi::TaskType::Ocr, tokenizer, 16, false);
  std::printf("RESULT load=%.3f recognise=%.3f peak=%.3f", load_s, seconds_since(start), peak_rss_gb());
  at::Tensor image_tokens;
  for (auto [width, height] : {std::pair<int64_t, int64_t>{812, 588}, {1204, 812}}) {
    at::Tensor pixels = pixels_of(width, height);
    auto run = [&] {
      auto vision = model->vision().forward(pixels, true);
      image_tokens = model->projector().forward(vision.features, vision.t, vision.h, vision.w);
    };
    run();  // the first pass of a size also prepares its products
    std::printf(" vision%lld=%.4f", (long long)width, best_of(2, run));
  }
  // Decode steps after a prefill over the larger image's prompt.
  const auto& lm = model->language();
  at::Tensor embeddings = at::cat({lm.embed(at::randint(1000, 2000, {1, 8}, at::kLong)), image_tokens,
                                   lm.embed(at::randint(1000, 2000, {1, 17}, at::kLong))}, 1);
  const int64_t length = embeddings.size(1), steps = 16;
  at::Tensor positions = model->build_position_ids(8, 1, 29, 43, 17);
  at::Tensor mask = model->create_causal_mask(std::size_t(length));
  // Steps as generation takes them (the stored form as one team job each), and
  // for the stored form the same steps layer by layer, alternately.
  auto decode = [&](bool team) {
    kovi::set_decode_step_team(team);
    kovi::LayerKVCache cache = lm.create_kv_cache(length + steps);
    at::Tensor hidden = lm.forward_hidden(embeddings, positions, mask, cache);
    int64_t next = at::argmax(lm.logits(hidden.select(1, length - 1)), -1).item<int64_t>();
    auto start = Clock::now();
    for (int64_t n = 0; n < steps; ++n) {
      at::Tensor step = lm.embed(at::full({1, 1}, next, at::kLong));
      next = kovi::greedy_id(lm.step_logits(step, at::full({3, 1, 1}, 100 + n, at::kInt), cache));
    }
    return seconds_since(start) / double(steps);
  };
  double step_s = 1e30, layers_s = 1e30;
  for (int run = 0; run < 2; ++run) {
    step_s = std::min(step_s, decode(true));
    if (stored) layers_s = std::min(layers_s, decode(false));
  }
  kovi::set_decode_step_team(true);
  std::printf(" decode=%.5f", step_s);
  if (stored) std::printf(" decode_layers=%.5f", layers_s);
  if (stored) {
    const kovi::bench::WeightFloor floor = kovi::bench::decode_weight_floor(path);
    std::printf(" floor=%.5f floor_gb=%.3f", floor.seconds, floor.bytes / 1e9);
  }
  std::printf("\n");
  return 0;
}

void write_models(const fs::path& dir) {
  kovi::ModelConfig config;
  kovi::testing::WeightMap weights;
  for (const auto& entry : kovi::testing::model_weight_shapes(config))
    weights.emplace(entry.name, (at::randn(entry.shape) * 0.02).to(at::kHalf));
  for (auto [name, type] : {std::pair{"model-f16.gguf", kovi::GGMLType::F16}, {"model-q8_0.gguf", kovi::GGMLType::Q8_0}}) {
    if (fs::exists(dir / name)) continue;
    std::printf("writing %s ...\n", (dir / name).c_str());
    std::fflush(stdout);
    kovi::testing::write_model_gguf(dir / name, config, weights, type);
  }
  std::ofstream(dir / "tokenizer.json") << kovi::testing::tiny_tokenizer_json(1000);
}

}  // namespace

int main(int argc, char** argv) {
  kovi::configure_tensor_threads();
  if (argc == 4) {
    const bool stored = std::string(argv[3]) == "stored";
    if (std::string(argv[1]) == "--child") return child(argv[2], stored);
    if (std::string(argv[1]) == "--prefill") return prefill_child(argv[2], stored);
    if (std::string(argv[1]) == "--vision") return vision_child(argv[2], stored);
  }
  const bool own_dir = argc < 2;
  const fs::path dir = own_dir ? fs::temp_directory_path() / ("kovi_stored_bench_" + std::to_string(getpid()))
                               : fs::path(argv[1]);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  fs::create_directories(dir);
  write_models(dir);
  std::printf("%s\n", kovi::bench::machine_line().c_str());
  if (argc > 3 && (std::string(argv[3]) == "prefill" || std::string(argv[3]) == "vision")) {
    const int status = compare_forms(dir, rounds, argv[3]);
    std::printf("load average at end: %s\n", load_average().c_str());
    if (own_dir) fs::remove_all(dir);
    return status;
  }

  int status = 0;
  for (const char* name : {"model-f16.gguf", "model-q8_0.gguf"}) {
    const fs::path file = dir / name;
    {  // warm the page cache
      std::ifstream in(file, std::ios::binary);
      std::vector<char> buffer(1 << 24);
      while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) {
      }
    }
    std::map<std::string, double> best[2];  // [widened, stored]
    for (int round = 0; round < rounds; ++round) {
      for (bool stored : {round % 2 == 0, round % 2 != 0}) {
        auto values = kovi::bench::run_self({"--child", file.string(), stored ? "stored" : "widened"});
        if (values.empty()) status = 1;
        std::printf("%s %s round %d:", name, stored ? "stored " : "widened", round + 1);
        for (auto& [key, value] : values) {
          std::printf(" %s=%.4g", key.c_str(), value);
          auto& slot = best[stored][key];
          slot = slot == 0 ? value : std::min(slot, value);
        }
        std::printf("  (load average %s)\n", load_average().c_str());
        std::fflush(stdout);
      }
    }
    const double file_gb = double(fs::file_size(file)) / (1024.0 * 1024 * 1024);
    auto& s = best[1];
    auto& w = best[0];
    std::printf("== %s (%.2f GiB on disk), best of %d rounds, stored / widened:\n", name, file_gb, rounds);
    std::printf("   decode per step  %.1f ms / %.1f ms = %.2fx; floor (read %.2f GB once) %.1f ms, step / floor %.2fx\n",
                s["decode"] * 1e3, w["decode"] * 1e3, s["decode"] / w["decode"], s["floor_gb"], s["floor"] * 1e3,
                s["decode"] / s["floor"]);
    std::printf("   decode per step as one job / layer by layer (stored)  %.1f ms / %.1f ms = %.2fx\n",
                s["decode"] * 1e3, s["decode_layers"] * 1e3, s["decode"] / s["decode_layers"]);
    std::printf("   vision 812x588   %.0f ms / %.0f ms = %.3fx\n", s["vision812"] * 1e3, w["vision812"] * 1e3,
                s["vision812"] / w["vision812"]);
    std::printf("   vision 1204x812  %.0f ms / %.0f ms = %.3fx\n", s["vision1204"] * 1e3, w["vision1204"] * 1e3,
                s["vision1204"] / w["vision1204"]);
    std::printf("   load             %.2f s / %.2f s = %.2fx\n", s["load"], w["load"], s["load"] / w["load"]);
    std::printf("   peak load + one 812x588 recognition  %.2f GiB / %.2f GiB = %.2fx; file + %.2f GiB\n", s["peak"],
                w["peak"], s["peak"] / w["peak"], s["peak"] - file_gb);
  }
  std::printf("load average at end: %s\n", load_average().c_str());
  if (own_dir) fs::remove_all(dir);
  return status;
}
