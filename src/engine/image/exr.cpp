// OpenEXR through the OpenEXR library's RGBA interface: linear float RGB, or
// RGBA when the file has alpha; luminance/chroma files come out as RGB.
//
// OpenEXR sizes its offset tables from the header while opening the file, so
// the headers are checked here before the library sees the data.
#include "engine/error.h"
#include "engine/image/decoders.h"

#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <Iex.h>

#include <cstring>
#include <exception>
#include <string>

namespace kovi::image {
namespace {

class MemoryStream : public Imf::IStream {
 public:
  explicit MemoryStream(Bytes data) : Imf::IStream("image"), data_(data) {}

  bool read(char out[], int n) override {
    if (n < 0 || position_ > data_.size() || data_.size() - position_ < static_cast<std::size_t>(n)) {
      throw Iex::InputExc("unexpected end of data (truncated file)");
    }
    std::memcpy(out, data_.data() + position_, static_cast<std::size_t>(n));
    position_ += static_cast<std::size_t>(n);
    return position_ < data_.size();
  }
  std::uint64_t tellg() override { return position_; }
  void seekg(std::uint64_t position) override { position_ = position; }

 private:
  Bytes data_;
  std::uint64_t position_ = 0;
};

// Walks the attribute list(s) of the header(s) and checks the size each part
// declares: its data window, and for tiled parts the tile size and count.
class HeaderCheck {
 public:
  explicit HeaderCheck(Bytes data) : data_(data) {}

  void run() {
    if (data_.size() < 8 || load_le32(data_.data()) != 20000630) throw engine_error("OpenEXR: not an OpenEXR file");
    std::uint32_t version = load_le32(data_.data() + 4);
    position_ = 8;
    bool multipart = version & 0x1000;
    do {
      check_part();
    } while (multipart && data_[need(1)] != 0);
  }

 private:
  std::size_t need(std::size_t n) {
    if (data_.size() - position_ < n) throw engine_error("OpenEXR: header is truncated");
    return position_;
  }

  std::string text() {
    std::size_t start = position_;
    while (data_[need(1)] != 0) ++position_;
    ++position_;
    return std::string(reinterpret_cast<const char*>(data_.data() + start), position_ - start - 1);
  }

  void check_part() {
    bool has_window = false;
    std::int64_t width = 0, height = 0, tile_width = 0, tile_height = 0;
    for (std::string name = text(); !name.empty(); name = text()) {
      std::string type = text();
      std::uint32_t size = load_le32(data_.data() + need(4));
      position_ += 4;
      const std::uint8_t* value = data_.data() + need(size);
      if (name == "dataWindow" && type == "box2i" && size == 16) {
        auto at = [&](int i) { return static_cast<std::int64_t>(static_cast<std::int32_t>(load_le32(value + 4 * i))); };
        width = at(2) - at(0) + 1;
        height = at(3) - at(1) + 1;
        has_window = true;
      } else if (name == "tiles" && type == "tiledesc" && size >= 8) {
        tile_width = load_le32(value);
        tile_height = load_le32(value + 4);
      }
      position_ += size;
    }
    if (!has_window) throw engine_error("OpenEXR: header has no data window");
    if (width <= 0 || height <= 0) throw engine_error("OpenEXR: image has no pixels");
    // The library's half-float RGBA buffer (8 bytes a pixel) and the float
    // result (up to 16) exist together.
    check_image_size("OpenEXR", width, height, 6, 4);
    if (tile_width > 0 || tile_height > 0) {
      check_image_size("OpenEXR tile", tile_width, tile_height, 4, 4);
      std::int64_t tiles = ((width + tile_width - 1) / tile_width) * ((height + tile_height - 1) / tile_height);
      if (tiles > (std::int64_t{1} << 22)) throw engine_error("OpenEXR: too many tiles (", tiles, ")");
    }
  }

  Bytes data_;
  std::size_t position_ = 0;
};

DecodedImage read_pixels(Bytes data) {
  MemoryStream stream(data);
  Imf::RgbaInputFile file(stream, 0);
  const Imath::Box2i window = file.dataWindow();
  auto width = static_cast<std::uint32_t>(window.max.x - window.min.x + 1);
  auto height = static_cast<std::uint32_t>(window.max.y - window.min.y + 1);
  std::uint32_t channels = (file.channels() & Imf::WRITE_A) ? 4 : 3;
  check_image_size("OpenEXR", width, height, 6, 4);

  std::vector<Imf::Rgba> pixels(std::size_t{width} * height);
  // The frame buffer is addressed by data-window coordinates.
  file.setFrameBuffer(pixels.data() - window.min.x - std::ptrdiff_t{window.min.y} * width, 1, width);
  file.readPixels(window.min.y, window.max.y);

  DecodedImage image = allocate_image<float>("OpenEXR", width, height, channels);
  auto& out = std::get<std::vector<float>>(image.samples);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    float* p = out.data() + i * channels;
    p[0] = pixels[i].r, p[1] = pixels[i].g, p[2] = pixels[i].b;
    if (channels == 4) p[3] = pixels[i].a;
  }
  return image;
}

}  // namespace

DecodedImage decode_exr(Bytes data) {
  HeaderCheck(data).run();
  try {
    return read_pixels(data);
  } catch (const EngineError&) {
    throw;
  } catch (const std::exception& e) {
    throw engine_error("OpenEXR: ", e.what());
  }
}

}  // namespace kovi::image
