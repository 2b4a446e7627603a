// Build-time writer of the icons installed for the desktop: the application's
// icon (icon.h) as PNG files at the sizes of the icon list.
//
//   kovi_draw_icons <output dir>
//
// Writes 32x32.png, 128x128.png and 128x128@2x.png (256 by 256 pixels) into the
// directory, each through a temporary file renamed into place, so that a failed
// run leaves no half-written icon behind.
#include "icon.h"

#include <png.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct IconFile {
  const char* name;
  int size;
};
constexpr IconFile kIconFiles[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};

void write_png(const fs::path& path, const kovi::shell::RawIcon& icon) {
  const fs::path partial = path.string() + ".partial";
  FILE* file = std::fopen(partial.c_str(), "wb");
  if (!file) throw std::runtime_error("cannot create " + partial.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::vector<png_bytep> rows(static_cast<std::size_t>(icon.height));
  for (int y = 0; y < icon.height; ++y) {
    rows[y] = const_cast<png_bytep>(&icon.rgba[static_cast<std::size_t>(y) * icon.width * 4]);
  }
  volatile bool written = false;
  // libpng reports its failures by jumping back here; nothing below owns a C++ object.
  if (info && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, icon.width, icon.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    written = true;
  }
  png_destroy_write_struct(&png, &info);
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    fs::remove(partial);
    throw std::runtime_error("cannot write " + partial.string());
  }
  fs::rename(partial, path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kovi_draw_icons <output dir>\n";
    return 2;
  }
  try {
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    for (const IconFile& icon : kIconFiles) write_png(dir / icon.name, kovi::shell::draw_icon(icon.size));
  } catch (const std::exception& e) {
    std::cerr << "kovi_draw_icons: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
