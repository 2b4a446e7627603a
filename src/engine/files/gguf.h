// GGUFReader: reads the OCR model from a GGUF file (versions 2 and 3).
//
// The layout, little-endian, with no gaps:
//   magic "GGUF" (u32 0x46554747) | version u32 (2 or 3) | tensor count u64 |
//   metadata count u64 | metadata: (key string, value type u32, value)* |
//   tensor directory: (name string, n_dims u32, dims u64[n_dims] innermost first,
//   ggml type u32, offset u64)* | padding to a multiple of 32 | tensor data.
// A string is a u64 byte length and that many bytes, taken as UTF-8 with every
// invalid sequence replaced by U+FFFD. The data section starts at the end of the
// directory rounded up to 32 bytes; general.alignment is deliberately ignored.
//
// open() reads header, metadata and directory and closes the file; each tensor
// is read later through its own file handle, so the reader holds no open file.
// Counts and lengths in the file are checked against the bytes that remain
// before anything of their size is reserved, so a hostile file cannot make the
// reader allocate more than the file could hold.
#pragma once

#include "engine/compute/stored_weight.h"
#include "engine/device.h"
#include "engine/types.h"

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace kovi {

class MappedFile;

// Metadata value kinds; the number of each is its type number in the file.
enum class GGUFValueKind : uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6,
  Bool = 7, String = 8, Array = 9, U64 = 10, I64 = 11, F64 = 12,
};

struct GGUFValue {
  using Array = std::vector<GGUFValue>;
  // Alternative i holds the kind numbered i.
  using Storage = std::variant<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, bool,
                               std::string, Array, uint64_t, int64_t, double>;
  Storage value;

  GGUFValueKind kind() const { return static_cast<GGUFValueKind>(value.index()); }
  template <GGUFValueKind K>
  static GGUFValue of(std::variant_alternative_t<static_cast<size_t>(K), Storage> v) {
    return GGUFValue{Storage(std::in_place_index<static_cast<size_t>(K)>, std::move(v))};
  }
  template <GGUFValueKind K>
  const auto* get_if() const { return std::get_if<static_cast<size_t>(K)>(&value); }
};

// Tensor data types the directory accepts. Only F32, F16 and Q8_0 can be loaded.
enum class GGMLType : uint32_t {
  F32 = 0, F16 = 1, Q4_0 = 2, Q4_1 = 3, Q5_0 = 6, Q5_1 = 7, Q8_0 = 8, Q8_1 = 9,
  Q2K = 10, Q3K = 11, Q4K = 12, Q5K = 13, Q6K = 14, Q8K = 15, BF16 = 30,
};

// "F32", "Q4_0", ... as shown in messages.
std::string_view ggml_type_name(GGMLType type);

struct GGUFTensorInfo {
  std::string name;
  std::vector<uint64_t> dims;  // innermost (fastest-varying) first, as in the file
  GGMLType ggml_type = GGMLType::F32;
  uint64_t offset = 0;  // from the reader's data_offset

  // Product of dims; 1 for a tensor with no dimensions.
  uint64_t element_count() const;
};


class GGUFReader {
 public:
  // Reads header, metadata and directory. Throws EngineError with the failure's text.
  static GGUFReader open(const std::filesystem::path& path);

  // The value stored under exactly `key` (the later one when the key occurs twice), or null.
  const GGUFValue* get_metadata(std::string_view key) const;

  // Typed reads: a missing key or a value of an unlisted kind gives `fallback`.
  // U32 as is, I32's bits as unsigned, U64's low 32 bits.
  uint32_t get_u32(std::string_view key, uint32_t fallback) const;
  // F32 as is, F64 rounded to single precision.
  float get_f32(std::string_view key, float fallback) const;
  // An Array's U32 elements zero-extended and I32 elements sign-extended, in order; others skipped.
  std::vector<uint64_t> get_u64_list(std::string_view key, std::vector<uint64_t> fallback) const;

  // 7 (mostly Q8_0) gives Q8_0; anything else, or no key, gives F16.
  ModelQuantization quantization() const;

  // Checks the file as it is now against the directory: the data of every tensor
  // that the loaders can read (F32, F16, Q8_0) lies inside the file. The loaders
  // skip a tensor of another type, so its data is not looked at. Throws
  // EngineError naming the first tensor whose data runs past the end.
  void check_tensor_data() const;

  // Reads one tensor of the directory as F32, shaped outermost-first, on `device`.
  // Leaves the reader unchanged whether it succeeds or fails.
  at::Tensor load_tensor_info(const GGUFTensorInfo& info, const ComputeDevice& device) const;

  // The file mapped read-only, or null when its file system cannot map it (or
  // it cannot be opened: load_tensor_stored then reports that as it reads).
  std::shared_ptr<const MappedFile> map() const;

  // Reads one tensor as stored (F32, F16 or Q8_0 blocks), shaped outermost-first.
  // On the CPU an F16 or Q8_0 tensor whose data starts on a 32-byte boundary of
  // `mapping` (which must map this reader's file) views it in place; any other
  // is read into memory of its own. Off the CPU it is load_tensor_info's F32.
  // Fails as load_tensor_info does.
  StoredWeight load_tensor_stored(const GGUFTensorInfo& info, const ComputeDevice& device,
                                  const std::shared_ptr<const MappedFile>& mapping) const;

  const std::filesystem::path& path() const { return path_; }
  const std::unordered_map<std::string, GGUFValue>& metadata() const { return metadata_; }
  const std::vector<GGUFTensorInfo>& tensor_infos() const { return tensor_infos_; }
  uint64_t data_offset() const { return data_offset_; }

 private:
  class Source;
  static std::string read_string(Source& in);
  static GGUFValue read_value(Source& in, uint32_t type);
  static GGUFValue read_array_element(Source& in, uint32_t element_type);
  static GGUFTensorInfo read_tensor_info(Source& in);

  std::filesystem::path path_;
  std::unordered_map<std::string, GGUFValue> metadata_;
  std::vector<GGUFTensorInfo> tensor_infos_;
  uint64_t data_offset_ = 0;
};

}  // namespace kovi
