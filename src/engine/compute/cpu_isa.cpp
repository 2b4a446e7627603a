/*
 * Finds the CPU's instruction level once, caps it by the environment setting, and keeps the result
 * in one process-wide atomic. The first call to read or cap the level runs both steps; later calls
 * touch just the atomic, so changing the environment afterwards has no effect.
 */
#include "engine/compute/cpu_isa.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kovi {

namespace {

CpuIsa detect() {
#if defined(__x86_64__)
  // The AVX2 kernels are built for all three features, so a CPU lacking one runs portable loops.
  const bool avx2 =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  if (!avx2) return CpuIsa::Portable;
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  return avx512 ? CpuIsa::Avx512 : CpuIsa::Avx2;
#else
  return CpuIsa::Portable;
#endif
}

// The level KOVI_CPU_ISA asks for, or the CPU's own without (or with an unknown) setting.
CpuIsa from_setting(CpuIsa supported) {
  const char* value = std::getenv("KOVI_CPU_ISA");
  if (!value || !*value) return supported;
  for (CpuIsa isa : kCpuIsas) {
    // Levels compare by enum value: "avx512" on an AVX2 machine gives Avx2.
    if (strcasecmp(value, cpu_isa_name(isa)) == 0) return std::min(isa, supported);
  }
  std::fprintf(stderr, "KOVI_CPU_ISA=%s is not one of avx512, avx2, portable; using %s\n", value,
               cpu_isa_name(supported));
  return supported;
}

std::atomic<CpuIsa>& level() {
  static std::atomic<CpuIsa> current{from_setting(cpu_isa_supported())};
  return current;
}

}  // namespace

CpuIsa cpu_isa_supported() {
  static const CpuIsa supported = detect();
  return supported;
}

CpuIsa cpu_isa() { return level().load(std::memory_order_relaxed); }

// Bounded by the CPU, not the setting, so a call can also raise the level, as ScopedCpuIsa needs
// to restore it.
CpuIsa cap_cpu_isa(CpuIsa isa) { return level().exchange(std::min(isa, cpu_isa_supported())); }

int vector_lanes(CpuIsa isa) {
  switch (isa) {
    case CpuIsa::Avx512: return 16;
    case CpuIsa::Avx2: return 8;
    case CpuIsa::Portable: break;
  }
  return 1;
}

const char* cpu_isa_name(CpuIsa isa) {
  switch (isa) {
    case CpuIsa::Avx512: return "avx512";
    case CpuIsa::Avx2: return "avx2";
    case CpuIsa::Portable: break;
  }
  return "portable";
}

}  // namespace kovi
