// Small PDF files for tests and benchmarks: pages with a known picture (page n
// shows n black bars on white, up to 10).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kovi::testing {

struct PdfSpec {
  uint32_t pages = 1;
  double width_points = 72;   // 1 inch: 200 pixels at 200 dpi
  double height_points = 72;
};

// The bytes of a valid PDF 1.4 file with a correct cross-reference table.
std::string make_pdf(const PdfSpec& layout);

// Writes make_pdf(layout) to `path` and returns `path`.
std::filesystem::path write_pdf(const std::filesystem::path& path, const PdfSpec& layout);

}  // namespace kovi::testing
