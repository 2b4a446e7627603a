// What the commands share: the one answer of a call, the core's options, and
// the context every command body runs with (the application handle, the
// managed state and the runtime). The dispatcher (dispatcher.h) builds the
// context and hands it to the bodies.
#pragma once

#include "core/base/app_handle.h"
#include "core/base/json_form.h"
#include "core/commands/runtime.h"
#include "core/models/download.h"
#include "core/models/model_state.h"
#include "core/recognition/pdf_pages.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kovi {

// One answer: a JSON value, or a failure carrying the command's message text.
class CommandResult {
 public:
  static CommandResult success(Json value) { return CommandResult(true, std::move(value), {}); }
  static CommandResult failure(std::string message) {
    return CommandResult(false, nullptr, std::move(message));
  }

  bool ok() const { return ok_; }
  const Json& value() const { return value_; }          // null for a failure
  const std::string& error() const { return error_; }  // empty for a success
  // The answer's compact JSON text: the value, or the message as a JSON string.
  std::string json_text() const;

 private:
  CommandResult(bool ok, Json value, std::string error)
      : ok_(ok), value_(std::move(value)), error_(std::move(error)) {}
  bool ok_;
  Json value_;
  std::string error_;
};

// Receives the one answer of a call. For asynchronous commands it is called on a
// runtime thread.
using Responder = std::function<void(CommandResult)>;

struct CoreOptions {
  unsigned worker_threads = 0;    // 0: the Runtime's default
  unsigned blocking_threads = 0;  // 0: the Runtime's default
  DownloadSettings download;      // the model hub (from the environment) and time-outs
  PdfOptions pdf;                 // time limits of the PDF tools, pages per rendered range
  // Recognises one PDF page; empty means InferenceEngine::predict. Tests put a
  // failing page in through it.
  std::function<std::string(const InferenceEngine&, const DecodedImage&, TaskType)> recognise_page;
  // The screen-capture tool's time limit (the user selects a region meanwhile).
  std::chrono::milliseconds capture_time_limit{std::chrono::minutes(5)};
};

// What the commands share: the application handle and the managed state.
struct CommandContext {
  std::shared_ptr<AppHandle> app;
  ModelState model;
  BatchCancelState batch_cancel;
  CoreOptions options;
  Runtime* runtime = nullptr;
};

}  // namespace kovi
