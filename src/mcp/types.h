// The agent server's own types: its log, the JSON-RPC 2.0 records that travel
// over POST /mcp, and the model state that agents load into.
//
// JSON-RPC errors are made only in src/mcp/; nothing here reaches the window.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kovi::mcp {

// ---- Log

enum class LogLevel { Debug, Info, Warn, Error };

// Receives every log event of the agent server. Called on whichever thread
// emits the event, possibly several at once; must not throw.
using LogSink = std::function<void(LogLevel level, const std::string& text)>;

// Installs `sink` for all later events; an empty sink discards them. No sink
// is installed by the program, so the events go nowhere unless a test (or a
// future log output) installs one. Thread-safe.
void set_log_sink(LogSink sink);

// Hands one event to the installed sink, if any. Thread-safe.
void log_event(LogLevel level, const std::string& text);

// ---- JSON-RPC records

// One JSON-RPC message read from a request body. `id` and `params` are never
// JSON null: a null in the body reads as absent.
struct JsonRpcRequest {
  std::string jsonrpc;  // any text; its value is ignored
  std::optional<nlohmann::json> id;
  std::string method;  // matched exactly
  std::optional<nlohmann::json> params;
};

struct JsonRpcError {
  int32_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;  // never set by this server; written only when present
};

inline constexpr int32_t kMethodNotFound = -32601;
inline constexpr int32_t kInvalidParams = -32602;
inline constexpr int32_t kInternalError = -32603;

// Exactly one of `result` and `error` is set.
struct JsonRpcResponse {
  std::optional<nlohmann::json> id;
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;
};

// The response as compact JSON: members jsonrpc ("2.0"), id, result, error in
// that order, absent ones left out. Values built as nlohmann::json objects keep
// their keys in ascending order. Text that is not valid UTF-8 is written with
// U+FFFD in its place rather than failing the answer.
std::string to_json_text(const JsonRpcResponse& response);

// Why a body could not be read as a JsonRpcRequest.
struct RequestReadError : std::runtime_error {
  enum class Kind {
    Syntax,  // not one well-formed JSON value, a number beyond a double, or nested deeper than 512
    Shape,   // well-formed, but not a JsonRpcRequest
  };
  RequestReadError(Kind kind, const std::string& description)
      : std::runtime_error(description), kind(kind) {}
  Kind kind;
};

// Reads one request from `body`. The whole body must be one JSON value (white
// space around it allowed), an object with text members "jsonrpc" and
// "method"; members with other names are ignored, and "jsonrpc", "id",
// "method" or "params" given twice is a fault. Throws RequestReadError whose
// description gives the kind of fault, the failing member's name first
// ("method: ...") when the fault lies inside a member, and the line and column.
JsonRpcRequest parse_json_rpc_request(std::string_view body);

// ---- Model state

class OcrModel;

// The agents' model: set together by a successful load_model, never cleared.
// Entirely separate from the window's model state.
struct McpModelState {
  std::shared_ptr<const OcrModel> engine;
  std::optional<std::string> model_path;  // exactly as the agent sent it
};

// McpModelState behind its read-write lock. Holders take the lock only to copy
// or replace the fields, never across a load or a recognition, so a waiter is
// held up for no more than a pointer copy.
class LockedModelState {
 public:
  McpModelState read() const {
    std::shared_lock lock(mutex_);
    return state_;
  }
  // The engine replaced is released after the lock, so freeing it holds up nobody.
  void write(McpModelState state) {
    McpModelState old;
    {
      std::unique_lock lock(mutex_);
      old = std::exchange(state_, std::move(state));
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  McpModelState state_;
};

}  // namespace kovi::mcp
