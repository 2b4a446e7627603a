/*
 * Maps a weight file, checks its JSON header against the file's size and hands out tensors that
 * point into the mapping. open() builds the object: it decodes the length prefix, then passes each
 * tensor entry through parse_entry, so find() and view() work on offsets already checked against
 * the data area. Those offsets stay relative to that area, and data_start_ turns them into file
 * offsets. The members do not change after open() returns.
 */
#include "engine/files/safetensors.h"

#include "engine/error.h"
#include "engine/files/mapped_file.h"
#include "engine/files/regular_file.h"

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovi {
namespace {

// Header sizes beyond this are not a weight file but a fault (or an attack on memory).
constexpr uint64_t kMaxHeaderBytes = 100ull << 20;

// Knows more dtypes than scalar_type_of, so that entries which cannot be read as tensors still
// have their byte size checked.
std::optional<std::size_t> element_size_of(const std::string& dtype) {
  static const std::unordered_map<std::string, std::size_t> sizes = {
      {"F64", 8}, {"F32", 4}, {"F16", 2}, {"BF16", 2}, {"I64", 8}, {"I32", 4}, {"I16", 2},
      {"I8", 1},  {"U64", 8}, {"U32", 4}, {"U16", 2},  {"U8", 1},  {"BOOL", 1},
      {"F8_E4M3", 1}, {"F8_E5M2", 1}};
  auto it = sizes.find(dtype);
  if (it == sizes.end()) return std::nullopt;
  return it->second;
}

// Being noreturn, it lets callers use a value straight after its check, such as *element_size in
// parse_entry.
[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why) {
  throw engine_error("Invalid safetensors file ", path, ": ", why);
}

SafeTensorsFile::Entry parse_entry(const std::filesystem::path& path, const std::string& name,
                                   const nlohmann::json& value, uint64_t data_size) {
  if (!value.is_object()) refuse(path, "entry \"" + name + "\" is not an object");
  SafeTensorsFile::Entry entry;
  auto dtype = value.find("dtype");
  if (dtype == value.end() || !dtype->is_string()) refuse(path, "entry \"" + name + "\" has no dtype");
  entry.dtype = dtype->get<std::string>();
  auto element_size = element_size_of(entry.dtype);
  if (!element_size) refuse(path, "entry \"" + name + "\" has unknown dtype " + entry.dtype);

  auto shape = value.find("shape");
  if (shape == value.end() || !shape->is_array()) refuse(path, "entry \"" + name + "\" has no shape");
  // Byte count in 128 bits so that a hostile shape cannot wrap around.
  unsigned __int128 bytes = *element_size;
  for (const auto& dim : *shape) {
    if (!dim.is_number_unsigned()) refuse(path, "entry \"" + name + "\" has a bad dimension");
    uint64_t d = dim.get<uint64_t>();
    // Dimensions are stored as int64_t, where a larger value would turn negative.
    if (d > uint64_t(std::numeric_limits<int64_t>::max())) refuse(path, "entry \"" + name + "\" is too large");
    entry.shape.push_back(int64_t(d));
    bytes *= d;
    // The cap of data_size + 1 is at most 2^64 and the next dimension is below 2^63, so the next
    // product fits in 128 bits. A later dimension of 0 still brings the count to 0, as an empty
    // tensor needs.
    if (bytes > data_size && d != 0) bytes = (unsigned __int128)data_size + 1;  // saturate: too big anyway
  }

  auto offsets = value.find("data_offsets");
  if (offsets == value.end() || !offsets->is_array() || offsets->size() != 2 ||
      !(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned()) {
    refuse(path, "entry \"" + name + "\" has no valid data_offsets");
  }
  entry.begin = (*offsets)[0].get<uint64_t>();
  entry.end = (*offsets)[1].get<uint64_t>();
  // With begin <= end settled here, the subtraction below cannot wrap.
  if (entry.begin > entry.end || entry.end > data_size) {
    refuse(path, "offsets of \"" + name + "\" lie outside the file");
  }
  // The match must be exact: F32 with shape [2, 3] is 4 * 2 * 3 = 24 bytes, so offsets [0, 24]
  // pass and [0, 28] fail. A shape without dimensions counts as one element.
  if (bytes != entry.end - entry.begin) {
    refuse(path, "size of \"" + name + "\" does not match its shape and dtype");
  }
  return entry;
}

}  // namespace

std::optional<at::ScalarType> SafeTensorsFile::scalar_type_of(const std::string& dtype) {
  if (dtype == "F32") return at::kFloat;
  if (dtype == "F16") return at::kHalf;
  if (dtype == "BF16") return at::kBFloat16;
  return std::nullopt;
}

std::shared_ptr<const SafeTensorsFile> SafeTensorsFile::open(const std::filesystem::path& path) {
  std::shared_ptr<SafeTensorsFile> file(new SafeTensorsFile());
  file->path_ = path;

  std::string open_error;
  int fd = open_regular_file(path, open_error);
  if (fd < 0) throw engine_error("Cannot open ", path, ": ", open_error);
  struct stat st {};
  // The size is asked of the descriptor, not the path, so it belongs to the file that was opened
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so the reason is saved first.
    int error = errno;
    ::close(fd);
    throw engine_error("Cannot open ", path, ": ", std::strerror(error));
  }
  auto size = std::size_t(st.st_size);
  if (size < 8) {
    ::close(fd);
    refuse(path, "shorter than its 8-byte header length");
  }
  // From here the descriptor belongs to the mapping, even on failure, so the error paths below do
  // not close it.
  file->mapping_ = MappedFile::map(path, fd, size);
  if (!file->mapping_) throw engine_error("Cannot map ", path, ": ", std::strerror(errno));
  file->map_ = file->mapping_->data();

  uint64_t header_size = 0;
  // Reading from byte 7 down to byte 0 decodes little-endian on any host: 10 01 followed by six
  // zero bytes gives 0x110 = 272.
  for (int i = 7; i >= 0; --i) header_size = (header_size << 8) | uint8_t(file->map_[i]);
  // The size is at least 8 by now, so size - 8 cannot wrap.
  if (header_size > kMaxHeaderBytes || header_size > size - 8) {
    refuse(path, "header length " + std::to_string(header_size) + " exceeds the file");
  }
  file->data_start_ = 8 + std::size_t(header_size);
  const uint64_t data_size = size - file->data_start_;

  // The ordered variant keeps the keys as the file lists them, which gives names_ its order.
  nlohmann::ordered_json header;
  try {
    header = nlohmann::ordered_json::parse(reinterpret_cast<const char*>(file->map_ + 8),
                                           reinterpret_cast<const char*>(file->map_ + file->data_start_));
  } catch (const std::exception& e) {
    refuse(path, std::string("header is not valid JSON: ") + e.what());
  }
  if (!header.is_object()) refuse(path, "header is not a JSON object");
  for (const auto& [name, value] : header.items()) {
    if (name == "__metadata__") continue;
    // parse_entry throws on a bad entry before the name is listed, so every name in names_ has a
    // checked entry.
    file->entries_.emplace(name, parse_entry(path, name, value, data_size));
    file->names_.push_back(name);
  }
  return file;
}

// The pointer refers into entries_ and is valid only while this object lives.
const SafeTensorsFile::Entry* SafeTensorsFile::find(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

at::Tensor SafeTensorsFile::view(const std::string& name) const {
  const Entry* entry = find(name);
  if (!entry) throw engine_error("Tensor not found in ", path_, ": ", name);
  auto type = scalar_type_of(entry->dtype);
  if (!type) throw engine_error("Tensor ", name, " has dtype ", entry->dtype, ", which cannot be read");
  // With a 272-byte header data_start_ is 280, so an entry that begins at 24 is viewed from file
  // offset 304.
  return mapping_->view(data_start_ + entry->begin, entry->shape, *type);
}

}  // namespace kovi
