// WebP through libwebp; an animation gives its first frame on the canvas.
#include "model/error.h"
#include "model/image/decoders.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

namespace kovi::image {
namespace {

// The switch has no default, so a status value outside the listed ones falls through to the final
// return instead of leaving the function without a result.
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

// The decoder composes frames on the full canvas, so a first frame smaller than the canvas still
// gives an image of canvas size, with four channels even when the file declares no alpha.
DecodedImage first_frame(Bytes data) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) throw engine_error("WebP: incompatible decoder library");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  // WebPData only borrows the bytes, so `data` has to stay valid until the decoder is deleted on
  // return.
  WebPData webp{data.data(), data.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&webp, &options),
                                                                       &WebPAnimDecoderDelete);
  if (!decoder) throw engine_error("WebP: invalid animation");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) throw engine_error("WebP: invalid animation");
  DecodedImage image = allocate_image<std::uint8_t>("WebP", info.canvas_width, info.canvas_height, 4);
  std::uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) {
    throw engine_error("WebP: the first frame does not decode");
  }
  auto& rgba = std::get<std::vector<std::uint8_t>>(image.samples);
  // `canvas` points into memory that the decoder owns and frees with itself on return, so the
  // pixels are copied out first.
  std::memcpy(rgba.data(), canvas, rgba.size());
  return image;
}

}  // namespace

DecodedImage decode_webp(Bytes data) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) throw engine_error("WebP: incompatible decoder library");
  // Reads just the header, so a bad size is refused before any pixels are allocated.
  VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &config.input);
  if (status != VP8_STATUS_OK) throw engine_error("WebP: ", status_text(status));
  const WebPBitstreamFeatures& features = config.input;
  std::uint32_t channels = features.has_alpha ? 4 : 3;
  // Check the declared size before the animation decoder allocates its canvas.
  check_image_size("WebP", features.width, features.height, 4, 1);
  if (features.has_animation) return first_frame(data);

  DecodedImage image = allocate_image<std::uint8_t>("WebP", features.width, features.height, channels);
  auto& samples = std::get<std::vector<std::uint8_t>>(image.samples);
  config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
  // libwebp writes straight into `samples`, which must not be resized until the decode is over.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = samples.data();
  // Bytes per row without padding: 100 pixels take 400 bytes with alpha and 300 without.
  config.output.u.RGBA.stride = static_cast<int>(std::size_t{image.width} * channels);
  config.output.u.RGBA.size = samples.size();
  status = WebPDecode(data.data(), data.size(), &config);
  // Runs before the status check so that a failed decode is cleaned up too; external pixel memory
  // is left alone.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) throw engine_error("WebP: ", status_text(status));
  return image;
}

}  // namespace kovi::image
