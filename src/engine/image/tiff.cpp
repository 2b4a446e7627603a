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
// the data that ratio expands to the declared raster. The other compressions
// (LZMA, JPEG, WebP, JBIG, LERC, the fax codings, ...) can code a blank strip
// in almost nothing, so their first strip (or tile) is decoded instead, and a
// file whose data ends inside it is refused.
#include "engine/error.h"
#include "engine/image/decoders.h"

#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace kovi::image {
namespace {

struct TiffSource {
  Bytes data;
  std::uint64_t position = 0;
  std::string error;
  // Set by a codec's warning that its data ended before the strip did.
  bool data_ended = false;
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

// Codecs that pad a strip whose data ends early only warn, and go on: the fax
// decoders ("Premature EOL at line ...", "Premature EOF at line ..."), the
// JBIG codec ("Only decoded N bytes, whereas M requested") and libjpeg, whose
// warnings libtiff passes on as text ("Corrupt JPEG data: premature end of
// data segment", "Premature end of JPEG file").
bool says_data_ended(std::string_view text) {
  static constexpr std::string_view kPhrases[] = {"premature end", "premature eof", "premature eol", "only decoded"};
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::ranges::any_of(kPhrases, [&](std::string_view phrase) { return lower.find(phrase) != lower.npos; });
}

int on_warning(TIFF*, void* user, const char*, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  if (says_data_ended(text)) static_cast<TiffSource*>(user)->data_ended = true;
  return 1;
}

[[noreturn]] void fail(const TiffSource& source, const char* what) {
  throw engine_error("TIFF: ", source.error.empty() ? what : source.error);
}

using TiffHandle = std::unique_ptr<TIFF, void (*)(TIFF*)>;

// The first directory of source.data, reporting to `source`.
TiffHandle open_tiff(TiffSource& source) {
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                       &TIFFOpenOptionsFree);
  if (!options) throw engine_error("TIFF: cannot create the decoder");
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxDecodedImageBytes));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &source);
  // "m": never map the handle; the data is already in memory.
  TiffHandle tiff(TIFFClientOpenExt("image", "rm", &source, on_read, on_write, on_seek, on_close, on_size, on_map,
                                    on_unmap, options.get()),
                  &TIFFClose);
  if (!tiff) fail(source, "not a TIFF file");
  return tiff;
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
    case COMPRESSION_ZSTD: return 32768;    // a 4-byte run-length block of 128 KiB, the most a block holds
  }
  return 0;
}

// Codecs that decode a whole strip (or tile) into a buffer of their own
// whatever part of it is asked for: asking for part would only repeat that.
bool decodes_whole_strile(std::uint16_t compression) {
  return compression == COMPRESSION_WEBP || compression == COMPRESSION_LERC || compression == COMPRESSION_JBIG;
}

// Decodes the first strip (or tile) into a buffer that is never filled
// beforehand, so that only what the codec writes takes memory. A streaming
// codec is asked for doubling runs of rows from the strip's start and fails,
// or warns (see says_data_ended), within the run that reaches the end of its
// data: a short strip is refused having cost about twice what its data
// decodes to, and a whole one is decoded about twice over before the image
// reads it once more. The trial has a handle of its own, so that the codec
// state it leaves behind cannot reach the reading of the image.
void decode_first_strile(Bytes data) {
  TiffSource source{data, 0, {}, false};
  TiffHandle handle = open_tiff(source);
  TIFF* tiff = handle.get();
  const bool tiled = TIFFIsTiled(tiff);
  const auto compression = field<std::uint16_t>(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // Subsampled YCbCr is read only whole unless libjpeg upsamples it to RGB,
  // as the RGBA reader has it do.
  if (compression == COMPRESSION_JPEG &&
      field<std::uint16_t>(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) == PHOTOMETRIC_YCBCR) {
    TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  const auto height = field<std::uint32_t>(tiff, TIFFTAG_IMAGELENGTH, 0);
  const std::uint32_t rows = tiled ? field<std::uint32_t>(tiff, TIFFTAG_TILELENGTH, 0)
                                   : std::min(field<std::uint32_t>(tiff, TIFFTAG_ROWSPERSTRIP, height), height);
  auto bytes_of = [&](std::uint32_t n) {
    return static_cast<std::uint64_t>(tiled ? TIFFVTileSize64(tiff, n) : TIFFVStripSize64(tiff, n));
  };
  const std::uint64_t whole = bytes_of(rows);
  if (rows == 0 || whole == 0) fail(source, tiled ? "cannot size a tile" : "cannot size a strip");
  if (whole > kMaxDecodedImageBytes) {
    throw engine_error("TIFF: ", tiled ? "tile" : "strip", " of ", whole, " bytes is too large to decode (limit ",
                       kMaxDecodedImageBytes >> 20, " MiB of pixel data)");
  }
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(whole);
  std::uint32_t run = decodes_whole_strile(compression) ? rows : std::min<std::uint32_t>(rows, 16);
  for (;;) {
    const auto wanted = static_cast<tmsize_t>(bytes_of(run));
    const tmsize_t got = tiled ? TIFFReadEncodedTile(tiff, 0, buffer.get(), wanted)
                               : TIFFReadEncodedStrip(tiff, 0, buffer.get(), wanted);
    if (got != wanted || source.data_ended) {
      throw engine_error("TIFF: data is truncated: ", tiled ? "tile" : "strip", " 1 of ",
                         tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff), " does not decode to its ", rows,
                         " rows", source.error.empty() ? "" : " (" + source.error + ")");
    }
    if (run == rows) return;
    run = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, std::uint64_t{run} * 2));
  }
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
  if (ratio == 0) return decode_first_strile(data);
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
  TiffSource source{data, 0, {}, false};
  TiffHandle tiff = open_tiff(source);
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
