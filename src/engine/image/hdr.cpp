// Radiance HDR (RGBE): linear float RGB.
//
// Our own decoder: stb_image's loops forever on a run-length count of 0,
// which any corrupt or truncated file can hold.
//
// Layout: "#?" program line, header lines up to an empty line (FORMAT must
// be 32-bit_rle_rgbe when given), the resolution line "-Y height +X width",
// then one scanline after another. A scanline of width 8 to 32767 that
// starts with 2, 2 and the width as 16 bits is run-length coded channel by
// channel (count > 128: a run of count - 128 copies of the next byte, else
// count literal bytes); any other scanline is width flat RGBE pixels.
// Pixel (r, g, b, e) is (r, g, b) * 2^(e - 136), or black for e = 0.
#include "engine/error.h"
#include "engine/image/decoders.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace kovi::image {
namespace {

class HdrReader {
 public:
  explicit HdrReader(Bytes data) : data_(data) {}

  // One header line without its line feed; fails at the end of the data.
  std::string line() {
    std::string text;
    for (;;) {
      if (position_ >= data_.size()) throw engine_error("HDR: header is truncated");
      char c = static_cast<char>(data_[position_++]);
      if (c == '\n') return text;
      if (text.size() > 4096) throw engine_error("HDR: header line is too long");
      text += c;
    }
  }

  std::size_t position() const { return position_; }

  const std::uint8_t* take(std::size_t n) {
    if (data_.size() - position_ < n) throw engine_error("HDR: data is truncated");
    const std::uint8_t* p = data_.data() + position_;
    position_ += n;
    return p;
  }

 private:
  Bytes data_;
  std::size_t position_ = 0;
};

void store_rgbe(const std::uint8_t* rgbe, float* out) {
  if (rgbe[3] == 0) {
    out[0] = out[1] = out[2] = 0.0f;
    return;
  }
  float scale = std::ldexp(1.0f, int(rgbe[3]) - 136);
  for (int c = 0; c < 3; ++c) out[c] = float(rgbe[c]) * scale;
}

// The four channel runs of one run-length coded scanline into `rgbe`.
void read_rle_scanline(HdrReader& in, std::uint32_t width, std::vector<std::uint8_t>& rgbe) {
  for (int c = 0; c < 4; ++c) {
    for (std::uint32_t x = 0; x < width;) {
      unsigned count = *in.take(1);
      bool run = count > 128;
      if (run) count -= 128;
      if (count == 0 || count > width - x) throw engine_error("HDR: invalid run length in a scanline");
      if (run) {
        std::uint8_t value = *in.take(1);
        for (unsigned k = 0; k < count; ++k) rgbe[4 * (x++) + c] = value;
      } else {
        const std::uint8_t* bytes = in.take(count);
        for (unsigned k = 0; k < count; ++k) rgbe[4 * (x++) + c] = bytes[k];
      }
    }
  }
}

}  // namespace

DecodedImage decode_hdr(Bytes data) {
  HdrReader in(data);
  if (in.line().rfind("#?", 0) != 0) throw engine_error("HDR: not a Radiance HDR file");
  for (std::string line = in.line(); !line.empty(); line = in.line()) {
    if (line.rfind("FORMAT=", 0) == 0 && line != "FORMAT=32-bit_rle_rgbe") {
      throw engine_error("HDR: format \"", line.substr(7), "\" is not supported");
    }
  }
  std::string resolution = in.line();
  unsigned long height = 0, width = 0;
  int used = 0;
  if (std::sscanf(resolution.c_str(), "-Y %lu +X %lu%n", &height, &width, &used) != 2 ||
      std::size_t(used) != resolution.size()) {
    throw engine_error("HDR: unsupported resolution line \"", resolution, "\"");
  }
  check_image_size("HDR", width, height, 3, 4);
  // The least a scanline takes: flat, 4 bytes a pixel; run-length coded, its
  // 4-byte start and a run of at most 127 pixels per 2 bytes in each channel.
  const bool rle_width = width >= 8 && width <= 0x7fff;
  const std::uint64_t least_scanline = rle_width ? 4 + 4 * 2 * least_bytes(width, 127) : 4 * std::uint64_t{width};
  check_data_size("HDR", width, height, in.position() + least_scanline * height, data.size());

  DecodedImage image = allocate_image<float>("HDR", std::uint32_t(width), std::uint32_t(height), 3);
  auto& out = std::get<std::vector<float>>(image.samples);
  std::vector<std::uint8_t> rgbe(width * 4);
  for (std::size_t y = 0; y < height; ++y) {
    float* row = out.data() + y * width * 3;
    const std::uint8_t* start = in.take(4);
    bool rle = rle_width && start[0] == 2 && start[1] == 2 && !(start[2] & 0x80);
    if (rle) {
      if ((std::uint32_t(start[2]) << 8 | start[3]) != width) throw engine_error("HDR: scanline width mismatch");
      read_rle_scanline(in, std::uint32_t(width), rgbe);
      for (std::size_t x = 0; x < width; ++x) store_rgbe(&rgbe[4 * x], row + 3 * x);
    } else {
      store_rgbe(start, row);
      const std::uint8_t* rest = in.take((width - 1) * 4);
      for (std::size_t x = 1; x < width; ++x) store_rgbe(rest + 4 * (x - 1), row + 3 * x);
    }
  }
  return image;
}

}  // namespace kovi::image
