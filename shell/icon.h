// The application's icon: one drawing, the page icon's "K" in neon green on the
// dark theme's background, laid out on a grid of 32 by 32 cells. The default
// window icon is that grid at one pixel a cell; the icons installed for the
// desktop (tools/draw_icons.cpp) are the same grid at whole pixels a cell, so
// every size shows exactly the same mark.
#pragma once

#include <cstdint>
#include <vector>

namespace kovi::shell {

inline constexpr int kIconGrid = 32;

// width by height pixels, four bytes a pixel (red, green, blue, alpha), row by row.
struct RawIcon {
  int width = kIconGrid, height = kIconGrid;
  std::vector<uint8_t> rgba;
};

// The icon at `size` by `size` pixels. Throws std::invalid_argument unless size
// is a positive multiple of kIconGrid.
RawIcon draw_icon(int size);

}  // namespace kovi::shell
