/*
 * Parses a GGUF model file in one forward pass and later loads its tensors one at a time, either
 * decoded to 32-bit floats or kept in their stored form. GGUFReader::open drives a buffered Source
 * through header, metadata and tensor directory, and keeps only the path, the parsed values and
 * the offset where tensor data begins. The loaders open that path again, work out a tensor's byte
 * range from the data offset and the directory entry, and check it against the current file size
 * before they allocate. Scalars, halves and floats are copied byte for byte, which is why the host
 * must be little-endian.
 */
#include "engine/files/gguf.h"

#include "engine/error.h"
#include "engine/files/mapped_file.h"
#include "engine/files/regular_file.h"
#include "engine/utf8.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/util/Half.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(std::endian::native == std::endian::little,
              "tensor data is read in place and assumes a little-endian host");

namespace kovi {
namespace {

constexpr uint32_t kMagic = 0x46554747;  // "GGUF" read as a little-endian u32
constexpr uint64_t kAlignment = 32;
// Size of Source's read buffer. Header fields and strings are mostly a few bytes long, so one
// system call serves many of them.
constexpr size_t kBufferSize = 8192;
constexpr const char* kEndOfFile = "Unexpected end of file";

std::string system_error_text(int err) { return std::strerror(err); }

// An open file descriptor, closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(const std::filesystem::path& path) {
    std::string error;
    fd_ = open_regular_file(path, error);
    // A throw here leaves the constructor unfinished, so the destructor does not run and never
    // sees a negative descriptor.
    if (fd_ < 0) throw EngineError(error);
  }
  ~Fd() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close the same number a second time,
  // perhaps after it had been given to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  // Asks the system on each call, so the result is the size the file has now, not the size it had
  // when it was opened.
  uint64_t size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw EngineError(system_error_text(errno));
    return static_cast<uint64_t>(st.st_size);
  }
  // Reads exactly `n` bytes at `offset`, or throws.
  void read_exact(void* out, uint64_t n, uint64_t offset) const {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      // One request is capped at 1 GiB, because a single read call may transfer less than a very
      // large request. The loop carries on from wherever the last call stopped, so short reads
      // need no special case.
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, 1u << 30));
      // pread takes its own offset and leaves the descriptor's position alone, so reads in any
      // order do not disturb each other.
      ssize_t got = ::pread(fd_, p, chunk, static_cast<off_t>(offset));
      if (got < 0) {
        // A signal interrupted the call before any byte arrived; nothing has advanced, so the same
        // range is simply asked for again.
        if (errno == EINTR) continue;
        throw EngineError(system_error_text(errno));
      }
      // Zero bytes with some still wanted means the file ends inside the range, for example
      // because it shrank after its size was taken.
      if (got == 0) throw EngineError(kEndOfFile);
      p += got;
      n -= static_cast<uint64_t>(got);
      offset += static_cast<uint64_t>(got);
    }
  }

 private:
  int fd_;
};

// Smallest encoding of one value of each type; 0 where the type cannot be an element.
uint64_t min_encoded_size(uint32_t type) {
  switch (static_cast<GGUFValueKind>(type)) {
    case GGUFValueKind::U8: case GGUFValueKind::I8: case GGUFValueKind::Bool: return 1;
    case GGUFValueKind::U16: case GGUFValueKind::I16: return 2;
    case GGUFValueKind::U32: case GGUFValueKind::I32: case GGUFValueKind::F32: return 4;
    case GGUFValueKind::String: case GGUFValueKind::U64: case GGUFValueKind::I64:
    case GGUFValueKind::F64: return 8;
    default: return 0;
  }
}

// Accepts exactly the numbers that have a GGMLType enumerator, so the cast in read_tensor_info
// yields a named value. Numbers 4 and 5 fall in the gap and are refused.
bool is_accepted_ggml_type(uint32_t type) {
  return type <= 3 || (type >= 6 && type <= 15) || type == 30;
}

