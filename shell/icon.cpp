#include "icon.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kovi::shell {
namespace {

// One cell of the 32-cell grid: the "K" (a stem and two arms meeting at its
// middle) over the background, with the corners cut away to round the square.
void paint_cell(int x, int y, uint8_t* px) {
  const bool corner = (x < 3 || x > 28) && (y < 3 || y > 28);
  const int dy = y - 16;
  const bool stem = x >= 8 && x <= 10 && y >= 6 && y <= 25;
  const bool arm = y >= 6 && y <= 25 && std::abs((x - 10) - std::abs(dy)) <= 1 && x > 10;
  const bool ink = stem || arm;
  px[0] = ink ? 0x39 : 0x0b;
  px[1] = ink ? 0xff : 0x0b;
  px[2] = ink ? 0x14 : 0x16;
  px[3] = corner ? 0 : 0xff;
}

}  // namespace

RawIcon draw_icon(int size) {
  if (size <= 0 || size % kIconGrid != 0) {
    throw std::invalid_argument("an icon of " + std::to_string(size) + " pixels is not a multiple of " +
                                std::to_string(kIconGrid));
  }
  const int scale = size / kIconGrid;
  RawIcon icon;
  icon.width = icon.height = size;
  icon.rgba.resize(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      paint_cell(x / scale, y / scale, &icon.rgba[(static_cast<std::size_t>(y) * size + x) * 4]);
    }
  }
  return icon;
}

}  // namespace kovi::shell
