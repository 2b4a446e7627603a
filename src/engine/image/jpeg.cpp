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
//
// Each scan of a progressive or multi-scan file passes over every block of
// its components, however little data it has. The blocks of all scans are
// held to kMostScanBlocksPerByte per byte of the file and kMostPassesOverImage
// times the image's blocks. libjpeg's whole-image buffers, kept by those
// files, stay within kMaxDecodedImageBytes like every other decoder's.
#include "engine/error.h"
#include "engine/image/decoders.h"

#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>

namespace kovi::image {
namespace {

// The blocks that the scans of a multi-scan file may pass over in all: 256
// per byte of the file, and 16 times the image's blocks. The ten or so scans
// of a progressive photo stay far below the first, even for a blank page at
// the least data Huffman coding allows; arithmetic coding may code such a
// page in a few hundred bytes, and stays below the second.
constexpr std::uint64_t kMostScanBlocksPerByte = 256;
constexpr std::uint64_t kMostPassesOverImage = 16;

struct JpegReader {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  bool created = false;
  std::uint64_t file_bytes = 0;
  int scans_counted = 0;
  std::uint64_t scan_blocks = 0;  // blocks of the scans so far
  std::uint64_t most_scan_blocks = 0;
  char message[JMSG_LENGTH_MAX] = "";
};

// jpeg_create_decompress keeps client_data, which points back to the reader.
JpegReader* reader_of(j_common_ptr cinfo) { return static_cast<JpegReader*>(cinfo->client_data); }

[[noreturn]] void on_error(j_common_ptr cinfo) {
  JpegReader* reader = reader_of(cinfo);
  if (cinfo->err->msg_code == JERR_NO_BACKING_STORE) {
    // libjpeg asks for a backing store once its buffers would pass max_memory_to_use.
    const auto& d = reader->cinfo;
    std::snprintf(reader->message, sizeof reader->message,
                  "image of %u x %u pixels is too large to decode (limit %llu MiB of decoder memory)",
                  unsigned(d.image_width), unsigned(d.image_height),
                  static_cast<unsigned long long>(kMaxDecodedImageBytes >> 20));
  } else {
    (*cinfo->err->format_message)(cinfo, reader->message);
  }
  std::longjmp(reader->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
  if (level == -1 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_error(cinfo);
}

std::uint64_t blocks_of(const jpeg_component_info& component) {
  return std::uint64_t{component.width_in_blocks} * component.height_in_blocks;
}

// Called by libjpeg before each step of reading the file; a new scan's
// components are known before any of its data is decoded.
void on_progress(j_common_ptr common) {
  JpegReader* reader = reader_of(common);
  const jpeg_decompress_struct& cinfo = reader->cinfo;
  if (cinfo.input_scan_number == reader->scans_counted) return;
  reader->scans_counted = cinfo.input_scan_number;
  for (int i = 0; i < cinfo.comps_in_scan; ++i) reader->scan_blocks += blocks_of(*cinfo.cur_comp_info[i]);
  if (reader->scan_blocks > reader->most_scan_blocks) {
    std::snprintf(reader->message, sizeof reader->message,
                  "too many scans for the data: %d scans of %u x %u pixels in a file of %llu bytes",
                  cinfo.input_scan_number, unsigned(cinfo.image_width), unsigned(cinfo.image_height),
                  static_cast<unsigned long long>(reader->file_bytes));
    std::longjmp(reader->jump, 1);
  }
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
  reader->cinfo.mem->max_memory_to_use = static_cast<long>(kMaxDecodedImageBytes);
  jpeg_mem_src(&reader->cinfo, data, size);
  jpeg_read_header(&reader->cinfo, TRUE);
  layout->huffman = !reader->cinfo.arith_code;
  for (int i = 0; i < reader->cinfo.num_components; ++i) layout->blocks += blocks_of(reader->cinfo.comp_info[i]);
  if (jpeg_has_multiple_scans(&reader->cinfo)) {
    reader->cinfo.progress = &reader->progress;
    reader->file_bytes = size;
    reader->most_scan_blocks = kMostScanBlocksPerByte * size + kMostPassesOverImage * layout->blocks;
  }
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

// Sets libjpeg's buffers up; a multi-scan file is read whole into them here,
// before the image is allocated.
bool start(JpegReader* reader) {
  if (setjmp(reader->jump)) return false;
  jpeg_start_decompress(&reader->cinfo);
  return true;
}

bool read_rows(JpegReader* reader, std::uint8_t* out, std::size_t row_bytes) {
  if (setjmp(reader->jump)) return false;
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
  reader.progress.progress_monitor = on_progress;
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
  if (!start(&reader)) throw engine_error("JPEG: ", reader.message);
  DecodedImage image = allocate_image<std::uint8_t>("JPEG", layout.width, layout.height, layout.components);
  auto& samples = std::get<std::vector<std::uint8_t>>(image.samples);
  if (!read_rows(&reader, samples.data(), std::size_t{layout.width} * layout.components)) {
    throw engine_error("JPEG: ", reader.message);
  }
  if (layout.cmyk) return cmyk_to_rgb(samples, layout.width, layout.height, layout.adobe);
  return image;
}

}  // namespace kovi::image