// Bytes a tensor of `n` elements takes in the file, or nullopt when it overflows
// or the type cannot be loaded.
std::optional<uint64_t> stored_size(GGMLType type, uint64_t n) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  switch (type) {
    case GGMLType::F32: if (n > kMax / 4) return std::nullopt; return n * 4;
    case GGMLType::F16: if (n > kMax / 2) return std::nullopt; return n * 2;
    case GGMLType::Q8_0: return (n / 32 + (n % 32 != 0)) * 34;  // cannot overflow: n/32*34 < n*2
    default: return std::nullopt;
  }
}

float half_to_float(uint16_t bits) { return c10::detail::fp16_ieee_to_fp32_value(bits); }

// An uninitialised F32 tensor of `count` elements. Large ones are backed by huge
// pages where the kernel offers them: first-touch page faults otherwise cost
// more than the decoding itself on virtual machines.
at::Tensor empty_f32(int64_t count) {
  at::Tensor out = at::empty({count}, at::kFloat);
  constexpr uintptr_t kHuge = 2u << 20;
  const auto begin = reinterpret_cast<uintptr_t>(out.data_ptr());
  const uintptr_t end = begin + static_cast<uintptr_t>(count) * sizeof(float);
  // Rounds up to the next 2 MiB boundary, as only whole huge pages inside the buffer can be
  // advised. A buffer from 3 MiB to 11 MiB gives first = 4 MiB, and the 7 MiB left are cut to 6
  // MiB.
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  // Comparing by addition avoids an unsigned underflow when a small buffer ends before the first
  // boundary. The result is ignored because the call is only a hint: the tensor is usable either
  // way.
  if (end > first + kHuge) ::madvise(reinterpret_cast<void*>(first), (end - first) & ~(kHuge - 1), MADV_HUGEPAGE);
  return out;
}

// Stored bytes read and decoded per step: small enough to stay in cache, large
// enough that each step's parallel decode is worth starting.
constexpr uint64_t kChunkBytes = 8u << 20;

void halves_to_floats(const uint16_t* in, int64_t n, float* out) {
  // Work is split into ranges of about 65536 elements or more, so short inputs stay on one thread.
  // The ranges do not overlap, so the threads write without locking.
  at::parallel_for(0, n, 1 << 16, [&](int64_t begin, int64_t end) {
    // Through the tensor library's vectorised conversion, on views of our buffers.
    at::Tensor src = at::from_blob(const_cast<uint16_t*>(in) + begin, {end - begin}, at::kHalf);
    // from_blob does not own the memory, so copy_ writes straight into the caller's buffer, which
    // has to outlive the call.
    at::Tensor dst = at::from_blob(out + begin, {end - begin}, at::kFloat);
    dst.copy_(src);
  });
}

// Decodes Q8_0 blocks: element i of block k is d_k * q_k[i], with d_k a half.
void dequantize_q8_0(const uint8_t* blocks, uint64_t n, float* out) {
  const int64_t block_count = static_cast<int64_t>(n / 32 + (n % 32 != 0));
  at::parallel_for(0, block_count, 2048, [&](int64_t begin, int64_t end) {
    for (int64_t k = begin; k < end; ++k) {
      const uint8_t* block = blocks + k * 34;
      uint16_t d_bits;
      // The scale is copied out because the byte buffer holds no uint16_t object to point at.
      std::memcpy(&d_bits, block, 2);
      const float d = half_to_float(d_bits);
      const auto* q = reinterpret_cast<const int8_t*>(block + 2);
      const uint64_t first = static_cast<uint64_t>(k) * 32;
      const uint64_t count = std::min<uint64_t>(32, n - first);  // the last block may be partial
      float* dst = out + first;
      for (uint64_t i = 0; i < count; ++i) dst[i] = d * static_cast<float>(q[i]);
    }
  });
}

}  // namespace

// The open file, read front to back through a fixed buffer, with the count of
// bytes consumed and left so that declared lengths can be checked before use.
class GGUFReader::Source {
 public:
  explicit Source(const std::filesystem::path& path) : file_(path), size_(file_.size()) {}

  uint64_t position() const { return position_; }
  // Cannot wrap: refill never fetches beyond size_, so position_ stays at or below it.
  uint64_t remaining() const { return size_ - position_; }

