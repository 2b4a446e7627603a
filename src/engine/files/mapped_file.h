// MappedFile: a model file mapped read-only, with its weights used in place.
//
// The trap of a mapping is the file under it. The application replaces model
// files only by rename, which leaves the mapped inode whole, but another program
// may truncate or rewrite the file in place:
//   - a read of a page past the new end raises SIGBUS. A process-wide handler
//     catches a fault inside any guarded mapping, puts a page of zeros in place
//     of the missing one (so the interrupted product finishes instead of killing
//     the process) and marks the mapping damaged; a fault anywhere else still
//     takes the signal's default course.
//   - a rewrite in place changes the file's size or modification times, which
//     intact() compares against those seen when it was mapped.
// Callers check intact() after the work that read the mapping and discard that
// work when it fails, so a damaged file gives a clear error, never wrong text.
//
// Thread-safe; the mapping lives as long as the object (views keep it alive).
#pragma once

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace kovi {

class MappedFile : public std::enable_shared_from_this<MappedFile> {
 public:
  // Maps the whole of the open regular file `fd` (of `size` bytes, more than 0)
  // and takes ownership of `fd` in any case. Returns null with errno set when the
  // file cannot be mapped (some file systems refuse), so the caller can read it.
  static std::shared_ptr<const MappedFile> map(const std::filesystem::path& path, int fd, std::size_t size);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

  // A tensor of `sizes` and `dtype` over the bytes at `offset` (which the caller
  // has checked lie inside the file); it keeps the mapping alive.
  at::Tensor view(std::size_t offset, at::IntArrayRef sizes, at::ScalarType dtype) const;

  // False once a read hit a missing page, or when the file's size or
  // modification times differ from those it had when mapped.
  bool intact() const;

 private:
  MappedFile() = default;

  std::filesystem::path path_;
  int fd_ = -1;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  int guard_ = -1;  // slot in the fault handler's table, or -1 when unguarded
  struct Stamp {
    int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  } stamp_;
  static bool stamp_of(int fd, Stamp& out);
};

}  // namespace kovi
