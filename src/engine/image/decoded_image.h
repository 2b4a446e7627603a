// DecodedImage: a raster image as a decoder leaves it. The decoders
// (image/decoders.h) make it; everything that takes an image (image.h) reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace kovi {

// Width of one stored sample.
enum class SampleType : std::uint8_t {
  U8,   // 0..255
  U16,  // 0..65535
  F32,  // linear light, nominally 0..1; HDR values may exceed 1
};

// A decoded raster image in the pixel layout of the file it came from.
//
// `channels` is 1 (grey), 2 (grey, alpha), 3 (R, G, B) or 4 (R, G, B, alpha).
// Samples are interleaved, rows top to bottom, no padding between rows:
// sample (x, y, c) is at index (y * width + x) * channels + c of the one
// vector `samples` holds; its element type is the sample type.
struct DecodedImage {
  using Samples = std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<float>>;

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
  Samples samples;

  SampleType sample_type() const { return static_cast<SampleType>(samples.index()); }
  std::size_t sample_count() const {
    return static_cast<std::size_t>(width) * height * channels;
  }

  // Throws EngineError unless the sizes are positive, `channels` is 1 to 4 and
  // `samples` holds exactly sample_count() values.
  void check() const;
};

// Builds a DecodedImage from interleaved samples; the element type names the
// sample type. Throws EngineError when the sizes do not fit (see check()).
template <typename Sample>
DecodedImage make_image(std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                        std::vector<Sample> samples) {
  DecodedImage image{width, height, channels, std::move(samples)};
  image.check();
  return image;
}

// Largest pixel buffer a decoder allocates: width * height * channels * bytes
// per sample, for the decoded image and for any whole-image buffer on the way.
inline constexpr std::uint64_t kMaxDecodedImageBytes = std::uint64_t{512} << 20;

}  // namespace kovi
