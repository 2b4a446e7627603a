/*
 * Decodes image files and hand-built byte strings with decode_image() and decode_image_file(),
 * then follows the pixels through resizing, conversion to 8-bit RGB and normalisation into a
 * tensor. Expected pixels come from small formulas, from codes worked by hand or from the encoding
 * libraries. Failures are compared as text: error_of() turns an EngineError into its message, and
 * "" stands for success. The bounds tests forge headers that promise far more pixels than the
 * bytes can hold and use the wording to tell which check refused them. One test changes an
 * environment variable for the whole process and unsets it when it leaves.
 */
#include "engine/error.h"
#include "engine/files/config.h"
#include "engine/image.h"
#include "support/hostile_images.h"
#include "support/image_bytes.h"

#include <ATen/ATen.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <qoi.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace kovi {
namespace {

using testing::bmp_file;
using testing::Bytes;
using testing::crc32;
using testing::exr_file;
using testing::find;
using testing::flat_jpeg_file;
using testing::image_fixture;
using testing::put_be;
using testing::put_le;
using testing::read_bytes;
using testing::text_bytes;
using testing::tiff_file;
using testing::TiffLayout;

// The message of the EngineError `body` throws, or "" when it throws none.
template <typename Body>
std::string error_of(Body&& body) {
  // Another kind of exception is not caught here: it leaves this function and fails the test,
  // which is how the tests insist on EngineError.
  try {
    body();
  } catch (const EngineError& e) {
    return e.what();
  }
  return "";
}

// Reads one sample of whichever type the image holds. The index is flat over interleaved channels,
// and double represents 8-bit, 16-bit and float samples exactly.
double sample(const DecodedImage& image, std::size_t i) {
  return std::visit([&](const auto& v) { return double(v[i]); }, image.samples);
}

// ---- The pictures of make_images.py, 5 x 3 pixels, sample c of pixel (x, y).
double rgb8(int x, int y, int c) {
  // Over 5 x 3 pixels red runs from 10 to 170, green from 20 to 220 and blue from 250 down to 10,
  // so nothing leaves the byte range and no two channels can be swapped unnoticed. Channel 3 reads
  // as opaque alpha.
  const int v[3] = {40 * x + 10, 100 * y + 20, 250 - 30 * x - 60 * y};
  return c < 3 ? v[c] : 255;
}
// Alpha runs from 5 at (0, 0) to 235 at (4, 2), so it is neither fully transparent nor opaque
// anywhere and a dropped or constant alpha shows.
double rgba8(int x, int y, int c) { return c < 3 ? rgb8(x, y, c) : 55 * x + 5 * y + 5; }
// Any channel but 0 gives alpha, the same ramp as in rgba8.
double grey8(int x, int y, int c) { return c == 0 ? 50 * x + 20 * y : 55 * x + 5 * y + 5; }
// A byte times 257 has two equal halves; adding 7x + y makes the low byte differ, so a decoder
// that keeps only the high byte or swaps the two is caught. The largest value is 250 * 257 =
// 64250, within 16 bits.
double rgb16(int x, int y, int c) { return rgb8(x, y, c) * 257 + 7 * x + y; }
// The masked pixel is zero in all four channels, colour included; the others are opaque.
double mask8(int x, int y, int c) { return x == 0 && y == 0 ? 0 : rgb8(x, y, c); }
double bits(int x, int y, int) { return (x + y) % 2 ? 255 : 0; }
// Two 4 x 4 blocks side by side, the unit the DXT formats compress. Each block has a single
// colour, so the lossy coding reproduces it exactly.
double blocks(int x, int, int c) {
  const int red[4] = {255, 0, 0, 255}, blue[4] = {0, 0, 255, 136};
  return x < 4 ? red[c] : blue[c];
}
// The DXT1 fixture is expected opaque, so the alpha of 136 in the right block becomes 255.
double opaque_blocks(int x, int y, int c) { return c == 3 ? 255 : blocks(x, y, c); }

// One picture with what its decoded form must be. The channel count is that of the decoder's
// output, not of the file: a CMYK JPEG gives three channels, and a GIF or a palette TIFF gives
// four.
struct Fixture {
  const char* name;
  std::uint32_t width, height, channels;
  SampleType type;
  double (*expected)(int x, int y, int c);
  // Largest absolute difference allowed per sample: 0 for the exact codings, 3 to 8 for the JPEG
  // files.
  double tolerance;
};

constexpr SampleType U8 = SampleType::U8, U16 = SampleType::U16;

const Fixture kFixtures[] = {
    {"rgb8.png", 5, 3, 3, U8, rgb8, 0},
    {"rgb8_interlaced.png", 5, 3, 3, U8, rgb8, 0},
    {"palette.png", 5, 3, 3, U8, rgb8, 0},
    {"rgba8.png", 5, 3, 4, U8, rgba8, 0},
    {"grey8.png", 5, 3, 1, U8, grey8, 0},
    {"grey_alpha8.png", 5, 3, 2, U8, grey8, 0},
    {"rgb16.png", 5, 3, 3, U16, rgb16, 0},
    {"rgb8.jpg", 5, 3, 3, U8, rgb8, 6},
    {"grey8.jpg", 5, 3, 1, U8, grey8, 3},
    {"cmyk.jpg", 5, 3, 3, U8, rgb8, 8},
    {"rgb8.gif", 5, 3, 4, U8, rgb8, 0},
    {"mask8.gif", 5, 3, 4, U8, mask8, 0},
    {"animated.gif", 5, 3, 4, U8, rgb8, 0},
    {"rgb8.webp", 5, 3, 3, U8, rgb8, 0},
    {"rgba8.webp", 5, 3, 4, U8, rgba8, 0},
    {"animated.webp", 5, 3, 4, U8, rgb8, 0},
    {"rgb8.bmp", 5, 3, 3, U8, rgb8, 0},
    {"rgba8.bmp", 5, 3, 4, U8, rgba8, 0},
    {"palette.bmp", 5, 3, 3, U8, rgb8, 0},
    {"rgba8.ico", 5, 3, 4, U8, rgba8, 0},
    {"rgb8.tif", 5, 3, 3, U8, rgb8, 0},
    {"rgba8.tif", 5, 3, 4, U8, rgba8, 0},
    {"grey8.tif", 5, 3, 1, U8, grey8, 0},
    {"rgb16.tif", 5, 3, 3, U16, rgb16, 0},
    {"palette.tif", 5, 3, 4, U8, rgb8, 0},
    {"tiled.tif", 5, 3, 4, U8, rgb8, 0},
    {"rgb8.tga", 5, 3, 3, U8, rgb8, 0},
    {"rgb8_rle.tga", 5, 3, 3, U8, rgb8, 0},
    {"rgba8.tga", 5, 3, 4, U8, rgba8, 0},
    {"rgba8.dds", 5, 3, 4, U8, rgba8, 0},
    {"blocks_dxt1.dds", 8, 4, 4, U8, opaque_blocks, 0},
    {"blocks_dxt5.dds", 8, 4, 4, U8, blocks, 0},
    {"rgb8.ppm", 5, 3, 3, U8, rgb8, 0},
    {"rgb8_plain.ppm", 5, 3, 3, U8, rgb8, 0},
    {"grey8.pgm", 5, 3, 1, U8, grey8, 0},
    {"grey8_plain.pgm", 5, 3, 1, U8, grey8, 0},
    {"bits.pbm", 5, 3, 1, U8, bits, 0},
    {"bits_plain.pbm", 5, 3, 1, U8, bits, 0},
    {"rgb16.ppm", 5, 3, 3, U16, rgb16, 0},
    {"rgba8.pam", 5, 3, 4, U8, rgba8, 0},
};

// Compares every sample with its formula. The ASSERT checks return from this helper before the
// loops, so an image of the wrong size or layout is never indexed; the calling test goes on with
// its next fixture.
void expect_pixels(const DecodedImage& image, std::uint32_t width, std::uint32_t height, std::uint32_t channels,
                   SampleType type, double (*expected)(int, int, int), double tolerance) {
  ASSERT_EQ(image.width, width);
  ASSERT_EQ(image.height, height);
  ASSERT_EQ(image.channels, channels);
  ASSERT_EQ(image.sample_type(), type);
  ASSERT_NO_THROW(image.check());
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // A two-channel image has its alpha at c = 1, while the formulas expect it at index 3.
      for (std::uint32_t c = 0; c < channels; ++c) {
        // Grey images carry grey, then alpha.
        int channel = channels < 3 && c == 1 ? 3 : int(c);
        // For example, channel 1 of pixel (2, 1) in a 5-wide RGB image is sample (5 + 2) * 3 + 1 =
        // 22.
        EXPECT_NEAR(sample(image, (std::size_t{y} * width + x) * channels + c), expected(x, y, channel), tolerance)
            << "pixel (" << x << ", " << y << ") channel " << c;
      }
    }
  }
}

TEST(ImageDecodeTest, EachFixtureDecodesToItsPixels) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    DecodedImage image;
    ASSERT_NO_THROW(image = decode_image_file(image_fixture(f.name)));
    expect_pixels(image, f.width, f.height, f.channels, f.type, f.expected, f.tolerance);
  }
}

