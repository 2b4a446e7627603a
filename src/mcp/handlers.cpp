/*
 * Answers JSON-RPC requests for a server that reads text out of images. handle_request sorts
 * messages by method: notifications are logged and get no response, while other methods fill an
 * Outcome, a result or an error, that is sent back under the request's id. Tool calls go through
 * handle_tools_call to one coroutine per tool, and both OCR tools end in recognise, which runs the
 * model on the blocking pool. The shared state carries the current model with its path and the
 * registry of temporary images. An OCR tool needs a model in that state, which load_model puts
 * there.
 */
#include "mcp/handlers.h"

#include "core/base/base64.h"
#include "core/recognition/cleanup.h"
#include "core/store/temp_files.h"
#include "engine/error.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kovi::mcp {

namespace asio = boost::asio;
using nlohmann::json;

// ---- JSON-RPC layer

void log_initialized_notification() { log_event(LogLevel::Debug, "Received initialized notification"); }

void log_cancelled_notification() { log_event(LogLevel::Debug, "Received cancelled notification"); }

void log_unknown_notification(const std::string& method) {
  log_event(LogLevel::Warn, "Unknown notification: " + method);
}

json handle_initialize(const std::optional<json>& params) {
  if (params && params->is_object() && params->contains("clientInfo")) {
    // The replace handler matters: by default dump() throws on a string that is not valid UTF-8,
    // and a log line must not fail the handshake.
    log_event(LogLevel::Info, "MCP client connected: " +
                                  (*params)["clientInfo"].dump(-1, ' ', false, json::error_handler_t::replace));
  }
  std::string version = "unknown";
  if (params && params->is_object()) {
    auto found = params->find("protocolVersion");
    if (found != params->end() && found->is_string()) version = found->get<std::string>();
  }
  log_event(LogLevel::Info, "Client protocol version: " + version);

  // The version is fixed: the server speaks this one whatever the client asked for.
  return json{
      {"capabilities", {{"tools", {{"listChanged", false}}}}},
      {"protocolVersion", "2024-11-05"},
      {"serverInfo", {{"name", "kovi-ocr-server"}, {"version", "0.1.0"}}},
  };
}

// The parameters are values because the coroutine may be suspended after the caller's own
// arguments are gone. An empty result means that nothing is to be sent back.
asio::awaitable<std::optional<JsonRpcResponse>> handle_request(SharedState state, JsonRpcRequest request) {
  const std::string& method = request.method;
  if (method.starts_with("notifications/")) {
    if (method == "notifications/initialized") {
      log_initialized_notification();
    } else if (method == "notifications/cancelled") {
      // Cancels nothing: work already running for another request goes on to its end.
      log_cancelled_notification();
    } else {
      log_unknown_notification(method);
    }
    co_return std::nullopt;
  }

  Outcome outcome;
  if (method == "initialize") {
    outcome = handle_initialize(request.params);
  } else if (method == "ping") {
    outcome = json::object();
  } else if (method == "tools/list") {
    outcome = handle_tools_list();
  } else if (method == "tools/call") {
    // Moves only params out of the request: `method` still refers into it, and its id is needed
    // for the response below.
    outcome = co_await handle_tools_call(std::move(state), std::move(request.params));
  } else {
    outcome = JsonRpcError{kMethodNotFound, "Method not found: " + method, std::nullopt};
  }

  JsonRpcResponse response;
  response.id = std::move(request.id);
  // Exactly one of result and error is set, following which alternative the Outcome holds.
  if (auto* result = std::get_if<json>(&outcome)) {
    response.result = std::move(*result);
  } else {
    response.error = std::get<JsonRpcError>(std::move(outcome));
  }
  co_return response;
}

// ---- Tools

