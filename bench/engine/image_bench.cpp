// Preprocessing speed: a camera photo and a rendered PDF page through
// ImageProcessor::preprocess (Lanczos3 resize, RGB conversion, normalisation),
// and the resize alone. Goal: a 4000 x 3000 photo well under a second.
//
// Refusal speed: short files whose headers declare hundreds of megabytes
// (support/hostile_images.h) through decode_image. Goal: a few milliseconds
// per kilobyte of file, far below the cost of the declared raster.
#include "engine/device.h"
#include "engine/error.h"
#include "engine/image.h"
#include "support/hostile_images.h"

#include <benchmark/benchmark.h>

#include <random>

namespace kovi {
namespace {

DecodedImage noise_image(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
  std::mt19937 random(1);
  std::vector<std::uint8_t> samples(std::size_t{width} * height * channels);
  for (auto& v : samples) v = std::uint8_t(random());
  return make_image(width, height, channels, std::move(samples));
}

void BM_Preprocess(benchmark::State& state) {
  configure_tensor_threads();
  DecodedImage image = noise_image(state.range(0), state.range(1), 3);
  ImageProcessor processor;
  for (auto _ : state) benchmark::DoNotOptimize(processor.preprocess(image, ComputeDevice::cpu()));
}
// A 12-megapixel photo (to 1204 x 812) and an A4 page at 200 dpi (to 840 x 1176).
BENCHMARK(BM_Preprocess)->Args({4000, 3000})->Args({1654, 2339})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResizeLanczos3(benchmark::State& state) {
  configure_tensor_threads();
  DecodedImage image = noise_image(4000, 3000, state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(resize_lanczos3(image, 1204, 812));
}
BENCHMARK(BM_ResizeLanczos3)->Arg(1)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Labelled with the outcome: "refused", or "decoded" when a short file passes as good.
void BM_RefuseShortFile(benchmark::State& state, const testing::HostileImage& file) {
  bool refused = false;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(decode_image(file.data, file.format));
      refused = false;
    } catch (const EngineError&) {
      refused = true;
    }
  }
  state.SetLabel(refused ? "refused" : "decoded");
  state.counters["file_bytes"] = double(file.data.size());
}

const bool kShortFilesRegistered = [] {
  std::vector<testing::HostileImage> files = testing::short_image_files();
  // The header of an image bomb found in the field: 65535 x 6150 pixels over 453 bytes.
  files.push_back({"TGA 65535 x 6150", ImageFormat::Tga, testing::tga_run_length_file(65535, 6150, 453), 65535, 6150});
  files.push_back({"JPEG of 316 scans", ImageFormat::Jpeg, testing::many_scan_jpeg(), 2048, 2048});
  for (const testing::HostileImage& file : files) {
    benchmark::RegisterBenchmark(("BM_RefuseShortFile/" + file.name).c_str(), BM_RefuseShortFile, file)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
}  // namespace kovi

BENCHMARK_MAIN();
