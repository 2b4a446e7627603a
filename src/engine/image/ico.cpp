// ICO (and CUR): the largest image of the icon directory.
//
// An entry holds either a whole PNG file, decoded as PNG, or a BMP without
// its file header whose height counts two bitmaps: the colour bitmap, then a
// 1-bit mask (1 = transparent). The colour bitmap is given a file header and
// decoded as BMP; below 32 bits per pixel the mask becomes the alpha channel.
#include "engine/error.h"
#include "engine/image/decoders.h"

#include <cstring>

namespace kovi::image {
namespace {

struct Entry {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint64_t area = 0;
  std::uint32_t bits = 0;
};

Entry largest_entry(Bytes data) {
  if (data.size() < 6 || load_le16(&data[0]) != 0 || (load_le16(&data[2]) != 1 && load_le16(&data[2]) != 2)) {
    throw engine_error("ICO: not an icon file");
  }
  std::uint32_t count = load_le16(&data[4]);
  if (count == 0) throw engine_error("ICO: the icon holds no image");
  if (data.size() < 6 + 16 * std::size_t{count}) throw engine_error("ICO: directory is truncated");
  Entry best;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &data[6 + 16 * i];
    Entry entry{load_le32(e + 12), load_le32(e + 8), std::uint64_t(e[0] ? e[0] : 256) * (e[1] ? e[1] : 256),
                load_le16(e + 6)};
    if (i == 0 || entry.area > best.area || (entry.area == best.area && entry.bits > best.bits)) best = entry;
  }
  if (best.offset > data.size() || best.size > data.size() - best.offset) {
    throw engine_error("ICO: image data lies outside the file (truncated)");
  }
  return best;
}

DecodedImage decode_dib(Bytes dib) {
  if (dib.size() < 40) throw engine_error("ICO: bitmap header is truncated");
  std::uint32_t header_size = load_le32(&dib[0]);
  auto width = static_cast<std::int32_t>(load_le32(&dib[4]));
  auto double_height = static_cast<std::int32_t>(load_le32(&dib[8]));
  std::uint32_t bits = load_le16(&dib[14]);
  std::uint32_t compression = load_le32(&dib[16]);
  std::uint32_t colors_used = load_le32(&dib[32]);
  if (header_size < 40 || header_size > dib.size()) throw engine_error("ICO: invalid bitmap header");
  if (width <= 0 || double_height <= 1) throw engine_error("ICO: invalid bitmap size");
  std::uint32_t height = static_cast<std::uint32_t>(double_height) / 2;
  check_image_size("ICO", width, height, 4, 1);

  std::uint64_t palette = bits <= 8 ? std::uint64_t{colors_used ? colors_used : 1u << bits} * 4 : 0;
  std::uint64_t masks = header_size == 40 && compression == 3 ? 12 : 0;
  std::uint64_t pixels_at = header_size + masks + palette;
  std::uint64_t colour_row = (std::uint64_t{static_cast<std::uint32_t>(width)} * bits + 31) / 32 * 4;
  std::uint64_t mask_at = pixels_at + colour_row * height;
  std::uint64_t mask_row = (std::uint64_t{static_cast<std::uint32_t>(width)} + 31) / 32 * 4;
  bool masked = bits < 32;
  if (mask_at > dib.size() || (masked && mask_row * height > dib.size() - mask_at)) {
    throw engine_error("ICO: bitmap data is truncated");
  }

  // BMP file header ("BM", file size, reserved, offset of the pixels), then
  // the bitmap with the height of the colour bitmap alone.
  std::vector<std::uint8_t> bmp(14 + mask_at);
  auto store_le32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = std::uint8_t(v >> (8 * i));
  };
  bmp[0] = 'B', bmp[1] = 'M';
  store_le32(2, static_cast<std::uint32_t>(bmp.size()));
  store_le32(10, static_cast<std::uint32_t>(14 + pixels_at));
  std::memcpy(&bmp[14], dib.data(), mask_at);
  store_le32(14 + 8, height);
  DecodedImage colour = decode_bmp(bmp);
  if (!masked || colour.channels != 3) return colour;

  DecodedImage image = allocate_image<std::uint8_t>("ICO", colour.width, colour.height, 4);
  const auto& rgb = std::get<std::vector<std::uint8_t>>(colour.samples);
  auto& rgba = std::get<std::vector<std::uint8_t>>(image.samples);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Mask rows are stored bottom-up.
    const std::uint8_t* mask = dib.data() + mask_at + mask_row * (image.height - 1 - y);
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::size_t i = std::size_t{y} * image.width + x;
      std::memcpy(&rgba[4 * i], &rgb[3 * i], 3);
      rgba[4 * i + 3] = (mask[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
    }
  }
  return image;
}

}  // namespace

DecodedImage decode_ico(Bytes data) {
  Entry entry = largest_entry(data);
  Bytes image = data.subspan(entry.offset, entry.size);
  static constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (image.size() >= 8 && std::memcmp(image.data(), kPngSignature, 8) == 0) return decode_png(image);
  return decode_dib(image);
}

}  // namespace kovi::image