namespace {

// The shape of every successful tool answer. Failures do not use isError; they leave as a
// JsonRpcError, which handle_request puts in the response's error member.
Outcome text_result(std::string text) {
  return json{
      {"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})},
      {"isError", false},
  };
}

JsonRpcError invalid_params(std::string message) { return {kInvalidParams, std::move(message), std::nullopt}; }
JsonRpcError internal_error(std::string message) { return {kInternalError, std::move(message), std::nullopt}; }

// The argument `name` when `arguments` is an object holding it as text.
std::optional<std::string> text_argument(const json& arguments, const char* name) {
  if (!arguments.is_object()) return std::nullopt;
  auto found = arguments.find(name);
  // A value of the wrong type counts as absent, so {"path": 5} is answered with "Missing path
  // parameter".
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Whether the file system has an entry at `path`, following symbolic links.
bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The recognition itself, as a task for the blocking-task pool. Its
// parameters are values: they live in the task's own frame.
asio::awaitable<std::string> predict(std::shared_ptr<const OcrModel> model, std::string image_path, TaskType task) {
  co_return model->predict_file(image_path, task);
}

// Recognises `image_path` on the blocking-task pool, keeping this worker
// thread free meanwhile, and answers the cleaned text or the error.
asio::awaitable<Outcome> recognise(SharedState state, std::shared_ptr<const OcrModel> model, std::string image_path,
                                   TaskType task) {
  try {
    // An exception thrown by predict on the pool is rethrown at this co_await, so the handlers
    // below turn it into an error answer. The task owns its share of the model, which stays alive
    // until the recognition ends even if another one is loaded meanwhile.
    std::string raw = co_await asio::co_spawn(state->blocking_pool,
                                              predict(std::move(model), std::move(image_path), task),
                                              asio::use_awaitable);
    co_return text_result(cleanup_ocr_result(raw));
  } catch (const EngineError& error) {
    co_return internal_error(std::string("OCR failed: ") + error.what());
  } catch (const std::exception& error) {
    co_return internal_error(std::string("Task failed: ") + error.what());
  } catch (...) {
    co_return internal_error("Task failed: the recognition stopped with an unknown exception");
  }
}

// A file of this call's own, removed (errors ignored) when the call ends,
// however it ends, or by a shutdown that does not wait for the call.
class TempImageFile {
 public:
  explicit TempImageFile(TempFiles& registry) : registry_(registry) {}
  TempImageFile(const TempImageFile&) = delete;
  TempImageFile& operator=(const TempImageFile&) = delete;
  ~TempImageFile() { remove(); }

  // Creates a new "kovi_mcp_" file in the temporary directory (temp_files.h),
  // readable by this user only, and writes `bytes` to it. Throws
  // std::system_error.
  void write(const std::string& bytes) {
    path_ = create_unlisted_temp_file(kAgentInputFile);
    // Registered before any bytes are written, so that remove_all also finds a file that is only
    // partly written.
    registry_.add(path_);
    try {
      write_temp_file(path_, bytes);
    } catch (const std::system_error&) {
      remove();  // a half-written image is no image
      throw;
    }
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  void remove() {
    // An empty path means there is nothing to remove. After a failed write has cleaned up, the
    // destructor therefore does nothing.
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    // Forgotten only after the removal: the other way round, a shutdown between the two steps
    // would no longer know of a file that still exists.
    registry_.forget(path_);
    path_.clear();
  }

  TempFiles& registry_;
  std::filesystem::path path_;
};

}  // namespace

void TempFiles::add(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  paths_.insert(path);
}

void TempFiles::forget(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  paths_.erase(path);
}

// Holds the lock throughout, so add and forget wait until the list is empty. A file that cannot be
// removed does not stop the others, and a call that later forgets its own path finds nothing to
// erase.
void TempFiles::remove_all() {
  std::lock_guard lock(mutex_);
  for (const std::filesystem::path& path : paths_) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  paths_.clear();
}

// Falls back to plain OCR for a missing, non-text or unrecognised task, so "tables" is read as
// "ocr" and not refused. An empty optional compares unequal to each name.
TaskType task_from_arguments(const json& arguments) {
  std::optional<std::string> task = text_argument(arguments, "task");
  if (task == "table") return TaskType::Table;
  if (task == "formula") return TaskType::Formula;
  if (task == "chart") return TaskType::Chart;
  return TaskType::Ocr;
}


// Built once, on the first call, and then shared as a constant; handle_request copies it into its
// Outcome.
const json& handle_tools_list() {
  static const json tools = [] {
    // A braced list becomes a JSON object only if each element is a pair that starts with a
    // string, so the four names under "enum" become an array.
    json task = {
        {"type", "string"},
        {"enum", {"ocr", "table", "formula", "chart"}},
        {"description", "OCR task type (default: ocr)"},
    };
    auto tool = [](const char* name, const char* description, json properties, std::optional<json> required) {
      json schema = {{"type", "object"}, {"properties", std::move(properties)}};
      if (required) schema["required"] = std::move(*required);
      return json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
    };
    return json{{"tools", json::array({
        tool("load_model", "Load the PaddleOCR-VL model from a directory path",
             {{"path", {{"type", "string"}, {"description", "Path to the model directory or GGUF file"}}}},
             json::array({"path"})),
        tool("ocr_file", "Perform OCR on an image file",
             {{"image_path", {{"type", "string"}, {"description", "Absolute path to the image file"}}},
              {"task", task}},
             json::array({"image_path"})),
        tool("ocr_base64", "Perform OCR on base64 encoded image",
             {{"image_data", {{"type", "string"}, {"description", "Base64 encoded image data"}}},
              {"task", task}},
             json::array({"image_data"})),
        tool("get_status", "Check if the OCR model is loaded", json::object(), std::nullopt),
    })}};
  }();
  return tools;
}

asio::awaitable<Outcome> handle_tools_call(SharedState state, std::optional<json> params) {
  std::optional<std::string> name;
  if (params) name = text_argument(*params, "name");
  if (!name) co_return invalid_params("Missing tool name");

  // Absent arguments become an empty object, so each tool reports its own missing parameter.
  // Reaching this line means a name was found, hence params is an object.
  json arguments = json::object();
  if (params->contains("arguments")) arguments = (*params)["arguments"];

  // These names must match the ones listed in handle_tools_list, which is where clients learn
  // them.
  if (*name == "load_model") co_return co_await tool_load_model(std::move(state), std::move(arguments));
  if (*name == "ocr_file") co_return co_await tool_ocr_file(std::move(state), std::move(arguments));
  if (*name == "ocr_base64") co_return co_await tool_ocr_base64(std::move(state), std::move(arguments));
  if (*name == "get_status") co_return co_await tool_get_status(std::move(state));
  co_return invalid_params("Unknown tool: " + *name);
}

asio::awaitable<Outcome> tool_load_model(SharedState state, json arguments) {
  std::optional<std::string> path = text_argument(arguments, "path");
  if (!path) co_return invalid_params("Missing path parameter");
  if (!path_exists(*path)) co_return invalid_params("Model path does not exist: " + *path);

  // The load runs on this worker thread, with no lock held: status requests
  // and recognitions on the current model go on meanwhile.
  std::shared_ptr<const OcrModel> model;
  try {
    model = state->backend->load(*path);
  } catch (const std::exception& error) {
    co_return internal_error(std::string("Failed to load model: ") + error.what());
  }
  // Reached only after a successful load, so a failed one leaves the previous model in use. Model
  // and path are written as one value, which keeps the path reported by get_status in step with
  // the model. Recognitions already running keep their own pointer to the old model.
  state->model.write(McpModelState{std::move(model), *path});
  co_return text_result("Model loaded from: " + *path);
}

asio::awaitable<Outcome> tool_ocr_file(SharedState state, json arguments) {
  std::optional<std::string> image_path = text_argument(arguments, "image_path");
  if (!image_path) co_return invalid_params("Missing image_path");
  TaskType task = task_from_arguments(arguments);

  // Takes a share of the current model once, so a load that finishes later does not affect this
  // call. A missing model is reported before the image path is looked at.
  std::shared_ptr<const OcrModel> model = state->model.read().engine;
  if (!model) co_return internal_error("Model not loaded");
  if (!path_exists(*image_path)) co_return invalid_params("Image not found: " + *image_path);

  co_return co_await recognise(state, std::move(model), *image_path, task);
}

asio::awaitable<Outcome> tool_ocr_base64(SharedState state, json arguments) {
  std::optional<std::string> image_data = text_argument(arguments, "image_data");
  if (!image_data) co_return invalid_params("Missing image_data");
  TaskType task = task_from_arguments(arguments);

  std::string bytes;
  try {
    bytes = base64_decode(*image_data);
  } catch (const std::invalid_argument& error) {
    co_return invalid_params(std::string("Invalid base64: ") + error.what());
  }
  image_data.reset();  // the text can be large; the bytes are all that is needed from here

  // Lives in this coroutine's frame, so the image stays on disk across the co_await below and is
  // removed on each way out. It refers to the registry inside `state`, which is why recognise is
  // given a copy of `state` and not the moved pointer.
  TempImageFile file(state->temp_files);
  try {
    file.write(bytes);
  } catch (const std::system_error& error) {
    co_return internal_error("Failed to save temp: " + error.code().message());
  }
  bytes = std::string();

  // Read only after decoding and writing, so bad base64 is reported ahead of a missing model.
  std::shared_ptr<const OcrModel> model = state->model.read().engine;
  if (!model) co_return internal_error("Model not loaded");
  co_return co_await recognise(state, std::move(model), file.path().string(), task);
}

asio::awaitable<Outcome> tool_get_status(SharedState state) {
  // Having no model is an ordinary answer here, sent as a text result, while the OCR tools return
  // an error for it.
  std::optional<std::string> path = state->model.read().model_path;
  co_return text_result(path ? "Model loaded from: " + *path : "Model not loaded");
}

}  // namespace kovi::mcp
