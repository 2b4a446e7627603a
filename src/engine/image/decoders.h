// The per-format decoders behind decode_image (src/engine/image.h).
//
// Each takes the whole file in memory and returns the image in the file's own
// layout, or throws EngineError whose message starts with the format's name.
// None reads outside `data`, and none allocates a pixel buffer before
// check_image_size has accepted the size the header declares and, where the
// format bounds it, check_data_size the data that size needs.
#pragma once

#include "engine/image/decoded_image.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace kovi::image {

using Bytes = std::span<const std::uint8_t>;

DecodedImage decode_png(Bytes data);
DecodedImage decode_jpeg(Bytes data);
DecodedImage decode_gif(Bytes data);
DecodedImage decode_webp(Bytes data);
DecodedImage decode_bmp(Bytes data);
DecodedImage decode_ico(Bytes data);
DecodedImage decode_tiff(Bytes data);
DecodedImage decode_tga(Bytes data);
DecodedImage decode_dds(Bytes data);
DecodedImage decode_pnm(Bytes data);
DecodedImage decode_farbfeld(Bytes data);
DecodedImage decode_hdr(Bytes data);
DecodedImage decode_exr(Bytes data);
DecodedImage decode_qoi(Bytes data);

// The part of decode_bmp for run-length compressed pixels, given a file whose
// signature, header length (40 bytes or more) and size decode_bmp checked.
DecodedImage decode_bmp_rle(Bytes data);

// Throws EngineError "<format>: image of W x H pixels is too large ..." unless
// both sides are positive, width * height stays within max_image_pixels() and
// width * height * channels * sample_bytes within kMaxDecodedImageBytes.
void check_image_size(std::string_view format, std::uint64_t width, std::uint64_t height,
                      std::uint64_t channels, std::uint64_t sample_bytes);

// Throws EngineError "<format>: data is truncated: W x H pixels need at least
// N bytes, the file has M" when `available` (M) is below `needed` (N): the
// check a decoder makes before allocating, with the least data that can hold
// a width x height raster in its format. `holder` names what holds the data.
void check_data_size(std::string_view format, std::uint64_t width, std::uint64_t height, std::uint64_t needed,
                     std::uint64_t available, std::string_view holder = "the file has");

// The least number of bytes that expand to `bytes` at `ratio` bytes (or
// pixels) per byte; for sizes already within check_image_size.
constexpr std::uint64_t least_bytes(std::uint64_t bytes, std::uint64_t ratio) { return (bytes + ratio - 1) / ratio; }

// A zero-filled image of the given layout, after check_image_size.
template <typename Sample>
DecodedImage allocate_image(std::string_view format, std::uint32_t width, std::uint32_t height,
                            std::uint32_t channels) {
  check_image_size(format, width, height, channels, sizeof(Sample));
  DecodedImage image{width, height, channels, std::vector<Sample>()};
  std::get<std::vector<Sample>>(image.samples).resize(image.sample_count());
  return image;
}

// Big- and little-endian reads of unaligned integers; the caller checks bounds.
inline std::uint16_t load_le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
inline std::uint16_t load_be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
         std::uint32_t(p[3]);
}

}  // namespace kovi::image
