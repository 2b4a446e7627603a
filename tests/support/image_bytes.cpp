/*
 * Builds small image files in memory and patches or takes apart existing ones. The TIFF, PNG,
 * OpenEXR and JPEG builders run the format's own library against a growing buffer, while the BMP
 * header is laid out by hand. Fields of a finished file are changed in place with the put
 * functions, at offsets that are known or come from find. For PNG, the compressed rows can be
 * taken out, altered and put back, with the chunk's length and checksum made anew.
 */
#include "support/image_bytes.h"

#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kovi::testing {

std::filesystem::path image_fixture(std::string_view name) {
  return std::filesystem::path(KOVI_SOURCE_DIR) / "tests/engine/image/data" / name;
}

// A file that cannot be opened gives an empty result, not an exception.
Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Overwrites bytes that must already exist; the data does not grow. The value 0x1234 in 2 bytes is
// stored as 34 12.
void put_le(Bytes& data, std::size_t at, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) data[at + i] = std::uint8_t(value >> (8 * i));
}

// The same with the highest byte first: 0x1234 in 2 bytes is stored as 12 34.
void put_be(Bytes& data, std::size_t at, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) data[at + i] = std::uint8_t(value >> (8 * (size - 1 - i)));
}

// Gives the offset of the first match. Both sides are compared as unsigned bytes, since a plain
// char holding 0xff may be negative and would never equal 255.
std::size_t find(const Bytes& data, std::string_view what) {
  auto it = std::search(data.begin(), data.end(), what.begin(), what.end(),
                        [](std::uint8_t a, char b) { return a == std::uint8_t(b); });
  if (it == data.end()) throw std::runtime_error("fixture lacks the bytes to patch");
  return std::size_t(it - data.begin());
}

// A PNG checksum covers the chunk's type and data but not its length: for the 13 bytes of IHDR
// that is 17 bytes, starting at the type.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) { return std::uint32_t(::crc32(0, p, uInt(n))); }

// Works on little-endian classic TIFF and looks in the first directory only. The value is written
// into the entry itself, so this suits tags that hold a single number.
void put_tiff_tag(Bytes& data, std::uint16_t tag, std::uint32_t value) {
  auto le16 = [&](std::size_t at) { return std::size_t(data[at] | data[at + 1] << 8); };
  const std::size_t ifd = le16(4) | le16(6) << 16;
  // A 2-byte count comes before the entries of 12 bytes: tag, type, number of values, then the
  // value at byte 8. With 3 entries the loop ends at ifd + 38.
  for (std::size_t e = ifd + 2; e < ifd + 2 + 12 * le16(ifd); e += 12) {
    if (le16(e) != tag) continue;
    // Type 3 is SHORT, whose value fills just the first 2 of the 4 value bytes.
    const bool is_short = le16(e + 2) == 3;
    put_le(data, e + 8, value, is_short ? 2 : 4);
    return;
  }
  throw std::runtime_error("fixture lacks the TIFF tag to patch");
}

namespace {

// A TIFF handle on a growing buffer.
struct TiffSink {
  Bytes bytes;
  // Where the next write lands; it can lie before the end when libtiff goes back to fill in an
  // offset.
  std::size_t position = 0;
};

// The handle keeps a pointer to the sink, which must therefore outlive it.
TIFF* open_tiff_sink(TiffSink& sink) {
  auto write = [](thandle_t h, void* data, tmsize_t n) -> tmsize_t {
    auto& sink = *static_cast<TiffSink*>(h);
    // Grows the buffer only when the write passes its end, so that a write further back replaces
    // bytes and keeps what follows.
    if (sink.bytes.size() < sink.position + n) sink.bytes.resize(sink.position + n);
    std::memcpy(sink.bytes.data() + sink.position, data, n);
    sink.position += n;
    return n;
  };
  auto read = [](thandle_t, void*, tmsize_t) -> tmsize_t { return 0; };
  auto seek = [](thandle_t h, toff_t offset, int whence) -> toff_t {
    auto& sink = *static_cast<TiffSink*>(h);
    sink.position = (whence == SEEK_CUR ? sink.position : whence == SEEK_END ? sink.bytes.size() : 0) + offset;
    return sink.position;
  };
  auto close = [](thandle_t) { return 0; };
  auto size = [](thandle_t h) -> toff_t { return static_cast<TiffSink*>(h)->bytes.size(); };
  // Returning 0 tells libtiff that the file cannot be mapped into memory.
  auto map = [](thandle_t, void**, toff_t*) { return 0; };
  auto unmap = [](thandle_t, void*, toff_t) {};
  return TIFFClientOpen("fixture", "w", &sink, read, write, seek, close, size, map, unmap);
}

}  // namespace

