// The desktop shell on GTK 3 and WebKitGTK 4.1: the one window "main" with one
// web view showing the front end from the files built into the program.
//
//   gtk_init_check(&argc, &argv);          // on the main thread, before anything else
//   kovi::shell::GtkShell shell(options);
//   kovi::StartEnvironment environment = kovi::default_start_environment();
//   environment.relaunch = [&] { kovi::shell::relaunch_self(program, argv); };
//   int code = kovi::run(shell, std::move(environment));   // relaunches when asked to
//
// Everything GTK and WebKit happens on the main thread. Answers of asynchronous
// commands and events from the core's threads are posted to it; nothing else
// touches the window from another thread.
#pragma once

#include "app/app.h"

#include <atomic>
#include <memory>
#include <string>

namespace kovi::shell {

struct GtkShellOptions {
  // Under a WebDriver session (test builds only): the view is created for
  // automation and handed to the session.
  bool automation = false;
};

class GtkShell : public DesktopShell {
 public:
  explicit GtkShell(GtkShellOptions options = {});
  ~GtkShell() override;

  void add_plugins() override;
  std::shared_ptr<AppHandle> app_handle() override;
  void build_context() override;
  void run_app(CommandDispatcher& dispatcher) override;

  // The page asked for a relaunch, which run() makes once it has shut down.
  bool restart_requested() const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Replaces the process with a fresh start of `program` (the program's file as
// resolved at start-up: after an update /proc/self/exe names the old, deleted
// file) with the same arguments, every descriptor above standard error closed
// on exec. Returns only when the exec failed (after writing why to standard error).
void relaunch_self(const std::string& program, char** argv);

}  // namespace kovi::shell
