// DirectDraw Surface: the first surface (top mip level) of the file.
//
// No library on the system decodes DDS, so this is our own: the block
// compressed formats BC1 (DXT1), BC2 (DXT3) and BC3 (DXT5), given by a
// FourCC or by a DX10 header, and uncompressed pixels described by bit masks
// (RGB, RGBA, luminance, luminance with alpha). Block formats decode to RGBA.
//
// Layout: "DDS ", a 124-byte header (height at 12, width at 16, pixel format
// at 76: flags at 80, FourCC at 84, bit count at 88, masks R, G, B, A at 92),
// an optional 20-byte DX10 header (DXGI format first), then the pixels.
#include "engine/error.h"
#include "engine/image/decoders.h"

#include <array>
#include <bit>
#include <cstring>

namespace kovi::image {
namespace {

constexpr std::uint32_t kAlphaPixels = 0x1, kFourCC = 0x4, kRgb = 0x40, kLuminance = 0x20000;

constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
         std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

enum class Block { Bc1, Bc2, Bc3 };

using Rgba = std::array<std::uint8_t, 4>;

Rgba rgb565(std::uint16_t v) {
  auto expand = [](unsigned value, int bits) {
    return std::uint8_t((value << (8 - bits)) | (value >> (2 * bits - 8)));
  };
  return {expand(v >> 11, 5), expand((v >> 5) & 63, 6), expand(v & 31, 5), 255};
}

Rgba mix(const Rgba& a, const Rgba& b, unsigned wa, unsigned wb) {
  Rgba out{};
  for (int c = 0; c < 3; ++c) out[c] = std::uint8_t((a[c] * wa + b[c] * wb + (wa + wb) / 2) / (wa + wb));
  out[3] = 255;
  return out;
}

// One 4x4 colour block (8 bytes) into `texels` (row-major). BC1 blocks whose
// first endpoint is not above the second use three colours and transparent.
void decode_colour_block(const std::uint8_t* block, bool bc1, Rgba (&texels)[16]) {
  std::uint16_t c0 = load_le16(block), c1 = load_le16(block + 2);
  Rgba palette[4] = {rgb565(c0), rgb565(c1)};
  if (!bc1 || c0 > c1) {
    palette[2] = mix(palette[0], palette[1], 2, 1);
    palette[3] = mix(palette[0], palette[1], 1, 2);
  } else {
    palette[2] = mix(palette[0], palette[1], 1, 1);
    palette[3] = {0, 0, 0, 0};
  }
  std::uint32_t indices = load_le32(block + 4);
  for (int i = 0; i < 16; ++i) texels[i] = palette[(indices >> (2 * i)) & 3];
}

// BC3's alpha block: two endpoints and 3-bit indices into 8 levels.
void decode_alpha_block(const std::uint8_t* block, Rgba (&texels)[16]) {
  unsigned a0 = block[0], a1 = block[1];
  unsigned levels[8] = {a0, a1};
  if (a0 > a1) {
    for (unsigned i = 1; i < 7; ++i) levels[i + 1] = ((7 - i) * a0 + i * a1 + 3) / 7;
  } else {
    for (unsigned i = 1; i < 5; ++i) levels[i + 1] = ((5 - i) * a0 + i * a1 + 2) / 5;
    levels[6] = 0, levels[7] = 255;
  }
  std::uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= std::uint64_t{block[2 + i]} << (8 * i);
  for (int i = 0; i < 16; ++i) texels[i][3] = std::uint8_t(levels[(bits >> (3 * i)) & 7]);
}

DecodedImage decode_blocks(Bytes pixels, std::uint32_t width, std::uint32_t height, Block kind) {
  std::size_t block_bytes = kind == Block::Bc1 ? 8 : 16;
  std::size_t blocks_x = (std::size_t{width} + 3) / 4, blocks_y = (std::size_t{height} + 3) / 4;
  if (pixels.size() / block_bytes / blocks_x < blocks_y) throw engine_error("DDS: data is truncated");
  DecodedImage image = allocate_image<std::uint8_t>("DDS", width, height, 4);
  auto& rgba = std::get<std::vector<std::uint8_t>>(image.samples);
  for (std::size_t by = 0; by < blocks_y; ++by) {
    for (std::size_t bx = 0; bx < blocks_x; ++bx) {
      const std::uint8_t* block = pixels.data() + (by * blocks_x + bx) * block_bytes;
      Rgba texels[16];
      decode_colour_block(block + block_bytes - 8, kind == Block::Bc1, texels);
      if (kind == Block::Bc2) {
        for (int i = 0; i < 16; ++i) texels[i][3] = std::uint8_t(((block[i / 2] >> (4 * (i % 2))) & 15) * 17);
      } else if (kind == Block::Bc3) {
        decode_alpha_block(block, texels);
      }
      for (std::size_t i = 0; i < 16; ++i) {
        std::size_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
        if (x < width && y < height) std::memcpy(&rgba[(y * width + x) * 4], texels[i].data(), 4);
      }
    }
  }
  return image;
}

struct Masks {
  std::uint32_t bits = 0;
  std::uint32_t channel[4] = {};  // R, G, B, A (R alone for luminance)
  std::uint32_t channels = 0;     // 1 to 4
  bool luminance = false;
};

// A channel value under `mask`, scaled to 0..255. In 64 bits: a channel of
// more than 24 bits times 255 does not fit in 32.
std::uint8_t extract(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0) return 255;
  int shift = std::countr_zero(mask);
  std::uint64_t max = mask >> shift;
  std::uint64_t value = (pixel & mask) >> shift;
  return std::uint8_t((value * 255 + max / 2) / max);
}

DecodedImage decode_masked(Bytes pixels, std::uint32_t width, std::uint32_t height, const Masks& masks) {
  if (masks.bits != 8 && masks.bits != 16 && masks.bits != 24 && masks.bits != 32) {
    throw engine_error("DDS: ", masks.bits, " bits per pixel are not supported");
  }
  std::size_t pixel_bytes = masks.bits / 8, row_bytes = std::size_t{width} * pixel_bytes;
  if (pixels.size() / row_bytes < height) throw engine_error("DDS: data is truncated");
  DecodedImage image = allocate_image<std::uint8_t>("DDS", width, height, masks.channels);
  auto& out = std::get<std::vector<std::uint8_t>>(image.samples);
  std::size_t c_colour = masks.luminance ? 1 : 3;
  for (std::size_t i = 0, n = std::size_t{width} * height; i < n; ++i) {
    std::uint32_t pixel = 0;
    for (std::size_t b = 0; b < pixel_bytes; ++b) pixel |= std::uint32_t{pixels[i * pixel_bytes + b]} << (8 * b);
    std::uint8_t* p = &out[i * masks.channels];
    for (std::size_t c = 0; c < c_colour; ++c) p[c] = extract(pixel, masks.channel[c]);
    if (masks.channels > c_colour) p[c_colour] = extract(pixel, masks.channel[3]);
  }
  return image;
}

// DXGI formats of the DX10 header that decode here.
DecodedImage decode_dx10(Bytes pixels, std::uint32_t width, std::uint32_t height, std::uint32_t dxgi) {
  switch (dxgi) {
    case 71: case 72: return decode_blocks(pixels, width, height, Block::Bc1);
    case 74: case 75: return decode_blocks(pixels, width, height, Block::Bc2);
    case 77: case 78: return decode_blocks(pixels, width, height, Block::Bc3);
    case 28: case 29: return decode_masked(pixels, width, height, {32, {0xff, 0xff00, 0xff0000, 0xff000000u}, 4});
    case 87: case 91: return decode_masked(pixels, width, height, {32, {0xff0000, 0xff00, 0xff, 0xff000000u}, 4});
    case 88: case 93: return decode_masked(pixels, width, height, {32, {0xff0000, 0xff00, 0xff, 0}, 3});
  }
  throw engine_error("DDS: DXGI format ", dxgi, " is not supported");
}

}  // namespace