// Asks `value` once for each pixel and gives the result to all its samples; 1-bit images use its
// lowest bit. A tile_side above 0 selects tiles, and rows_per_strip of 0 means one strip for the
// whole height.
Bytes tiff_file(const TiffLayout& layout, std::uint8_t (*value)(std::uint32_t x, std::uint32_t y)) {
  TiffSink sink;
  TIFF* tiff = open_tiff_sink(sink);
  if (!tiff) throw std::runtime_error("libtiff cannot write the fixture");
  const bool tiled = layout.tile_side > 0;
  const std::uint32_t block_width = tiled ? layout.tile_side : layout.width;
  const std::uint32_t block_height = tiled ? layout.tile_side : layout.rows_per_strip ? layout.rows_per_strip
                                                                                      : layout.height;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, layout.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, layout.height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Must come before the codec's own tags below: libtiff knows those only once the compression is
  // chosen.
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
  if (tiled) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, block_width);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, block_height);
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, block_height);
  }
  if (layout.compression == COMPRESSION_WEBP) TIFFSetField(tiff, TIFFTAG_WEBP_LOSSLESS, 1);
  // libtiff converts RGB rows to YCbCr itself.
  if (layout.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  // Each strip or tile in turn, rows left to right; parts past the image stay 0.
  const std::size_t row_bytes = (std::size_t{block_width} * layout.samples * layout.bits + 7) / 8;
  // Counts blocks left to right, then down, which is how libtiff numbers strips and tiles.
  std::uint32_t index = 0;
  for (std::uint32_t y0 = 0; y0 < layout.height; y0 += block_height) {
    for (std::uint32_t x0 = 0; x0 < layout.width; x0 += block_width, ++index) {
      // The last strip holds just the rows that remain: 20 rows in strips of 8 give 8, 8 and 4.
      // Tiles keep their full size at the edges.
      const std::uint32_t rows = tiled ? block_height : std::min(block_height, layout.height - y0);
      Bytes data(row_bytes * rows);
      for (std::uint32_t y = 0; y < rows && y0 + y < layout.height; ++y) {
        for (std::uint32_t x = 0; x < block_width && x0 + x < layout.width; ++x) {
          const std::uint8_t v = value(x0 + x, y0 + y);
          for (std::uint32_t s = 0; s < layout.samples; ++s) {
            if (layout.bits == 8) data[y * row_bytes + x * layout.samples + s] = v;
            // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1 of the row.
            if (layout.bits == 1 && (v & 1)) data[y * row_bytes + x / 8] |= std::uint8_t(0x80 >> (x % 8));
          }
        }
      }
      const tmsize_t written = tiled ? TIFFWriteEncodedTile(tiff, index, data.data(), tmsize_t(data.size()))
                                     : TIFFWriteEncodedStrip(tiff, index, data.data(), tmsize_t(data.size()));
      if (written < 0) {
        TIFFClose(tiff);
        throw std::runtime_error("libtiff cannot write the fixture's pixels");
      }
    }
  }
  // Closing writes out the directory, so the sink's bytes are complete only after this call.
  TIFFClose(tiff);
  return sink.bytes;
}

namespace {

// libpng reports errors by longjmp; this frame owns no objects.
bool write_png(png_structp png, png_infop info, Bytes* out, std::uint32_t width, std::uint32_t height,
               int color_type, int depth, bool interlaced, png_bytepp rows) {
  // An error in a libpng call below comes back to this line with a nonzero value. The caller then
  // frees the structs and throws.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, [](png_structp p, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(p));
    out->insert(out->end(), data, data + n);
  }, nullptr);
  png_set_IHDR(png, info, width, height, depth, color_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[256];
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    const int entries = 1 << depth;
    for (int i = 0; i < entries; ++i) {
      // Spreads the greys evenly from black to white: depth 2 gives 0, 85, 170 and 255.
      const auto grey = png_byte(i * 255 / (entries - 1));
      palette[i] = {grey, grey, grey};
    }
    png_set_PLTE(png, info, palette, entries);
    // Makes entry 0 fully transparent. Entries beyond the end of the tRNS list count as opaque.
    png_byte alpha[1] = {0};
    png_set_tRNS(png, info, alpha, 1, nullptr);
  }
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

