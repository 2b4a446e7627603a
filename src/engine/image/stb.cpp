// BMP and TGA through stb_image.
//
// stb_image tries every format it knows on the data; a file must decode in
// the format its extension names, so each entry point first checks what
// stb_image would otherwise sniff: BMP starts with "BM", and a TGA file
// cannot (its colour-map type would be invalid).
//
// stb_image reads zeros past the end of its input. The data is handed over
// through callbacks that note any read past the end, so a truncated file
// fails instead of decoding with black rows.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image.h>
#pragma GCC diagnostic pop

#include "engine/error.h"
#include "engine/image/decoders.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kovi::image {
namespace {

struct StbSource {
  Bytes data;
  std::size_t position = 0;
  bool read_past_end = false;
};

int on_read(void* user, char* out, int size) {
  auto* source = static_cast<StbSource*>(user);
  std::size_t n = std::min<std::size_t>(std::max(size, 0), source->data.size() - source->position);
  if (n == 0) {
    if (size > 0) source->read_past_end = true;
    return 0;  // an empty input has no data pointer to copy from
  }
  std::memcpy(out, source->data.data() + source->position, n);
  source->position += n;
  return static_cast<int>(n);
}

void on_skip(void* user, int n) {
  auto* source = static_cast<StbSource*>(user);
  std::size_t left = source->data.size() - source->position;
  source->position += n > 0 ? std::min<std::size_t>(n, left) : 0;
}

int on_eof(void* user) {
  auto* source = static_cast<StbSource*>(user);
  return source->position >= source->data.size();
}

constexpr stbi_io_callbacks kCallbacks = {on_read, on_skip, on_eof};

bool starts_with(Bytes data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

// Loads 8-bit samples with stb_image after checking the declared size.
DecodedImage load(std::string_view format, Bytes data) {
  if (data.size() > static_cast<std::size_t>(INT32_MAX)) throw engine_error(format, ": file is too large");
  int width = 0, height = 0, channels = 0;
  StbSource header{data};
  if (!stbi_info_from_callbacks(&kCallbacks, &header, &width, &height, &channels)) {
    throw engine_error(format, ": ", stbi_failure_reason());
  }
  // stb_image may expand to four channels internally. A BMP stored top-down
  // declares a negative height.
  check_image_size(format, width, std::abs(height), 4, 1);

  StbSource source{data};
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_callbacks(&kCallbacks, &source, &width, &height, &channels, 0), &stbi_image_free);
  if (!pixels) throw engine_error(format, ": ", stbi_failure_reason());
  if (source.read_past_end) throw engine_error(format, ": data is truncated");
  DecodedImage image = allocate_image<std::uint8_t>(format, width, height, channels);
  auto& samples = std::get<std::vector<std::uint8_t>>(image.samples);
  std::memcpy(samples.data(), pixels.get(), samples.size());
  return image;
}

// stb_image allocates the whole image before reading pixels and reads zeros
// past the end of the data, so the pixels the header declares are checked
// against the file first. Uncompressed pixels (types 1 to 3) have a known
// size; a short final row would otherwise go unnoticed. Run-length packets
// (types 9 to 11) are a count byte and one pixel for up to 128 pixels, or a
// count byte and each pixel: at least 1 + pixel bytes for 128 pixels.
void check_tga_size(Bytes data) {
  if (data.size() < 18) throw engine_error("TGA: data is truncated");
  const std::uint64_t width = load_le16(&data[12]), height = load_le16(&data[14]);
  check_image_size("TGA", width, height, 4, 1);
  const std::uint8_t image_type = data[2];
  const bool run_length = image_type >= 9 && image_type <= 11;
  if (!run_length && (image_type < 1 || image_type > 3)) return;
  const std::uint64_t pixel_bytes = (data[16] + 7) / 8;
  std::uint64_t needed = 18 + data[0];
  if (data[1] == 1) needed += std::uint64_t{load_le16(&data[5])} * ((data[7] + 7) / 8);
  needed += run_length ? least_bytes(width * height, 128) * (1 + pixel_bytes) : width * height * pixel_bytes;
  check_data_size("TGA", width, height, needed, data.size());
}

}  // namespace

// The pixel rows of an uncompressed BMP are read one by one, each into the
// allocated image: a header declaring millions of rows over no data would
// cost the whole image before the end of the file showed. The rows' size is
// known from the header (each padded to 4 bytes, the last one need not be).
// Run-length compressed pixels are decoded here, as stb_image cannot.
DecodedImage decode_bmp(Bytes data) {
  if (!starts_with(data, "BM")) throw engine_error("BMP: not a BMP file");
  if (data.size() < 26) throw engine_error("BMP: data is truncated");
  const std::uint32_t offset = load_le32(&data[10]), header = load_le32(&data[14]);
  std::uint64_t width = 0, height = 0, bits = 0, compression = 0;
  if (header == 12) {
    width = load_le16(&data[18]), height = load_le16(&data[20]), bits = load_le16(&data[24]);
  } else if (header >= 40 && data.size() >= 50) {
    const std::int64_t signed_width = std::int32_t(load_le32(&data[18]));
    const std::int64_t signed_height = std::int32_t(load_le32(&data[22]));
    if (signed_width < 0) throw engine_error("BMP: negative width ", signed_width);
    width = std::uint64_t(signed_width), height = std::uint64_t(std::llabs(signed_height));
    bits = load_le16(&data[28]), compression = load_le32(&data[30]);
  } else {
    return load("BMP", data);  // refused by stb_image with its own reason
  }
  check_image_size("BMP", width, height, 4, 1);
  if (compression == 1 || compression == 2) return decode_bmp_rle(data);
  if (compression == 0 || compression == 3) {
    const std::uint64_t stride = (width * bits + 31) / 32 * 4;
    const std::uint64_t needed = offset + stride * (height - 1) + (width * bits + 7) / 8;
    if (data.size() < needed) {
      throw engine_error("BMP: data is truncated: ", width, " x ", height, " pixels need ", needed,
                         " bytes, the file has ", data.size());
    }
  }
  return load("BMP", data);
}

DecodedImage decode_tga(Bytes data) {
  if (starts_with(data, "BM")) throw engine_error("TGA: not a TGA file");
  check_tga_size(data);
  return load("TGA", data);
}

}  // namespace kovi::image
