// Image files: reading, choosing the decoder by extension, and the checks
// shared by all decoders.
#include "engine/image.h"

#include "engine/error.h"
#include "engine/files/regular_file.h"
#include "engine/image/decoders.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace kovi {

void DecodedImage::check() const {
  if (width == 0 || height == 0) throw engine_error("image has no pixels (", width, " x ", height, ")");
  if (channels < 1 || channels > 4) throw engine_error("image has ", channels, " channels; 1 to 4 are supported");
  // The samples are a variant of vectors, so visit reads the length whichever sample type is held.
  // It counts samples, not bytes.
  std::size_t stored = std::visit([](const auto& v) { return v.size(); }, samples);
  if (stored != sample_count()) {
    throw engine_error("image of ", width, " x ", height, " pixels with ", channels, " channels holds ", stored,
                       " samples instead of ", sample_count());
  }
}

std::optional<ImageFormat> image_format_from_path(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // A name without a dot has no extension, and neither has a bare ".png", which the library treats
  // as a hidden file's name. For "a.b.PNG" only the last part counts.
  if (ext.empty()) return std::nullopt;
  ext.erase(0, 1);
  // Lowering only A to Z by hand keeps the result independent of the process locale.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
  });
  struct Name {
    std::string_view ext;
    ImageFormat format;
  };
  static constexpr Name kNames[] = {
      {"png", ImageFormat::Png},       {"jpg", ImageFormat::Jpeg},      {"jpeg", ImageFormat::Jpeg},
      {"gif", ImageFormat::Gif},       {"webp", ImageFormat::WebP},     {"bmp", ImageFormat::Bmp},
      {"ico", ImageFormat::Ico},       {"tif", ImageFormat::Tiff},      {"tiff", ImageFormat::Tiff},
      {"tga", ImageFormat::Tga},       {"dds", ImageFormat::Dds},       {"pbm", ImageFormat::Pnm},
      {"pgm", ImageFormat::Pnm},       {"ppm", ImageFormat::Pnm},       {"pam", ImageFormat::Pnm},
      {"pnm", ImageFormat::Pnm},       {"ff", ImageFormat::Farbfeld},   {"farbfeld", ImageFormat::Farbfeld},
      {"hdr", ImageFormat::Hdr},       {"exr", ImageFormat::OpenExr},   {"qoi", ImageFormat::Qoi},
  };
  for (const Name& name : kNames) {
    if (name.ext == ext) return name.format;
  }
  return std::nullopt;
}

namespace {

// The whole file, read in chunks so that a file whose size changes while
// reading is still bounded by the size limit.
std::vector<std::uint8_t> read_image_file(const std::filesystem::path& path) {
  // Builds the exception without throwing it, and takes the error number as an argument so that a
  // caller can save errno before cleaning up.
  auto fail = [&](int error) {
    return engine_error("cannot read image file \"", path.string(), "\": ", std::strerror(error));
  };
  std::string error;
  const int fd = open_regular_file(path, error);
  if (fd < 0) throw engine_error("cannot read image file \"", path.string(), "\": ", error);
  // On success the stream owns the descriptor, and fclose releases both on every way out,
  // exceptions included.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(::fdopen(fd, "rb"), &std::fclose);
  if (!file) {
    // A failed fdopen leaves the descriptor open and the null pointer runs no deleter, so it is
    // closed by hand, after errno has been saved.
    const int fdopen_error = errno;
    ::close(fd);
    throw fail(fdopen_error);
  }
  std::vector<std::uint8_t> data;
  std::size_t chunk = 1 << 20;
  for (;;) {
    std::size_t used = data.size();
    // The buffer grows by a whole chunk before the read and is trimmed to the bytes that arrived,
    // so data.size() is again the count read so far.
    data.resize(used + chunk);
    std::size_t got = std::fread(data.data() + used, 1, chunk, file.get());
    data.resize(used + got);
    // A short count means end of file or a read error; ferror after the loop tells the two apart.
    if (got < chunk) break;
    if (data.size() > kMaxImageFileBytes) {
      throw engine_error("image file \"", path.string(), "\" is larger than ", kMaxImageFileBytes >> 20, " MiB");
    }
    // Each chunk equals what has been read so far, up to 64 MiB: the total goes 1, 2, 4, 8 MiB and
    // so on to 128, then grows by 64 at a time. Small files thus need little memory and large ones
    // few reads.
    chunk = std::min<std::size_t>(data.size(), std::size_t{64} << 20);
  }
  if (std::ferror(file.get())) throw fail(errno);
  return data;
}

}  // namespace