// The chunks of a PNG file after its signature: (offset, length, type).
struct PngChunk {
  std::size_t at;
  std::uint32_t length;
  // Points into the PNG's own bytes, so a chunk is valid only while that buffer lives unchanged.
  std::string_view type;
};

std::vector<PngChunk> png_chunks(const Bytes& png) {
  std::vector<PngChunk> chunks;
  // Starts after the 8-byte signature. A chunk takes 12 bytes besides its data, for length, type
  // and checksum: IHDR at 8 with 13 bytes of data puts the next chunk at 33.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = std::uint32_t(png[at]) << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    chunks.push_back({at, length, std::string_view(reinterpret_cast<const char*>(&png[at + 4]), 4)});
    at += 12 + std::size_t{length};
  }
  return chunks;
}

}  // namespace

// Expects `rows` to hold the packed rows from top to bottom, equally long and without filter
// bytes, and a height above 0. libpng makes the passes of an interlaced file from these full rows.
Bytes png_file(std::uint32_t width, std::uint32_t height, int color_type, int depth, bool interlaced,
               const Bytes& rows) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const std::size_t row_bytes = rows.size() / height;
  std::vector<png_bytep> row_pointers(height);
  for (std::uint32_t y = 0; y < height; ++y) row_pointers[y] = const_cast<png_bytep>(rows.data() + y * row_bytes);
  const bool written = write_png(png, info, &out, width, height, color_type, depth, interlaced, row_pointers.data());
  // Runs on success and failure alike, before the throw, so the libpng structs are released either
  // way.
  png_destroy_write_struct(&png, &info);
  if (!written) throw std::runtime_error("libpng cannot write the fixture");
  return out;
}

// The IDAT chunks carry one zlib stream cut into pieces, so they are joined before inflating. The
// result is the rows as stored, still filtered and with a filter byte in front of each.
Bytes png_image_data(const Bytes& png) {
  Bytes compressed;
  for (const PngChunk& chunk : png_chunks(png)) {
    if (chunk.type == "IDAT") compressed.insert(compressed.end(), &png[chunk.at + 8], &png[chunk.at + 8] + chunk.length);
  }
  // The inflated size is not known beforehand: start with 1 MiB and, when that is too small,
  // double the buffer and inflate again from the start.
  Bytes inflated(1 << 20);
  for (;;) {
    uLongf size = inflated.size();
    const int status = uncompress(inflated.data(), &size, compressed.data(), compressed.size());
    if (status == Z_OK) return Bytes(inflated.begin(), inflated.begin() + size);
    if (status != Z_BUF_ERROR) throw std::runtime_error("the fixture's image data does not inflate");
    inflated.resize(inflated.size() * 2);
  }
}

// Expects image data in the form png_image_data returns, filter bytes included. The other chunks
// are copied unchanged and in order, so the header still declares the old size.
Bytes png_with_image_data(const Bytes& png, const Bytes& image_data) {
  uLongf size = compressBound(image_data.size());
  Bytes idat(8 + size + 4);
  std::memcpy(&idat[4], "IDAT", 4);
  if (compress2(&idat[8], &size, image_data.data(), image_data.size(), 9) != Z_OK) {
    throw std::runtime_error("the image data does not deflate");
  }
  // compress2 has replaced the upper bound in `size` with the real length; the chunk is cut to
  // that, leaving 4 bytes for the checksum.
  idat.resize(8 + size + 4);
  put_be(idat, 0, std::uint32_t(size), 4);
  put_be(idat, 8 + size, crc32(&idat[4], 4 + size), 4);
  Bytes out(png.begin(), png.begin() + 8);
  bool replaced = false;
  for (const PngChunk& chunk : png_chunks(png)) {
    if (chunk.type == "IDAT") {
      // The new chunk takes the place of the first IDAT and later ones are dropped, since it holds
      // the whole stream.
      if (!replaced) out.insert(out.end(), idat.begin(), idat.end());
      replaced = true;
      continue;
    }
    out.insert(out.end(), &png[chunk.at], &png[chunk.at] + 12 + chunk.length);
  }
  return out;
}

