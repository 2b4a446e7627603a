// Conversion of any decoded layout to 8-bit RGB.
#include "engine/error.h"
#include "engine/image.h"

#include <cmath>

namespace kovi {
namespace {

std::uint8_t to_byte(std::uint8_t v) { return v; }
// round(v * 255 / 65535) = round(v / 257); no tie can occur.
std::uint8_t to_byte(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128u) / 257u); }
std::uint8_t to_byte(float v) {
  // NaN fails both comparisons and lands on 0.
  float clamped = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
  return static_cast<std::uint8_t>(std::lround(clamped * 255.0f));
}

template <typename Sample>
void convert(const std::vector<Sample>& in, std::uint32_t channels, std::uint8_t* out, std::size_t pixels) {
  // Grey (one or two channels) feeds all three outputs; the last channel of
  // two or four is alpha and is skipped.
  bool grey = channels < 3;
  for (std::size_t i = 0; i < pixels; ++i, out += 3) {
    const Sample* p = &in[i * channels];
    if (grey) {
      out[0] = out[1] = out[2] = to_byte(p[0]);
    } else {
      out[0] = to_byte(p[0]), out[1] = to_byte(p[1]), out[2] = to_byte(p[2]);
    }
  }
}

}  // namespace

std::vector<std::uint8_t> to_rgb8(const DecodedImage& image) {
  image.check();
  std::size_t pixels = std::size_t{image.width} * image.height;
  std::vector<std::uint8_t> rgb(pixels * 3);
  std::visit([&](const auto& samples) { convert(samples, image.channels, rgb.data(), pixels); }, image.samples);
  return rgb;
}

}  // namespace kovi
