#include "support/hostile_images.h"

#include <png.h>
#include <tiffio.h>

#include <random>

namespace kovi::testing {

Bytes tga_run_length_file(std::uint16_t width, std::uint16_t height, std::size_t size) {
  Bytes d(18);
  d[2] = 10, d[16] = 24, d[17] = 0x20;  // run-length true colour, 24 bits, rows top-down
  put_le(d, 12, width, 2), put_le(d, 14, height, 2);
  while (d.size() + 4 <= size) d.insert(d.end(), {0x80 | 127, 90, 90, 90});
  d.resize(size);
  return d;
}

Bytes many_scan_jpeg() {
  std::vector<jpeg_scan_info> scans = {{1, {0}, 0, 0, 0, 0}};
  for (int k = 1; k < 64; ++k) {
    scans.push_back({1, {0}, k, k, 0, 4});
    for (int bit = 4; bit > 0; --bit) scans.push_back({1, {0}, k, k, bit, bit - 1});
  }
  return flat_jpeg_file(2048, 2048, true, false, scans);
}

Bytes small_frame_gif(std::uint16_t width, std::uint16_t height) {
  Bytes d = text_bytes("GIF89a");
  d.insert(d.end(), {0, 0, 0, 0, 0x80, 0, 0});      // screen; a colour table of two entries
  d.insert(d.end(), {0, 0, 0, 255, 255, 255});      // black, white
  d.insert(d.end(), {0x2c, 2, 0, 1, 0, 1, 0, 1, 0, 0});  // a 1 x 1 frame at (2, 1)
  // Codes of 3 bits from the least significant: clear (4), white (1), end (5).
  d.insert(d.end(), {2, 2, 4 | 1 << 3 | (5 << 6 & 0xff), 5 >> 2, 0, 0x3b});
  put_le(d, 6, width, 2), put_le(d, 8, height, 2);
  return d;
}

std::vector<HostileImage> short_image_files() {
  std::vector<HostileImage> files;
  // Refused by the check of the declared raster against the data, unless
  // `refusal` says otherwise.
  auto add = [&](std::string name, ImageFormat format, Bytes data, std::uint32_t width, std::uint32_t height,
                 std::string refusal = "") {
    if (refusal.empty()) {
      refusal = name.substr(0, name.find(' ')) + ": data is truncated: " + std::to_string(width) + " x " +
                std::to_string(height) + " pixels need at least ";
    }
    files.push_back({std::move(name), format, std::move(data), width, height, std::move(refusal)});
  };

  add("TGA run-length", ImageFormat::Tga, tga_run_length_file(65535, 2048, 453), 65535, 2048);

  // RLE8 runs of 255 pixels with no end of bitmap.
  Bytes runs;
  for (int i = 0; i < 40; ++i) runs.insert(runs.end(), {255, 1});
  add("BMP run-length", ImageFormat::Bmp, bmp_file(16000, 8000, 8, 1, {0, 0, 0, 0, 255, 255, 255, 0}, runs), 16000,
      8000);
  add("BMP", ImageFormat::Bmp, bmp_file(5, 16'643'842, 24, 0, {}, {}), 5, 16'643'842,
      "BMP: data is truncated: 5 x 16643842 pixels need 266301525 bytes, the file has 54");

  // One run-length scanline of 7000 pixels: runs of 127 in each channel.
  Bytes hdr = text_bytes("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 6000 +X 7000\n");
  hdr.insert(hdr.end(), {2, 2, 7000 >> 8, 7000 & 255});
  for (int c = 0; c < 4; ++c) {
    for (int x = 0; x < 7000; x += 127) hdr.insert(hdr.end(), {std::uint8_t(128 + std::min(127, 7000 - x)), 128});
  }
  add("HDR", ImageFormat::Hdr, hdr, 7000, 6000);

  // Ten runs of 62 pixels, then the end marker.
  Bytes qoi = text_bytes("qoif........");
  put_be(qoi, 4, 11000, 4), put_be(qoi, 8, 12000, 4);
  qoi.insert(qoi.end(), {3, 0});
  qoi.insert(qoi.end(), 10, 0xc0 | 61);
  qoi.insert(qoi.end(), {0, 0, 0, 0, 0, 0, 0, 1});
  add("QOI", ImageFormat::Qoi, qoi, 11000, 12000);

  Bytes png = read_bytes(image_fixture("rgba8.png"));
  put_be(png, 16, 11500, 4), put_be(png, 20, 11500, 4), put_be(png, 29, crc32(&png[12], 17), 4);
  add("PNG", ImageFormat::Png, png, 11500, 11500);
  // 1-bit palette rows expand to 32-bit RGBA. Twelve rows of noise, 17 KB
  // however they are deflated: more than deflate's largest ratio asks of
  // the file, far less than its rows.
  Bytes noise(12 * std::size_t{11580 / 8 + 1});
  std::mt19937 random(7);
  for (std::uint8_t& byte : noise) byte = std::uint8_t(random());
  png = png_file(11580, 12, PNG_COLOR_TYPE_PALETTE, 1, false, noise);
  put_be(png, 20, 11580, 4), put_be(png, 29, crc32(&png[12], 17), 4);
  add("PNG palette", ImageFormat::Png, png, 11580, 11580);

  Bytes jpeg = read_bytes(image_fixture("rgb8.jpg"));
  const std::size_t sof = find(jpeg, "\xff\xc0");
  put_be(jpeg, sof + 5, 8000, 2), put_be(jpeg, sof + 7, 16000, 2);
  add("JPEG", ImageFormat::Jpeg, jpeg, 16000, 8000);

  // The logical screen, then the frame's descriptor after the graphics control.
  Bytes gif = read_bytes(image_fixture("rgb8.gif"));
  const std::size_t frame = find(gif, "\x21\xf9") + 8;
  put_le(gif, 6, 11000, 2), put_le(gif, 8, 12000, 2);
  put_le(gif, frame + 5, 11000, 2), put_le(gif, frame + 7, 12000, 2);
  add("GIF", ImageFormat::Gif, gif, 11000, 12000);
  // A whole file of 35 bytes: one 1 x 1 frame on a screen of 132 megapixels.
  add("GIF screen", ImageFormat::Gif, small_frame_gif(11000, 12000), 11000, 12000);

  // VP8L: 14 bits of width - 1, 14 bits of height - 1, then alpha and version.
  Bytes webp = read_bytes(image_fixture("rgb8.webp"));
  const std::uint32_t bits = webp[21] | webp[22] << 8 | webp[23] << 16 | std::uint32_t(webp[24]) << 24;
  put_le(webp, 21, 16382 | 7999 << 14 | (bits & 0xf0000000u), 4);
  // Its data is all there but codes 5 x 3 pixels: libwebp finds it invalid.
  add("WebP", ImageFormat::WebP, webp, 16383, 8000, "WebP: invalid bitstream");
  webp.resize(webp.size() / 2);
  add("WebP cut short", ImageFormat::WebP, webp, 16383, 8000);

  // One LZW strip of all the rows; then an uncompressed palette image (read
  // through libtiff's RGBA reader) whose one strip of all the rows, which
  // libtiff cuts into strips of two rows, reaches past the end of the file.
  Bytes tiff = read_bytes(image_fixture("rgb8.tif"));
  put_tiff_tag(tiff, 256, 11000), put_tiff_tag(tiff, 257, 11000), put_tiff_tag(tiff, 278, 11000);
  add("TIFF", ImageFormat::Tiff, tiff, 11000, 11000);
  tiff = read_bytes(image_fixture("palette.tif"));
  put_tiff_tag(tiff, 256, 8000), put_tiff_tag(tiff, 257, 8000), put_tiff_tag(tiff, 278, 8000);
  add("TIFF palette", ImageFormat::Tiff, tiff, 8000, 8000,
      "TIFF: data is truncated: strip 1 of 4000 ends past the end of the file");

  // Sixteen blank rows of 8192 pixels in one strip, declared as 8000 rows.
  // ZSTD has a largest ratio; the others are refused by their first strip.
  struct Codec {
    const char* name;
    TiffLayout layout;
  } codecs[] = {
      {"TIFF ZSTD", {COMPRESSION_ZSTD}},
      {"TIFF LZMA", {COMPRESSION_LZMA}},
      {"TIFF JPEG", {COMPRESSION_JPEG}},
      {"TIFF WebP", {COMPRESSION_WEBP, 0, 0, 3, 8, PHOTOMETRIC_RGB}},
      {"TIFF LERC", {COMPRESSION_LERC}},
      {"TIFF JBIG", {COMPRESSION_JBIG, 0, 0, 1, 1}},
      {"TIFF CCITT G4", {COMPRESSION_CCITTFAX4, 0, 0, 1, 1, PHOTOMETRIC_MINISWHITE}},
  };
  for (Codec& codec : codecs) {
    codec.layout.width = 8192, codec.layout.height = 16;
    tiff = tiff_file(codec.layout, [](std::uint32_t, std::uint32_t) -> std::uint8_t { return 0; });
    put_tiff_tag(tiff, 257, 8000), put_tiff_tag(tiff, 278, 8000);
    // The JPEG stream declares the rows too (SOF0: length, precision, height, width).
    if (codec.layout.compression == COMPRESSION_JPEG) put_be(tiff, find(tiff, "\xff\xc0") + 5, 8000, 2);
    const bool ratio = codec.layout.compression == COMPRESSION_ZSTD;
    add(codec.name, ImageFormat::Tiff, tiff, 8192, 8000,
        ratio ? "" : "TIFF: data is truncated: strip 1 of 1 does not decode to its 8000 rows");
  }

  Bytes exr = exr_file({{0.5f, 0.5f, 0.5f, 1.0f}}, 1, 1);
  const std::size_t window = find(exr, std::string_view("dataWindow\0box2i\0", 17)) + 17 + 4;
  put_le(exr, window + 8, 4699, 4), put_le(exr, window + 12, 4699, 4);
  // OpenEXR reads the table of chunk offsets first and finds it cut short.
  add("OpenEXR", ImageFormat::OpenExr, exr, 4700, 4700, "OpenEXR: Cannot read image file");
  return files;
}

}  // namespace kovi::testing
