// The shell of a run without a window: no plugins, events go nowhere, the data
// directory is default_app_data_dir(), and the event loop is a wait for SIGINT
// or SIGTERM. Only the agent server is reachable from outside.
#pragma once

#include "app/app.h"

#include <functional>

namespace kovi {

// An application handle without windows or listeners.
class HeadlessAppHandle : public AppHandle {
 public:
  void emit(std::string_view, std::string_view) override {}
  std::filesystem::path app_data_dir() const override { return default_app_data_dir(); }
};

class HeadlessShell : public DesktopShell {
 public:
  // Blocks SIGINT and SIGTERM on the calling thread, so that every thread
  // started later inherits the block and only run_app() receives them.
  // Construct it on the main thread before any other thread starts.
  HeadlessShell();

  void add_plugins() override {}
  std::shared_ptr<AppHandle> app_handle() override { return app_; }
  void build_context() override {}
  // Prints one line saying where the agent server listens, then waits for
  // SIGINT or SIGTERM.
  void run_app(CommandDispatcher& dispatcher) override;

 private:
  std::shared_ptr<AppHandle> app_ = std::make_shared<HeadlessAppHandle>();
};

}  // namespace kovi
