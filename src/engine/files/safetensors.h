// SafeTensorsFile: a memory-mapped `model.safetensors` weight file.
//
// The format, all integers little-endian:
//   u64 N                      length of the header in bytes
//   N bytes of JSON            { name: {"dtype": "F32", "shape": [..], "data_offsets": [begin, end]},
//                                "__metadata__": {..} (optional, ignored) }
//   data area                  every tensor's bytes, row-major, at [begin, end) of this area
//
// open() maps the file read-only and checks the whole header before anything is
// handed out: valid JSON object, every entry with a known dtype, a shape of
// non-negative integers and offsets that lie inside the file and match the shape's
// byte size. Tensors of the dtypes F32, F16 and BF16 can be read; entries of any
// other dtype are listed but refused when asked for.
//
// A tensor returned by view() points into the mapping (no copy) and keeps the
// mapping alive; mapping() says whether the file under it is still intact. The
// file is read-only and thread-safe once opened.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kovi {

class MappedFile;

class SafeTensorsFile : public std::enable_shared_from_this<SafeTensorsFile> {
 public:
  struct Entry {
    std::string dtype;  // as written in the header: "F32", "F16", "BF16", "I64", ...
    std::vector<int64_t> shape;
    uint64_t begin = 0;  // byte offsets inside the data area
    uint64_t end = 0;
  };

  // Maps and checks `path`. Throws EngineError naming the file and the fault.
  static std::shared_ptr<const SafeTensorsFile> open(const std::filesystem::path& path);

  SafeTensorsFile(const SafeTensorsFile&) = delete;
  SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

  // The header entry of `name`, or null.
  const Entry* find(const std::string& name) const;
  // Every tensor name, in the header's order.
  const std::vector<std::string>& names() const { return names_; }
  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<const MappedFile>& mapping() const { return mapping_; }

  // The tensor `name` as stored (F32, F16 or BF16), viewing the mapping.
  // Throws EngineError when the name is absent or its dtype cannot be read.
  at::Tensor view(const std::string& name) const;

  // The library dtype of a header dtype text, or nothing for one we cannot read.
  static std::optional<at::ScalarType> scalar_type_of(const std::string& dtype);

 private:
  SafeTensorsFile() = default;

  std::filesystem::path path_;
  std::shared_ptr<const MappedFile> mapping_;
  const std::byte* map_ = nullptr;
  std::size_t data_start_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  std::vector<std::string> names_;
};

}  // namespace kovi