  // Copies across refills, so a value may straddle two buffer loads. position_ moves with the
  // bytes handed out, not with those fetched, and a request for zero bytes touches nothing.
  void read(void* out, uint64_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      if (begin_ == end_) refill();
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, end_ - begin_));
      std::memcpy(p, buffer_ + begin_, take);
      begin_ += take;
      p += take;
      n -= take;
      position_ += take;
    }
  }
  // T must be trivially copyable and accept any bit pattern, since its bytes are overwritten with
  // what the file holds.
  template <typename T>
  T read_scalar() {
    T value;
    read(&value, sizeof value);
    return value;
  }

  // Refuses a declared amount that the rest of the file cannot hold.
  void require(uint64_t count, uint64_t unit, const char* what) const {
    // Divides instead of multiplying, so a huge count cannot overflow its way past the test. With
    // 100 bytes left and a unit of 8, 100 / 8 = 12, so 12 elements pass and 13 are refused.
    if (unit != 0 && count > remaining() / unit)
      throw engine_error("Invalid GGUF file: ", what, " of ", count, " needs more than the ",
                         remaining(), " bytes left in the file");
  }

 private:
  void refill() {
    // Only called when the buffer is used up. At that moment the count of consumed bytes is also
    // the file offset of the next unread byte, so no separate file position is kept.
    uint64_t file_pos = position_;
    size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize, size_ - file_pos));
    if (want == 0) throw EngineError(kEndOfFile);
    file_.read_exact(buffer_, want, file_pos);
    begin_ = 0;
    end_ = want;
  }

  // Must stay declared before size_: members are initialised in declaration order, and size_ is
  // obtained from the open file.
  Fd file_;
  uint64_t size_;
  uint64_t position_ = 0;
  char buffer_[kBufferSize];
  // The unread part of buffer_ is [begin_, end_). Both start at 0, so the first read finds it
  // empty and refills.
  size_t begin_ = 0, end_ = 0;
};

std::string_view ggml_type_name(GGMLType type) {
  switch (type) {
    case GGMLType::F32: return "F32";
    case GGMLType::F16: return "F16";
    case GGMLType::Q4_0: return "Q4_0";
    case GGMLType::Q4_1: return "Q4_1";
    case GGMLType::Q5_0: return "Q5_0";
    case GGMLType::Q5_1: return "Q5_1";
    case GGMLType::Q8_0: return "Q8_0";
    case GGMLType::Q8_1: return "Q8_1";
    case GGMLType::Q2K: return "Q2K";
    case GGMLType::Q3K: return "Q3K";
    case GGMLType::Q4K: return "Q4K";
    case GGMLType::Q5K: return "Q5K";
    case GGMLType::Q6K: return "Q6K";
    case GGMLType::Q8K: return "Q8K";
    case GGMLType::BF16: return "BF16";
  }
  // Not reached for a type that came from read_tensor_info, which refuses numbers without an
  // enumerator.
  return "unknown";
}

std::string_view to_string(ModelQuantization quantization) {
  return quantization == ModelQuantization::Q8_0 ? "Q8_0" : "F16";
}

uint64_t GGUFTensorInfo::element_count() const {
  uint64_t n = 1;
  for (uint64_t d : dims) n *= d;  // open() refused products that overflow
  return n;
}

std::string GGUFReader::read_string(Source& in) {
  const uint64_t length = in.read_scalar<uint64_t>();
  // Checked before the string is allocated, so a corrupt length fails here instead of asking for
  // that much memory.
  in.require(length, 1, "a string");
  std::string bytes(static_cast<size_t>(length), '\0');
  in.read(bytes.data(), length);
  // Replacing invalid sequences can change the length of the text, but the source has already
  // advanced by the raw byte count, so the next field is still read from the right place.
  return is_valid_utf8(bytes) ? bytes : utf8_lossy(bytes);
}