// Writes a 14-byte file header and a 40-byte info header, then palette and pixels as given. Row
// padding and run-length codes are the caller's part, and the sizes are not checked against the
// pixels.
Bytes bmp_file(std::int32_t width, std::int32_t height, std::uint16_t bits, std::uint32_t compression,
               const Bytes& palette, const Bytes& pixels) {
  Bytes d(54);
  d[0] = 'B', d[1] = 'M';
  put_le(d, 2, std::uint32_t(54 + palette.size() + pixels.size()), 4);
  // Where the pixels start: a palette of two entries, 8 bytes, puts them at 62.
  put_le(d, 10, std::uint32_t(54 + palette.size()), 4);
  put_le(d, 14, 40, 4);
  put_le(d, 18, std::uint32_t(width), 4);
  put_le(d, 22, std::uint32_t(height), 4);
  put_le(d, 26, 1, 2);
  put_le(d, 28, bits, 2);
  put_le(d, 30, compression, 4);
  put_le(d, 34, std::uint32_t(pixels.size()), 4);
  put_le(d, 46, std::uint32_t(palette.size() / 4), 4);
  d.insert(d.end(), palette.begin(), palette.end());
  d.insert(d.end(), pixels.begin(), pixels.end());
  return d;
}

namespace {

// An OpenEXR output stream into memory.
class MemoryOut : public Imf::OStream {
 public:
  MemoryOut() : Imf::OStream("memory") {}
  // Writes at the current position, which OpenEXR moves back to fill in its table of chunk
  // offsets.
  void write(const char c[], int n) override {
    if (bytes.size() < position_ + n) bytes.resize(position_ + n);
    std::memcpy(bytes.data() + position_, c, n);
    position_ += n;
  }
  std::uint64_t tellp() override { return position_; }
  void seekp(std::uint64_t position) override { position_ = position; }
  Bytes bytes;

 private:
  std::uint64_t position_ = 0;
};

}  // namespace

Bytes exr_file(const std::vector<Imf::Rgba>& pixels, int width, int height) {
  MemoryOut out;
  {
    // The inner scope matters: the file's destructor writes the finished offset table, so the
    // bytes may be taken only after it has run.
    Imf::RgbaOutputFile file(out, Imf::Header(width, height), Imf::WRITE_RGBA);
    // The strides count pixels, not bytes: 1 to the next column, `width` to the next row.
    file.setFrameBuffer(pixels.data(), 1, width);
    file.writePixels(height);
  }
  return out.bytes;
}

// Codes an image whose RGB samples are all 200. A non-empty `scans` makes the file greyscale and
// replaces the scan script; it must stay alive until the compression has finished.
Bytes flat_jpeg_file(int width, int height, bool progressive, bool arithmetic,
                     const std::vector<jpeg_scan_info>& scans) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width, cinfo.image_height = height;
  cinfo.input_components = 3, cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Must follow jpeg_set_defaults, which picks a colour space itself, and precede the loop below,
  // as it resets the sampling factors. The input stays RGB and libjpeg converts it.
  if (!scans.empty()) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  // Equal factors keep the colour components at full resolution.
  for (int i = 0; i < cinfo.num_components; ++i) cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
  cinfo.arith_code = arithmetic;
  cinfo.optimize_coding = !arithmetic;  // arithmetic coding adapts by itself
  if (progressive) jpeg_simple_progression(&cinfo);
  // Comes after jpeg_simple_progression so that the caller's script wins over the standard one.
  if (!scans.empty()) cinfo.scan_info = scans.data(), cinfo.num_scans = int(scans.size());
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(std::size_t(width) * 3, 200);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  // `buffer` and `size` are set for good only here; libjpeg may have moved to a larger buffer on
  // the way.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  // jpeg_mem_dest allocated the buffer with malloc because it started out null, and destroying the
  // compressor does not release it.
  std::free(buffer);
  return out;
}

}  // namespace kovi::testing
