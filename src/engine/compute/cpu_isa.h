// The instruction level of the engine's own kernels (products over stored
// weights, fused attention, the decode step's loops).
//
// Three levels: AVX-512 (16-wide vectors), AVX2 with FMA and F16C (8-wide), and
// portable loops. The engine uses the best the CPU runs, capped by the setting
// KOVI_CPU_ISA ("avx2" or "avx512"), read once: with "avx2" an AVX-512 machine
// runs the 8-wide forms that most desktop CPUs take, so both are measured and
// tested on one machine. The tensor library and oneDNN have settings of their
// own for the same purpose (ATEN_CPU_CAPABILITY, DNNL_MAX_CPU_ISA).
#pragma once

namespace kovi {

enum class CpuIsa { Portable = 0, Avx2 = 1, Avx512 = 2 };

// The best level this CPU runs, whatever the setting.
CpuIsa cpu_isa_supported();

// The level in force: the CPU's, capped by KOVI_CPU_ISA (an unknown value is
// named once on standard error and ignored), or by cap_cpu_isa().
CpuIsa cpu_isa();

// Floats per vector at `isa`: 16, 8 or 1.
int vector_lanes(CpuIsa isa);
inline int vector_lanes() { return vector_lanes(cpu_isa()); }

// "avx512", "avx2" or "portable".
const char* cpu_isa_name(CpuIsa isa);

// Keeps the engine's kernels at `isa` or below for the process (tests and
// benchmarks that run each level in turn); returns the level it replaces. Call
// it only while no recognition runs: a product or a pass picks its kernels as
// it starts.
CpuIsa cap_cpu_isa(CpuIsa isa);

// The levels this CPU runs, best first (portable last).
inline constexpr CpuIsa kCpuIsas[] = {CpuIsa::Avx512, CpuIsa::Avx2, CpuIsa::Portable};

// Caps the level within a scope.
class ScopedCpuIsa {
 public:
  explicit ScopedCpuIsa(CpuIsa isa) : saved_(cap_cpu_isa(isa)) {}
  ~ScopedCpuIsa() { cap_cpu_isa(saved_); }
  ScopedCpuIsa(const ScopedCpuIsa&) = delete;
  ScopedCpuIsa& operator=(const ScopedCpuIsa&) = delete;

 private:
  CpuIsa saved_;
};

}  // namespace kovi
