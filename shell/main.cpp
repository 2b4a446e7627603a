// Program entry of Kovi Desktop.
//
// With a display, the window: the GTK shell runs the start routine. Without one
// the program says so and runs headless, so the agent server stays usable.
// A relaunch asked for by the page is the start routine's last step, after the
// shutdown, through the hook set here.
#include "app/app.h"
#include "app/headless_shell.h"
#include "gtk_shell.h"

#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

pid_t main_thread_id = 0;

// Libraries linked into the program start threads before main() runs, and those
// threads leave SIGINT and SIGTERM unblocked, so the kernel may hand a stop
// signal to one of them instead of to the headless loop's sigwait. Whichever
// thread catches it passes it on to the main thread, where sigwait takes it.
void forward_to_main_thread(int signal) {
  syscall(SYS_tgkill, getpid(), main_thread_id, signal);
}

int run_headless() {
  main_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
  struct sigaction forward {};
  forward.sa_handler = forward_to_main_thread;
  sigemptyset(&forward.sa_mask);
  sigaction(SIGINT, &forward, nullptr);
  sigaction(SIGTERM, &forward, nullptr);
  kovi::HeadlessShell headless;  // blocks both signals on this thread and every later one
  return kovi::run(headless);
}

}  // namespace

int main(int argc, char** argv) {
  kovi::shell::GtkShellOptions options;
#ifdef KOVI_WINDOW_TESTING
  // WebKitWebDriver starts the program with --automation.
  for (int i = 1; i < argc; ++i) options.automation = options.automation || !std::strcmp(argv[i], "--automation");
#endif
  // gtk_init_check takes GTK's own options out of argv; the relaunch wants them all.
  std::vector<char*> original(argv, argv + argc);
  original.push_back(nullptr);
  // Without a display variable there is nothing to try; GTK is not even started,
  // so no thread of it can take the stop signals from the headless loop.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool display = (x11 && *x11) || (wayland && *wayland);
  if (!display || !gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr,
                 "kovi: no display could be opened (DISPLAY or WAYLAND_DISPLAY); running without a "
                 "window, the agent server stays at http://127.0.0.1:%u/mcp\n",
                 kovi::MCP_PORT);
    std::fflush(stderr);
    return run_headless();
  }
  // The program's file resolved now, before an update can replace the file at its path.
  kovi::StartEnvironment environment = kovi::default_start_environment();
  if (!environment.program.empty()) {
    environment.relaunch = [program = environment.program.string(), &original] {
      kovi::shell::relaunch_self(program, original.data());
    };
  }
  kovi::shell::GtkShell shell(options);
  return kovi::run(shell, std::move(environment));
}
