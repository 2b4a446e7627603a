// What a benchmark's figures were measured on, for the first line of its output:
// the CPU model, the vector width of the engine's kernels (KOVI_CPU_ISA caps it),
// the instruction set of oneDNN's products (DNNL_MAX_CPU_ISA caps it), the
// threads and the load average.
#pragma once

#include "engine/compute/cpu_isa.h"
#include "engine/network/linear.h"

#include <ATen/Parallel.h>

#include "bench_timing.h"

#include <fstream>
#include <string>

namespace kovi::bench {

inline std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
      return line.substr(line.find(':') + 2);
    }
  }
  return "unknown CPU";
}

inline std::string machine_line() {
  const CpuIsa isa = cpu_isa();
  return "CPU " + cpu_model() + "; engine kernels " + cpu_isa_name(isa) + " (" + std::to_string(vector_lanes(isa)) +
         "-wide, the CPU runs " + cpu_isa_name(cpu_isa_supported()) + "); oneDNN " + product_library_isa() + "; " +
         std::to_string(at::get_num_threads()) + " threads; load average " + load_average(3);
}

}  // namespace kovi::bench
