/*
 * Answers named commands: looks the name up in a fixed table, reads the JSON arguments, runs the
 * body and hands the responder a CommandResult. Synchronous bodies run on the caller's thread; the
 * others are coroutines on the runtime, counted so that wait_until_idle can tell when they have
 * answered. Bodies report failure by throwing, which answer_of and run_async turn into failure
 * answers. invoke adds an answer for unknown names to dispatch, and call blocks on invoke. The
 * bodies share one CommandContext, so state that runtime threads also touch is reached through its
 * mutex or atomics.
 */
#include "core/commands/dispatcher.h"

#include "core/base/command_error.h"
#include "core/commands/batch.h"
#include "core/commands/model_loading.h"
#include "core/commands/screenshot.h"
#include "core/commands/single_image.h"
#include "core/models/model_files.h"
#include "core/recognition/export.h"
#include "core/store/file_io.h"
#include "core/store/history.h"
#include "core/store/records.h"
#include "core/store/settings.h"

#include <array>
#include <future>

namespace kovi {
namespace {

namespace asio = boost::asio;
using Context = CommandContext;

// The page arguments of one call. Each read names the argument and the command
// in its failure, as the shell's own argument errors do.
class Args {
 public:
  Args(std::string_view command, Json args) : command_(command), args_(std::move(args)) {}

 private:
  template <typename Reader>
  auto read(std::string_view key, Reader reader) const {
    const std::string k(key);
    // Arguments that are no object at all, such as null, count as a missing key. A key that is
    // present with a null value goes on to the reader, which decides.
    if (!args_.is_object() || !args_.contains(k)) {
      fail(key, "command " + command_ + " missing required key " + k);
    }
    try {
      return reader(args_.at(k));
    } catch (const JsonReadError& e) {
      // Only JsonReadError gets the argument's name added; another exception passes through to the
      // catch blocks around the body.
      fail(key, e.what());
    }
  }

  // For ocr_image without "task" the text is: invalid args `task` for command `ocr_image`: command
  // ocr_image missing required key task.
  [[noreturn]] void fail(std::string_view key, const std::string& reason) const {
    throw CommandError("invalid args `" + std::string(key) + "` for command `" + command_ +
                       "`: " + reason);
  }

  std::string command_;
  Json args_;