DecodedImage decode_dds(Bytes data) {
  if (data.size() < 128 || std::memcmp(data.data(), "DDS ", 4) != 0 || load_le32(&data[4]) != 124) {
    throw engine_error("DDS: not a DDS file");
  }
  std::uint32_t height = load_le32(&data[12]), width = load_le32(&data[16]);
  std::uint32_t flags = load_le32(&data[80]), code = load_le32(&data[84]);
  check_image_size("DDS", width, height, 4, 1);

  if (flags & kFourCC) {
    if (code == fourcc("DX10")) {
      if (data.size() < 148) throw engine_error("DDS: DX10 header is truncated");
      return decode_dx10(data.subspan(148), width, height, load_le32(&data[128]));
    }
    Bytes pixels = data.subspan(128);
    if (code == fourcc("DXT1")) return decode_blocks(pixels, width, height, Block::Bc1);
    if (code == fourcc("DXT3")) return decode_blocks(pixels, width, height, Block::Bc2);
    if (code == fourcc("DXT5")) return decode_blocks(pixels, width, height, Block::Bc3);
    char name[5] = {char(code), char(code >> 8), char(code >> 16), char(code >> 24), 0};
    throw engine_error("DDS: compression \"", name, "\" is not supported");
  }
  Masks masks;
  masks.bits = load_le32(&data[88]);
  for (int c = 0; c < 4; ++c) masks.channel[c] = load_le32(&data[92 + 4 * c]);
  bool alpha = flags & kAlphaPixels;
  if (flags & kRgb) {
    masks.channels = alpha ? 4 : 3;
  } else if (flags & kLuminance) {
    masks.luminance = true;
    masks.channels = alpha ? 2 : 1;
  } else {
    throw engine_error("DDS: pixel format is not supported");
  }
  if (!alpha) masks.channel[3] = 0;
  return decode_masked(data.subspan(128), width, height, masks);
}

}  // namespace kovi::image