// The order of the entries must not decide, since the larger image comes second. The size tells
// which one was taken, and four channels are expected of it.
TEST(ImageDecodeTest, IconTakesItsLargestImage) {
  // Entries: the 5 x 3 bitmap, then a 256 x 256 PNG.
  DecodedImage image = decode_image_file(image_fixture("largest.ico"));
  EXPECT_EQ(image.width, 256u);
  EXPECT_EQ(image.height, 256u);
  EXPECT_EQ(image.channels, 4u);
}

// The directory takes 6 + 16 = 22 bytes, which is the offset in its entry. The 64 bytes there are
// a 40-byte header, two colour rows of six bytes padded to eight, and two mask rows padded to
// four.
TEST(ImageDecodeTest, IconBitmapMaskBecomesAlpha) {
  // A 2 x 2, 24-bit icon whose mask makes the top-left pixel transparent.
  Bytes ico = {0, 0, 1, 0, 1, 0,                                       // directory: icon, one entry
               2, 2, 0, 0, 1, 0, 24, 0, 64, 0, 0, 0, 22, 0, 0, 0,     // 2 x 2, 24 bits, 64 bytes at 22
               40, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 1, 0, 24, 0,      // header: height 4 = bitmap + mask
               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
               30, 20, 10, 60, 50, 40, 0, 0,                          // bottom row, BGR
               90, 80, 70, 120, 110, 100, 0, 0,                       // top row
               0x00, 0, 0, 0,                                         // mask, bottom row: opaque
               0x80, 0, 0, 0};                                        // mask, top row: (0, 0) transparent
  DecodedImage image = decode_image(ico, ImageFormat::Ico);
  // Rows are stored bottom first in BGR order, so 90, 80, 70 from the last colour row comes out
  // first as 70, 80, 90. The masked pixel keeps its colour and only its alpha becomes 0.
  const std::vector<std::uint8_t> expected = {70, 80, 90, 0, 100, 110, 120, 255,  // top row
                                              10, 20, 30, 255, 40, 50, 60, 255};
  ASSERT_EQ(image.channels, 4u);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(image.samples), expected);
}

