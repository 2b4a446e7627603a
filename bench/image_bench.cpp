// Preprocessing speed: a camera photo and a rendered PDF page through
// ImageProcessor::preprocess (Lanczos3 resize, RGB conversion, normalisation),
// and the resize alone. Goal: a 4000 x 3000 photo well under a second.
#include "model/device.h"
#include "model/image.h"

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

}  // namespace
}  // namespace kovi

BENCHMARK_MAIN();
