// PNG through libpng.
//
// libpng reports errors by longjmp. A longjmp must never cross a C++ frame
// that owns objects, so the two steps that call into libpng (header, rows)
// are plain functions whose only locals are pointers and integers; all
// allocation happens in decode_png between them.
//
// Before the rows are allocated, the image data must be able to hold them:
// the file at deflate's largest ratio, and then the IDAT stream itself,
// inflated into a scratch buffer and counted. A palette or low-depth file
// expands manyfold on the way to samples, so a few kilobytes of data could
// otherwise claim the whole pixel limit and fail only once the rows ran out.
#include "engine/error.h"
#include "engine/image/decoders.h"

#include <png.h>
#include <zlib.h>

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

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
  bool interlaced = false;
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
  layout->interlaced = png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7;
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

// The bytes the image data inflates to: the rows of each interlace pass (one
// pass when not interlaced), each with its filter byte.
std::uint64_t filtered_bytes(const PngLayout& layout) {
  struct Pass {
    std::uint32_t x0, y0, dx, dy;
  };
  static constexpr Pass kWhole[] = {{0, 0, 1, 1}};
  static constexpr Pass kAdam7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::uint64_t bytes = 0;
  for (const Pass& pass : layout.interlaced ? std::span<const Pass>(kAdam7) : std::span<const Pass>(kWhole)) {
    if (layout.width <= pass.x0 || layout.height <= pass.y0) continue;
    const std::uint64_t columns = (layout.width - pass.x0 + pass.dx - 1) / pass.dx;
    const std::uint64_t rows = (layout.height - pass.y0 + pass.dy - 1) / pass.dy;
    bytes += rows * (1 + least_bytes(columns * layout.stored_bits, 8));
  }
  return bytes;
}

// Inflates the IDAT chunks, in order, into a scratch buffer until `wanted`
// bytes have come out; returns how many did, fewer when the stream ends,
// breaks or runs out of chunks first. libpng later reads the same stream.
std::uint64_t inflated_bytes(Bytes data, std::uint64_t wanted) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw engine_error("PNG: cannot create the decoder");
  struct End {
    z_stream& stream;
    ~End() { inflateEnd(&stream); }
  } end{stream};
  std::vector<Bytef> scratch(std::size_t{1} << 16);
  std::uint64_t count = 0;
  bool in_image_data = false;
  // After the 8-byte signature, chunks of a 4-byte length, a 4-byte type,
  // the data and a 4-byte CRC.
  for (std::size_t at = 8; at + 12 <= data.size() && count < wanted;) {
    const std::uint32_t length = load_be32(&data[at]);
    if (length > data.size() - at - 12) break;
    const bool idat = std::memcmp(&data[at + 4], "IDAT", 4) == 0;
    if (!idat && in_image_data) break;
    in_image_data = idat;
    stream.next_in = const_cast<Bytef*>(&data[at + 8]);
    stream.avail_in = idat ? length : 0;
    while (stream.avail_in > 0 && count < wanted) {
      stream.next_out = scratch.data();
      stream.avail_out = static_cast<uInt>(scratch.size());
      const int status = inflate(&stream, Z_NO_FLUSH);
      count += scratch.size() - stream.avail_out;
      if (status != Z_OK) return count;
    }
    at += 12 + std::size_t{length};
  }
  return count;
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
  const std::uint64_t rows = filtered_bytes(layout);
  check_data_size("PNG", layout.width, layout.height, rows, inflated_bytes(data, rows),
                  "its image data inflates to");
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
