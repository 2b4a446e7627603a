/*
 * Runs one image through the loaded engine and turns the outcome into an OcrResult. Base64 input
 * is first written to a temporary file and then takes the same path as an image file. The engine
 * runs in a blocking job, while the checks before it and the cleanup and history record after it
 * run on the awaiting task.
 */
#include "core/commands/single_image.h"

#include "core/base/base64.h"
#include "core/recognition/cleanup.h"
#include "core/store/file_io.h"
#include "core/store/history.h"
#include "core/store/temp_files.h"
#include "engine/error.h"
#include "engine/inference.h"

#include <chrono>

namespace kovi {
namespace {

// What the engine made of one image: its raw text, or its error message.
struct Recognition {
  std::string text;
  std::optional<std::string> error;
};

// Whole milliseconds, rounded down: 1999 microseconds give 1.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Without `duration_ms` the failure came before the engine was asked.
OcrResult failed(TaskType task, std::string error, std::optional<uint64_t> duration_ms = std::nullopt) {
  OcrResult result;
  result.success = false;
  result.task = task;
  result.error = std::move(error);
  result.duration_ms = duration_ms;
  return result;
}

}  // namespace

void emit_ocr_progress(AppHandle& app, uint32_t progress, const std::string& stage, const std::string& detail) {
  emit_event(app, "ocr-progress", Json{{"detail", detail}, {"progress", progress}, {"stage", stage}});
}

boost::asio::awaitable<OcrResult> ocr_image(std::shared_ptr<CommandContext> c, std::string image_path,
                                            TaskType task) {
  // The copied pointer keeps this engine alive for the whole call, even if load_model swaps in
  // another; the lock is held only for the copy.
  std::shared_ptr<const InferenceEngine> engine;
  {
    std::lock_guard lock(c->model.mutex);
    if (c->model.loaded) engine = c->model.engine;
  }
  if (!engine) co_return failed(task, "Model not loaded");
  if (!path_exists(image_path)) co_return failed(task, "Image not found: " + image_path);

  // The measured time includes any wait for a free blocking thread, but not the cleanup or the
  // history record.
  const auto start = std::chrono::steady_clock::now();
  emit_event(*c->app, "ocr-progress", Json{{"progress", 0}, {"stage", "loading_image"}});
  auto job = [engine, path = image_path, task, app = c->app] {
    OcrProgressCallback progress = [app](uint32_t percent, const std::string& stage, const std::string& detail) {
      emit_ocr_progress(*app, percent, stage, detail);
    };
    Recognition recognition;
    try {
      recognition.text = engine->predict_file_with_progress(path, task, std::move(progress));
    } catch (const EngineError& e) {
      // Kept as data, so an engine error becomes an answer with a duration instead of failing the
      // call.
      recognition.error = e.what();
    }
    return recognition;
  };
  // A failed job (TaskFailedError) leaves as the call's failure, with no "done".
  const Recognition recognition = co_await c->runtime->run_blocking(std::move(job));
  // Releases this task's hold on the model before the remaining work, so a replaced one can be
  // freed sooner.
  engine.reset();
  // Sent for an engine error too, since the job itself has ended.
  emit_ocr_progress(*c->app, 100, "done", "");
  const uint64_t duration = elapsed_ms(start);
  if (recognition.error) co_return failed(task, "OCR failed: " + *recognition.error, duration);

  OcrResult result;
  result.success = true;
  result.text = cleanup_ocr_result(recognition.text);
  result.task = task;
  result.duration_ms = duration;
  // The record is a courtesy: the text is answered whether or not it is stored.
  std::error_code read_error;
  // An unreadable file only skips the record; `history_id` is then left unset by this call.
  if (const std::optional<std::string> bytes = read_whole_file(image_path, read_error)) {
    try {
      result.history_id = save_to_history(*c->app, *bytes, task, std::nullopt, result);
    } catch (const std::exception&) {
    }
  }
  co_return result;
}

boost::asio::awaitable<OcrResult> ocr_image_data(std::shared_ptr<CommandContext> c, std::string image_data,
                                                 TaskType task) {
  std::string bytes;
  try {
    bytes = base64_decode(image_data);
  } catch (const std::invalid_argument& e) {
    throw CommandError(std::string("Failed to decode: ") + e.what());
  }
  // clear() alone may keep the capacity; 4 MB of Base64 for a 3 MB image would otherwise stay
  // allocated throughout recognition.
  image_data.clear();
  image_data.shrink_to_fit();
  // Removed when this call ends, however it ends.
  TempPath file;
  try {
    file = create_temp_file(kOcrInputFile);
    write_temp_file(file.path(), bytes);
  } catch (const std::system_error& e) {
    throw CommandError("Failed to save temp: " + error_text(e.code()));
  }
  bytes.clear();
  bytes.shrink_to_fit();
  // Awaited through a named object for the GCC 12 reason given at run_blocking. `file` must
  // outlive the await, because ocr_image reads the path again for the history record.
  boost::asio::awaitable<OcrResult> steps = ocr_image(c, file.path().native(), task);
  OcrResult result = co_await std::move(steps);
  co_return result;
}

}  // namespace kovi
