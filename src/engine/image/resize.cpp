// Exact resize with the Lanczos3 filter, one axis at a time.
//
// For an axis of `src` samples resized to `dst`, output i is centred on the
// source coordinate c = (i + 0.5) * src / dst. With s = max(src / dst, 1)
// (the filter widens when shrinking, so every source pixel contributes),
// source pixel j gets the weight L((j + 0.5 - c) / s) for j within 3 * s of
// c, clipped to the image, and the weights are divided by their sum.
//
//   L(x) = sinc(x) * sinc(x / 3) for |x| < 3, else 0;  sinc(x) = sin(pi x) / (pi x)
//
// Horizontal pass: rows [W, C] -> [w, C] as floats; vertical pass: those rows
// -> [h, w, C] in the sample type. The weights are computed once per axis;
// output rows are spread over the tensor library's threads in bands.
#include "engine/error.h"
#include "engine/image.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

namespace kovi {
namespace {

double lanczos3(double x) {
  x = std::abs(x);
  if (x >= 3.0) return 0.0;
  if (x < 1e-12) return 1.0;
  double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The taps of every output position along one axis: output i reads source
// positions first[i] .. first[i] + taps - 1 with weights[i * taps + k]
// (zero past the clipped end).
struct AxisWeights {
  std::size_t taps = 0;
  std::vector<std::uint32_t> first;
  std::vector<float> weights;
};

AxisWeights axis_weights(std::uint32_t src, std::uint32_t dst) {
  double ratio = double(src) / double(dst);
  double stretch = std::max(ratio, 1.0);
  double support = 3.0 * stretch;
  AxisWeights axis;
  axis.taps = std::min<std::size_t>(src, static_cast<std::size_t>(std::ceil(support)) * 2 + 1);
  axis.first.resize(dst);
  axis.weights.assign(std::size_t{dst} * axis.taps, 0.0f);
  std::vector<double> w(axis.taps);
  for (std::uint32_t i = 0; i < dst; ++i) {
    double centre = (i + 0.5) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(centre - support));
    auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    left = std::clamp<std::int64_t>(left, 0, src - 1);
    right = std::clamp<std::int64_t>(right, left + 1, src);
    right = std::min<std::int64_t>(right, left + static_cast<std::int64_t>(axis.taps));  // never binds
    double sum = 0.0;
    std::size_t n = static_cast<std::size_t>(right - left);
    for (std::size_t k = 0; k < n; ++k) {
      w[k] = lanczos3((double(left + k) + 0.5 - centre) / stretch);
      sum += w[k];
    }
    axis.first[i] = static_cast<std::uint32_t>(left);
    float* out = &axis.weights[std::size_t{i} * axis.taps];
    if (sum == 0.0) {
      out[0] = 1.0f;  // unreachable for Lanczos3, whose central lobe always falls inside
      continue;
    }
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<float>(w[k] / sum);
  }
  return axis;
}

template <typename Out>
Out store(float v) {
  if constexpr (std::is_same_v<Out, float>) {
    return v;
  } else {
    constexpr float kMax = std::is_same_v<Out, std::uint8_t> ? 255.0f : 65535.0f;
    // NaN fails both comparisons and lands on 0.
    float clamped = v > 0.0f ? (v < kMax ? v : kMax) : 0.0f;
    return static_cast<Out>(clamped + 0.5f);
  }
}

// One row: [src_w, C] -> [dst_w, C] along `axis`.
template <int C, typename In, typename Out>
void filter_row(const In* row, Out* out, std::size_t src_w, const AxisWeights& axis) {
  for (std::size_t x = 0; x < axis.first.size(); ++x) {
    const float* w = &axis.weights[x * axis.taps];
    const In* p = row + std::size_t{axis.first[x]} * C;
    std::size_t n = std::min<std::size_t>(axis.taps, src_w - axis.first[x]);
    float acc[C] = {};
    for (std::size_t k = 0; k < n; ++k, p += C) {
      for (int c = 0; c < C; ++c) acc[c] += w[k] * static_cast<float>(p[c]);
    }
    for (int c = 0; c < C; ++c) out[x * C + c] = store<Out>(acc[c]);
  }
}

template <typename In, typename Out>
using RowFilter = void (*)(const In*, Out*, std::size_t, const AxisWeights&);

template <typename In, typename Out>
RowFilter<In, Out> row_filter(std::uint32_t channels) {
  switch (channels) {
    case 1: return filter_row<1, In, Out>;
    case 2: return filter_row<2, In, Out>;
    case 3: return filter_row<3, In, Out>;
    default: return filter_row<4, In, Out>;
  }
}

// Source rows first .. end - 1 feed output row y of the vertical pass.
std::size_t rows_end(const AxisWeights& axis, std::size_t src_h, std::size_t y) {
  return axis.first[y] + std::min<std::size_t>(axis.taps, src_h - axis.first[y]);
}

// Output row y of the vertical pass; source row j is at rows + (j - base) * width.
template <typename In, typename Out>
void filter_column(const In* rows, std::size_t base, std::size_t src_h, std::size_t width, const AxisWeights& axis,
                   std::size_t y, std::vector<float>& acc, Out* out) {
  acc.assign(width, 0.0f);
  const float* w = &axis.weights[y * axis.taps];
  for (std::size_t j = axis.first[y], k = 0; j < rows_end(axis, src_h, y); ++j, ++k) {
    const In* row = rows + (j - base) * width;
    float wk = w[k];
    for (std::size_t i = 0; i < width; ++i) acc[i] += wk * static_cast<float>(row[i]);
  }
  for (std::size_t i = 0; i < width; ++i) out[i] = store<Out>(acc[i]);
}

// Output rows per band of the two-pass resize: each band filters the source
// rows it needs horizontally into a buffer of its own, so the intermediate
// image never exists whole and the buffer stays in cache. Neighbouring bands
// share a few source rows, which are filtered twice.
constexpr std::int64_t kBand = 64;

template <typename Sample>
std::vector<Sample> resize_samples(const std::vector<Sample>& in, std::uint32_t channels, std::uint32_t src_w,
                                   std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h) {
  bool across = src_w != dst_w, down = src_h != dst_h;
  if (!across && !down) return in;
  const std::size_t src_row = std::size_t{src_w} * channels, dst_row = std::size_t{dst_w} * channels;
  std::vector<Sample> out(dst_row * dst_h);

  if (!down) {
    AxisWeights wx = axis_weights(src_w, dst_w);
    auto filter = row_filter<Sample, Sample>(channels);
    at::parallel_for(0, src_h, 16, [&](std::int64_t a, std::int64_t b) {
      for (std::int64_t y = a; y < b; ++y) filter(in.data() + y * src_row, out.data() + y * dst_row, src_w, wx);
    });
    return out;
  }
  AxisWeights wy = axis_weights(src_h, dst_h);
  if (!across) {
    at::parallel_for(0, dst_h, 16, [&](std::int64_t a, std::int64_t b) {
      std::vector<float> acc;
      for (std::int64_t y = a; y < b; ++y) {
        filter_column(in.data(), 0, src_h, dst_row, wy, y, acc, out.data() + y * dst_row);
      }
    });
    return out;
  }
  AxisWeights wx = axis_weights(src_w, dst_w);
  auto filter = row_filter<Sample, float>(channels);
  at::parallel_for(0, dst_h, kBand, [&](std::int64_t a, std::int64_t b) {
    std::vector<float> rows, acc;
    for (std::int64_t band = a; band < b; band += kBand) {
      std::int64_t band_end = std::min(b, band + kBand);
      std::size_t lo = wy.first[band], hi = rows_end(wy, src_h, band_end - 1);
      rows.resize((hi - lo) * dst_row);
      for (std::size_t j = lo; j < hi; ++j) filter(in.data() + j * src_row, rows.data() + (j - lo) * dst_row, src_w, wx);
      for (std::int64_t y = band; y < band_end; ++y) {
        filter_column(rows.data(), lo, src_h, dst_row, wy, y, acc, out.data() + y * dst_row);
      }
    }
  });
  return out;
}

}  // namespace

DecodedImage resize_lanczos3(const DecodedImage& image, std::uint32_t width, std::uint32_t height) {
  image.check();
  if (width == 0 || height == 0) throw engine_error("cannot resize an image to ", width, " x ", height, " pixels");
  DecodedImage out{width, height, image.channels, {}};
  std::visit(
      [&](const auto& samples) {
        out.samples = resize_samples(samples, image.channels, image.width, image.height, width, height);
      },
      image.samples);
  return out;
}

}  // namespace kovi