// Reads one value whose type number is already known and leaves the source just after it. Arrays
// recurse through read_array_element, which refuses arrays as elements, so the recursion goes one
// level deep at most.
GGUFValue GGUFReader::read_value(Source& in, uint32_t type) {
  using K = GGUFValueKind;
  switch (type) {
    case 0: return GGUFValue::of<K::U8>(in.read_scalar<uint8_t>());
    case 1: return GGUFValue::of<K::I8>(in.read_scalar<int8_t>());
    case 2: return GGUFValue::of<K::U16>(in.read_scalar<uint16_t>());
    case 3: return GGUFValue::of<K::I16>(in.read_scalar<int16_t>());
    case 4: return GGUFValue::of<K::U32>(in.read_scalar<uint32_t>());
    case 5: return GGUFValue::of<K::I32>(in.read_scalar<int32_t>());
    case 6: return GGUFValue::of<K::F32>(in.read_scalar<float>());
    // Read as a byte and compared, because copying a byte other than 0 or 1 into a bool would be
    // undefined. Any nonzero byte counts as true.
    case 7: return GGUFValue::of<K::Bool>(in.read_scalar<uint8_t>() != 0);
    case 8: return GGUFValue::of<K::String>(read_string(in));
    case 9: {
      const uint32_t element_type = in.read_scalar<uint32_t>();
      const uint64_t count = in.read_scalar<uint64_t>();
      // Element types are checked as each element is read, so an empty array of
      // any type is accepted; a non-empty one of a bad type fails on its first.
      in.require(count, min_encoded_size(element_type), "an array");
      GGUFValue::Array elements;
      // For an element type without a known size the count has not been bounded, so at most one
      // slot is reserved; reading the first element then throws.
      elements.reserve(min_encoded_size(element_type) == 0 ? std::min<uint64_t>(count, 1)
                                                           : static_cast<size_t>(count));
      for (uint64_t i = 0; i < count; ++i) elements.push_back(read_array_element(in, element_type));
      return GGUFValue::of<K::Array>(std::move(elements));
    }
    case 10: return GGUFValue::of<K::U64>(in.read_scalar<uint64_t>());
    case 11: return GGUFValue::of<K::I64>(in.read_scalar<int64_t>());
    case 12: return GGUFValue::of<K::F64>(in.read_scalar<double>());
    default: throw engine_error("Unknown GGUF value type: ", type);
  }
}

GGUFValue GGUFReader::read_array_element(Source& in, uint32_t element_type) {
  if (element_type == 9) throw EngineError("Nested arrays not supported");
  if (element_type > 12) throw engine_error("Unknown array element type: ", element_type);
  return read_value(in, element_type);
}

GGUFTensorInfo GGUFReader::read_tensor_info(Source& in) {
  GGUFTensorInfo info;
  info.name = read_string(in);
  const uint32_t n_dims = in.read_scalar<uint32_t>();
  // Each dimension takes 8 bytes, so a count that could not fit is refused before the vector is
  // resized.
  in.require(n_dims, 8, "a dimension count");
  info.dims.resize(n_dims);
  uint64_t product = 1;
  bool overflow = false;
  for (uint64_t& d : info.dims) {
    d = in.read_scalar<uint64_t>();
    // Tests before multiplying: with product = 2^40 and d = 2^30, the limit divided by d is just
    // under 2^34, so overflow is set. A zero dimension is skipped to avoid dividing by zero. The
    // flag is raised only after the loop, and the wrapped product is not used.
    if (d != 0 && product > std::numeric_limits<uint64_t>::max() / d) overflow = true;
    product *= d;
  }
  if (overflow) throw engine_error("Invalid GGUF file: the dimensions of tensor ", info.name,
                                   " overflow a 64-bit element count");
  const uint32_t type = in.read_scalar<uint32_t>();
  if (!is_accepted_ggml_type(type)) throw engine_error("Unknown GGML type: ", type);
  info.ggml_type = static_cast<GGMLType>(type);
  info.offset = in.read_scalar<uint64_t>();
  return info;
}

