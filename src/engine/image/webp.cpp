// WebP through libwebp; an animation gives its first frame on the canvas.
//
// A lossless bitstream may code a whole image in a few bytes, so no least
// size follows from the declared one. What bounds the work on a short file
// is that libwebp decodes into buffers of its own, untouched until written
// and failing at the end of the data; the image is allocated and copied only
// once a frame has decoded. A file shorter than its RIFF header says is
// refused before that.
#include "engine/error.h"
#include "engine/image/decoders.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

namespace kovi::image {
namespace {

const char* status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "invalid bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "decoding suspended";
    case VP8_STATUS_USER_ABORT: return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data (truncated file)";
  }
  return "unknown error";
}

DecodedImage first_frame(Bytes data) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) throw engine_error("WebP: incompatible decoder library");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPData webp{data.data(), data.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&webp, &options),
                                                                       &WebPAnimDecoderDelete);
  if (!decoder) throw engine_error("WebP: invalid animation");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) throw engine_error("WebP: invalid animation");
  check_image_size("WebP", info.canvas_width, info.canvas_height, 4, 1);
  std::uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) {
    throw engine_error("WebP: the first frame does not decode");
  }
  DecodedImage image = allocate_image<std::uint8_t>("WebP", info.canvas_width, info.canvas_height, 4);
  auto& rgba = std::get<std::vector<std::uint8_t>>(image.samples);
  std::memcpy(rgba.data(), canvas, rgba.size());
  return image;
}

}  // namespace

DecodedImage decode_webp(Bytes data) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) throw engine_error("WebP: incompatible decoder library");
  VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &config.input);
  if (status != VP8_STATUS_OK) throw engine_error("WebP: ", status_text(status));
  const WebPBitstreamFeatures& features = config.input;
  std::uint32_t channels = features.has_alpha ? 4 : 3;
  // Check the declared size before the animation decoder allocates its canvas.
  check_image_size("WebP", features.width, features.height, 4, 1);
  // "RIFF", the size of what follows, "WEBP".
  if (data.size() >= 12 && std::memcmp(data.data(), "RIFF", 4) == 0) {
    check_data_size("WebP", features.width, features.height, std::uint64_t{load_le32(&data[4])} + 8, data.size());
  }
  if (features.has_animation) return first_frame(data);

  config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
  status = WebPDecode(data.data(), data.size(), &config);
  std::unique_ptr<WebPDecBuffer, void (*)(WebPDecBuffer*)> output(&config.output, &WebPFreeDecBuffer);
  if (status != VP8_STATUS_OK) throw engine_error("WebP: ", status_text(status));
  DecodedImage image = allocate_image<std::uint8_t>("WebP", features.width, features.height, channels);
  auto& samples = std::get<std::vector<std::uint8_t>>(image.samples);
  const WebPRGBABuffer& decoded = config.output.u.RGBA;
  const std::size_t row = std::size_t{image.width} * channels;
  if (config.output.width != features.width || config.output.height != features.height ||
      decoded.stride < static_cast<int>(row)) {
    throw engine_error("WebP: the decoded size differs from the declared one");
  }
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(samples.data() + y * row, decoded.rgba + std::size_t{y} * decoded.stride, row);
  }
  return image;
}

}  // namespace kovi::image
