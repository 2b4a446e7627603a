#include "core/base/process_files.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <optional>

namespace kovi {
namespace {

// The writer's id in `name` (prefix already taken off): decimal digits ending
// at a "-"; nullopt for anything else.
std::optional<pid_t> writer_of(std::string_view rest) {
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const char* end = rest.data() + dash;
  const auto [stop, error] = std::from_chars(rest.data(), end, pid);
  if (error != std::errc() || stop != end || pid <= 0) return std::nullopt;
  return pid;
}

// Only ESRCH says that no such process exists; EPERM means one runs that
// belongs to someone else.
bool has_ended(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::string process_tagged_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

void remove_ended_processes_files(const std::filesystem::path& dir, std::string_view prefix) {
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().native();
    if (!std::string_view(name).starts_with(prefix)) continue;
    const std::optional<pid_t> writer = writer_of(std::string_view(name).substr(prefix.size()));
    // unlink, not remove_all: a directory or a link's target is never touched.
    if (writer && has_ended(*writer)) ::unlink(it->path().c_str());
  }
}

}  // namespace kovi
