// Program entry of Kovi Desktop.
//
// Starts the agent server on its own detached thread, then waits for the
// process to be asked to stop. The window is not part of this build, so the
// desktop commands are reachable only through their library (src/dispatcher.h).
#include "mcp/server.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>

namespace {

// The agent server's TCP port on the loopback address.
constexpr uint16_t MCP_PORT = 18182;

void run() {
  kovi::mcp::spawn_mcp_server_thread(MCP_PORT);
  std::printf("Kovi Desktop 0.1.0: agent server at http://127.0.0.1:%u/mcp (no window in this build). "
              "Ctrl-C stops it.\n", MCP_PORT);
  std::fflush(stdout);
  // Wait for SIGINT or SIGTERM; the detached server thread ends with the process.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  int signal = 0;
  sigwait(&stop, &signal);
}

}  // namespace

int main() {
  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 101;
  }
  return 0;
}
