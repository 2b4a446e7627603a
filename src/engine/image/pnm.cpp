// Netpbm: PBM, PGM and PPM in plain (P1-P3) and raw (P4-P6) form, and PAM (P7).
//
// Our own decoder: stb_image reads only P5 and P6 and does not scale samples
// by the file's maximum value, and libnetpbm ends the process on bad input.
//
// Samples are scaled from 0..maxval to the full range of 8 bits (maxval up to
// 255) or 16 bits (up to 65535). PBM bits are 1 = black; PAM
// BLACKANDWHITE tuples are 1 = white, which maxval scaling already gives.
#include "engine/error.h"
#include "engine/image/decoders.h"

#include <string>

namespace kovi::image {
namespace {

class PnmReader {
 public:
  explicit PnmReader(Bytes data) : data_(data) {}

  std::size_t position() const { return position_; }
  void seek(std::size_t position) { position_ = position; }
  bool at_end() const { return position_ >= data_.size(); }

  // Skips white space and '#' comments, which run to the end of the line.
  void skip_space() {
    while (position_ < data_.size()) {
      std::uint8_t c = data_[position_];
      if (c == '#') {
        while (position_ < data_.size() && data_[position_] != '\n' && data_[position_] != '\r') ++position_;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++position_;
      } else {
        return;
      }
    }
  }

  // A decimal number after optional white space; `what` names it in errors.
  std::uint32_t number(const char* what) {
    skip_space();
    std::uint64_t value = 0;
    std::size_t start = position_;
    while (position_ < data_.size() && data_[position_] >= '0' && data_[position_] <= '9') {
      value = value * 10 + (data_[position_++] - '0');
      if (value > UINT32_MAX) throw engine_error("PNM: ", what, " is out of range");
    }
    if (position_ == start) {
      if (at_end()) throw engine_error("PNM: data is truncated");
      throw engine_error("PNM: invalid ", what);
    }
    return static_cast<std::uint32_t>(value);
  }

  // A PAM header line's first word.
  std::string word() {
    skip_space();
    std::string text;
    while (position_ < data_.size() && data_[position_] > ' ') text += char(data_[position_++]);
    return text;
  }

  void skip_line() {
    while (position_ < data_.size() && data_[position_] != '\n') ++position_;
    ++position_;
  }

  // The one white-space byte between a header and raw data.
  void end_header() {
    if (at_end()) throw engine_error("PNM: data is truncated");
    ++position_;
  }

  Bytes rest() const { return position_ < data_.size() ? data_.subspan(position_) : Bytes(); }

 private:
  Bytes data_;
  std::size_t position_ = 0;
};

struct Header {
  int kind = 0;  // the digit after 'P'
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 1;
  std::uint32_t maxval = 1;
};

Header read_pam_header(PnmReader& in) {
  Header header{7};
  bool has[4] = {};
  for (;;) {
    std::string key = in.word();
    if (key.empty()) throw engine_error("PNM: PAM header is truncated");
    if (key == "ENDHDR") break;
    if (key == "WIDTH") header.width = in.number("width"), has[0] = true;
    else if (key == "HEIGHT") header.height = in.number("height"), has[1] = true;
    else if (key == "DEPTH") header.channels = in.number("depth"), has[2] = true;
    else if (key == "MAXVAL") header.maxval = in.number("maximum value"), has[3] = true;
    else if (key != "TUPLTYPE") throw engine_error("PNM: unknown PAM header field \"", key, "\"");
    in.skip_line();
  }
  if (!(has[0] && has[1] && has[2] && has[3])) throw engine_error("PNM: PAM header lacks a required field");
  in.skip_line();
  if (header.channels < 1 || header.channels > 4) {
    throw engine_error("PNM: PAM depth ", header.channels, " is not supported (1 to 4)");
  }
  return header;
}

Header read_header(PnmReader& in, Bytes data) {
  if (data.size() < 2 || data[0] != 'P' || data[1] < '1' || data[1] > '7') throw engine_error("PNM: not a PNM file");
  in.seek(2);
  int kind = data[1] - '0';
  if (kind == 7) return read_pam_header(in);
  Header header{kind};
  header.width = in.number("width");
  header.height = in.number("height");
  header.channels = kind == 3 || kind == 6 ? 3 : 1;
  header.maxval = kind == 1 || kind == 4 ? 1 : in.number("maximum value");
  if (kind >= 4) in.end_header();
  return header;
}

template <typename Sample>
DecodedImage read_samples(PnmReader& in, const Header& header) {
  constexpr std::uint32_t kFull = sizeof(Sample) == 1 ? 255 : 65535;
  // The data must hold every sample (a plain sample takes at least one
  // byte) before the image is allocated.
  check_image_size("PNM", header.width, header.height, header.channels, sizeof(Sample));
  std::uint64_t count = std::uint64_t{header.width} * header.height * header.channels;
  std::uint64_t needed = header.kind == 4   ? (std::uint64_t{header.width} + 7) / 8 * header.height
                         : header.kind >= 5 ? count * (header.maxval > 255 ? 2 : 1)
                                            : count;
  if (in.rest().size() < needed) throw engine_error("PNM: data is truncated");
  DecodedImage image = allocate_image<Sample>("PNM", header.width, header.height, header.channels);
  auto& samples = std::get<std::vector<Sample>>(image.samples);
  std::uint32_t maxval = header.maxval;
  auto scale = [&](std::uint32_t v) -> Sample {
    if (v > maxval) throw engine_error("PNM: sample ", v, " exceeds the maximum value ", maxval);
    return static_cast<Sample>((std::uint64_t{v} * kFull + maxval / 2) / maxval);
  };

  if (header.kind == 1 || header.kind == 4) {
    Bytes raw = in.rest();
    std::size_t row_bytes = (std::size_t{header.width} + 7) / 8;
    for (std::size_t y = 0, i = 0; y < header.height; ++y) {
      for (std::size_t x = 0; x < header.width; ++x, ++i) {
        bool black;
        if (header.kind == 4) {
          black = (raw[y * row_bytes + x / 8] >> (7 - x % 8)) & 1;
        } else {
          in.skip_space();
          if (in.at_end()) throw engine_error("PNM: data is truncated");
          std::uint8_t c = in.rest()[0];
          if (c != '0' && c != '1') throw engine_error("PNM: invalid bitmap sample");
          black = c == '1';
          in.seek(in.position() + 1);
        }
        samples[i] = black ? 0 : kFull;
      }
    }
  } else if (header.kind == 2 || header.kind == 3) {
    for (Sample& sample : samples) sample = scale(in.number("sample"));
  } else {
    std::size_t width = maxval > 255 ? 2 : 1;
    Bytes raw = in.rest();
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = scale(width == 2 ? load_be16(&raw[2 * i]) : raw[i]);
    }
  }
  return image;
}

}  // namespace

DecodedImage decode_pnm(Bytes data) {
  PnmReader in(data);
  Header header = read_header(in, data);
  if (header.maxval < 1 || header.maxval > 65535) {
    throw engine_error("PNM: maximum value ", header.maxval, " is out of range (1 to 65535)");
  }
  if (header.maxval > 255) return read_samples<std::uint16_t>(in, header);
  return read_samples<std::uint8_t>(in, header);
}

}  // namespace kovi::image