TEST(ImageDecodeTest, FormatsWithoutFixtureFiles) {
  struct Case {
    const char* name;
    ImageFormat format;
    Bytes data;
    SampleType type;
    std::uint32_t width, height, channels;
    // The expected samples in interleaved order. The farbfeld row leaves them empty and takes them
    // from the loop below.
    std::vector<double> samples;
  };
  // Writes each word in `size` bytes, highest byte first: be({2, 1}, 4) gives 0 0 0 2 0 0 0 1.
  auto be = [](std::initializer_list<std::uint32_t> words, int size) {
    Bytes out;
    for (std::uint32_t w : words) {
      for (int i = size - 1; i >= 0; --i) out.push_back(std::uint8_t(w >> (8 * i)));
    }
    return out;
  };
  auto join = [](Bytes a, const Bytes& b) { return a.insert(a.end(), b.begin(), b.end()), a; };

  std::vector<std::uint8_t> qoi_pixels = {1, 2, 3, 255, 200, 100, 50, 0, 9, 9, 9, 128};
  // Width 3, height 1 and four channels. The pixels differ in alpha as well as colour, so the
  // round trip also covers alpha values other than 255.
  qoi_desc desc{3, 1, 4, QOI_SRGB};
  int qoi_size = 0;
  void* qoi = qoi_encode(qoi_pixels.data(), &desc, &qoi_size);
  Bytes qoi_bytes(static_cast<std::uint8_t*>(qoi), static_cast<std::uint8_t*>(qoi) + qoi_size);
  // qoi_encode() returns memory from malloc, so it is copied into a vector first and then released
  // with free.
  std::free(qoi);

  // In the HDR row, 128 * 2^(129 - 136) = 1.0, and with exponent 128 the same mantissa gives 0.5.
  // In the PGM rows, 5 of 15 becomes 85 of 255, and 500 of 1000 is 32767.5, rounded up to 32768. A
  // maximum above 255 takes two bytes per sample, high byte first, and yields 16-bit samples.
  const Case cases[] = {
      {"farbfeld", ImageFormat::Farbfeld,
       join(join(text_bytes("farbfeld"), be({2, 1}, 4)), be({0x1234, 0xffff, 0, 0x8000, 1, 2, 3, 4}, 2)), U16, 2, 1, 4, {}},
      {"QOI", ImageFormat::Qoi, qoi_bytes, U8, 3, 1, 4, {1, 2, 3, 255, 200, 100, 50, 0, 9, 9, 9, 128}},
      // Flat RGBE pixels: mantissas times 2^(exponent - 136).
      {"HDR", ImageFormat::Hdr,
       join(text_bytes("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 2\n"), {128, 64, 32, 129, 128, 128, 128, 128}),
       SampleType::F32, 2, 1, 3, {1.0, 0.5, 0.25, 0.5, 0.5, 0.5}},
      {"OpenEXR", ImageFormat::OpenExr, exr_file({{0.5f, 0.25f, 1.0f, 1.0f}, {2.0f, 0.0f, 0.125f, 0.5f}}, 2, 1),
       SampleType::F32, 2, 1, 4, {0.5, 0.25, 1.0, 1.0, 2.0, 0.0, 0.125, 0.5}},
      // Samples scaled from the file's maximum: 15 -> 255; 500 of 1000 -> 32768 of 65535.
      {"PGM maxval 15", ImageFormat::Pnm, text_bytes("P2\n# comment\n3 1\n15\n0 15 5\n"), U8, 3, 1, 1, {0, 255, 85}},
      {"PGM maxval 1000", ImageFormat::Pnm, join(text_bytes("P5 1 1 1000\n"), {500 >> 8, 500 & 255}), U16, 1, 1, 1,
       {32768}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedImage image;
    ASSERT_NO_THROW(image = decode_image(c.data, c.format));
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    EXPECT_EQ(image.channels, c.channels);
    EXPECT_EQ(image.sample_type(), c.type);
    std::vector<double> samples = c.samples;
    if (samples.empty()) samples = {0x1234, 0xffff, 0, 0x8000, 1, 2, 3, 4};  // farbfeld: as stored
    // Stops here on a wrong count, because the loop indexes both arrays by the expected one.
    ASSERT_EQ(image.sample_count(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(sample(image, i), samples[i]) << "sample " << i;
  }
}

// At 40 pixels the rows are wide enough for the run-length form, which starts at a width of 8.
// Only the shape and the sample type are checked here.
TEST(ImageDecodeTest, RadianceRunLengthFileDecodesAsFloat) {
  DecodedImage image = decode_image_file(image_fixture("wide.hdr"));
  EXPECT_EQ(image.width, 40u);
  EXPECT_EQ(image.height, 3u);
  EXPECT_EQ(image.channels, 3u);
  EXPECT_EQ(image.sample_type(), SampleType::F32);
}

TEST(ImageDecodeTest, FormatComesFromTheExtensionAlone) {
  struct Case {
    const char* path;
    std::optional<ImageFormat> format;
  };
  // Letter case is ignored and the last extension alone counts: the directory dir.jpg has no say,
  // and x.png.txt has no format. A name that is only ".png" has no extension in std::filesystem
  // terms.
  const Case cases[] = {
      {"a.png", ImageFormat::Png},         {"dir.jpg/A.JPEG", ImageFormat::Jpeg}, {"x.Tif", ImageFormat::Tiff},
      {"x.ff", ImageFormat::Farbfeld},     {"x.pam", ImageFormat::Pnm},           {"x.exr", ImageFormat::OpenExr},
      {"x.qoi", ImageFormat::Qoi},         {"x.hdr", ImageFormat::Hdr},           {"x.png.txt", std::nullopt},
      {"png", std::nullopt},               {"x.", std::nullopt},                  {".png", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(image_format_from_path(c.path), c.format);
  }
  // Content is never sniffed: a PNG under a JPEG name fails as JPEG.
  auto temp = std::filesystem::temp_directory_path() / "kovi_image_test_png_as.jpg";
  // Overwriting lets the test run again after an earlier run stopped before the removal below.
  std::filesystem::copy_file(image_fixture("rgb8.png"), temp, std::filesystem::copy_options::overwrite_existing);
  // rfind() with position 0 can match at the very start only, so comparing it with 0 is a prefix
  // test. The same form is used throughout these tests when the rest of a message may vary.
  EXPECT_EQ(error_of([&] { decode_image_file(temp); }).rfind("JPEG: Not a JPEG file", 0), 0u);
  std::filesystem::remove(temp);
}

TEST(ImageDecodeTest, UnreadableFilesFailWithTheReason) {
  struct Case {
    std::filesystem::path path;
    const char* message_part;
  };
  // The directory has a .png name so that the format is settled and reading it is what fails.
  const Case cases[] = {
      {image_fixture("missing.png"), "No such file or directory"},
      {image_fixture("make_images.py"), "could not be determined"},
      {image_fixture("no_extension"), "could not be determined"},
      {std::filesystem::temp_directory_path() / "kovi_image_test_dir.png", "Is a directory"},
  };
  // Index 3 here and in the removal below means the directory entry; a row inserted before it
  // would shift it.
  std::filesystem::create_directories(cases[3].path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    std::string message = error_of([&] { decode_image_file(c.path); });
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
  }
  std::filesystem::remove(cases[3].path);
}

// Every prefix of every fixture either decodes or fails with EngineError
// (never a crash or another exception); cut at half, every one fails.
TEST(ImageDecodeTest, TruncatedFilesFail) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    Bytes data = read_bytes(image_fixture(f.name));
    // Dereferenced without a check: each fixture name must have an extension that maps to a
    // format.
    ImageFormat format = *image_format_from_path(f.name);
    // Starts with the empty prefix and stops one byte short of the whole file. A prefix may still
    // decode, for example when only a trailer is missing, so the result is ignored.
    for (std::size_t n = 0; n < data.size(); ++n) {
      try {
        decode_image(std::span(data.data(), n), format);
      } catch (const EngineError&) {
      }
    }
    // Half a file cannot hold the whole picture in these fixtures, so here an error is required
    // rather than merely allowed.
    EXPECT_NE(error_of([&] { decode_image(std::span(data.data(), data.size() / 2), format); }), "");
  }
}

// Random bytes, and every fixture read as each other format, fail cleanly.
TEST(ImageDecodeTest, DataOfAnotherFormatOrGarbageFails) {
  const char* representatives[] = {"rgb8.png", "rgb8.jpg", "rgb8.gif", "rgb8.webp", "rgb8.bmp", "rgba8.ico",
                                   "rgb8.tif", "rgb8.tga", "rgba8.dds", "rgb8.ppm", "wide.hdr"};
  const ImageFormat formats[] = {ImageFormat::Png, ImageFormat::Jpeg,     ImageFormat::Gif, ImageFormat::WebP,
                                 ImageFormat::Bmp, ImageFormat::Ico,      ImageFormat::Tiff, ImageFormat::Tga,
                                 ImageFormat::Dds, ImageFormat::Pnm,      ImageFormat::Hdr, ImageFormat::Farbfeld,
                                 ImageFormat::OpenExr, ImageFormat::Qoi};
  // A fixed seed gives the same garbage on every run, so a failure can be repeated.
  std::mt19937 random(5);
  Bytes garbage(4096);
  for (auto& b : garbage) b = std::uint8_t(random());
  for (ImageFormat format : formats) {
    SCOPED_TRACE(int(format));
    EXPECT_NE(error_of([&] { decode_image(garbage, format); }), "");
    // No bytes at all must also be an EngineError for each format.
    EXPECT_NE(error_of([&] { decode_image(Bytes(), format); }), "");
    for (const char* name : representatives) {
      // A file read as its own format would decode, so that pairing is left out.
      if (image_format_from_path(name) == format) continue;
      SCOPED_TRACE(name);
      EXPECT_NE(error_of([&] { decode_image(read_bytes(image_fixture(name)), format); }), "");
    }
  }
}

// Corrupt streams that once made a decoder loop forever or overrun a row.
TEST(ImageDecodeTest, CorruptRunLengthsFail) {
  // Eight pixels is the narrowest row that may use the run-length form. Such a scanline opens with
  // 2, 2 and the width in two bytes, then codes each of the four channels separately.
  const Bytes header = text_bytes("#?RADIANCE\n\n-Y 1 +X 8\n");
  auto hdr = [&](Bytes scanline) {
    Bytes data = header;
    data.insert(data.end(), scanline.begin(), scanline.end());
    return data;
  };
  struct Case {
    const char* name;
    Bytes data;
  };
  // A count above 128 repeats the next byte count - 128 times, and a smaller one copies that many
  // bytes. Thus 128 + 9 and a plain 9 both overrun eight pixels, and a count of 0 would make no
  // progress. The last row fills one channel and then ends before the value of its second run.
  const Case cases[] = {
      {"count 0", hdr({2, 2, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"run past the row", hdr({2, 2, 0, 8, 128 + 9, 1})},
      {"literal past the row", hdr({2, 2, 0, 8, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {"row cut short", hdr({2, 2, 0, 8, 128 + 8, 1, 128 + 8})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { decode_image(c.data, ImageFormat::Hdr); }).rfind("HDR: ", 0), 0u);
  }
}

// Headers that declare gigabytes of pixels are refused by the size check
// before anything is allocated.
TEST(ImageDecodeTest, HostileSizesAreRefused) {
  struct Case {
    const char* name;
    ImageFormat format;
    // Builds the file when the case runs, so fixtures are read one at a time inside the loop.
    std::function<Bytes()> make;
  };
  // Returns a maker that loads a fixture and edits its header. It captures the name and the patch
  // by value, because it is called after patched() has returned.
  auto patched = [](const char* name, std::function<void(Bytes&)> patch) {
    return [=] {
      Bytes data = read_bytes(image_fixture(name));
      patch(data);
      return data;
    };
  };
  // Each patch writes the size in its format's own byte order and field width, leaving the rest of
  // the file as it was. The ICO height is 200000 because a bitmap inside an icon counts its colour
  // and mask rows together.
  const Case cases[] = {
      {"PNG", ImageFormat::Png, patched("rgb8.png", [](Bytes& d) {
         // Width and height sit at offsets 16 and 20 of the PNG header chunk. Its checksum at 29
         // covers the 17 bytes from the chunk type on and must be renewed, or the file would be
         // refused as corrupt before its size is looked at.
         put_be(d, 16, 100000, 4), put_be(d, 20, 100000, 4), put_be(d, 29, crc32(&d[12], 17), 4);
       })},
      {"JPEG", ImageFormat::Jpeg, patched("rgb8.jpg", [](Bytes& d) {
         // In the JPEG frame header, height follows the two marker bytes, two length bytes and one
         // precision byte, hence + 5; width is the next two bytes.
         std::size_t sof = find(d, "\xff\xc0");
         put_be(d, sof + 5, 65000, 2), put_be(d, sof + 7, 65000, 2);
       })},
      {"GIF", ImageFormat::Gif, patched("rgb8.gif", [](Bytes& d) { put_le(d, 6, 65535, 2), put_le(d, 8, 65535, 2); })},
      {"WebP", ImageFormat::WebP, patched("rgb8.webp", [](Bytes& d) {
         // VP8L: 14 bits of width - 1, then 14 bits of height - 1.
         put_le(d, 21, 0x3fff | 0x3fff << 14, 4);
       })},
      {"BMP", ImageFormat::Bmp, patched("rgb8.bmp", [](Bytes& d) { put_le(d, 18, 100000, 4), put_le(d, 22, 100000, 4); })},
      {"ICO", ImageFormat::Ico, patched("rgba8.ico", [](Bytes& d) { put_le(d, 26, 100000, 4), put_le(d, 30, 200000, 4); })},
      {"TIFF", ImageFormat::Tiff, patched("rgb8.tif", [](Bytes& d) {
         // The directory offset is read from its two low bytes, which suits a small little-endian
         // file.
         std::size_t ifd = d[4] | d[5] << 8;
         // The directory starts with a two-byte entry count, followed by entries of 12 bytes each.
         for (std::size_t e = ifd + 2; e < ifd + 2 + 12 * std::size_t(d[ifd] | d[ifd + 1] << 8); e += 12) {
           int tag = d[e] | d[e + 1] << 8;
           // Tags 256 and 257 are the width and the height. Type 3 is a 16-bit value, so 65535 is
           // the most it can take; otherwise the entry is patched as a 32-bit one.
           if (tag == 256 || tag == 257) put_le(d, e + 8, d[e + 2] == 3 ? 65535 : 100000, d[e + 2] == 3 ? 2 : 4);
         }
       })},
      {"TGA", ImageFormat::Tga, patched("rgb8.tga", [](Bytes& d) { put_le(d, 12, 65535, 2), put_le(d, 14, 65535, 2); })},
      {"DDS", ImageFormat::Dds, patched("rgba8.dds", [](Bytes& d) { put_le(d, 12, 100000, 4), put_le(d, 16, 100000, 4); })},
      {"PNM", ImageFormat::Pnm, [] { return text_bytes("P6\n100000 100000\n255\nxyz"); }},
      {"PAM", ImageFormat::Pnm,
       [] { return text_bytes("P7\nWIDTH 100000\nHEIGHT 100000\nDEPTH 4\nMAXVAL 255\nENDHDR\nxyz"); }},
      {"farbfeld", ImageFormat::Farbfeld, [] {
         // The dots reserve the eight bytes of width and height that follow the eight-byte magic.
         Bytes d = text_bytes("farbfeld........");
         put_be(d, 8, 100000, 4), put_be(d, 12, 100000, 4);
         return d;
       }},
      {"HDR", ImageFormat::Hdr, [] { return text_bytes("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 100000 +X 100000\n"); }},
      {"OpenEXR", ImageFormat::OpenExr, [] {
         Bytes d = exr_file({{0.5f, 0.5f, 0.5f, 1.0f}}, 1, 1);
         // The explicit length of 17 keeps the zero bytes inside the attribute's name and type,
         // where a plain C string would end. Four more bytes hold the attribute's size.
         std::size_t window = find(d, std::string_view("dataWindow\0box2i\0", 17)) + 17 + 4;
         // The window stores its corners inclusively, so a maximum of 99999 from 0 means 100000
         // pixels.
         put_le(d, window + 8, 99999, 4), put_le(d, window + 12, 99999, 4);
         return d;
       }},
      {"QOI", ImageFormat::Qoi, [] {
         qoi_desc desc{1, 1, 3, QOI_SRGB};
         std::uint8_t pixel[3] = {1, 2, 3};
         int size = 0;
         void* qoi = qoi_encode(pixel, &desc, &size);
         Bytes d(static_cast<std::uint8_t*>(qoi), static_cast<std::uint8_t*>(qoi) + size);
         std::free(qoi);
         // Width and height follow the four-byte magic, high byte first. The pixel data still
         // codes the single pixel.
         put_be(d, 4, 100000, 4), put_be(d, 8, 100000, 4);
         return d;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = error_of([&] { decode_image(c.make(), c.format); });
    // The wording matters: an error about missing data would mean that the size check had let the
    // header through.
    EXPECT_NE(message.find("too large"), std::string::npos) << "\"" << message << "\"";
  }
}

// The RGB samples of an 8-bit image, row by row.
Bytes rgb_of(const DecodedImage& image) {
  // std::get throws unless the samples are 8-bit. All samples are returned whatever the channel
  // count, which the luminance test further down relies on.
  const auto& samples = std::get<std::vector<std::uint8_t>>(image.samples);
  return Bytes(samples.begin(), samples.end());
}

// A negative height stores the rows top-down; the image is the same.
TEST(ImageDecodeTest, BmpStoredTopDownDecodes) {
  // Each row holds two BGR pixels, six bytes, and two bytes of padding to reach a multiple of
  // four.
  const Bytes top = {3, 2, 1, 6, 5, 4, 0, 0}, bottom = {9, 8, 7, 12, 11, 10, 0, 0};
  Bytes top_first = top, bottom_first = bottom;
  top_first.insert(top_first.end(), bottom.begin(), bottom.end());
  bottom_first.insert(bottom_first.end(), top.begin(), top.end());
  const Bytes expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The two files differ in the sign of the height and in the order of their rows, and must decode
  // to the same image.
  for (const auto& [height, pixels] : {std::pair{-2, top_first}, std::pair{2, bottom_first}}) {
    SCOPED_TRACE(height);
    DecodedImage image = decode_image(bmp_file(2, height, 24, 0, {}, pixels), ImageFormat::Bmp);
    ASSERT_EQ(image.width, 2u);
    ASSERT_EQ(image.height, 2u);
    ASSERT_EQ(image.channels, 3u);
    EXPECT_EQ(rgb_of(image), expected);
  }
}

// Run-length BMPs with runs, literals, end-of-line, delta and end-of-bitmap
// codes, worked by hand. Pixels no code reaches are black.
TEST(ImageDecodeTest, RunLengthBmpsDecode) {
  // Palette entries are blue, green, red and an unused byte, so 0, 0, 255, 0 is red.
  const Bytes palette = {0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0};  // black, red, green, blue
  const std::uint8_t K[3] = {0, 0, 0}, R[3] = {255, 0, 0}, G[3] = {0, 255, 0}, B[3] = {0, 0, 255};
  auto rows = [](std::initializer_list<const std::uint8_t*> pixels) {
    Bytes out;
    for (const std::uint8_t* p : pixels) out.insert(out.end(), p, p + 3);
    return out;
  };
  // A nonzero count repeats the next byte, or in RLE4 alternates its two halves: 5, 0x12 gives
  // red, green, red, green, red. A count of 0 introduces end of line, end of bitmap, a move by (x,
  // y), or a literal of three or more pixels padded to an even number of bytes. Three RLE8
  // literals therefore take a padding byte, while three RLE4 ones fill two bytes exactly.
  struct Case {
    const char* name;
    Bytes file;
    std::uint32_t width, height;
    Bytes expected;  // top row first
  } cases[] = {
      {"RLE8", bmp_file(4, 3, 8, 1, palette,
                        {3, 1, 0, 0,               // bottom row: three red, end of line
                         0, 3, 2, 3, 1, 0, 0, 0,   // middle row: literal green, blue, red (padded), end of line
                         0, 2, 2, 0, 1, 3, 0, 1}),  // top row: two to the right, one blue, end of bitmap
       4, 3, rows({K, K, B, K, G, B, R, K, R, R, R, K})},
      {"RLE4", bmp_file(5, 2, 4, 2, palette,
                        {5, 0x12, 0, 0,             // bottom row: red, green alternating over five pixels
                         0, 3, 0x21, 0x20,          // top row: literal green, red, green
                         0, 2, 1, 0, 1, 0x10, 0, 1}),  // one to the right, one red, end of bitmap
       5, 2, rows({G, R, G, K, R, R, G, R, G, R})},
      {"runs past the row are cut", bmp_file(2, 1, 8, 1, palette, {9, 2, 0, 1}), 2, 1, rows({G, G})},
      {"no end of bitmap", bmp_file(2, 2, 8, 1, palette, {1, 3}), 2, 2, rows({K, K, B, K})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedImage image = decode_image(c.file, ImageFormat::Bmp);
    ASSERT_EQ(image.width, c.width);
    ASSERT_EQ(image.height, c.height);
    ASSERT_EQ(image.channels, 3u);
    EXPECT_EQ(rgb_of(image), c.expected);
  }
  // The literal announces five pixels and only two bytes follow. Unlike a missing end of bitmap,
  // this is an error.
  EXPECT_EQ(error_of([&] { decode_image(bmp_file(4, 1, 8, 1, palette, {0, 5, 1, 2}), ImageFormat::Bmp); }),
            "BMP: run-length data is truncated");
  // Compression 1 is the 8-bit run-length form, so it is refused for four bits per pixel before
  // its codes are read.
  EXPECT_EQ(error_of([&] { decode_image(bmp_file(4, 1, 4, 1, palette, {0, 1}), ImageFormat::Bmp); }),
            "BMP: run-length compression 1 with 4 bits per pixel is invalid");
}

// Headers that declare more rows than the file holds are refused before any
// row is read: the first check of each decoder that knows its rows' size.
TEST(ImageDecodeTest, FilesShorterThanTheirRowsAreRefusedAtOnce) {
  // An 18-byte header alone: type 2 is uncompressed true colour, and 60000 x 2000 pixels of 24
  // bits would need 360 MB.
  Bytes tga(18);
  tga[2] = 2, tga[16] = 24;
  put_le(tga, 12, 60000, 2), put_le(tga, 14, 2000, 2);
  Bytes farbfeld = text_bytes("farbfeld........");
  // 5 x 6,000,000 pixels of eight bytes are 240 MB, below the size limit, so only the length of
  // the data can refuse it.
  put_be(farbfeld, 8, 5, 4), put_be(farbfeld, 12, 6'000'000, 4);
  Bytes dds(128);
  std::memcpy(dds.data(), "DDS ", 4);
  // Four bytes of magic and a header of 124 make the 128 bytes. Height at 12 and width at 16 ask
  // for 333 MB of 32-bit pixels.
  put_le(dds, 4, 124, 4), put_le(dds, 12, 16'643'842, 4), put_le(dds, 16, 5, 4);
  put_le(dds, 80, 0x40, 4), put_le(dds, 88, 32, 4), put_le(dds, 92, 0xff0000, 4);
  // The shapes are narrow and very tall and stay within the pixel limit, so that the length check
  // has to answer. In the first BMP a row is 15 bytes padded to 16, and the expected count is 54 +
  // 16 * 16643842 - 1: the last row does not need its padding byte.
  struct Case {
    ImageFormat format;
    Bytes data;
    const char* message_start;
  } cases[] = {
      {ImageFormat::Bmp, bmp_file(5, 16'643'842, 24, 0, {}, {}),
       "BMP: data is truncated: 5 x 16643842 pixels need 266301525 bytes, the file has 54"},
      {ImageFormat::Bmp, bmp_file(5, -16'643'842, 32, 3, {}, {1, 2, 3}), "BMP: data is truncated: "},
      {ImageFormat::Tga, tga, "TGA: data is truncated"},
      {ImageFormat::Pnm, text_bytes("P6\n5 16643842\n255\n"), "PNM: data is truncated"},
      {ImageFormat::Farbfeld, farbfeld, "farbfeld: data is truncated"},
      {ImageFormat::Dds, dds, "DDS: data is truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message_start);
    EXPECT_EQ(error_of([&] { decode_image(c.data, c.format); }).rfind(c.message_start, 0), 0u);
  }
}

// Bit masks of up to 32 bits scale to 0..255 without overflowing.
TEST(ImageDecodeTest, DdsMasksOfThirtyTwoBitsScale) {
  // One row of three luminance pixels with a mask that covers all 32 bits.
  Bytes dds(128);
  std::memcpy(dds.data(), "DDS ", 4);
  put_le(dds, 4, 124, 4), put_le(dds, 12, 1, 4), put_le(dds, 16, 3, 4);
  put_le(dds, 80, 0x20000, 4), put_le(dds, 88, 32, 4), put_le(dds, 92, 0xffffffffu, 4);  // 32-bit luminance
  for (std::uint32_t pixel : {0xffffffffu, 0u, 0x80000000u}) {
    // Grows the file by one pixel and then writes it, so the data ends exactly after the third.
    dds.resize(dds.size() + 4);
    put_le(dds, dds.size() - 4, pixel, 4);
  }
  DecodedImage image = decode_image(dds, ImageFormat::Dds);
  ASSERT_EQ(image.channels, 1u);
  // 0x80000000 is a hair over half of the mask, and 255 times that is just above 127.5, so it
  // rounds to 128. The product does not fit in 32 bits.
  EXPECT_EQ(rgb_of(image), (Bytes{255, 0, 128}));
}

// ---- Work bounded by the data.

// Headers that declare hundreds of megabytes (within the size limits) over a
// few hundred bytes. A message "data is truncated: W x H pixels need at least
// N bytes" comes only from the check each decoder makes before allocating,
// so those files cost no raster.
TEST(ImageBoundsTest, ShortFilesAreRefusedBeforeTheirRasterIsAllocated) {
  for (const testing::HostileImage& file : testing::short_image_files()) {
    SCOPED_TRACE(file.name);
    const std::string message = error_of([&] { decode_image(file.data, file.format); });
    // The expected text is a prefix, so the exact counts after it may vary.
    EXPECT_EQ(message.rfind(file.refusal, 0), 0u) << "\"" << message << "\"";
  }
}

// Decodes `data` expecting width x height pixels; returns the image.
DecodedImage expect_decodes(const Bytes& data, ImageFormat format, std::uint32_t width, std::uint32_t height) {
  // The message operand is evaluated only after a failure, when it decodes once more to fetch the
  // error text. On failure the returned image is the default one, so callers look at its sample
  // count before they index it.
  DecodedImage image;
  EXPECT_NO_THROW(image = decode_image(data, format)) << error_of([&] { decode_image(data, format); });
  EXPECT_EQ(image.width, width);
  EXPECT_EQ(image.height, height);
  return image;
}

// The least data asked for is what the format's densest coding takes: a file
// of exactly that much decodes, and one more declared row is refused.
TEST(ImageBoundsTest, FilesAtTheDensestCodingDecode) {
  // The header is 14 bytes: magic, width, height, three channels and a colour space. A run byte
  // stores its length less one, so 0xc0 | 61 covers 62 pixels and three of them fill three rows.
  // The decoder starts from black, and the last eight bytes are the format's end marker.
  auto qoi = [](std::uint32_t rows) {  // runs of 62 black pixels
    Bytes d = text_bytes("qoif........");
    put_be(d, 4, 62, 4), put_be(d, 8, rows, 4);
    d.insert(d.end(), {3, 0});
    d.insert(d.end(), 3, 0xc0 | 61);
    d.insert(d.end(), {0, 0, 0, 0, 0, 0, 0, 1});
    return d;
  };
  // Each channel of a 254-pixel row is two runs of 127, written as the count 255 and the value
  // 128. The data always has three scanlines, whatever the header declares.
  auto hdr = [](std::uint32_t rows) {  // three scanlines of runs of 127 in each channel
    Bytes d = text_bytes("#?RADIANCE\n\n-Y " + std::to_string(rows) + " +X 254\n");
    for (int y = 0; y < 3; ++y) {
      d.insert(d.end(), {2, 2, 0, 254});
      for (int c = 0; c < 4; ++c) d.insert(d.end(), {128 + 127, 128, 128 + 127, 128});
    }
    return d;
  };
  // Two runs of 255 and no end of bitmap: the first fills the bottom row.
  auto bmp = [](std::int32_t rows) { return bmp_file(255, rows, 8, 1, {0, 0, 0, 0}, {255, 0, 255, 0}); };
  struct Case {
    const char* name;
    ImageFormat format;
    // The same amount of data under two headers: `dense` is filled exactly, and `one_row_more`
    // asks for a row that no coding could supply.
    Bytes dense, one_row_more;
    std::uint32_t width, height;
  } cases[] = {
      {"TGA runs of 128", ImageFormat::Tga, testing::tga_run_length_file(128, 4, 18 + 4 * 4),
       testing::tga_run_length_file(128, 5, 18 + 4 * 4), 128, 4},
      {"QOI runs of 62", ImageFormat::Qoi, qoi(3), qoi(4), 62, 3},
      {"HDR runs of 127", ImageFormat::Hdr, hdr(3), hdr(4), 254, 3},
      {"BMP runs of 255", ImageFormat::Bmp, bmp(2), bmp(3), 255, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_decodes(c.dense, c.format, c.width, c.height);
    const std::string message = error_of([&] { decode_image(c.one_row_more, c.format); });
    // The format's name varies, so the search starts at the colon that follows it.
    EXPECT_NE(message.find(": data is truncated: "), std::string::npos) << message;
  }
}

// Flat pictures compress the most a coder allows; they decode.
TEST(ImageBoundsTest, FlatPicturesOfTheLibraryFormatsDecode) {
  std::vector<std::uint8_t> grey(4000 * 4000, 200);
  png_image png{};
  png.version = PNG_IMAGE_VERSION, png.width = 4000, png.height = 4000, png.format = PNG_FORMAT_GRAY;
  png_alloc_size_t png_size = 0;
  // The first call encodes only to learn the size, the second writes into a buffer of that size.
  // The row stride of 0 means that the rows are packed without gaps.
  ASSERT_TRUE(png_image_write_get_memory_size(png, png_size, 0, grey.data(), 0, nullptr));
  Bytes png_bytes(png_size);
  ASSERT_TRUE(png_image_write_to_memory(&png, png_bytes.data(), &png_size, 0, grey.data(), 0, nullptr));
  png_bytes.resize(png_size);

  Bytes gif_bytes;
  int error = 0;
  // giflib passes its output to this callback in pieces, and UserData is the vector given as the
  // first argument. Returning less than `length` would count as a failed write.
  GifFileType* gif = EGifOpen(&gif_bytes, [](GifFileType* file, const GifByteType* data, int length) {
    auto* out = static_cast<Bytes*>(file->UserData);
    out->insert(out->end(), data, data + length);
    return length;
  }, &error);
  ASSERT_NE(gif, nullptr);
  // A colour map needs a power of two of entries, so black is added although each pixel uses index
  // 0.
  const GifColorType colours[2] = {{200, 200, 200}, {0, 0, 0}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  EGifPutScreenDesc(gif, 2000, 2000, 1, 0, map);
  // With no map of its own the frame uses the one given to the screen.
  EGifPutImageDesc(gif, 0, 0, 2000, 2000, false, nullptr);
  std::vector<GifPixelType> line(2000, 0);
  for (int y = 0; y < 2000; ++y) ASSERT_EQ(EGifPutLine(gif, line.data(), 2000), GIF_OK);
  // Closing writes the end of the file through the callback, so gif_bytes is complete only from
  // here on.
  EGifCloseFile(gif, &error);
  // giflib keeps its own copy of the map; this one still belongs to the test.
  GifFreeMapObject(map);

  struct Case {
    const char* name;
    ImageFormat format;
    Bytes data;
    std::uint32_t side;
  } cases[] = {
      {"PNG", ImageFormat::Png, png_bytes, 4000},
      {"GIF", ImageFormat::Gif, gif_bytes, 2000},
      {"JPEG", ImageFormat::Jpeg, flat_jpeg_file(2048, 2048, false), 2048},
      {"progressive JPEG", ImageFormat::Jpeg, flat_jpeg_file(2048, 2048, true), 2048},
      {"progressive arithmetic JPEG", ImageFormat::Jpeg, flat_jpeg_file(2048, 2048, true, true), 2048},
      {"TIFF ZSTD", ImageFormat::Tiff,
       tiff_file({COMPRESSION_ZSTD, 4000, 4000}, [](std::uint32_t, std::uint32_t) -> std::uint8_t { return 200; }),
       4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << " of " << c.data.size() << " bytes");
    const DecodedImage image = expect_decodes(c.data, c.format, c.side, c.side);
    // The middle sample stands for the whole flat picture. In the four-channel GIF it is sample
    // 8,000,000, a multiple of four and so a red one, not alpha. The margin of 2 is for the JPEG
    // files.
    if (image.sample_count() > 0) EXPECT_NEAR(sample(image, image.sample_count() / 2), 200, 2);
  }
}

// The compressions without a largest ratio are tried on their first strip
// (or tile) before the image is allocated; whole files decode as before, in
// one strip or several.
TEST(ImageBoundsTest, TiffCompressionsDecodeAfterTheirFirstStripIsTried) {
  // Sample values; 1-bit samples take the low bit (255 is white).
  auto pattern = [](std::uint32_t x, std::uint32_t y) { return std::uint8_t((x * 37 + y * 11) % 256); };
  // Squares of 8 x 8 line up with JPEG's blocks, so each block is flat and loses little. The
  // values 255 and 0 also have the low bits 1 and 0, which serves the 1-bit compressions.
  auto blocks = [](std::uint32_t x, std::uint32_t y) { return std::uint8_t((x / 8 + y / 8) % 2 ? 255 : 0); };
  struct Case {
    const char* name;
    // Zero width and height are placeholders; the loop sets both, along with the rows per strip,
    // on a copy.
    TiffLayout layout;
    // Captureless lambdas convert to this pointer type.
    std::uint8_t (*value)(std::uint32_t, std::uint32_t);
    double tolerance;
  } cases[] = {
      {"ZSTD", {COMPRESSION_ZSTD}, pattern, 0},
      {"LZMA", {COMPRESSION_LZMA}, pattern, 0},
      {"LZMA in tiles", {COMPRESSION_LZMA, 0, 0, 1, 8, PHOTOMETRIC_MINISBLACK, 0, 16}, pattern, 0},
      {"LERC", {COMPRESSION_LERC}, pattern, 0},
      {"WebP", {COMPRESSION_WEBP, 0, 0, 3, 8, PHOTOMETRIC_RGB}, pattern, 0},
      {"JPEG", {COMPRESSION_JPEG}, blocks, 24},
      {"JPEG in YCbCr", {COMPRESSION_JPEG, 0, 0, 3, 8, PHOTOMETRIC_YCBCR}, blocks, 24},
      {"JBIG", {COMPRESSION_JBIG, 0, 0, 1, 1}, blocks, 0},
      {"CCITT G4", {COMPRESSION_CCITTFAX4, 0, 0, 1, 1}, blocks, 0},
      {"CCITT G3", {COMPRESSION_CCITTFAX3, 0, 0, 1, 1}, blocks, 0},
  };
  for (const Case& c : cases) {
    // With 16 rows, the 37 rows split into strips of 16, 16 and 5. JPEG in TIFF needs strips in
    // multiples of its block height, which 16 satisfies even for subsampled colour.
    for (std::uint32_t rows_per_strip : {0u, 16u}) {
      if (rows_per_strip > 0 && c.layout.compression == COMPRESSION_JBIG) continue;  // libtiff writes one strip
      SCOPED_TRACE(::testing::Message() << c.name << ", " << rows_per_strip << " rows per strip");
      TiffLayout layout = c.layout;
      // Neither 45 nor 37 is a multiple of 8 or 16, so blocks and tiles at the right and bottom
      // edges are only partly used.
      layout.width = 45, layout.height = 37, layout.rows_per_strip = rows_per_strip;
      const DecodedImage image = expect_decodes(tiff_file(layout, c.value), ImageFormat::Tiff, 45, 37);
      // The decode failure is already recorded, and there is nothing to index.
      if (image.sample_count() == 0) continue;
      // Only the largest difference is kept, which gives one failure per file instead of one per
      // pixel.
      double worst = 0;  // in the first channel
      for (std::uint32_t y = 0; y < 37; ++y) {
        for (std::uint32_t x = 0; x < 45; ++x) {
          const double decoded = sample(image, (std::size_t{y} * 45 + x) * image.channels);
          worst = std::max(worst, std::abs(decoded - c.value(x, y)));
        }
      }
      EXPECT_LE(worst, c.tolerance);
    }
  }
}

// The image data must inflate to every row of every interlace pass, filter
// bytes included, before the rows are allocated: as libpng writes it, a file
// decodes; one byte short, it is refused with the count.
TEST(ImageBoundsTest, PngImageDataMustInflateToEveryRow) {
  struct Case {
    std::uint32_t width, height;
    int color_type, channels, depth;
    bool interlaced;
  } cases[] = {
      {1, 1, PNG_COLOR_TYPE_GRAY, 1, 1, false},     {1, 1, PNG_COLOR_TYPE_GRAY, 1, 1, true},
      {13, 7, PNG_COLOR_TYPE_PALETTE, 1, 1, true},  {13, 7, PNG_COLOR_TYPE_PALETTE, 1, 4, false},
      {3, 10, PNG_COLOR_TYPE_GRAY, 1, 2, true},     {9, 9, PNG_COLOR_TYPE_RGB, 3, 8, true},
      {6, 5, PNG_COLOR_TYPE_RGBA, 4, 16, true},     {6, 5, PNG_COLOR_TYPE_GRAY_ALPHA, 2, 16, false},
      {2, 17, PNG_COLOR_TYPE_RGB, 3, 16, true},
  };
  std::mt19937 random(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << ", colour type " << c.color_type << ", "
                                      << c.depth << " bits" << (c.interlaced ? ", interlaced" : ""));
    // Bits are rounded up to whole bytes per row: 13 one-bit pixels take (13 + 7) / 8 = 2 bytes,
    // so seven rows take 14.
    Bytes rows(c.height * ((std::size_t{c.width} * c.channels * c.depth + 7) / 8));
    for (std::uint8_t& byte : rows) byte = std::uint8_t(random());
    const Bytes png = testing::png_file(c.width, c.height, c.color_type, c.depth, c.interlaced, rows);
    expect_decodes(png, ImageFormat::Png, c.width, c.height);
    Bytes image_data = testing::png_image_data(png);
    // One inflated byte is dropped before the data goes back into the file. In the 13 x 7 case
    // with 4 bits, a row is one filter byte and seven data bytes, so 56 are needed and 55 remain.
    image_data.pop_back();
    // After the removal, size() + 1 is the full count. The exact comparison means that the decoder
    // must have counted filter bytes and interlace passes just as libpng writes them.
    EXPECT_EQ(error_of([&] { decode_image(testing::png_with_image_data(png, image_data), ImageFormat::Png); }),
              "PNG: data is truncated: " + std::to_string(c.width) + " x " + std::to_string(c.height) +
                  " pixels need at least " + std::to_string(image_data.size() + 1) +
                  " bytes, its image data inflates to " + std::to_string(image_data.size()));
  }
}

// A frame smaller than its screen is drawn on a transparent screen. The
// screen is held to what the file could paint at LZW's densest coding, 2731
// pixels a byte: 95585 for the 35 bytes of these files.
TEST(ImageBoundsTest, GifScreenIsBoundedByWhatTheFileCouldPaint) {
  // 300 x 200 is 60000 pixels, within the bound, though the frame covers a single one.
  const DecodedImage image = expect_decodes(testing::small_frame_gif(300, 200), ImageFormat::Gif, 300, 200);
  ASSERT_EQ(image.channels, 4u);
  const auto& rgba = std::get<std::vector<std::uint8_t>>(image.samples);
  // Byte offset of pixel (2, 1), the one that the frame paints.
  const std::size_t white = (1 * 300 + 2) * 4;
  // Every byte but the four of the painted pixel is zero, so the rest of the screen is transparent
  // black.
  EXPECT_EQ(std::count(rgba.begin(), rgba.end(), 0), std::ptrdiff_t(rgba.size() - 4));
  EXPECT_EQ(Bytes(rgba.begin() + white, rgba.begin() + white + 4), (Bytes{255, 255, 255, 255}));

  // 19117 * 5 = 95585, exactly the bound, so this must still decode.
  expect_decodes(testing::small_frame_gif(19117, 5), ImageFormat::Gif, 19117, 5);
  // One row more makes 114702 pixels, and 114702 / 2731 = 42 bytes.
  EXPECT_EQ(error_of([] { decode_image(testing::small_frame_gif(19117, 6), ImageFormat::Gif); }),
            "GIF: data is truncated: 19117 x 6 pixels need at least 42 bytes, the file has 35");
}

// Each scan of a progressive file passes over all blocks of its components,
// however few bytes it takes; libjpeg's whole-image buffers stay within the
// limit of every other decoder.
TEST(ImageBoundsTest, JpegScansAndBuffersAreBoundedByTheData) {
  const Bytes many_scans = testing::many_scan_jpeg();
  EXPECT_EQ(error_of([&] { decode_image(many_scans, ImageFormat::Jpeg); }).rfind("JPEG: too many scans for the data: ", 0),
            0u);

  // Arithmetic coding has no least size per block; a progressive file keeps
  // 128 bytes for each block of each component: 726 MB at 11000 x 11000.
  Bytes large = flat_jpeg_file(16, 16, true, true);
  // The bytes ff ca mark a progressive frame with arithmetic coding, and the size fields lie where
  // they do in a baseline one.
  const std::size_t sof = find(large, "\xff\xca");
  put_be(large, sof + 5, 11000, 2), put_be(large, sof + 7, 11000, 2);
  // 11000 / 8 is 1375 blocks each way, and 1375 * 1375 * 128 * 3 = 726,000,000 bytes. The 121
  // megapixels and 363 MB of samples are within the other limits, so only the decoder's own memory
  // can cause this refusal.
  EXPECT_EQ(error_of([&] { decode_image(large, ImageFormat::Jpeg); }),
            "JPEG: image of 11000 x 11000 pixels is too large to decode (limit 512 MiB of decoder memory)");
}

// The pixel limit holds for every format; the environment variable replaces it.
TEST(ImageBoundsTest, PixelLimitIsASetting) {
  // The destructor runs on every way out, so the variable does not reach later tests. It is left
  // unset rather than put back to an earlier value.
  struct Restore {
    ~Restore() { ::unsetenv(kMaxImageMegapixelsVariable); }
  } restore;
  ::unsetenv(kMaxImageMegapixelsVariable);
  EXPECT_EQ(max_image_pixels(), 200'000'000u);
  // 200,020,000 pixels of one byte: within the 512 MiB of pixel data.
  EXPECT_EQ(error_of([] { decode_image(text_bytes("P5 20000 10001 255\n"), ImageFormat::Pnm); }),
            "PNM: image of 20000 x 10001 pixels is too large to decode (limit 200 megapixels)");
  // Exactly 200 megapixels pass the limit, which is inclusive, and then fail for want of data.
  EXPECT_EQ(error_of([] { decode_image(text_bytes("P5 20000 10000 255\n"), ImageFormat::Pnm); }),
            "PNM: data is truncated");

  // Only a positive whole number counts; anything else falls back to 200 megapixels. The last
  // value fits 64 bits itself but not once multiplied by a million.
  struct Case {
    const char* value;
    std::uint64_t pixels;
  } cases[] = {{"1", 1'000'000}, {"350", 350'000'000}, {"0", 200'000'000}, {"-5", 200'000'000},
               {"1.5", 200'000'000}, {"many", 200'000'000}, {"", 200'000'000}, {"99999999999999999", 200'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv(kMaxImageMegapixelsVariable, c.value, 1);
    // The new value shows at once, so the setting is read at each call and not remembered from the
    // first.
    EXPECT_EQ(max_image_pixels(), c.pixels);
  }

  ::setenv(kMaxImageMegapixelsVariable, "1", 1);
  // Complete files, with one byte for each pixel, so that the limit alone decides between them.
  auto pgm = [](int width, int height) {
    Bytes d = text_bytes("P5 " + std::to_string(width) + " " + std::to_string(height) + " 255\n");
    d.resize(d.size() + std::size_t(width) * height, 7);
    return d;
  };
  // One megapixel exactly is accepted, and the row added below is refused.
  EXPECT_EQ(decode_image(pgm(1000, 1000), ImageFormat::Pnm).width, 1000u);
  EXPECT_EQ(error_of([&] { decode_image(pgm(1000, 1001), ImageFormat::Pnm); }),
            "PNM: image of 1000 x 1001 pixels is too large to decode (limit 1 megapixels)");
  EXPECT_EQ(error_of([&] { decode_image(read_bytes(image_fixture("rgb8.png")), ImageFormat::Png); }), "");
}

// ---- Resize.

DecodedImage row_of(std::vector<float> values) {
  // The width is taken before the vector is moved from; inside the call the order of evaluation
  // would not be fixed.
  auto width = static_cast<std::uint32_t>(values.size());
  return make_image(width, 1, 1, std::move(values));
}

TEST(ImageResizeTest, OneDimensionalCasesWorkedByHand) {
  // L(x) = 3 sin(pi x) sin(pi x / 3) / (pi x)^2:
  // L(0.25) = 0.890067, L(0.75) = 0.270190, L(1.25) = -0.132871.
  struct Case {
    const char* name;
    std::vector<float> in;
    std::vector<double> out;
  };
  // Taps beyond the edge are left out and the remaining weights are divided by their sum, as the
  // denominators show. Float results are not clamped, so doubling an edge overshoots to -0.175478
  // and 1.175478.
  const Case cases[] = {
      // Halving: out[0] is centred on 1.0, and the filter is widened by 2,
      // so the taps sit at (j + 0.5 - 1) / 2 = -0.25, 0.25, 0.75, 1.25.
      // (0.270190 - 0.132871) / (2 * 0.890067 + 0.270190 - 0.132871) = 0.0716152.
      {"4 -> 2", {0, 0, 1, 1}, {0.0716152, 0.9283848}},
      // Two pixels to one: taps at -0.25 and 0.25, equal weights.
      {"2 -> 1", {0.2f, 0.6f}, {0.4}},
      // Doubling: out[0] centred on 0.25 has taps at 0.25 and 1.25:
      // -0.132871 / (0.890067 - 0.132871) = -0.175478; out[1] centred on 0.75
      // has -0.25 and 0.75: 0.270190 / (0.890067 + 0.270190) = 0.232871.
      {"2 -> 4", {0, 1}, {-0.175478, 0.232871, 0.767129, 1.175478}},
      {"1 -> 3", {0.3f}, {0.3, 0.3, 0.3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedImage out = resize_lanczos3(row_of(c.in), static_cast<std::uint32_t>(c.out.size()), 1);
    ASSERT_EQ(out.sample_count(), c.out.size());
    // The tolerance matches the six or seven digits to which the expected values were worked out.
    for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_NEAR(sample(out, i), c.out[i], 2e-6) << i;
    // The same along the other axis.
    DecodedImage column = make_image(1, static_cast<std::uint32_t>(c.in.size()), 1, c.in);
    DecodedImage down = resize_lanczos3(column, 1, static_cast<std::uint32_t>(c.out.size()));
    for (std::size_t i = 0; i < c.out.size(); ++i) EXPECT_NEAR(sample(down, i), c.out[i], 2e-6) << i;
  }
}

TEST(ImageResizeTest, IntegerSamplesAreRoundedAndClamped) {
  // 255 * 0.0716152 = 18.26; the overshoot of the doubling case clamps.
  DecodedImage halved = resize_lanczos3(make_image<std::uint8_t>(4, 1, 1, {0, 0, 255, 255}), 2, 1);
  // The second pixel is 255 * 0.9283848 = 236.74, rounded to 237.
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(halved.samples), (std::vector<std::uint8_t>{18, 237}));
  DecodedImage doubled = resize_lanczos3(make_image<std::uint16_t>(2, 1, 1, {0, 65535}), 4, 1);
  // The inner values are 65535 * 0.232871 = 15261 and 65535 * 0.767129 = 50274. The outer two
  // would be about -11500 and 77035 without the clamp.
  EXPECT_EQ(std::get<std::vector<std::uint16_t>>(doubled.samples),
            (std::vector<std::uint16_t>{0, 15261, 50274, 65535}));
}

TEST(ImageResizeTest, KeepsLayoutIdentityAndConstants) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> noise(37 * 23 * 3);
  for (auto& v : noise) v = std::uint8_t(random());
  DecodedImage image = make_image(37, 23, 3, noise);
  // A resize to the same size must return the samples unchanged, even for noise, where any
  // filtering would show.
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(resize_lanczos3(image, 37, 23).samples), noise);

  struct Size {
    std::uint32_t width, height;
  };
  // Covers the same size, shrinking, growing, one axis alone (37 x 60 and 3 x 23) and a single
  // pixel.
  const Size sizes[] = {{37, 23}, {10, 5}, {100, 80}, {37, 60}, {3, 23}, {1, 1}};
  // A constant image stays constant only if the weights of each output pixel add up to 1, so it
  // exposes a wrong sum at an edge in every sample type.
  const DecodedImage constants[] = {
      make_image(37, 23, 2, std::vector<std::uint8_t>(37 * 23 * 2, 77)),
      make_image(37, 23, 4, std::vector<std::uint16_t>(37 * 23 * 4, 40000)),
      make_image(37, 23, 3, std::vector<float>(37 * 23 * 3, 0.625f)),
  };
  for (const DecodedImage& constant : constants) {
    for (Size size : sizes) {
      SCOPED_TRACE(::testing::Message() << constant.channels << " channels to " << size.width << " x " << size.height);
      DecodedImage out = resize_lanczos3(constant, size.width, size.height);
      EXPECT_EQ(out.width, size.width);
      EXPECT_EQ(out.height, size.height);
      EXPECT_EQ(out.channels, constant.channels);
      ASSERT_EQ(out.sample_type(), constant.sample_type());
      for (std::size_t i = 0; i < out.sample_count(); ++i) {
        // The tolerance is relative. For the integer images it is at most 0.4, less than one step,
        // so they must match exactly.
        ASSERT_NEAR(sample(out, i), sample(constant, 0), 1e-5 * sample(constant, 0)) << i;
      }
    }
  }
  // A zero side is refused with an error.
  EXPECT_NE(error_of([&] { resize_lanczos3(image, 0, 5); }), "");
}

// Resizing both axes at once equals resizing across, then down; the images
// are tall enough to be split into several bands of rows.
TEST(ImageResizeTest, BothAxesEqualOneAfterTheOther) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // Float samples matter here: with integers the step in between would be rounded and the two ways
  // could differ.
  std::vector<float> noise(150 * 200 * 3);
  for (float& v : noise) v = unit(random);
  DecodedImage image = make_image(150, 200, 3, noise);
  // Shrinks both axes, grows both, and changes each by one pixel in opposite directions.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{70, 130}, {300, 250}, {151, 199}};
  for (auto [width, height] : sizes) {
    SCOPED_TRACE(::testing::Message() << width << " x " << height);
    DecodedImage both = resize_lanczos3(image, width, height);
    // The inner call keeps the height of 200 and resizes across only; the outer one then has just
    // the height left to change.
    DecodedImage stepwise = resize_lanczos3(resize_lanczos3(image, width, 200), width, height);
    ASSERT_EQ(both.sample_count(), stepwise.sample_count());
    for (std::size_t i = 0; i < both.sample_count(); ++i) ASSERT_NEAR(sample(both, i), sample(stepwise, i), 1e-5) << i;
  }
}

// ---- RGB conversion.

TEST(ImageRgbTest, ConvertsEveryLayoutToEightBitRgb) {
  struct Case {
    const char* name;
    DecodedImage image;
    std::vector<std::uint8_t> rgb;
  };
  const float nan = std::nanf("");
  // Alpha is dropped, not blended: a pixel with alpha 0 keeps its colour. In the float row, 0.5 *
  // 255 = 127.5 rounds up to 128 and 0.2 gives 51.
  const Case cases[] = {
      {"grey", make_image<std::uint8_t>(2, 1, 1, {7, 250}), {7, 7, 7, 250, 250, 250}},
      {"grey, alpha", make_image<std::uint8_t>(2, 1, 2, {7, 0, 250, 9}), {7, 7, 7, 250, 250, 250}},
      {"RGB", make_image<std::uint8_t>(1, 1, 3, {1, 2, 3}), {1, 2, 3}},
      {"RGBA", make_image<std::uint8_t>(2, 1, 4, {1, 2, 3, 0, 4, 5, 6, 255}), {1, 2, 3, 4, 5, 6}},
      // round(v / 257): 128 -> 0.498, 129 -> 0.502.
      {"16-bit", make_image<std::uint16_t>(4, 1, 1, {0, 128, 129, 65535}),
       {0, 0, 0, 0, 0, 0, 1, 1, 1, 255, 255, 255}},
      {"16-bit RGBA", make_image<std::uint16_t>(1, 1, 4, {257, 514, 65535, 0}), {1, 2, 255}},
      // Clamped to [0, 1], times 255, rounded; NaN as 0.
      {"float", make_image<float>(2, 1, 3, {-1.0f, 0.5f, 2.0f, nan, 0.2f, 1.0f}), {0, 128, 255, 0, 51, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_rgb8(c.image), c.rgb);
  }
  // 2 x 2 x 3 needs 12 samples and the vector has 11, so conversion has to check the image before
  // reading it.
  EXPECT_NE(error_of([] { to_rgb8(DecodedImage{2, 2, 3, std::vector<std::uint8_t>(11)}); }), "");
  EXPECT_NE(error_of([] { make_image<std::uint8_t>(1, 1, 5, std::vector<std::uint8_t>(5)); }), "");
}

// ---- ImageProcessor.

TEST(ImageProcessorTest, TargetSizes) {
  struct Case {
    std::size_t width, height, out_width, out_height;
  };
  // Sides are rounded to multiples of 28: 640 / 28 = 22.86 gives 23 * 28 = 644, and 480 gives 17 *
  // 28 = 476. When the area is then too small, both sides are scaled up and rounded upwards: 100
  // becomes 319.2 and then 12 * 28 = 336. When it is too large they are rounded downwards: 1000
  // rounds to 1008, whose square exceeds 1003520, and ends at 35 * 28 = 980.
  const Case cases[] = {
      {384, 384, 384, 384},    // kept
      {383, 384, 392, 392},    // rounded
      {640, 480, 644, 476},    // rounded
      {800, 600, 812, 588},    // rounded
      {1500, 70, 1512, 84},    // rounded: 70 / 28 = 2.5 rounds up
      {100, 100, 336, 336},    // enlarged
      {42, 42, 336, 336},      // enlarged
      {1000, 1000, 980, 980},  // reduced
      {3000, 2000, 1204, 812},  // reduced
      {1654, 2339, 840, 1176},  // reduced
      {1, 1, 336, 336},         // enlarged from one pixel
      // Reduced so far that the short side rounds to 0: one factor, and the
      // long side cut to 1003520 / 28 / 28 = 1280 factors.
      {100000, 20, 35840, 28},
      {20, 100000, 28, 35840},
      {1, 100000, 28, 35840},
  };
  ImageProcessor processor;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
    ImageProcessor::Size size = processor.target_size(c.width, c.height);
    EXPECT_EQ(size, (ImageProcessor::Size{c.out_width, c.out_height}));
    // 384 is not a multiple of 28, so this width can only come from the image that was kept as it
    // is.
    if (size.width != 384) {
      EXPECT_EQ(size.width % 28, 0u);
      EXPECT_EQ(size.height % 28, 0u);
      // The extreme shapes meet this limit exactly: 35840 * 28 = 1003520.
      EXPECT_LE(size.width * size.height, processor.max_pixels);
    }
  }
}

TEST(ImageProcessorTest, ValuesFollowTheVisionConfiguration) {
  VisionConfig vision;
  vision.image_size = 448;
  vision.patch_size = 16;
  ImageProcessor processor = ImageProcessor::for_vision(vision);
  EXPECT_EQ(processor.image_size, 448u);
  // Two patches of 16 pixels. The pixel limits below do not follow the patch size and equal those
  // used with a factor of 28.
  EXPECT_EQ(processor.factor, 32u);
  EXPECT_EQ(processor.min_pixels, 101920u);
  EXPECT_EQ(processor.max_pixels, 1003520u);
  for (int c = 0; c < 3; ++c) {
    // The scale is 1 / 127.5 and the offset is subtracted after it, which maps bytes 0 to 255 onto
    // -1 to 1.
    EXPECT_FLOAT_EQ(processor.scale[c], 0.007843138f);
    EXPECT_EQ(processor.offset[c], 1.0f);
  }
}

float normalised(std::uint8_t byte) {
  // Storing through a volatile forces the product to be rounded to float first. A fused
  // multiply-add would skip that rounding and could differ in the last bit, which the exact
  // comparisons below would report.
  volatile float product = float(byte) * (1.0f / 127.5f);
  return product - 1.0f;
}

TEST(ImageProcessorTest, ImageAtImageSizeIsOnlyNormalised) {
  // R = x, G = y, B = x + y (mod 256); alpha must not reach the tensor.
  std::vector<std::uint8_t> rgba(384 * 384 * 4);
  // i is not reset per row; it steps four samples per pixel through the whole image.
  for (std::size_t y = 0, i = 0; y < 384; ++y) {
    for (std::size_t x = 0; x < 384; ++x, i += 4) {
      rgba[i] = std::uint8_t(x), rgba[i + 1] = std::uint8_t(y), rgba[i + 2] = std::uint8_t(x + y);
      // Alpha varies from pixel to pixel, so reading it in place of a colour would show.
      rgba[i + 3] = std::uint8_t(x * 7);
    }
  }
  at::Tensor pixels = ImageProcessor().preprocess(make_image(384, 384, 4, rgba), ComputeDevice::cpu());
  // The order is batch, channel, height, width. Shape and type must be right before the accessor
  // below is made, hence the ASSERT checks.
  ASSERT_EQ(pixels.sizes(), (at::IntArrayRef{1, 3, 384, 384}));
  ASSERT_EQ(pixels.scalar_type(), at::kFloat);
  auto p = pixels.accessor<float, 4>();
  // Steps of 7 and 5 check a spread of pixels without visiting all 147456.
  for (std::size_t y = 0; y < 384; y += 7) {
    for (std::size_t x = 0; x < 384; x += 5) {
      ASSERT_EQ(p[0][0][y][x], normalised(std::uint8_t(x))) << x << ", " << y;
      ASSERT_EQ(p[0][1][y][x], normalised(std::uint8_t(y))) << x << ", " << y;
      ASSERT_EQ(p[0][2][y][x], normalised(std::uint8_t(x + y))) << x << ", " << y;
    }
  }
  // Red equals x here, so bytes 0 and 255 give the two ends of the range exactly.
  EXPECT_EQ(p[0][0][0][0], -1.0f);
  EXPECT_EQ(p[0][0][0][255], 1.0f);
}

TEST(ImageProcessorTest, OtherImagesAreResizedThenNormalised) {
  ImageProcessor processor;
  // A constant colour stays constant through the resize to 644 x 476.
  std::vector<std::uint8_t> rgb(640 * 480 * 3);
  // The three channels differ, so planes in the wrong order are caught too.
  for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 200, rgb[i + 1] = 0, rgb[i + 2] = 255;
  at::Tensor pixels = processor.preprocess(make_image(640, 480, 3, rgb), ComputeDevice::cpu());
  ASSERT_EQ(pixels.sizes(), (at::IntArrayRef{1, 3, 476, 644}));
  // Exact equality is possible because resized 8-bit samples are whole bytes again before they are
  // normalised.
  EXPECT_TRUE(pixels[0][0].eq(normalised(200)).all().item<bool>());
  EXPECT_TRUE(pixels[0][1].eq(-1.0f).all().item<bool>());
  EXPECT_TRUE(pixels[0][2].eq(1.0f).all().item<bool>());

  // A 16-bit grey image gives three equal planes.
  std::vector<std::uint16_t> grey(500 * 300);
  // The product wraps at 65536, giving a sawtooth over the full 16-bit range.
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = std::uint16_t(i * 37);
  pixels = processor.preprocess(make_image(500, 300, 1, grey), ComputeDevice::cpu());
  // 500 / 28 = 17.86 gives 18 * 28 = 504, and 300 / 28 = 10.71 gives 11 * 28 = 308; the height
  // comes first.
  ASSERT_EQ(pixels.sizes(), (at::IntArrayRef{1, 3, 308, 504}));
  EXPECT_TRUE(pixels[0][0].equal(pixels[0][1]));
  EXPECT_TRUE(pixels[0][0].equal(pixels[0][2]));

  // A default image has no pixels and must be refused instead of producing an empty tensor.
  EXPECT_NE(error_of([&] { processor.preprocess(DecodedImage{}, ComputeDevice::cpu()); }), "");
}

}  // namespace
}  // namespace kovi
