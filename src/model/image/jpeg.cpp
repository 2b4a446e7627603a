// JPEG through libjpeg(-turbo).
//
// libjpeg reports errors through error_exit, which here longjmps back into
// the step that called the library. As in png.cpp, those steps own no C++
// objects; allocation happens between them.
//
// libjpeg only warns on a truncated file and pads the missing scans with
// grey; a truncated file is turned into an error instead, like any other
// format. Other warnings (stray bytes between markers) are tolerated.
//
// The work is bounded by the data before libjpeg decodes: a Huffman-coded
// file spends at least one bit on each 8 x 8 block of each component (its DC
// difference), so it must hold a bit per block; a scan whose data ends early
// at a marker would otherwise be decoded whole from padding. Arithmetic
// coding may take far less, so only the pixel limit bounds its blocks.
#include "model/error.h"
#include "model/image/decoders.h"

#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>

namespace kovi::image {
namespace {

struct JpegReader {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  std::jmp_buf jump{};
  bool created = false;
  char message[JMSG_LENGTH_MAX] = "";
};

// jpeg_create_decompress keeps client_data, which points back to the reader.
JpegReader* reader_of(j_common_ptr cinfo) { return static_cast<JpegReader*>(cinfo->client_data); }

[[noreturn]] void on_error(j_common_ptr cinfo) {
  JpegReader* reader = reader_of(cinfo);
  (*cinfo->err->format_message)(cinfo, reader->message);
  std::longjmp(reader->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
  if (level == -1 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_error(cinfo);
}

std::uint64_t blocks_of(const jpeg_component_info& component) {
  return std::uint64_t{component.width_in_blocks} * component.height_in_blocks;
}

struct JpegLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t components = 0;
  bool cmyk = false;
  bool adobe = false;
  bool huffman = false;
  std::uint64_t blocks = 0;  // of all components
};

bool read_header(JpegReader* reader, const std::uint8_t* data, unsigned long size, JpegLayout* layout) {
  if (setjmp(reader->jump)) return false;
  jpeg_create_decompress(&reader->cinfo);
  reader->created = true;
  jpeg_mem_src(&reader->cinfo, data, size);
  jpeg_read_header(&reader->cinfo, TRUE);
  layout->huffman = !reader->cinfo.arith_code;
  for (int i = 0; i < reader->cinfo.num_components; ++i) layout->blocks += blocks_of(reader->cinfo.comp_info[i]);
  J_COLOR_SPACE in = reader->cinfo.jpeg_color_space;
  if (in == JCS_GRAYSCALE) {
    reader->cinfo.out_color_space = JCS_GRAYSCALE;
  } else if (in == JCS_CMYK || in == JCS_YCCK) {
    reader->cinfo.out_color_space = JCS_CMYK;
  } else {
    reader->cinfo.out_color_space = JCS_RGB;
  }
  jpeg_calc_output_dimensions(&reader->cinfo);
  layout->width = reader->cinfo.output_width;
  layout->height = reader->cinfo.output_height;
  layout->components = reader->cinfo.output_components;
  layout->cmyk = reader->cinfo.out_color_space == JCS_CMYK;
  layout->adobe = reader->cinfo.saw_Adobe_marker;
  return true;
}

bool read_rows(JpegReader* reader, std::uint8_t* out, std::size_t row_bytes) {
  if (setjmp(reader->jump)) return false;
  jpeg_start_decompress(&reader->cinfo);
  while (reader->cinfo.output_scanline < reader->cinfo.output_height) {
    JSAMPROW row = out + row_bytes * reader->cinfo.output_scanline;
    jpeg_read_scanlines(&reader->cinfo, &row, 1);
  }
  return true;
}

// CMYK to RGB by multiplying out the ink. Adobe writes CMYK inverted
// (255 = no ink), which is what the product form expects.
DecodedImage cmyk_to_rgb(const std::vector<std::uint8_t>& cmyk, std::uint32_t width, std::uint32_t height,
                         bool inverted) {
  DecodedImage image = allocate_image<std::uint8_t>("JPEG", width, height, 3);
  auto& rgb = std::get<std::vector<std::uint8_t>>(image.samples);
  for (std::size_t i = 0, n = std::size_t{width} * height; i < n; ++i) {
    unsigned k = inverted ? cmyk[4 * i + 3] : 255 - cmyk[4 * i + 3];
    for (int c = 0; c < 3; ++c) {
      unsigned ink = inverted ? cmyk[4 * i + c] : 255 - cmyk[4 * i + c];
      rgb[3 * i + c] = std::uint8_t((ink * k + 127) / 255);
    }
  }
  return image;
}

}  // namespace

DecodedImage decode_jpeg(Bytes data) {
  JpegReader reader;
  reader.cinfo.err = jpeg_std_error(&reader.errors);
  reader.errors.error_exit = on_error;
  reader.errors.emit_message = on_message;
  reader.cinfo.client_data = &reader;
  struct Cleanup {
    JpegReader& reader;
    ~Cleanup() {
      if (reader.created) jpeg_destroy_decompress(&reader.cinfo);
    }
  } cleanup{reader};

  JpegLayout layout;
  if (!read_header(&reader, data.data(), static_cast<unsigned long>(data.size()), &layout)) {
    throw engine_error("JPEG: ", reader.message);
  }
  check_image_size("JPEG", layout.width, layout.height, layout.components, 1);
  if (layout.huffman) check_data_size("JPEG", layout.width, layout.height, least_bytes(layout.blocks, 8), data.size());
  DecodedImage image = allocate_image<std::uint8_t>("JPEG", layout.width, layout.height, layout.components);
  auto& samples = std::get<std::vector<std::uint8_t>>(image.samples);
  if (!read_rows(&reader, samples.data(), std::size_t{layout.width} * layout.components)) {
    throw engine_error("JPEG: ", reader.message);
  }
  if (layout.cmyk) return cmyk_to_rgb(samples, layout.width, layout.height, layout.adobe);
  return image;
}

}  // namespace kovi::image
