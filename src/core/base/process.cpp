/*
 * Runs a program with empty standard input and collects its output and error streams through two
 * pipes. After the spawn, a poll loop reads both streams together, so that neither can fill up and
 * block the program while the other is read. Then the child is collected for its exit status. One
 * deadline covers reading and waiting; passing it kills the child's whole process group.
 */
#include "core/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kovi {
namespace {

// 16 MiB, applied to each stream separately.
constexpr std::size_t kMaxCapturedBytes = std::size_t{16} << 20;

// Owns both descriptors, with -1 for a closed end, so early returns leak nothing. It must not be
// copied, or two destructors would close the same numbers.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open() {
    int fds[2];
    // Close-on-exec keeps the pipe ends out of other programs started meanwhile, which could hold
    // a stream open. The copies made by dup2 in the child do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

// Reads what is there; false at the end of the stream.
bool drain(int fd, std::string& into) {
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  // An interrupted or empty read counts as still open and is tried again after the next poll;
  // other errors end the stream.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  // Past the cap, bytes are still read but dropped, so the program does not block on a full pipe.
  // With room for 10 and 100 read, 10 are kept.
  const std::size_t room = kMaxCapturedBytes - std::min(kMaxCapturedBytes, into.size());
  into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  return true;
}

// A program ended by a signal has no exit code and gives -1.
int status_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

}  // namespace

ProcessOutcome run_process(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit) {
  ProcessOutcome outcome;
  if (argv.empty()) {
    outcome.start_error = "no program";
    return outcome;
  }
  Pipe out, err;
  if (!out.open() || !err.open()) {
    outcome.start_error = std::strerror(errno);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that the time limit also ends what the program started;
  // default signal handling and no blocked signals, whatever this process uses.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Group 0 makes the child the leader of a new group numbered like its pid, which kill(-pid)
  // below relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out.write);
  ::close(err.write);
  // The parent's write ends had to be closed, or the reads would never see the end of a stream.
  // Setting -1 stops the destructor from closing those numbers again.
  out.write = err.write = -1;
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    outcome.start_error = std::strerror(spawned);
    return outcome;
  }
  outcome.started = true;

  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  bool out_open = true, err_open = true;
  // Ends when both streams are closed, not when the program exits: a descendant that keeps one
  // open holds the loop until the deadline.
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    // poll ignores a negative descriptor, so a finished stream no longer wakes the loop.
    pollfd fds[2] = {{out_open ? out.read : -1, POLLIN, 0}, {err_open ? err.read : -1, POLLIN, 0}};
    // Waits at most a second per round, which also keeps the count within int: 5000 ms left waits
    // 1000, 250 left waits 250.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // A hang-up alone must also lead to a read, since only a read of 0 bytes marks the stream as
    // closed.
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) out_open = drain(out.read, outcome.out);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) err_open = drain(err.read, outcome.err);
  }
  // The streams are closed (or the time is up): the program has ended or is ended now.
  int wait_status = 0;
  // 0 while the child still runs, its pid once collected.
  pid_t waited = 0;
  if (!outcome.timed_out) {
    while ((waited = ::waitpid(pid, &wait_status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (waited == 0) {
      // It closed its streams but runs on: give it the rest of the limit.
      while (std::chrono::steady_clock::now() < deadline) {
        ::usleep(10000);
        waited = ::waitpid(pid, &wait_status, WNOHANG);
        if (waited != 0) break;
      }
      if (waited == 0) outcome.timed_out = true;
    }
  }
  if (outcome.timed_out) {
    ::kill(-pid, SIGKILL);
    // Collects the killed child so that it does not stay a zombie; exit_status is not assigned on
    // this path.
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return outcome;
  }
  outcome.exit_status = status_of(wait_status);
  return outcome;
}

}  // namespace kovi
