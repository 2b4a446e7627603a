// The one door from the web front end into the core: named commands with a JSON
// argument object, each answered once with a JSON value or a failure text.
//
//   CommandDispatcher core(app);
//   core.invoke("list_models", Json::object(), [](CommandResult r) { ... });
//
// Synchronous commands run on the calling thread and have answered before
// dispatch() returns. Asynchronous ones (recognition, model loading, download,
// batches, screen capture) run as tasks on the dispatcher's Runtime and answer
// later, from a runtime thread; a shell whose page must be answered on its main
// thread posts the answer there itself.
//
// Arguments are read by key in the command's order and converted to their types
// before the body runs; a missing key or a value that cannot be read fails the
// call with a message that names the argument and the command. Keys a command
// does not read are ignored.
#pragma once

#include "core/commands/command_context.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kovi {

class CommandDispatcher {
 public:
  explicit CommandDispatcher(std::shared_ptr<AppHandle> app, CoreOptions options = {});
  // Waits for running asynchronous commands. Must not run on a runtime thread.
  ~CommandDispatcher();
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;

  // Handles `command` when it is one of the commands (names compared exactly)
  // and returns true; `respond` is then called exactly once. Returns false, and
  // never calls `respond`, for any other name. `args` should be a JSON object;
  // anything else reads as one without members. Thread-safe.
  bool dispatch(std::string_view command, const Json& args, Responder respond);

  // dispatch(), answering an unknown name with unknown_command_message().
  void invoke(std::string_view command, const Json& args, Responder respond);

  // invoke() and wait for the answer. Must not be called on a runtime thread.
  CommandResult call(std::string_view command, const Json& args = Json::object());

  // Waits until no asynchronous command is running, at most `timeout`. Returns
  // whether none runs. Must not be called on a runtime thread.
  bool wait_until_idle(std::chrono::milliseconds timeout);

  // "command <name> not found"
  static std::string unknown_command_message(std::string_view command);

  ModelState& model_state() { return context_->model; }
  BatchCancelState& batch_cancel_state() { return context_->batch_cancel; }
  Runtime& runtime() { return *runtime_; }

 private:
  // The asynchronous commands that have not answered yet.
  struct Running {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;
  };

  std::shared_ptr<CommandContext> context_;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
  // Declared last so that it is destroyed first: its destructor waits for the
  // tasks, which still use the context.
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace kovi