GGUFReader GGUFReader::open(const std::filesystem::path& path) {
  Source in(path);
  // The fields must be read in file order, since Source only moves forward.
  const uint32_t magic = in.read_scalar<uint32_t>();
  if (magic != kMagic) {
    // Eight hex digits and the terminating zero.
    char got[9];
    std::snprintf(got, sizeof got, "%08X", magic);
    throw engine_error("Invalid GGUF magic: expected 0x46554747, got 0x", got);
  }
  const uint32_t version = in.read_scalar<uint32_t>();
  if (version != 2 && version != 3) throw engine_error("Unsupported GGUF version: ", version);
  const uint64_t tensor_count = in.read_scalar<uint64_t>();
  const uint64_t metadata_count = in.read_scalar<uint64_t>();

  GGUFReader reader;
  reader.path_ = path;
  // The metadata count needs no check of its own: nothing is reserved from it, and each entry
  // consumes bytes, so an excessive count ends with the end-of-file error.
  for (uint64_t i = 0; i < metadata_count; ++i) {
    std::string key = read_string(in);
    const uint32_t type = in.read_scalar<uint32_t>();
    if (type > 12) throw engine_error("Unknown GGUF value type: ", type);
    reader.metadata_.insert_or_assign(std::move(key), read_value(in, type));
  }

  // Smallest directory entry: empty name (8), no dimensions (4), type (4), offset (8).
  in.require(tensor_count, 24, "a tensor count");
  reader.tensor_infos_.reserve(static_cast<size_t>(tensor_count));
  for (uint64_t i = 0; i < tensor_count; ++i) reader.tensor_infos_.push_back(read_tensor_info(in));

  const uint64_t end = in.position();
  // Rounds up to a multiple of 32: a directory ending at byte 100 gives 131 / 32 = 4, so 128,
  // while one ending at 96 stays at 96.
  reader.data_offset_ = (end + kAlignment - 1) / kAlignment * kAlignment;
  return reader;
}

// The pointer refers into the reader's own map, so it is valid only while that reader exists and
// is not assigned to.
const GGUFValue* GGUFReader::get_metadata(std::string_view key) const {
  auto it = metadata_.find(std::string(key));
  return it == metadata_.end() ? nullptr : &it->second;
}

// Narrower integer kinds such as U16 are not converted and give the fallback. An I32 of -1 comes
// back as 4294967295.
uint32_t GGUFReader::get_u32(std::string_view key, uint32_t fallback) const {
  const GGUFValue* v = get_metadata(key);
  if (!v) return fallback;
  if (auto* x = v->get_if<GGUFValueKind::U32>()) return *x;
  if (auto* x = v->get_if<GGUFValueKind::I32>()) return static_cast<uint32_t>(*x);
  if (auto* x = v->get_if<GGUFValueKind::U64>()) return static_cast<uint32_t>(*x);
  return fallback;
}

float GGUFReader::get_f32(std::string_view key, float fallback) const {
  const GGUFValue* v = get_metadata(key);
  if (!v) return fallback;
  if (auto* x = v->get_if<GGUFValueKind::F32>()) return *x;
  if (auto* x = v->get_if<GGUFValueKind::F64>()) return static_cast<float>(*x);
  return fallback;
}

std::vector<uint64_t> GGUFReader::get_u64_list(std::string_view key,
                                               std::vector<uint64_t> fallback) const {
  const GGUFValue* v = get_metadata(key);
  const GGUFValue::Array* array = v ? v->get_if<GGUFValueKind::Array>() : nullptr;
  // The fallback stands in only for a missing key or a value that is not an array. An array with
  // no U32 or I32 element gives an empty list instead.
  if (!array) return fallback;
  std::vector<uint64_t> out;
  for (const GGUFValue& e : *array) {
    if (auto* x = e.get_if<GGUFValueKind::U32>()) out.push_back(*x);
    else if (auto* x = e.get_if<GGUFValueKind::I32>()) out.push_back(static_cast<uint64_t>(int64_t{*x}));
  }
  return out;
}

ModelQuantization GGUFReader::quantization() const {
  // A missing key, or a value of another kind, reads as 0: no match.
  return get_u32("general.file_type", 0) == 7 ? ModelQuantization::Q8_0 : ModelQuantization::F16;
}

