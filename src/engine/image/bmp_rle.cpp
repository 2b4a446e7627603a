// BMP pixels compressed with run lengths: RLE8 (compression 1, 8 bits per
// pixel) and RLE4 (compression 2, 4 bits per pixel). stb_image reads neither.
//
// The pixel data is a stream of two-byte codes, rows from the bottom up
// (from the top down when the height is negative):
//   n > 0, v       a run of n pixels of colour index v; in RLE4 the run
//                  alternates between the high and the low nibble of v
//   0, 0           end of line: the next code starts the next row
//   0, 1           end of bitmap
//   0, 2, dx, dy   delta: move dx pixels right and dy rows on
//   0, n (n >= 3)  n literal indices (bytes in RLE8, nibbles in RLE4),
//                  padded to an even number of bytes
// Pixels no code reaches stay black. Runs and literals that reach past the
// row's end are cut at it; a code cut short by the end of the file fails.
#include "engine/error.h"
#include "engine/image/decoders.h"

#include <array>
#include <cstdlib>
#include <vector>

namespace kovi::image {
namespace {

// Follows the codes, calling store(x, row, index) for each pixel they reach
// within the image (row counted in file order). True when the codes end the
// bitmap (end of bitmap, or past the last row), false when the data ends
// first. A code cut short by the end of the data throws.
template <typename Store>
bool follow_codes(Bytes codes, std::uint64_t width, std::uint64_t height, unsigned bits, Store&& store) {
  std::uint64_t x = 0, y = 0;
  auto put = [&](unsigned index) {
    if (x < width && y < height) store(x, y, index);
    ++x;
  };
  std::size_t at = 0;
  auto need = [&](std::size_t n) {
    if (codes.size() - at < n) throw engine_error("BMP: run-length data is truncated");
  };
  while (at < codes.size() && y < height) {
    need(2);
    const std::uint8_t count = codes[at], value = codes[at + 1];
    at += 2;
    if (count > 0) {
      for (unsigned i = 0; i < count && x < width; ++i) {
        put(bits == 8 ? value : (i % 2 == 0 ? value >> 4 : value & 15));
      }
    } else if (value == 0) {
      x = 0, ++y;
    } else if (value == 1) {
      return true;
    } else if (value == 2) {
      need(2);
      x += codes[at], y += codes[at + 1];
      at += 2;
    } else {
      const std::size_t bytes = bits == 8 ? value : (value + 1) / 2;
      need(bytes + bytes % 2);
      for (unsigned i = 0; i < value && x < width; ++i) {
        put(bits == 8 ? codes[at + i] : (i % 2 == 0 ? codes[at + i / 2] >> 4 : codes[at + i / 2] & 15));
      }
      at += bytes + bytes % 2;
    }
  }
  return y >= height;
}

}  // namespace

DecodedImage decode_bmp_rle(Bytes data) {
  // Checked by decode_bmp: "BM", a header of at least 40 bytes, the size.
  const std::uint32_t offset = load_le32(&data[10]), header = load_le32(&data[14]);
  const std::uint32_t width = load_le32(&data[18]);
  const std::int64_t signed_height = std::int32_t(load_le32(&data[22]));
  const bool top_down = signed_height < 0;
  const std::uint32_t height = std::uint32_t(std::llabs(signed_height));
  const std::uint16_t bits = load_le16(&data[28]);
  const std::uint32_t compression = load_le32(&data[30]);
  if ((compression == 1 && bits != 8) || (compression == 2 && bits != 4)) {
    throw engine_error("BMP: run-length compression ", compression, " with ", bits, " bits per pixel is invalid");
  }

  // The colour table: 4 bytes (blue, green, red, unused) per entry.
  std::uint32_t colours = load_le32(&data[46]);
  const std::uint32_t most = 1u << bits;
  if (colours == 0 || colours > most) colours = most;
  const std::uint64_t table = 14 + std::uint64_t{header};
  if (table + 4ull * colours > data.size() || offset > data.size() || offset < table) {
    throw engine_error("BMP: data is truncated");
  }

  // Codes that stop before the end of the bitmap leave the rest black, and
  // cannot be told from a file cut short. They are followed without storing
  // first, and then accepted only for as many pixels as runs of that much data
  // could cover: 255 pixels for each two bytes.
  const Bytes codes = data.subspan(offset);
  if (!follow_codes(codes, width, height, bits, [](std::uint64_t, std::uint64_t, unsigned) {})) {
    check_data_size("BMP", width, height, offset + 2 * least_bytes(std::uint64_t{width} * height, 255),
                    data.size());
  }

  std::vector<std::array<std::uint8_t, 3>> palette(most, {0, 0, 0});
  for (std::uint32_t i = 0; i < colours; ++i) {
    const std::uint8_t* entry = &data[table + 4 * i];
    palette[i] = {entry[2], entry[1], entry[0]};
  }
  DecodedImage image = allocate_image<std::uint8_t>("BMP", width, height, 3);
  auto& rgb = std::get<std::vector<std::uint8_t>>(image.samples);
  follow_codes(codes, width, height, bits, [&](std::uint64_t x, std::uint64_t y, unsigned index) {
    const std::size_t row = top_down ? y : height - 1 - y;
    const auto& colour = palette[index & (most - 1)];
    std::uint8_t* p = &rgb[(row * width + x) * 3];
    p[0] = colour[0], p[1] = colour[1], p[2] = colour[2];
  });
  return image;
}

}  // namespace kovi::image
