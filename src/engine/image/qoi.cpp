// QOI through the reference decoder (qoi.h).
//
// The reference decoder repeats the last pixel when the data runs out, so a
// truncated file would decode without complaint; the end marker every QOI
// file closes with is checked first to catch that.
#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

#include "engine/error.h"
#include "engine/image/decoders.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kovi::image {

DecodedImage decode_qoi(Bytes data) {
  static constexpr std::uint8_t kEndMarker[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  if (data.size() < QOI_HEADER_SIZE + sizeof kEndMarker || std::memcmp(data.data(), "qoif", 4) != 0) {
    throw engine_error("QOI: not a QOI file");
  }
  std::uint32_t width = load_be32(data.data() + 4), height = load_be32(data.data() + 8);
  std::uint32_t channels = data[12];
  if (channels != 3 && channels != 4) throw engine_error("QOI: invalid channel count ", channels);
  check_image_size("QOI", width, height, channels, 1);
  if (!std::equal(std::begin(kEndMarker), std::end(kEndMarker), data.end() - sizeof kEndMarker)) {
    throw engine_error("QOI: data is truncated (no end marker)");
  }
  if (data.size() > static_cast<std::size_t>(INT32_MAX)) throw engine_error("QOI: file is too large");
  // The decoder allocates the image first and repeats the last pixel once the
  // data runs out; one byte (a run) gives at most 62 pixels.
  check_data_size("QOI", width, height,
                  QOI_HEADER_SIZE + sizeof kEndMarker + least_bytes(std::uint64_t{width} * height, 62),
                  data.size());

  qoi_desc desc;
  std::unique_ptr<void, void (*)(void*)> pixels(qoi_decode(data.data(), static_cast<int>(data.size()), &desc, 0),
                                                &std::free);
  if (!pixels) throw engine_error("QOI: invalid header");
  DecodedImage image = allocate_image<std::uint8_t>("QOI", width, height, channels);
  auto& samples = std::get<std::vector<std::uint8_t>>(image.samples);
  std::memcpy(samples.data(), pixels.get(), samples.size());
  return image;
}

}  // namespace kovi::image