namespace {

// Has to agree with stored_size and with the switch in load_tensor_info. A type added here alone
// would have no stored size and be reported as running past the end of the file.
bool is_loadable(GGMLType type) {
  return type == GGMLType::F32 || type == GGMLType::F16 || type == GGMLType::Q8_0;
}

void check_loadable(const GGUFTensorInfo& info) {
  if (!is_loadable(info.ggml_type))
    throw engine_error("Unsupported GGML type for tensor ", info.name, ": ", ggml_type_name(info.ggml_type));
}

// Where a tensor's bytes lie, checked against a file of `file_size` bytes
// before anything of their size is reserved.
struct Extent {
  uint64_t start = 0, bytes = 0;
  std::vector<int64_t> shape;  // outermost first
};

// The stored bytes of a loadable tensor, when they all lie inside a file of `file_size` bytes.
std::optional<uint64_t> bytes_inside(const GGUFTensorInfo& info, uint64_t data_offset, uint64_t file_size) {
  const std::optional<uint64_t> bytes = stored_size(info.ggml_type, info.element_count());
  // This unsigned sum may wrap for a huge offset; a wrapped result is smaller than data_offset,
  // which the next test catches. Checking start against file_size first also keeps the subtraction
  // there from going below zero.
  const uint64_t start = data_offset + info.offset;
  if (!bytes || start < data_offset || start > file_size || *bytes > file_size - start) return std::nullopt;
  return bytes;
}

Extent extent_of(const GGUFTensorInfo& info, uint64_t data_offset, uint64_t file_size) {
  const std::optional<uint64_t> bytes = bytes_inside(info, data_offset, file_size);
  if (!bytes) throw EngineError(kEndOfFile);
  Extent extent{data_offset + info.offset, *bytes, {}};
  // The file lists the fastest-varying dimension first and tensors want it last, so dims {1024,
  // 103424} become shape {103424, 1024}. No dimensions give an empty shape, a scalar.
  for (auto it = info.dims.rbegin(); it != info.dims.rend(); ++it) {
    // Reached only when another dimension is 0: otherwise the element count would be at least this
    // large and the bytes could not have fitted in the file.
    if (*it > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw engine_error("Tensor ", info.name, " has a dimension too large to hold");
    extent.shape.push_back(static_cast<int64_t>(*it));
  }
  return extent;
}

}  // namespace

void GGUFReader::check_tensor_data() const {
  // The temporary descriptor is closed at the end of this statement; only the size is needed, and
  // no tensor data is read.
  const uint64_t file_size = Fd(path_).size();
  for (const GGUFTensorInfo& info : tensor_infos_) {
    if (!is_loadable(info.ggml_type)) continue;  // the loaders skip it
    if (!bytes_inside(info, data_offset_, file_size))
      throw engine_error("Invalid GGUF file: the data of tensor ", info.name, " runs past the end of the file");
  }
}

at::Tensor GGUFReader::load_tensor_info(const GGUFTensorInfo& info, const ComputeDevice& device) const {
  const uint64_t n = info.element_count();
  // The type is tested before the file is opened, so an unsupported tensor is reported by name and
  // type rather than as an end-of-file error.
  check_loadable(info);
  Fd file(path_);
  // Checked against the size of the handle that is about to be read, and before the output is
  // allocated.
  const Extent extent = extent_of(info, data_offset_, file.size());
  const uint64_t start = extent.start;
  const std::optional<uint64_t> bytes = extent.bytes;
  const std::vector<int64_t>& shape = extent.shape;

  return translate_errors([&] {
    const int64_t count = static_cast<int64_t>(n);
    at::Tensor out;
    switch (info.ggml_type) {
      case GGMLType::F32:
        // Little-endian singles are the host's floats: read straight into the tensor.
        out = empty_f32(count);
        file.read_exact(out.data_ptr<float>(), *bytes, start);
        break;
      case GGMLType::F16: {
        out = empty_f32(count);
        // Holds at most 8 MiB / 2 = 4194304 halves, or n if that is fewer. An empty tensor gets an
        // empty chunk, and the loop below does not run.
        std::vector<uint16_t> chunk(static_cast<size_t>(std::min<uint64_t>(n, kChunkBytes / 2)));
        for (uint64_t first = 0; first < n; first += chunk.size()) {
          const uint64_t len = std::min<uint64_t>(chunk.size(), n - first);
          file.read_exact(chunk.data(), len * 2, start + first * 2);
          halves_to_floats(chunk.data(), static_cast<int64_t>(len), out.data_ptr<float>() + first);
        }
        break;
      }
      default: {  // Q8_0, decoded a run of whole blocks at a time
        out = empty_f32(count);
        // Whole blocks only, so no block is split between reads: 8388608 / 34 = 246723 blocks, or
        // 7895136 elements, per step.
        constexpr uint64_t kBlocksPerChunk = kChunkBytes / 34;
        const uint64_t block_count = *bytes / 34;
        std::vector<uint8_t> chunk(static_cast<size_t>(std::min(block_count, kBlocksPerChunk) * 34));
        for (uint64_t first = 0; first < block_count; first += kBlocksPerChunk) {
          const uint64_t blocks = std::min(kBlocksPerChunk, block_count - first);
          file.read_exact(chunk.data(), blocks * 34, start + first * 34);
          const uint64_t element = first * 32;
          // The last step may end in a partial block, so the element count is cut to what the
          // tensor still lacks; without that the decoder would write past the end of out.
          dequantize_q8_0(chunk.data(), std::min(blocks * 32, n - element), out.data_ptr<float>() + element);
        }
        break;
      }
    }
    out = out.view(shape);
    // Decoding happens in host memory, and the finished tensor is then copied over if the target
    // is another device.
    if (device.torch_device() != out.device()) out = out.to(device.torch_device());
    return out;
  });
}

std::shared_ptr<const MappedFile> GGUFReader::map() const {
  std::string error;
  const int fd = open_regular_file(path_, error);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
    ::close(fd);
    return nullptr;
  }
  // MappedFile takes over the descriptor and closes it even when mapping fails, so it must not be
  // closed here. A null result is passed on to the caller.
  return MappedFile::map(path_, fd, static_cast<std::size_t>(st.st_size));
}

