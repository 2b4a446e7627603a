#include "engine/files/mapped_file.h"

#include "engine/error.h"

#include <ATen/ATen.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovi {
namespace {

// The fault handler's table of guarded mappings. The handler only reads it with
// atomic loads; slots are claimed and freed under a mutex.
struct Guard {
  std::atomic<uintptr_t> begin{0}, end{0};
  std::atomic<bool> faulted{false};
};
constexpr int kGuards = 64;
Guard guards[kGuards];
std::mutex guards_mutex;
struct sigaction previous_action;

void on_sigbus(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Guard& guard : guards) {
    const uintptr_t begin = guard.begin.load(std::memory_order_acquire);
    if (begin == 0 || address < begin || address >= guard.end.load(std::memory_order_acquire)) continue;
    // The file now ends before this page, so every later page is gone too:
    // zeros in their place let the faulting read (and the rest of the pass)
    // complete. mmap is a plain system call and safe here.
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t from = address & ~(page - 1);
    const uintptr_t to = (guard.end.load(std::memory_order_acquire) + page - 1) & ~(page - 1);
    guard.faulted.store(true, std::memory_order_release);
    if (::mmap(reinterpret_cast<void*>(from), to - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED)
      return;
    break;
  }
  // Not ours (or no page could be put in place): the signal's earlier course.
  if (previous_action.sa_flags & SA_SIGINFO) {
    if (previous_action.sa_sigaction) return previous_action.sa_sigaction(signal, info, context);
  } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
    return previous_action.sa_handler(signal);
  }
  // Returning re-runs a faulting read, which now ends the process; a signal that
  // was sent rather than raised by a fault is sent again.
  ::signal(SIGBUS, SIG_DFL);
  if (info->si_code <= 0) ::raise(signal);
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previous_action);
  });
}

int claim_guard(const std::byte* data, std::size_t size) {
  install_handler();
  std::lock_guard lock(guards_mutex);
  for (int i = 0; i < kGuards; ++i) {
    if (guards[i].begin.load() != 0) continue;
    guards[i].faulted.store(false);
    guards[i].end.store(reinterpret_cast<uintptr_t>(data) + size);
    guards[i].begin.store(reinterpret_cast<uintptr_t>(data));
    return i;
  }
  return -1;
}

void free_guard(int i) {
  std::lock_guard lock(guards_mutex);
  guards[i].begin.store(0);
  guards[i].end.store(0);
}

}  // namespace

bool MappedFile::stamp_of(int fd, Stamp& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  out.size = int64_t(st.st_size);
  out.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return true;
}

std::shared_ptr<const MappedFile> MappedFile::map(const std::filesystem::path& path, int fd, std::size_t size) {
  std::shared_ptr<MappedFile> file(new MappedFile());
  file->path_ = path;
  file->fd_ = fd;  // closed by the destructor from here on
  if (size == 0 || !stamp_of(fd, file->stamp_)) {
    errno = EINVAL;
    return nullptr;
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return nullptr;
  file->data_ = static_cast<const std::byte*>(data);
  file->size_ = size;
  file->guard_ = claim_guard(file->data_, size);
  if (file->guard_ < 0) {
    errno = EMFILE;  // an unguarded mapping could end the process; read the file instead
    return nullptr;
  }
  return file;
}

MappedFile::~MappedFile() {
  const int saved_errno = errno;  // map() reports its failure through errno
  if (guard_ >= 0) free_guard(guard_);
  if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
  if (fd_ >= 0) ::close(fd_);
  errno = saved_errno;
}

at::Tensor MappedFile::view(std::size_t offset, at::IntArrayRef sizes, at::ScalarType dtype) const {
  auto keep_alive = shared_from_this();
  void* at = const_cast<std::byte*>(data_ + offset);
  return translate_errors(
      [&] { return at::from_blob(at, sizes, [keep_alive](void*) {}, at::TensorOptions().dtype(dtype)); });
}

bool MappedFile::intact() const {
  if (guard_ >= 0 && guards[guard_].faulted.load(std::memory_order_acquire)) return false;
  Stamp now;
  return stamp_of(fd_, now) && now == stamp_;
}

}  // namespace kovi
