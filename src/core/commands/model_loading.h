// The window's model loading: the load_model command and its progress event.
#pragma once

#include "core/commands/command_context.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace kovi {

// Emits "model-load-progress" {"progress", "stage"}; a failure to emit is ignored.
void emit_model_load_progress(AppHandle& app, uint32_t progress, const std::string& stage);

// Loads the model at `path` (a GGUF file or a model directory) on the blocking
// pool and installs it in the context's ModelState. Events: 0 "init", the
// loader's stages, and 100 "done" after the engine is installed. Loads run one
// at a time: a second one waits for the first, then runs.
//
// Fails with "Model path does not exist: " + path (no event), "Failed to load
// model: " + the loader's message, or "Task failed: " + the cause; the state
// keeps what it held before a failure.
boost::asio::awaitable<bool> load_model(std::shared_ptr<CommandContext> context, std::string path);

}  // namespace kovi