 public:
  std::string string(std::string_view key) const { return read(key, read_string); }
  TaskType task(std::string_view key) const { return read(key, read_task_type); }
  ModelVariant variant(std::string_view key) const { return read(key, read_model_variant); }
  AppSettings settings(std::string_view key) const { return read(key, read_app_settings); }
  std::vector<BatchFileItem> files(std::string_view key) const {
    return read(key, read_batch_file_items);
  }
};

using SyncBody = Json (*)(Context&, const Args&);
using AsyncBody = asio::awaitable<Json> (*)(std::shared_ptr<Context>, Args);

// An entry sets exactly one of the two bodies. dispatch tests `sync` and otherwise calls `async`
// without a check, so an entry with neither would call a null pointer.
struct Command {
  std::string_view name;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
};

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// ---- Asynchronous commands (coroutines on the runtime's workers). Each body
// is started outside the co_await expression (see Runtime::run_blocking).

asio::awaitable<Json> ocr_image_command(std::shared_ptr<Context> c, Args a) {
  // The arguments are read inside the coroutine, so a bad one becomes the command's answer through
  // run_async. Args comes by value because the coroutine can outlive the dispatch call that made
  // it.
  std::string path = a.string("imagePath");
  const TaskType task = a.task("task");
  asio::awaitable<OcrResult> body = ocr_image(std::move(c), std::move(path), task);
  co_return to_json(co_await std::move(body));
}

asio::awaitable<Json> ocr_image_data_command(std::shared_ptr<Context> c, Args a) {
  std::string data = a.string("imageData");
  const TaskType task = a.task("task");
  asio::awaitable<OcrResult> body = ocr_image_data(std::move(c), std::move(data), task);
  co_return to_json(co_await std::move(body));
}

asio::awaitable<Json> load_model_command(std::shared_ptr<Context> c, Args a) {
  std::string path = a.string("path");
  asio::awaitable<bool> body = load_model(std::move(c), std::move(path));
  co_return co_await std::move(body);
}

asio::awaitable<Json> download_model_command(std::shared_ptr<Context> c, Args a) {
  const ModelVariant variant = a.variant("variant");
  // libcurl's transfer blocks its thread, so it runs on the blocking pool.
  auto job = [c, variant] { return download_model_file(*c->app, variant, c->options.download); };
  // The job captured its own copy of `c`; moving it there would leave nothing to reach the runtime
  // through here.
  co_return co_await c->runtime->run_blocking(std::move(job));
}

asio::awaitable<Json> batch_ocr_files_command(std::shared_ptr<Context> c, Args a) {
  std::vector<BatchFileItem> files = a.files("files");
  const TaskType task = a.task("task");
  asio::awaitable<std::vector<BatchFileItem>> body = batch_ocr_files(std::move(c), std::move(files), task);
  co_return to_json(co_await std::move(body));
}

asio::awaitable<Json> take_screenshot_command(std::shared_ptr<Context> c, Args) {
  asio::awaitable<std::string> body = take_screenshot(std::move(c));
  co_return co_await std::move(body);
}

// The size must equal the number of entries: a larger one would add entries with an empty name and
// no body, which an empty command name would then match.
const std::array<Command, 24> kCommands = {{
    {"greet", [](Context&, const Args& a) -> Json {
       return "Hello, " + a.string("name") + "! You have been greeted by the Kovi back end.";
     }},
    {"ocr_image", nullptr, ocr_image_command},
    {"ocr_image_data", nullptr, ocr_image_data_command},
    {"export_result", [](Context&, const Args& a) -> Json {
       // All three arguments are read before the export starts, so a bad one leaves nothing half
       // done.
       const std::string text = a.string("text");
       const std::string format = a.string("format");
       const std::string file_path = a.string("filePath");
       export_result(text, format, file_path);
       return nullptr;
     }},
    {"get_settings", [](Context& c, const Args&) -> Json { return to_json(get_settings(*c.app)); }},
    {"save_settings", [](Context& c, const Args& a) -> Json {
       save_settings(*c.app, a.settings("settings"));
       return nullptr;
     }},
    {"set_last_loaded_model", [](Context& c, const Args& a) -> Json {
       set_last_loaded_model(*c.app, a.variant("variant"));
       return nullptr;
     }},
    {"list_history", [](Context& c, const Args&) -> Json { return to_json(list_history(*c.app)); }},
    {"get_history_detail", [](Context& c, const Args& a) -> Json {
       return to_json(get_history_detail(*c.app, a.string("id")));
     }},
    {"get_history_image", [](Context& c, const Args& a) -> Json {
       return get_history_image(*c.app, a.string("id"));
     }},
    {"delete_history", [](Context& c, const Args& a) -> Json {
       delete_history(*c.app, a.string("id"));
       return nullptr;
     }},
    {"clear_history", [](Context& c, const Args&) -> Json {
       clear_history(*c.app);
       return nullptr;
     }},
    {"load_model", nullptr, load_model_command},
    {"get_model_status", [](Context& c, const Args&) -> Json {
       // This runs on the caller's thread while commands on the runtime may use the model state,
       // hence the lock.
       std::lock_guard lock(c.model.mutex);
       return c.model.loaded;
     }},
    {"get_model_path", [](Context& c, const Args&) -> Json {
       std::lock_guard lock(c.model.mutex);
       // The path is turned into text while the lock is held; the answer keeps no reference to the
       // shared state.
       return c.model.model_path ? Json(path_to_text(*c.model.model_path)) : Json(nullptr);
     }},
    {"list_models", [](Context& c, const Args&) -> Json {
       return to_json(list_models(*c.app, c.model));
     }},
    {"delete_model", [](Context& c, const Args& a) -> Json {
       delete_model(*c.app, c.model, a.variant("variant"));
       return nullptr;
     }},
    {"get_models_dir_path", [](Context& c, const Args&) -> Json {
       return get_models_dir_path(*c.app);
     }},
    {"get_downloaded_model_path", [](Context& c, const Args& a) -> Json {
       return optional_text(get_downloaded_model_path(*c.app, a.variant("variant")));
     }},
    {"download_model", nullptr, download_model_command},
    {"batch_ocr_files", nullptr, batch_ocr_files_command},
    {"cancel_batch_ocr", [](Context& c, const Args&) -> Json {
       // Only raises a flag and does not wait. The batch looks at it between files and pages, so a
       // page being recognised is finished first. batch_ocr_files clears the flag when it starts,
       // so a stop does not carry over to a later batch.
       c.batch_cancel.cancelled.store(true);
       return nullptr;
     }},
    {"get_batch_file_info", [](Context& c, const Args& a) -> Json {
       // For a PDF the pages are counted right here, so the caller's thread waits for the count.
       return to_json(get_batch_file_info(a.string("path"), c.options.pdf));
     }},
    {"take_screenshot", nullptr, take_screenshot_command},
}};

// The pointer leads into the constant table, so it stays valid after the call; nullptr means no
// such command.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// A body's outcome as an answer; no exception leaves a command.
template <typename Body>
CommandResult answer_of(Body&& body) {
  // CommandError is caught ahead of std::exception so that its own message() becomes the answer.
  // The responder is called by dispatch after this returns, outside these handlers.
  try {
    return CommandResult::success(body());
  } catch (const CommandError& e) {
    return CommandResult::failure(e.message());
  } catch (const std::exception& e) {
    return CommandResult::failure(e.what());
  } catch (...) {
    return CommandResult::failure("unknown error");
  }
}

asio::awaitable<void> run_async(AsyncBody body, std::shared_ptr<Context> context, Args args,
                                Responder respond) {
  // Optional because CommandResult has no default constructor; the try block or one of the
  // handlers fills it.
  std::optional<CommandResult> result;
  try {
    // The body is started outside the co_await expression (see Runtime::run_blocking).
    asio::awaitable<Json> task = body(std::move(context), std::move(args));
    // The handlers of answer_of are repeated here because it is a plain function and cannot
    // co_await a body.
    result = CommandResult::success(co_await std::move(task));
  } catch (const CommandError& e) {
    result = CommandResult::failure(e.message());
  } catch (const std::exception& e) {
    result = CommandResult::failure(e.what());
  } catch (...) {
    result = CommandResult::failure("unknown error");
  }
  // Outside the try on purpose: if the responder itself throws, no handler above can turn that
  // into a second answer.
  respond(std::move(*result));
}

}  // namespace

// A failure's text is a JSON string just like a successful string value, so the reader needs ok()
// to tell them apart.
std::string CommandResult::json_text() const {
  return ok_ ? to_compact_json(value_) : to_compact_json(Json(error_));
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<AppHandle> app, CoreOptions options)
    : context_(std::make_shared<CommandContext>()),
      runtime_(std::make_unique<Runtime>(options.worker_threads, options.blocking_threads)) {
  context_->app = std::move(app);
  context_->options = options;
  // A plain pointer: the dispatcher owns the runtime, and the context does not keep it alive.
  context_->runtime = runtime_.get();
}

// The runtime goes first, while context_ and the other members still exist, because work on it
// uses them.
CommandDispatcher::~CommandDispatcher() { runtime_.reset(); }

// False means the name is unknown and `respond` was not called. A synchronous command has answered
// by the time this returns; an asynchronous one may answer later, on a runtime thread.
bool CommandDispatcher::dispatch(std::string_view command, const Json& args, Responder respond) {
  const Command* found = find_command(command);
  if (!found) return false;
  // Copies `args`, since an asynchronous body may read them after the caller's JSON is gone.
  Args reader(found->name, args);
  if (found->sync) {
    respond(answer_of([&] { return found->sync(*context_, reader); }));
  } else {
    {
      // Counted before the spawn, so a wait_until_idle that follows dispatch cannot miss a command
      // that has not begun yet.
      std::lock_guard lock(running_->mutex);
      ++running_->count;
    }
    // Counted down once the answer is out, whatever the body did.
    Responder counted = [running = running_, respond = std::move(respond)](CommandResult result) {
      // The destructor runs after the responder returns or throws. The count therefore reaches 0
      // only when the last responder is through, not merely when its body has ended.
      struct CountDown {
        Running& running;
        ~CountDown() {
          std::lock_guard lock(running.mutex);
          if (--running.count == 0) running.idle.notify_all();
        }
      } count_down{*running};
      respond(std::move(result));
    };
    runtime_->spawn(run_async(found->async, context_, std::move(reader), std::move(counted)));
  }
  return true;
}

void CommandDispatcher::invoke(std::string_view command, const Json& args, Responder respond) {
  // `respond` is copied, not moved, because it is still needed here when dispatch returns false.
  if (!dispatch(command, args, respond)) {
    respond(CommandResult::failure(unknown_command_message(command)));
  }
}

CommandResult CommandDispatcher::call(std::string_view command, const Json& args) {
  // Shared because std::function requires a copyable callable and a promise can only be moved.
  auto answer = std::make_shared<std::promise<CommandResult>>();
  std::future<CommandResult> future = answer->get_future();
  invoke(command, args, [answer](CommandResult result) { answer->set_value(std::move(result)); });
  // Blocks without a time limit. Calling this on a runtime worker would hold a thread that the
  // command itself may need.
  return future.get();
}

bool CommandDispatcher::wait_until_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(running_->mutex);
  // Returns false when the time runs out with commands still counted. Synchronous commands are
  // never counted, and another thread may dispatch a new one as soon as this returns.
  return running_->idle.wait_for(lock, timeout, [&] { return running_->count == 0; });
}

std::string CommandDispatcher::unknown_command_message(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

}  // namespace kovi
