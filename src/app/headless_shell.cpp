/*
 * Waits for the stop signals synchronously instead of installing a handler: the constructor blocks
 * them, and run_app() collects one with sigwait.
 */
#include "app/headless_shell.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>

namespace kovi {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

HeadlessShell::HeadlessShell() {
  const sigset_t stop = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

void HeadlessShell::run_app(CommandDispatcher&) {
  std::printf("Kovi Desktop 0.1.0: agent server at http://127.0.0.1:%u/mcp (no window). Ctrl-C stops it.\n",
              static_cast<unsigned>(MCP_PORT));
  std::fflush(stdout);
  const sigset_t stop = stop_signals();
  int signal = 0;
  // sigwait needs the signals blocked, as the constructor left them; a nonzero result is an error
  // and waits again.
  while (sigwait(&stop, &signal) != 0) {
  }
}

}  // namespace kovi