DecodedImage decode_image_file(const std::filesystem::path& path) {
  // The name is judged before the file is opened, so an unknown extension costs no reading.
  std::optional<ImageFormat> format = image_format_from_path(path);
  if (!format) {
    throw engine_error("the image format could not be determined from the file name \"",
                       path.filename().string(), "\"");
  }
  std::vector<std::uint8_t> data = read_image_file(path);
  return decode_image(data, *format);
}

DecodedImage decode_image(std::span<const std::uint8_t> data, ImageFormat format) {
  return translate_errors([&] {
    switch (format) {
      case ImageFormat::Png: return image::decode_png(data);
      case ImageFormat::Jpeg: return image::decode_jpeg(data);
      case ImageFormat::Gif: return image::decode_gif(data);
      case ImageFormat::WebP: return image::decode_webp(data);
      case ImageFormat::Bmp: return image::decode_bmp(data);
      case ImageFormat::Ico: return image::decode_ico(data);
      case ImageFormat::Tiff: return image::decode_tiff(data);
      case ImageFormat::Tga: return image::decode_tga(data);
      case ImageFormat::Dds: return image::decode_dds(data);
      case ImageFormat::Pnm: return image::decode_pnm(data);
      case ImageFormat::Farbfeld: return image::decode_farbfeld(data);
      case ImageFormat::Hdr: return image::decode_hdr(data);
      case ImageFormat::OpenExr: return image::decode_exr(data);
      case ImageFormat::Qoi: return image::decode_qoi(data);
    }
    // Every enumerator returns above, so only a value cast from outside the enumeration gets here.
    throw engine_error("unknown image format");
  });
}

std::uint64_t max_image_pixels() {
  constexpr std::uint64_t kMega = 1'000'000;
  const char* text = std::getenv(kMaxImageMegapixelsVariable);
  std::uint64_t megapixels = 0;
  if (text && *text) {
    const char* end = text + std::strlen(text);
    // from_chars takes no leading space or sign for an unsigned value, and stop != end rejects
    // trailing text such as "200MB". The bound on megapixels keeps the multiplication by kMega
    // from wrapping. Each rejected value becomes 0, which selects the default below, as an
    // explicit "0" does.
    auto [stop, error] = std::from_chars(text, end, megapixels);
    if (error != std::errc() || stop != end || megapixels > UINT64_MAX / kMega) megapixels = 0;
  }
  return (megapixels > 0 ? megapixels : kDefaultMaxImageMegapixels) * kMega;
}

namespace image {

void check_image_size(std::string_view format, std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                      std::uint64_t sample_bytes) {
  if (width == 0 || height == 0) throw engine_error(format, ": image has no pixels (", width, " x ", height, ")");
  const std::uint64_t max_pixels = max_image_pixels();
  // Dividing the limit avoids a width * height product that could wrap; height is not 0 after the
  // check above. With a limit of 200,000,000 and a height of 20,000, the widest image accepted is
  // 10,000.
  if (width > max_pixels / height) {
    throw engine_error(format, ": image of ", width, " x ", height, " pixels is too large to decode (limit ",
                       max_pixels / 1'000'000, " megapixels)");
  }
  // Each factor is below 2^32 and the limit below 2^30, so testing the running
  // product after every step keeps it from overflowing.
  std::uint64_t bytes = channels * sample_bytes;
  bool too_large = false;
  // The count starts at the bytes of one pixel, becomes those of a row and then those of the
  // image: 3 channels of 1 byte at 1000 x 500 give 3, 3,000 and 1,500,000.
  for (std::uint64_t factor : {width, height}) {
    if (factor > kMaxDecodedImageBytes || (bytes *= factor) > kMaxDecodedImageBytes) too_large = true;
    // Stopping here keeps a product already over the limit from being multiplied again.
    if (too_large) break;
  }
  if (too_large) {
    throw engine_error(format, ": image of ", width, " x ", height, " pixels is too large to decode (limit ",
                       kMaxDecodedImageBytes >> 20, " MiB of pixel data)");
  }
}

void check_data_size(std::string_view format, std::uint64_t width, std::uint64_t height, std::uint64_t needed,
                     std::uint64_t available, std::string_view holder) {
  // The need is a lower bound, so surplus bytes are accepted and an exact fit passes.
  if (available >= needed) return;
  // The holder text is printed just before the available count, so it has to read as the start of
  // that clause.
  throw engine_error(format, ": data is truncated: ", width, " x ", height, " pixels need at least ", needed,
                     " bytes, ", holder, " ", available);
}

}  // namespace image
}  // namespace kovi
