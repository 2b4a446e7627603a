/*
 * Makes, owns and removes temporary entries through POSIX calls. Creation tries one name per
 * millisecond with an exclusive call until one is free. The path then goes to a TempPath, which
 * lists it in the shared register and removes the entry when destroyed. The register's mutex
 * guards the set of paths, not the entries on disk.
 */
#include "core/store/temp_files.h"

#include "core/base/process_files.h"
#include "core/store/clock_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <system_error>

namespace kovi {
namespace {

namespace fs = std::filesystem;

// How many following milliseconds a name may move on to.
constexpr int kNameAttempts = 1000;

struct Register {
  std::mutex mutex;
  std::set<fs::path> paths;
};

Register& listed() {
  // Never destroyed: detached threads may still remove their paths while the
  // process exits.
  static Register* instance = new Register;
  return *instance;
}

void list_path(const fs::path& path) {
  std::lock_guard lock(listed().mutex);
  listed().paths.insert(path);
}

void unlist_path(const fs::path& path) {
  std::lock_guard lock(listed().mutex);
  listed().paths.erase(path);
}

void remove_quietly(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Makes the entry of `kind` for the first free millisecond from now with
// `make`, which answers 0 or the errno value of its exclusive creation.
fs::path create_stamped(const TempKind& kind, const std::function<int(const fs::path&)>& make) {
  const fs::path dir = fs::temp_directory_path();
  const uint64_t start = unix_millis_now();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    // With a start of 1718000000000 and the first two names taken, the third attempt uses
    // 1718000000002.
    fs::path path = dir / stamped_name(kind.prefix, start + attempt, kind.suffix);
    const int error = make(path);
    if (error == 0) return path;
    // Only a taken name is worth another try; an error such as a missing directory would meet the
    // next name too.
    if (error != EEXIST) throw std::system_error(error, std::generic_category(), path.string());
  }
  // throw_errno reads errno, so it is set here explicitly.
  errno = EEXIST;
  throw_errno("no free temporary name");
}

}  // namespace

TempPath::~TempPath() { remove(); }

// The source is left empty, so its destructor does nothing and the path keeps one owner.
TempPath::TempPath(TempPath&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempPath& TempPath::operator=(TempPath&& other) noexcept {
  if (this != &other) {
    // The entry held so far goes first; overwriting path_ would leave it on disk until shutdown.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempPath::remove() noexcept {
  if (path_.empty()) return;
  // The path stays listed until its removal has been tried, and is cleared last, which makes a
  // second call harmless.
  remove_quietly(path_);
  unlist_path(path_);
  path_.clear();
}

fs::path TempPath::keep() noexcept {
  if (!path_.empty()) unlist_path(path_);
  return std::exchange(path_, {});
}

TempPath TempPath::adopt(fs::path path) {
  list_path(path);
  TempPath owned;
  owned.path_ = std::move(path);
  return owned;
}

fs::path create_unlisted_temp_file(const TempKind& kind) {
  return create_stamped(kind, [](const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  });
}

TempPath create_temp_file(const TempKind& kind) { return TempPath::adopt(create_unlisted_temp_file(kind)); }

TempPath create_temp_dir(const TempKind& kind) {
  return TempPath::adopt(
      create_stamped(kind, [](const fs::path& path) { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno; }));
}

void write_temp_file(const fs::path& path, std::string_view bytes) {
  // Without O_CREAT the file must already exist, and O_TRUNC drops its earlier content.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_errno(path.string());
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may change errno.
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), path.string());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw_errno(path.string());
}

void remove_listed_temp_paths() noexcept {
  std::set<fs::path> paths;
  {
    std::lock_guard lock(listed().mutex);
    // The set is emptied under the lock but the entries are removed outside it, so slow disk work
    // does not block other threads. An owner that later unlists its path erases nothing.
    paths.swap(listed().paths);
  }
  for (const fs::path& path : paths) remove_quietly(path);
}

}  // namespace kovi
