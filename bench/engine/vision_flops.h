// The arithmetic of the vision tower, to state its speed as a share of an F32
// product's rate.
#pragma once

#include "engine/files/config.h"

#include <cstdint>

namespace kovi::bench {

// Floating-point operations of the vision tower over `patches` patches: the
// four products of each layer and its attention (scores and values).
inline double vision_flops(int64_t patches, const VisionConfig& c = VisionConfig()) {
  const double n = double(patches), E = double(c.hidden_size), I = double(c.intermediate_size);
  const double per_layer = 2 * n * (4 * E * E + 2 * E * I) + 4 * n * n * E;
  return per_layer * double(c.num_hidden_layers);
}

}  // namespace kovi::bench
