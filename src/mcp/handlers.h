// What the agent server does with a JSON-RPC request: the dispatch on its
// method, the answer to "initialize", and the four tools (load_model,
// ocr_file, ocr_base64, get_status) on the server's own model state.
//
// Every handler runs as a coroutine on the server's runtime. Recognitions are
// moved to the blocking-task pool; a model load runs on the worker thread of
// its request. Failures are answered as JSON-RPC errors; nothing here throws
// for a bad request.
#pragma once

#include "engine/types.h"
#include "mcp/types.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

namespace kovi::mcp {

// A loaded model as the tools use it. Shared by the model state and by every
// recognition running on it; called on several threads at once.
class OcrModel {
 public:
  virtual ~OcrModel() = default;
  // The model's raw text for the image file at `image_path`. Throws
  // EngineError when the recognition fails; any other exception means the
  // recognising task itself broke down.
  virtual std::string predict_file(const std::string& image_path, TaskType task) const = 0;
};

// Where the tools get their models from.
class OcrBackend {
 public:
  virtual ~OcrBackend() = default;
  // Loads the model at `path` (a GGUF file or a model directory) on the
  // calling thread. Throws EngineError with the loader's message.
  virtual std::shared_ptr<const OcrModel> load(const std::string& path) const = 0;
};

// The OCR engine: F32 weights on the device chosen for this machine
// (handlers_engine.cpp, the tools' one door to the engine; programs that
// bring their own backend, such as the tests, do not link the engine).
std::shared_ptr<const OcrBackend> engine_backend();

// The temporary files of the calls in progress, so that a shutdown which
// cannot wait for a call still removes its file. Thread-safe.
class TempFiles {
 public:
  void add(const std::filesystem::path& path);
  void forget(const std::filesystem::path& path);
  // Removes every file still listed (errors ignored) and forgets them.
  void remove_all();

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

// Everything the handlers share: one per server, alive as long as it is.
struct ServerState {
  ServerState(std::shared_ptr<const OcrBackend> backend, boost::asio::any_io_executor blocking_pool)
      : backend(std::move(backend)), blocking_pool(std::move(blocking_pool)) {}

  const std::shared_ptr<const OcrBackend> backend;
  const boost::asio::any_io_executor blocking_pool;  // where recognitions run
  LockedModelState model;
  TempFiles temp_files;
};
using SharedState = std::shared_ptr<ServerState>;

// A tool's (or a method's) outcome: the result value, or the error to answer.
using Outcome = std::variant<nlohmann::json, JsonRpcError>;

// ---- JSON-RPC layer

// Answers one request; no response for a notification (a method beginning
// with "notifications/", whatever its id).
boost::asio::awaitable<std::optional<JsonRpcResponse>> handle_request(SharedState state, JsonRpcRequest request);

// The result of "initialize", whatever the client asked for; logs the client
// and the protocol version it named.
nlohmann::json handle_initialize(const std::optional<nlohmann::json>& params);

void log_initialized_notification();
void log_cancelled_notification();
void log_unknown_notification(const std::string& method);

// ---- Tools

// The result of "tools/list": the four tools with their input schemas.
const nlohmann::json& handle_tools_list();

// Runs the tool named in `params` ("name", with "arguments").
boost::asio::awaitable<Outcome> handle_tools_call(SharedState state, std::optional<nlohmann::json> params);

boost::asio::awaitable<Outcome> tool_load_model(SharedState state, nlohmann::json arguments);
boost::asio::awaitable<Outcome> tool_ocr_file(SharedState state, nlohmann::json arguments);
boost::asio::awaitable<Outcome> tool_ocr_base64(SharedState state, nlohmann::json arguments);
boost::asio::awaitable<Outcome> tool_get_status(SharedState state);

// ---- Helpers the tools are built from

// `task` argument to TaskType: "table", "formula" and "chart" exactly; anything
// else, or no such text member, is plain OCR.
TaskType task_from_arguments(const nlohmann::json& arguments);


}  // namespace kovi::mcp
