// The instruction levels with vectors (AVX-512, AVX2) that this CPU runs, for
// tests that check every vector width of the engine's kernels in one run.
#pragma once

#include "engine/compute/cpu_isa.h"

#include <gtest/gtest.h>

#include <vector>

namespace kovi::testing {

// Best first; empty on a CPU with neither.
inline std::vector<CpuIsa> vector_levels() {
  std::vector<CpuIsa> levels;
  for (CpuIsa isa : kCpuIsas) {
    if (isa != CpuIsa::Portable && isa <= cpu_isa_supported()) levels.push_back(isa);
  }
  return levels;
}

inline ::testing::Message width_of(CpuIsa isa) {
  return ::testing::Message() << vector_lanes(isa) << "-wide (" << cpu_isa_name(isa) << ")";
}

// body() with the engine's kernels capped at each of vector_levels(), the width named in the trace.
template <typename Body>
void at_each_vector_level(Body&& body) {
  for (CpuIsa isa : vector_levels()) {
    SCOPED_TRACE(width_of(isa));
    ScopedCpuIsa level(isa);
    body();
  }
}

}  // namespace kovi::testing
