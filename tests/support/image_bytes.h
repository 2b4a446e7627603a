// Byte-level helpers for building and patching image files in tests and
// benchmarks, and the image fixtures of tests/engine/image/data.
#pragma once

#include <ImfRgba.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace kovi::testing {

using Bytes = std::vector<std::uint8_t>;

// The path of a fixture in tests/engine/image/data, and its bytes.
std::filesystem::path image_fixture(std::string_view name);
Bytes read_bytes(const std::filesystem::path& path);

Bytes text_bytes(std::string_view text);

// Stores `value` in `size` bytes at `at`, little- or big-endian.
void put_le(Bytes& data, std::size_t at, std::uint32_t value, int size);
void put_be(Bytes& data, std::size_t at, std::uint32_t value, int size);

// The offset of the first occurrence of `what`; throws when there is none.
std::size_t find(const Bytes& data, std::string_view what);

// The CRC-32 of PNG chunks (and zlib, gzip).
std::uint32_t crc32(const std::uint8_t* p, std::size_t n);

// Sets the value of `tag` in the first directory of a little-endian TIFF
// file, in the tag's own type (SHORT or LONG); throws when the tag is absent.
void put_tiff_tag(Bytes& data, std::uint16_t tag, std::uint32_t value);

// A TIFF file written by libtiff in strips of `rows_per_strip` rows (0: one
// strip of all the rows), or in square tiles of `tile_side` pixels when that
// is set: every sample of pixel (x, y) is value(x, y), or its low bit for
// 1-bit samples. Constants are libtiff's (tiff.h).
struct TiffLayout {
  std::uint16_t compression = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t samples = 1;
  std::uint16_t bits = 8;
  std::uint16_t photometric = 1;  // min-is-black
  std::uint32_t rows_per_strip = 0;
  std::uint32_t tile_side = 0;
};
Bytes tiff_file(const TiffLayout& layout, std::uint8_t (*value)(std::uint32_t x, std::uint32_t y));

// A PNG file written by libpng: width x height pixels of colour type
// `color_type` and `depth` bits per sample (palette files get 2^depth grey
// entries and a tRNS chunk making entry 0 transparent), Adam7-interlaced
// when asked; `rows` holds the rows packed as libpng takes them.
Bytes png_file(std::uint32_t width, std::uint32_t height, int color_type, int depth, bool interlaced,
               const Bytes& rows);

// The bytes a PNG file's IDAT chunks inflate to, and the file with those
// chunks replaced by one that deflates `image_data`.
Bytes png_image_data(const Bytes& png);
Bytes png_with_image_data(const Bytes& png, const Bytes& image_data);

// A BMP file: the file header, a 40-byte information header, the colour
// table (blue, green, red, 0 per entry) and the pixel data.
Bytes bmp_file(std::int32_t width, std::int32_t height, std::uint16_t bits, std::uint32_t compression,
               const Bytes& palette, const Bytes& pixels);

// An OpenEXR file of width x height RGBA pixels (rows top to bottom), written
// by the OpenEXR library with its default compression.
Bytes exr_file(const std::vector<Imf::Rgba>& pixels, int width, int height);

// A JPEG file of width x height pixels of one grey value, written by libjpeg
// in three components (4:4:4) with the densest Huffman tables it can make,
// or arithmetic coded; progressive with libjpeg's script, or in one grey
// component with `scans` when given.
Bytes flat_jpeg_file(int width, int height, bool progressive, bool arithmetic = false,
                     const std::vector<jpeg_scan_info>& scans = {});

}  // namespace kovi::testing
