// Images: decoding raster files, resizing, and turning a picture into the
// vision tower's pixel tensor.
//
//   DecodedImage image = decode_image_file("scan.png");       // throws EngineError
//   at::Tensor pixels = processor.preprocess(image, device);  // [1, 3, H, W], F32
//
// Decoding picks the format from the file name's extension alone (the content
// is never sniffed) and keeps the file's own pixel layout: channel count and
// sample depth. Every decoder checks the size its header declares against
// max_image_pixels() and kMaxDecodedImageBytes before allocating pixels, so a
// hostile header fails with a message instead of exhausting memory. Before
// allocating, each also checks the declared raster against the data at hand:
// the exact size where the format fixes it, else the least data that could
// hold the raster at the format's largest compression ratio, so that a short
// file costs no more than a whole file of its size could. A GIF's screen is
// held to that ratio too, though no frame need paint all of it. A PNG's image
// data is also inflated and counted first: palette and low-depth rows expand
// manyfold on the way to samples. WebP, arithmetic coded JPEG and the TIFF
// compressions without a known ratio have none: their data is decoded first
// (for TIFF, the first strip or tile), into buffers touched only as they are
// written. Decoders report through EngineError with a message naming the
// format and the fault; callers add their own prefix.
//
// All functions here are re-entrant: several threads may decode and
// preprocess different images at the same time.
#pragma once

#include "engine/device.h"
#include "engine/image/decoded_image.h"

#include <ATen/core/Tensor.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace kovi {

struct VisionConfig;

// Largest image decoded, in megapixels of 1,000,000 pixels: the default, and
// the environment variable that replaces it with a positive whole number.
inline constexpr std::uint64_t kDefaultMaxImageMegapixels = 200;
inline constexpr const char* kMaxImageMegapixelsVariable = "KOVI_MAX_IMAGE_MEGAPIXELS";

// The pixel limit in force, read from the environment on each call: a value
// that is not a positive whole number of megapixels gives the default.
std::uint64_t max_image_pixels();

// Largest image file read into memory.
inline constexpr std::uint64_t kMaxImageFileBytes = std::uint64_t{1} << 30;

enum class ImageFormat {
  Png, Jpeg, Gif, WebP, Bmp, Ico, Tiff, Tga, Dds, Pnm, Farbfeld, Hdr, OpenExr, Qoi,
};

// The format a file name's extension names, case-insensitively: png, jpg/jpeg,
// gif, webp, bmp, ico, tif/tiff, tga, dds, pbm/pgm/ppm/pam/pnm, ff/farbfeld,
// hdr, exr, qoi. Empty for any other or no extension.
std::optional<ImageFormat> image_format_from_path(const std::filesystem::path& path);

// Reads the file and decodes it in the format its extension names. Throws
// EngineError when the file cannot be read, the extension names no format,
// or the data does not decode in that format (truncated, corrupt, too large).
DecodedImage decode_image_file(const std::filesystem::path& path);

// Decodes an image held in memory. Throws EngineError as decode_image_file.
DecodedImage decode_image(std::span<const std::uint8_t> data, ImageFormat format);

// Resizes to exactly width x height (aspect ratio not kept) with the separable
// Lanczos3 filter: support 3 source pixels, widened by the scale factor when
// shrinking, weights normalised to sum 1. The result keeps the source's
// channels and sample type; integer samples are rounded and clamped to their
// range. A side of unchanged length is copied, not filtered. Throws
// EngineError for an invalid image or a zero target side.
DecodedImage resize_lanczos3(const DecodedImage& image, std::uint32_t width, std::uint32_t height);

// The pixels as 8-bit RGB, three bytes per pixel, rows top to bottom. Alpha
// is dropped and grey repeated into R, G and B. 16-bit samples become
// round(v / 257); float samples are clamped to [0, 1] (NaN as 0), times 255,
// rounded. Throws EngineError for an invalid image.
std::vector<std::uint8_t> to_rgb8(const DecodedImage& image);

// Turns an image into the vision tower's input. Set once by the loaders from
// the model's vision configuration; never changed afterwards.
struct ImageProcessor {
  // An image of exactly image_size x image_size is passed at its size.
  std::size_t image_size = 384;
  std::size_t min_pixels = 130 * 28 * 28;   // 101920
  std::size_t max_pixels = 1280 * 28 * 28;  // 1003520
  // Every other target side is a multiple of this: the patch size times 2.
  std::size_t factor = 28;
  // Channel value = byte * scale[c] - offset[c]: 0 -> -1.0, 255 -> 1.0.
  std::array<float, 3> scale = {1.0f / 127.5f, 1.0f / 127.5f, 1.0f / 127.5f};
  std::array<float, 3> offset = {1.0f, 1.0f, 1.0f};

  // The processor for a model: image_size from the vision configuration,
  // factor = patch_size * 2, the fixed bounds and normalisation above.
  static ImageProcessor for_vision(const VisionConfig& vision);

  struct Size {
    std::size_t width = 0;
    std::size_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
  };

  // The size an image of width x height is resized to (both at least 1):
  // image_size x image_size kept; otherwise both sides rounded to a multiple
  // of `factor` (at least `factor`), then scaled down into max_pixels or up
  // to min_pixels when the rounded area falls outside them. When scaling down
  // would round a side to 0 (an extremely elongated image) that side gets
  // `factor`, and the other side is cut to the largest multiple of `factor`
  // that keeps the area within max_pixels.
  Size target_size(std::size_t width, std::size_t height) const;

  // The normalised pixels of `image`, resized to target_size, as an F32 tensor
  // [1, 3, H, W] (planes R, G, B) on `device`. Throws EngineError for an
  // invalid image or a tensor-library failure.
  at::Tensor preprocess(const DecodedImage& image, const ComputeDevice& device) const;
};

}  // namespace kovi