StoredWeight GGUFReader::load_tensor_stored(const GGUFTensorInfo& info, const ComputeDevice& device,
                                            const std::shared_ptr<const MappedFile>& mapping) const {
  const bool as_stored = info.ggml_type == GGMLType::F16 || info.ggml_type == GGMLType::Q8_0;
  // F32 is read as it always was: its products pack it into a layout of their own anyway.
  if (!as_stored || !device.torch_device().is_cpu()) return StoredWeight::of(load_tensor_info(info, device));
  const bool half = info.ggml_type == GGMLType::F16;
  // Both branches below end here with the raw data. Halves can take the tensor's shape directly,
  // whereas Q8_0 stays a flat run of block bytes, whose length is not the element count, so its
  // shape travels beside it.
  auto shaped = [&](at::Tensor data, const Extent& extent) {
    return half ? StoredWeight::of(data.view(extent.shape)) : StoredWeight::q8_0(std::move(data), extent.shape);
  };
  if (mapping) {
    // Checked against the mapped size, so the view cannot reach beyond the mapping.
    const Extent extent = extent_of(info, data_offset_, mapping->size());
    // data_offset_ is itself a multiple of 32, so this depends on the tensor's own offset: 64 is
    // viewed in place, 72 falls through to the copying path below.
    if (extent.start % kAlignment == 0) {
      return translate_errors([&] {
        StoredWeight w = shaped(mapping->view(extent.start, {int64_t(extent.bytes)}, at::kByte).view(
                                    half ? at::kHalf : at::kByte),
                                extent);
        w.file = mapping;
        return w;
      });
    }
  }
  Fd file(path_);
  const Extent extent = extent_of(info, data_offset_, file.size());
  return translate_errors([&] {
    // Allocated as bytes for both types; for F16 the view as halves reinterprets the same memory,
    // with half as many elements.
    at::Tensor data = at::empty({int64_t(extent.bytes)}, at::kByte);
    file.read_exact(data.data_ptr(), extent.bytes, extent.start);
    return shaped(half ? data.view(at::kHalf) : data, extent);
  });
}

}  // namespace kovi
