#include "core/commands/screenshot.h"

#include "core/base/process.h"
#include "core/store/file_io.h"
#include "core/store/temp_files.h"
#include "engine/utf8.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace kovi {
namespace {

// The tool run for one capture, as far as the answer is concerned.
struct Capture {
  std::string tool;     // the program the failure names
  ProcessOutcome outcome;
};

bool has_environment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

Capture run_capture_tool(const std::string& file, std::chrono::milliseconds limit) {
#ifdef __APPLE__
  return {"screencapture", run_process({"screencapture", "-i", "-s", file}, limit)};
#else
  if (has_environment("WAYLAND_DISPLAY")) {
    // slurp prints the chosen region as "x,y wxh" and fails when it is dismissed.
    Capture region{"slurp", run_process({"slurp"}, limit)};
    if (!region.outcome.succeeded()) return region;
    std::string geometry = region.outcome.out;
    while (!geometry.empty() && (geometry.back() == '\n' || geometry.back() == '\r')) geometry.pop_back();
    return {"grim", run_process({"grim", "-g", geometry, file}, limit)};
  }
  return {"maim", run_process({"maim", "-s", file}, limit)};
#endif
}

bool has_content(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

template <typename Operation>
void ignoring_failure(Operation operation) {
  try {
    operation();
  } catch (...) {
  }
}

}  // namespace

boost::asio::awaitable<std::string> take_screenshot(std::shared_ptr<CommandContext> c) {
  // The file is made empty and exclusively first, so that the tool writes
  // into a name nobody else holds; an empty file afterwards means no capture.
  TempPath file;
  try {
    file = create_temp_file(kScreenshotFile);
  } catch (const std::system_error& e) {
    throw CommandError("Failed to create screenshot file: " + error_text(e.code()));
  }
  const std::string path = file.path().native();
  if (!is_valid_utf8(path)) throw CommandError("Failed to create screenshot file: the path is not UTF-8 text");

  AppHandle& app = *c->app;
  bool window = false;
  ignoring_failure([&] { window = app.has_window(kMainWindowLabel); });
  if (window) ignoring_failure([&] { app.hide_window(kMainWindowLabel); });

  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
  co_await pause.async_wait(boost::asio::use_awaitable);

  std::optional<std::string> task_failure;
  Capture capture;
  try {
    auto job = [path, limit = c->options.capture_time_limit] { return run_capture_tool(path, limit); };
    capture = co_await c->runtime->run_blocking(std::move(job));
  } catch (const CommandError& e) {
    task_failure = e.message();
  }
  if (window) {
    ignoring_failure([&] { app.show_window(kMainWindowLabel); });
    ignoring_failure([&] { app.focus_window(kMainWindowLabel); });
  }

  if (task_failure) throw CommandError(*task_failure);
  const ProcessOutcome& outcome = capture.outcome;
  if (!outcome.started) throw CommandError("Failed to run " + capture.tool + ": " + outcome.start_error);
  // On every failure the file goes with `file`: a picture from a failed tool may be partial.
  if (!outcome.succeeded()) throw CommandError("Screenshot cancelled or failed");
  if (!has_content(path)) throw CommandError("Screenshot was cancelled");
  file.keep();
  co_return path_to_text(path);
}

}  // namespace kovi
