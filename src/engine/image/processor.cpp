// ImageProcessor: target size, resize, RGB conversion and normalisation into
// the vision tower's pixel tensor.
#include "engine/error.h"
#include "engine/files/config.h"
#include "engine/image.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>

namespace kovi {

ImageProcessor ImageProcessor::for_vision(const VisionConfig& vision) {
  ImageProcessor processor;
  processor.image_size = vision.image_size;
  processor.factor = vision.patch_size * 2;
  return processor;
}

// All arithmetic in double, as the products of image sides stay exact there.
ImageProcessor::Size ImageProcessor::target_size(std::size_t width, std::size_t height) const {
  if (width == image_size && height == image_size) return {width, height};
  const double f = double(factor), W = double(width), H = double(height);
  // std::round rounds halves away from zero.
  double w = std::max(f, std::round(W / f) * f);
  double h = std::max(f, std::round(H / f) * f);
  if (h * w > double(max_pixels)) {
    double beta = std::sqrt(H * W / double(max_pixels));
    h = std::floor(H / beta / f) * f;
    w = std::floor(W / beta / f) * f;
    // Beyond an aspect ratio of about max_pixels / factor^2 : 1 the short
    // side rounds to 0; it gets one factor, and the long side is cut so the
    // area stays within max_pixels.
    if (h == 0.0 || w == 0.0) {
      double longest = std::max(f, std::floor(double(max_pixels) / f / f) * f);
      if (h == 0.0) h = f, w = std::clamp(w, f, longest);
      if (w == 0.0) w = f, h = std::clamp(h, f, longest);
    }
  } else if (h * w < double(min_pixels)) {
    double beta = std::sqrt(double(min_pixels) / (H * W));
    h = std::ceil(H * beta / f) * f;
    w = std::ceil(W * beta / f) * f;
  }
  return {static_cast<std::size_t>(w), static_cast<std::size_t>(h)};
}

at::Tensor ImageProcessor::preprocess(const DecodedImage& image, const ComputeDevice& device) const {
  return translate_errors([&] {
    image.check();
    if (factor == 0) throw engine_error("the image size factor must be positive");
    Size size = target_size(image.width, image.height);
    if (size.width > UINT32_MAX || size.height > UINT32_MAX) {
      throw engine_error("target image size ", size.width, " x ", size.height, " is out of range");
    }
    // An image already at its target size is only normalised, never resampled.
    std::vector<std::uint8_t> rgb =
        size.width == image.width && size.height == image.height
            ? to_rgb8(image)
            : to_rgb8(resize_lanczos3(image, static_cast<std::uint32_t>(size.width),
                                      static_cast<std::uint32_t>(size.height)));

    // value = byte * scale[c] - offset[c], each step rounded to float. The
    // volatile keeps the compiler from fusing the two into one multiply-add,
    // which would round once and change the last bit.
    float table[3][256];
    for (int c = 0; c < 3; ++c) {
      for (int x = 0; x < 256; ++x) {
        volatile float product = static_cast<float>(x) * scale[c];
        table[c][x] = product - offset[c];
      }
    }

    // [1, 3, h, w]: the R, G and B planes, each row by row.
    const auto h = static_cast<std::int64_t>(size.height), w = static_cast<std::int64_t>(size.width);
    at::Tensor pixels = at::empty({1, 3, h, w}, at::TensorOptions().dtype(at::kFloat));
    float* red = pixels.data_ptr<float>();
    const std::size_t plane = size.width * size.height;
    float* green = red + plane;
    float* blue = green + plane;
    const std::uint8_t* in = rgb.data();
    for (std::size_t i = 0; i < plane; ++i, in += 3) {
      red[i] = table[0][in[0]];
      green[i] = table[1][in[1]];
      blue[i] = table[2][in[2]];
    }
    if (device.torch_device().is_cpu()) return pixels;
    return pixels.to(device.torch_device());
  });
}

}  // namespace kovi
