// farbfeld: "farbfeld", width and height as 32-bit big-endian numbers, then
// 16-bit big-endian RGBA samples row by row. No library decodes it.
#include "engine/error.h"
#include "engine/image/decoders.h"

#include <cstring>

namespace kovi::image {

DecodedImage decode_farbfeld(Bytes data) {
  if (data.size() < 16 || std::memcmp(data.data(), "farbfeld", 8) != 0) {
    throw engine_error("farbfeld: not a farbfeld file");
  }
  std::uint32_t width = load_be32(&data[8]), height = load_be32(&data[12]);
  check_image_size("farbfeld", width, height, 4, 2);
  std::uint64_t count = std::uint64_t{width} * height * 4;
  if ((data.size() - 16) / 2 < count) throw engine_error("farbfeld: data is truncated");
  DecodedImage image = allocate_image<std::uint16_t>("farbfeld", width, height, 4);
  auto& samples = std::get<std::vector<std::uint16_t>>(image.samples);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = load_be16(&data[16 + 2 * i]);
  return image;
}

}  // namespace kovi::image
