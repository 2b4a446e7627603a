// PNG through libpng.
//
// libpng reports errors by longjmp. A longjmp must never cross a C++ frame
// that owns objects, so the two steps that call into libpng (header, rows)
// are plain functions whose only locals are pointers and integers; all
// allocation happens in decode_png between them.
#include "engine/error.h"
#include "engine/image/decoders.h"

#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace kovi::image {
namespace {

struct PngReader {
  Bytes data;
  std::size_t position = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[256] = "";
};

void on_error(png_structp png, png_const_charp message) {
  auto* reader = static_cast<PngReader*>(png_get_error_ptr(png));
  std::snprintf(reader->message, sizeof reader->message, "%s", message);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  if (reader->data.size() - reader->position < length) png_error(png, "unexpected end of data (truncated file)");
  std::memcpy(out, reader->data.data() + reader->position, length);
  reader->position += length;
}

struct PngLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
  std::uint32_t bit_depth = 0;
  std::uint32_t stored_bits = 0;  // per pixel, as stored before the transforms
};

// Deflate gives at most 1032 bytes for one: a 258-byte match in two 1-bit codes.
constexpr std::uint64_t kDeflateMostExpansion = 1032;

// Reads the header and sets the transforms that give 8- or 16-bit grey, grey
// with alpha, RGB or RGBA samples in host byte order. False on a libpng error.
bool read_header(PngReader* reader, PngLayout* layout) {
  if (setjmp(png_jmpbuf(reader->png))) return false;
  png_structp png = reader->png;
  png_infop info = reader->info;
  png_set_read_fn(png, reader, on_read);
  png_read_info(png, info);
  int color_type = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  layout->stored_bits = std::uint32_t(depth) * png_get_channels(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  layout->width = png_get_image_width(png, info);
  layout->height = png_get_image_height(png, info);
  layout->channels = png_get_channels(png, info);
  layout->bit_depth = png_get_bit_depth(png, info);
  return true;
}

bool read_rows(PngReader* reader, png_bytepp rows) {
  if (setjmp(png_jmpbuf(reader->png))) return false;
  png_read_image(reader->png, rows);
  return true;
}

template <typename Sample>
void read_pixels(PngReader& reader, DecodedImage& image) {
  auto& samples = std::get<std::vector<Sample>>(image.samples);
  std::vector<png_bytep> rows(image.height);
  std::size_t row_samples = std::size_t{image.width} * image.channels;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = reinterpret_cast<png_bytep>(samples.data() + y * row_samples);
  }
  if (!read_rows(&reader, rows.data())) throw engine_error("PNG: ", reader.message);
}

}  // namespace

DecodedImage decode_png(Bytes data) {
  PngReader reader{data};
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, on_error, on_warning);
  if (reader.png) reader.info = png_create_info_struct(reader.png);
  struct Cleanup {
    PngReader& reader;
    ~Cleanup() { png_destroy_read_struct(&reader.png, reader.info ? &reader.info : nullptr, nullptr); }
  } cleanup{reader};
  if (!reader.info) throw engine_error("PNG: cannot create the decoder");

  PngLayout layout;
  if (!read_header(&reader, &layout)) throw engine_error("PNG: ", reader.message);
  // The rows, filter bytes aside, are inflated from the file's image data.
  check_image_size("PNG", layout.width, layout.height, layout.channels, layout.bit_depth / 8);
  const std::uint64_t stored = least_bytes(std::uint64_t{layout.width} * layout.height * layout.stored_bits, 8);
  check_data_size("PNG", layout.width, layout.height, least_bytes(stored, kDeflateMostExpansion), data.size());
  if (layout.bit_depth == 16) {
    DecodedImage image = allocate_image<std::uint16_t>("PNG", layout.width, layout.height, layout.channels);
    read_pixels<std::uint16_t>(reader, image);
    return image;
  }
  DecodedImage image = allocate_image<std::uint8_t>("PNG", layout.width, layout.height, layout.channels);
  read_pixels<std::uint8_t>(reader, image);
  return image;
}

}  // namespace kovi::image
