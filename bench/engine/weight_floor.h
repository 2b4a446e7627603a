// The floor of a decode step over weights kept as stored: the time to read,
// once and in parallel, the bytes a step must read from the mapped file (every
// decoder layer's weights and lm_head's), and with its cache of keys and values
// as well. A step cannot be faster than that.
#pragma once

#include "engine/files/gguf.h"
#include "engine/files/mapped_file.h"

#include <ATen/Parallel.h>

#include "bench_timing.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kovi::bench {

struct WeightFloor {
  double seconds = 0;  // best of the runs
  double bytes = 0;
};

// Bytes of the keys and values a decode step reads from its cache at `positions`
// cached positions: every layer's, kept as F32.
inline double decode_cache_bytes(const GGUFReader& reader, int64_t positions) {
  double bytes = 0;
  const std::string key = ".self_attn.k_proj.weight";
  for (const auto& info : reader.tensor_infos()) {
    if (!info.name.starts_with("model.layers.") || !info.name.ends_with(key) || info.dims.size() != 2) continue;
    bytes += 2.0 * double(info.dims[1]) * double(positions) * sizeof(float);  // keys and values
  }
  return bytes;
}

// With `cache_bytes`, the read takes that many bytes more, from memory of the
// process's own (as the step reads its cache of keys and values).
inline WeightFloor decode_weight_floor(const std::filesystem::path& path, double cache_bytes = 0, int runs = 5) {
  const GGUFReader reader = GGUFReader::open(path);
  auto mapping = reader.map();
  std::vector<std::pair<const std::byte*, uint64_t>> ranges;  // (start, bytes)
  WeightFloor floor;
  for (const auto& info : reader.tensor_infos()) {
    if (info.name.rfind("model.layers.", 0) != 0 && info.name != "lm_head.weight") continue;
    const uint64_t n = info.element_count();
    const uint64_t size = info.ggml_type == GGMLType::Q8_0 ? (n + 31) / 32 * 34
                          : info.ggml_type == GGMLType::F16 ? n * 2
                                                            : n * 4;
    ranges.emplace_back(mapping->data() + reader.data_offset() + info.offset, size);
    floor.bytes += double(size);
  }
  std::vector<uint64_t> cache(std::size_t(cache_bytes / 8), 1);
  if (!cache.empty()) {
    ranges.emplace_back(reinterpret_cast<const std::byte*>(cache.data()), cache.size() * 8);
    floor.bytes += double(cache.size() * 8);
  }
  // Pieces of at most a megabyte over all the ranges, in one parallel region:
  // a region per tensor measured a hundred forks and joins of the thread team
  // besides the reads, and how long those took varied from run to run. The
  // threads claim the pieces as they come: with the program's bounded spinning
  // the team's threads are asleep when a run begins, and split in fixed shares
  // the run waited for the latest of them to wake (here up to 2 ms of a 3 ms read).
  constexpr uint64_t kPiece = uint64_t(1) << 20;
  std::vector<std::pair<const std::byte*, uint64_t>> pieces;
  for (auto [begin, bytes] : ranges) {
    for (uint64_t at = 0; at < bytes; at += kPiece) pieces.emplace_back(begin + at, std::min(kPiece, bytes - at));
  }
  std::atomic<uint64_t> sink{0};
  floor.seconds = best_of(runs, [&] {
    std::atomic<std::size_t> next{0};
    at::parallel_for(0, at::get_num_threads(), 1, [&](int64_t, int64_t) {
      uint64_t s = 0;
      for (std::size_t p; (p = next.fetch_add(1, std::memory_order_relaxed)) < pieces.size();) {
        const auto* words = reinterpret_cast<const uint64_t*>(pieces[p].first);
        for (uint64_t i = 0; i < pieces[p].second / 8; ++i) s += words[i];
      }
      sink.fetch_add(s, std::memory_order_relaxed);
    });
  });
  return floor;
}

}  // namespace kovi::bench
