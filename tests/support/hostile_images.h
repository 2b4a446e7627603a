// Short image files whose headers declare rasters of hundreds of megabytes
// (each within the decoders' size limits) over a few hundred bytes of data,
// built in memory: most enlarge the declared size of a small image and keep
// its data. The image tests check how each is refused; the image benchmark
// times the refusal.
#pragma once

#include "engine/image.h"
#include "support/image_bytes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kovi::testing {

struct HostileImage {
  std::string name;
  ImageFormat format;
  Bytes data;
  std::uint32_t width = 0;  // as declared
  std::uint32_t height = 0;
  // The start of the error decode_image throws. "data is truncated: W x H
  // pixels need at least" comes only from the checks made before allocating,
  // and so does TIFF's "data is truncated: strip 1 of N does not decode".
  std::string refusal;
};

std::vector<HostileImage> short_image_files();

// A progressive JPEG file of 2048 x 2048 grey pixels in 316 scans, each of
// the 63 coefficients in five steps of successive approximation: about 29 KB
// whose scans pass over 316 times the image's 65536 blocks.
Bytes many_scan_jpeg();

// A GIF file of 35 bytes: one white pixel at (2, 1) on a width x height
// screen, the rest of which no frame paints.
Bytes small_frame_gif(std::uint16_t width, std::uint16_t height);

// A `size`-byte TGA file of run-length coded 24-bit pixels declaring width x
// height, its data runs of 128 grey pixels.
Bytes tga_run_length_file(std::uint16_t width, std::uint16_t height, std::size_t size);

}  // namespace kovi::testing
