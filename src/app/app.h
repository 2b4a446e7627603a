// The start routine of Kovi Desktop and the interface of the desktop shell it
// drives.
//
//   kovi::HeadlessShell shell;        // or the GTK shell (shell/)
//   return kovi::run(shell);
//
// run() sweeps what ended processes and earlier programs with this process's
// id left in the temporary directory and beside the program, starts the agent
// server, lets the shell add its plugins, sweeps the application data
// directory likewise, builds the command dispatcher with the shared state, has
// the shell build its application context on a thread with an 8 MiB stack, and
// hands the main thread to the shell's event loop. When the loop ends it shuts
// down in order: the agent server is stopped, a running batch is told to stop,
// running commands get a few seconds to finish, and temporary files of the
// commands are removed. Last, when the page asked for it, the program starts anew.
//
// The core includes no GTK or WebKit header: shells depend on the core, never
// the reverse.
#pragma once

#include "core/base/app_handle.h"
#include "core/commands/dispatcher.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kovi {

// The agent server's TCP port on the loopback address.
inline constexpr uint16_t MCP_PORT = 18182;

// The stack size of the thread that builds the application context.
inline constexpr std::size_t kContextThreadStackBytes = 8u * 1024 * 1024;
// The name of that thread (at most 15 bytes, the kernel's limit).
inline constexpr const char* kContextThreadName = "ctx-generate";

// The exit code of every fatal start-up or run failure.
inline constexpr int kFatalExitCode = 101;

// Implemented by the GTK shell (shell/) and by HeadlessShell.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // Adds the plugins in order: opener, dialog, clipboard, file system, shell,
  // updater, process.
  virtual void add_plugins() = 0;
  // The handle the core emits events through and takes the data directory
  // from; valid from here on.
  virtual std::shared_ptr<AppHandle> app_handle() = 0;
  // Builds the application context; run() calls it on a thread with an 8 MiB
  // stack and joins it. A fatal error throws (after writing its own message to
  // standard error).
  virtual void build_context() = 0;
  // Runs the application on the calling (main) thread with `dispatcher` as its
  // only command handler and returns when the event loop ends (window closed,
  // SIGINT/SIGTERM, a restart asked for). Throws on failure.
  virtual void run_app(CommandDispatcher& dispatcher) = 0;
  // Whether the page asked for the program to start again (the update dialog's
  // restart); read once run_app has returned.
  virtual bool restart_requested() const { return false; }
};

// Ends a running agent server and waits for its thread at most the given time;
// answers whether it ended. Empty when the server cannot be stopped.
using AgentServerStop = std::function<bool(std::chrono::milliseconds)>;

// How run() starts its threads. The defaults are the real ones; tests replace
// them to reach the failure paths.
struct StartEnvironment {
  // Starts the agent server on `port` on a thread of its own and returns at
  // once. Throws std::system_error when the thread cannot be spawned.
  std::function<AgentServerStop(uint16_t port)> start_agent_server;
  // Runs `body` on a new thread named `name` with a stack of `stack_bytes` and
  // waits for it. Throws std::system_error when the thread cannot be created;
  // an exception of `body` is passed on to the caller.
  std::function<void(std::size_t stack_bytes, const char* name, const std::function<void()>& body)>
      run_on_thread;
  // The dispatcher's options (runtime sizes, model hub from the environment).
  CoreOptions core;
  // How long the shutdown waits for running commands before giving them up.
  std::chrono::milliseconds shutdown_grace{5000};
  // Replaces this process with a new start of the program; returns only when
  // that failed. run() calls it as its last step when the shell asked for a
  // restart and the loop ended without a fatal failure, also when running
  // commands were given up on. Empty: the program never starts itself again.
  std::function<void()> relaunch;
  // The running program's file (its real path), beside which an update stages
  // the new program; run() sweeps what ended updates left there. Empty: none.
  std::filesystem::path program;
};

// The real environment: the agent server of src/mcp on its own thread, stopped
// at the end, a pthread with the asked stack size, and the running program's file.
StartEnvironment default_start_environment();

// The start routine. Returns the process's exit code: 0 after the event loop
// ended normally, kFatalExitCode after a fatal failure, whose message has been
// written to standard error:
//   "failed to spawn thread: " + the system's error       (agent server thread)
//   "unable to create thread with 8MiB stack: " + error    (context thread)
//   "The generated context panicked during creation."      (build_context threw)
//   "error while running application: " + the shell error (run_app threw)
// When running commands do not finish within the grace period the process
// ends at once (std::_Exit) with the exit code, after removing the commands'
// temporary files and, when a restart was asked for, relaunching.
int run(DesktopShell& shell);
int run(DesktopShell& shell, StartEnvironment environment);

}  // namespace kovi
