// TIFF through libtiff: the first directory.
//
// Plain grey, grey+alpha, RGB and RGBA strips of 8 or 16 bits are read as
// they are stored. Everything else (palette, bilevel, min-is-white, YCbCr,
// CMYK, separate planes, tiles) goes through libtiff's RGBA reader, which
// gives 8-bit RGBA with associated alpha. The direct path exists because
// that reader would premultiply unassociated alpha, darkening the colour of
// every translucent pixel.
//
// Before any pixels are allocated, the strips (or tiles) must lie within the
// file and, for the compressions whose largest ratio is known, hold at least
// the data that ratio expands to the declared raster.
#include "engine/error.h"
#include "engine/image/decoders.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace kovi::image {
namespace {

struct TiffSource {
  Bytes data;
  std::uint64_t position = 0;
  std::string error;
};

tmsize_t on_read(thandle_t handle, void* out, tmsize_t size) {
  auto* source = static_cast<TiffSource*>(handle);
  if (size <= 0 || source->position >= source->data.size()) return 0;
  std::size_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), source->data.size() - source->position);
  std::memcpy(out, source->data.data() + source->position, n);
  source->position += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t on_write(thandle_t, void*, tmsize_t) { return 0; }

toff_t on_seek(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(handle);
  std::uint64_t base = whence == SEEK_CUR ? source->position : whence == SEEK_END ? source->data.size() : 0;
  source->position = base + offset;
  return source->position;
}

int on_close(thandle_t) { return 0; }
toff_t on_size(thandle_t handle) { return static_cast<TiffSource*>(handle)->data.size(); }
int on_map(thandle_t, void**, toff_t*) { return 0; }
void on_unmap(thandle_t, void*, toff_t) {}

// Keeps the first error; returning 1 stops libtiff from printing it.
int on_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* source = static_cast<TiffSource*>(user);
  if (source->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    source->error = text;
  }
  return 1;
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

[[noreturn]] void fail(const TiffSource& source, const char* what) {
  throw engine_error("TIFF: ", source.error.empty() ? what : source.error);
}

template <typename T>
T field(TIFF* tiff, ttag_t tag, T fallback) {
  T value = fallback;
  return TIFFGetFieldDefaulted(tiff, tag, &value) == 1 ? value : fallback;
}

bool stored_layout_is_plain(TIFF* tiff) {
  auto bits = field<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  auto samples = field<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  auto photometric = field<std::uint16_t>(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  auto planar = field<std::uint16_t>(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  auto format = field<std::uint16_t>(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  bool grey = photometric == PHOTOMETRIC_MINISBLACK && (samples == 1 || samples == 2);
  bool rgb = photometric == PHOTOMETRIC_RGB && (samples == 3 || samples == 4);
  return !TIFFIsTiled(tiff) && planar == PLANARCONFIG_CONTIG && format == SAMPLEFORMAT_UINT &&
         (bits == 8 || bits == 16) && (grey || rgb);
}

// The most bytes one byte of compressed data gives, or 0 when not bounded
// (or not known) for the compression.
std::uint64_t most_expansion(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;  // a 2-byte run of 128 bytes
    case COMPRESSION_LZW: return 2731;     // a 12-bit code of up to 4096 bytes
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;  // a 258-byte match in two 1-bit codes
  }
  return 0;
}

void check_strip_data(TIFF* tiff, Bytes data, std::uint32_t width, std::uint32_t height) {
  const bool tiled = TIFFIsTiled(tiff);
  const std::uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  std::uint64_t held = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t offset = TIFFGetStrileOffset(tiff, i), bytes = TIFFGetStrileByteCount(tiff, i);
    if (offset > data.size() || bytes > data.size() - offset) {
      throw engine_error("TIFF: data is truncated: ", tiled ? "tile " : "strip ", i + 1, " of ", count,
                         " ends past the end of the file");
    }
    held += bytes;
  }
  const std::uint64_t ratio = most_expansion(field<std::uint16_t>(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE));
  if (ratio == 0) return;
  // Subsampled YCbCr stores less than a sample of each channel per pixel; its
  // luma alone is a lower bound.
  std::uint64_t bits = field<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  if (field<std::uint16_t>(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) != PHOTOMETRIC_YCBCR) {
    bits *= field<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  }
  const std::uint64_t stored = least_bytes(std::uint64_t{width} * height * bits, 8);
  check_data_size("TIFF", width, height, least_bytes(stored, ratio), held,
                  tiled ? "the tiles hold" : "the strips hold");
}

template <typename Sample>
DecodedImage read_plain(TIFF* tiff, const TiffSource& source, std::uint32_t width, std::uint32_t height) {
  auto channels = field<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  DecodedImage image = allocate_image<Sample>("TIFF", width, height, channels);
  auto& samples = std::get<std::vector<Sample>>(image.samples);
  std::size_t row = std::size_t{width} * channels;
  if (static_cast<std::uint64_t>(TIFFScanlineSize64(tiff)) != row * sizeof(Sample)) {
    fail(source, "unexpected scanline size");
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    if (TIFFReadScanline(tiff, samples.data() + y * row, y, 0) < 0) fail(source, "cannot read a scanline");
  }
  return image;
}

DecodedImage read_rgba(TIFF* tiff, const TiffSource& source, std::uint32_t width, std::uint32_t height) {
  char message[1024] = "";
  if (!TIFFRGBAImageOK(tiff, message)) throw engine_error("TIFF: ", message);
  // The packed raster and the image exist together: 8 bytes per pixel.
  check_image_size("TIFF", width, height, 8, 1);
  std::vector<std::uint32_t> raster(std::size_t{width} * height);
  if (!TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 1)) {
    fail(source, "cannot read the image");
  }
  DecodedImage image = allocate_image<std::uint8_t>("TIFF", width, height, 4);
  auto& rgba = std::get<std::vector<std::uint8_t>>(image.samples);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    std::uint32_t p = raster[i];
    rgba[4 * i] = TIFFGetR(p), rgba[4 * i + 1] = TIFFGetG(p), rgba[4 * i + 2] = TIFFGetB(p);
    rgba[4 * i + 3] = TIFFGetA(p);
  }
  return image;
}

}  // namespace

DecodedImage decode_tiff(Bytes data) {
  TiffSource source{data, 0, {}};
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                       &TIFFOpenOptionsFree);
  if (!options) throw engine_error("TIFF: cannot create the decoder");
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxDecodedImageBytes));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &source);
  // "m": never map the handle; the data is already in memory.
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFClientOpenExt("image", "rm", &source, on_read, on_write, on_seek,
                                                                on_close, on_size, on_map, on_unmap, options.get()),
                                              &TIFFClose);
  if (!tiff) fail(source, "not a TIFF file");
  auto width = field<std::uint32_t>(tiff.get(), TIFFTAG_IMAGEWIDTH, 0);
  auto height = field<std::uint32_t>(tiff.get(), TIFFTAG_IMAGELENGTH, 0);
  check_image_size("TIFF", width, height, 4, 1);
  check_strip_data(tiff.get(), data, width, height);
  if (!stored_layout_is_plain(tiff.get())) return read_rgba(tiff.get(), source, width, height);
  if (field<std::uint16_t>(tiff.get(), TIFFTAG_BITSPERSAMPLE, 8) == 16) {
    return read_plain<std::uint16_t>(tiff.get(), source, width, height);
  }
  return read_plain<std::uint8_t>(tiff.get(), source, width, height);
}

}  // namespace kovi::image
