// The icons drawn for the desktop against the default window icon.
#include "context.h"
#include "engine/image.h"
#include "icon.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kovi::shell {
namespace {

// The files of the build's icons/ (kovi_draw_icons) show the default window icon's mark: the
// 32-pixel file is that icon pixel for pixel, the larger ones its grid at whole pixels a cell.
TEST(Icons, TheIconFilesShowTheWindowIconsMark) {
  const RawIcon window = generate_context().default_window_icon;
  ASSERT_EQ(window.width, kIconGrid);
  ASSERT_EQ(window.rgba.size(), 4096u);
  const std::pair<const char*, uint32_t> files[] = {
      {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& [name, size] : files) {
    SCOPED_TRACE(name);
    const DecodedImage image = decode_image_file(std::filesystem::path(KOVI_ICONS_DIR) / name);
    ASSERT_EQ(image.width, size);
    ASSERT_EQ(image.height, size);
    ASSERT_EQ(image.channels, 4u);
    ASSERT_EQ(image.sample_type(), SampleType::U8);
    const auto& pixels = std::get<std::vector<uint8_t>>(image.samples);
    const uint32_t scale = size / kIconGrid;
    int differing = 0;
    for (uint32_t y = 0; y < size; ++y) {
      for (uint32_t x = 0; x < size; ++x) {
        for (uint32_t c = 0; c < 4; ++c) {
          const uint8_t expected = window.rgba[((y / scale) * kIconGrid + x / scale) * 4 + c];
          differing += pixels[(y * size + x) * 4 + c] != expected;
        }
      }
    }
    EXPECT_EQ(differing, 0);
  }
  // The mark itself: transparent corners, the "K" in neon green on the dark background.
  const auto pixel = [&](int x, int y) {
    const uint8_t* p = &window.rgba[(y * kIconGrid + x) * 4];
    return std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0)[3], 0);
  EXPECT_EQ(pixel(9, 16), (std::array<uint8_t, 4>{0x39, 0xff, 0x14, 0xff}));
  EXPECT_EQ(pixel(16, 16), (std::array<uint8_t, 4>{0x0b, 0x0b, 0x16, 0xff}));
}

TEST(Icons, SizesOffTheGridAreRefused) {
  for (int size : {0, -32, 16, 100}) EXPECT_THROW(draw_icon(size), std::invalid_argument) << size;
  EXPECT_EQ(draw_icon(64).rgba.size(), 64u * 64 * 4);
}

}  // namespace
}  // namespace kovi::shell
