#include "core/base/process_files.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

namespace kovi {
namespace {

// How many taken names in a row open_process_tagged_file steps over.
constexpr int kNameAttempts = 1000;

// Takes a number of plain decimal digits off the front of `text` (no sign, no
// space); nullopt when `text` does not begin with one or it does not fit.
template <typename Number>
std::optional<Number> take_number(std::string_view& text) {
  Number value{};
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || text.front() < '0' || text.front() > '9' || error != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(stop - text.data()));
  return value;
}

bool take(std::string_view& text, std::string_view part) {
  if (!text.starts_with(part)) return false;
  text.remove_prefix(part.size());
  return true;
}

}  // namespace

std::string process_tagged_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::string stamped_name(std::string_view prefix, uint64_t ms, std::string_view suffix) {
  return std::string(prefix) + std::to_string(ms) + "_p" + std::to_string(::getpid()) + std::string(suffix);
}

std::optional<pid_t> writer_of(std::string_view name, std::string_view prefix, NameForm form,
                               std::string_view suffix) {
  if (!take(name, prefix)) return std::nullopt;
  std::optional<pid_t> pid;
  if (form == NameForm::Counted) {
    pid = take_number<pid_t>(name);
    if (!pid || !take(name, "-") || !take_number<uint64_t>(name)) return std::nullopt;
  } else {
    if (!take_number<uint64_t>(name) || !take(name, "_p")) return std::nullopt;
    pid = take_number<pid_t>(name);
    if (!pid || !take(name, suffix)) return std::nullopt;
  }
  if (!name.empty() || *pid <= 0) return std::nullopt;
  return pid;
}

bool writer_has_ended(pid_t pid, OwnId own) {
  if (pid == ::getpid()) return own == OwnId::Leftover;
  // Only ESRCH says that no such process exists; EPERM means one runs that
  // belongs to someone else.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

int open_process_tagged_file(const std::filesystem::path& dir, std::string_view prefix, int flags,
                             mode_t mode, std::filesystem::path& path) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path candidate = dir / process_tagged_name(prefix);
    const int fd = ::open(candidate.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      path = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

std::string staged_program_prefix(const std::filesystem::path& program) {
  return "." + program.filename().native() + ".update-";
}

std::filesystem::path running_program_file() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

void remove_ended_processes_files(const std::filesystem::path& dir, std::string_view prefix) {
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
    const std::optional<pid_t> writer = writer_of(it->path().filename().native(), prefix, NameForm::Counted);
    // unlink, not remove_all: a directory or a link's target is never touched.
    if (writer && writer_has_ended(*writer, OwnId::Live)) ::unlink(it->path().c_str());
  }
}

}  // namespace kovi
