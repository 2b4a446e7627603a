// GIF through giflib: the first frame, drawn onto the logical screen.
//
// The screen starts fully transparent; the frame's transparent colour index
// (from the graphics control extension before it) stays transparent. The
// canvas grows to hold a frame that reaches past the declared screen, so no
// pixel of the frame is lost.
//
// The frame's pixels are read whole before the canvas, which may be far
// larger, is allocated. An LZW code of 12 bits (the widest) gives at most
// 4096 pixels, one of w bits at most 2^w, so a byte of data gives at most
// 4096 / 12 * 8 < 2731 pixels. The canvas is held to that too: a file must
// be long enough that its image data could paint its whole screen. A frame
// smaller than its screen is drawn on background as usual, and any file
// whose frames can cover its screen passes; what is refused is a screen of
// more than 2731 pixels per byte of the file, which only background no
// data paints could fill (a 35-byte file declaring 132 megapixels).
#include "engine/error.h"
#include "engine/image/decoders.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kovi::image {
namespace {

struct GifSource {
  Bytes data;
  std::size_t position = 0;
};

int on_read(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  std::size_t n = std::min<std::size_t>(std::max(length, 0), source->data.size() - source->position);
  if (n == 0) return 0;  // an empty input has no data pointer to copy from
  std::memcpy(out, source->data.data() + source->position, n);
  source->position += n;
  return static_cast<int>(n);
}

[[noreturn]] void fail(int error) { throw engine_error("GIF: ", GifErrorString(error)); }

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// The frame's rows in file order, indexed by row; interlaced frames store
// rows in four passes (every 8th from 0, every 8th from 4, every 4th from 2,
// every 2nd from 1).
std::vector<std::uint32_t> row_order(std::uint32_t height, bool interlaced) {
  std::vector<std::uint32_t> rows;
  rows.reserve(height);
  if (!interlaced) {
    for (std::uint32_t y = 0; y < height; ++y) rows.push_back(y);
    return rows;
  }
  static constexpr std::uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (std::uint32_t y = kStart[pass]; y < height; y += kStep[pass]) rows.push_back(y);
  }
  return rows;
}

constexpr std::uint64_t kLzwMostPixelsPerByte = 2731;

DecodedImage draw_frame(GifFileType* gif, int transparent, std::size_t file_bytes) {
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* colors = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  if (!colors) throw engine_error("GIF: the first frame has no colour table");
  if (frame.Width <= 0 || frame.Height <= 0) throw engine_error("GIF: the first frame has no pixels");
  auto left = static_cast<std::uint32_t>(std::max(frame.Left, 0));
  auto top = static_cast<std::uint32_t>(std::max(frame.Top, 0));
  auto frame_width = static_cast<std::uint32_t>(frame.Width), frame_height = static_cast<std::uint32_t>(frame.Height);
  std::uint32_t width = std::max<std::uint32_t>(std::max(gif->SWidth, 0), left + frame_width);
  std::uint32_t height = std::max<std::uint32_t>(std::max(gif->SHeight, 0), top + frame_height);
  check_image_size("GIF", frame_width, frame_height, 1, 1);
  check_image_size("GIF", width, height, 4, 1);
  // The frame lies within the canvas, so this bounds the frame's data as well.
  check_data_size("GIF", width, height, least_bytes(std::uint64_t{width} * height, kLzwMostPixelsPerByte),
                  file_bytes);

  std::vector<GifPixelType> indices(std::size_t{frame_width} * frame_height);
  for (std::uint32_t y : row_order(frame_height, frame.Interlace)) {
    GifPixelType* line = indices.data() + std::size_t{y} * frame_width;
    if (DGifGetLine(gif, line, static_cast<int>(frame_width)) == GIF_ERROR) fail(gif->Error);
  }
  DecodedImage image = allocate_image<std::uint8_t>("GIF", width, height, 4);
  auto& rgba = std::get<std::vector<std::uint8_t>>(image.samples);
  for (std::uint32_t y = 0; y < frame_height; ++y) {
    const GifPixelType* line = indices.data() + std::size_t{y} * frame_width;
    std::uint8_t* out = rgba.data() + (std::size_t{top + y} * width + left) * 4;
    for (std::uint32_t x = 0; x < frame_width; ++x, out += 4) {
      int index = line[x];
      if (index == transparent) continue;
      if (index < colors->ColorCount) {
        const GifColorType& color = colors->Colors[index];
        out[0] = color.Red, out[1] = color.Green, out[2] = color.Blue;
      }  // an index past the table is drawn black
      out[3] = 255;
    }
  }
  return image;
}

}  // namespace

DecodedImage decode_gif(Bytes data) {
  GifSource source{data};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, on_read, &error));
  if (!gif) fail(error);
  int transparent = -1;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) fail(gif->Error);
    if (record == TERMINATE_RECORD_TYPE) throw engine_error("GIF: the file holds no image");
    if (record == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif.get()) == GIF_ERROR) fail(gif->Error);
      return draw_frame(gif.get(), transparent, data.size());
    }
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) fail(gif->Error);
      // Graphics control: block[0] is the length, bit 0 of block[1] flags a
      // transparent colour whose index is block[4].
      if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4 && (block[1] & 1)) transparent = block[4];
      while (block) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) fail(gif->Error);
      }
    }
  }
}

}  // namespace kovi::image
