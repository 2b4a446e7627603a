/*
 * Loading is split between a task and a blocking job: the task checks the path and announces the
 * start, the job builds the engine, and the task then swaps it into the shared ModelState.
 * load_mutex covers the whole build and mutex only the swap, so the old engine stays usable
 * meanwhile.
 */
#include "core/commands/model_loading.h"

#include "core/store/file_io.h"
#include "engine/error.h"
#include "engine/inference.h"

namespace kovi {

void emit_model_load_progress(AppHandle& app, uint32_t progress, const std::string& stage) {
  emit_event(app, "model-load-progress", Json{{"progress", progress}, {"stage", stage}});
}

boost::asio::awaitable<bool> load_model(std::shared_ptr<CommandContext> c, std::string path) {
  if (!path_exists(path)) throw CommandError("Model path does not exist: " + path);
  emit_model_load_progress(*c->app, 0, "init");

  auto job = [c, path]() -> std::shared_ptr<const InferenceEngine> {
    // Locked inside the job, so a load waiting its turn occupies a blocking thread and not a
    // worker.
    std::lock_guard one_at_a_time(c->model.load_mutex);
    std::shared_ptr<AppHandle> app = c->app;
    LoadProgressCallback progress = [app](uint32_t percent, const std::string& stage) {
      emit_model_load_progress(*app, percent, stage);
    };
    // Converted here because run_blocking passes a CommandError on unchanged but would prefix
    // others with "Task failed: ".
    try {
      return InferenceEngine::load_with_progress_auto(path, ComputeDevice::select(), std::move(progress));
    } catch (const EngineError& e) {
      throw CommandError(std::string("Failed to load model: ") + e.what());
    }
  };
  std::shared_ptr<const InferenceEngine> engine = co_await c->runtime->run_blocking(std::move(job));

  {
    std::lock_guard lock(c->model.mutex);
    c->model.loaded = true;
    c->model.model_path = path;
    // The previous engine leaves with `engine`, after the lock: freeing a model
    // takes a while and readers need not wait for it.
    c->model.engine.swap(engine);
    emit_model_load_progress(*c->app, 100, "done");
  }
  co_return true;
}

}  // namespace kovi
