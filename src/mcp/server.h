// The agent server: MCP (JSON-RPC 2.0 over HTTP/1.1) on the IPv4 loopback
// address, for AI agents on the same machine.
//
//   POST /mcp            one JSON-RPC message per request (handlers.h)
//   GET  /api/agents.md  the Markdown guide for agents
//
// Other paths answer 404, another method on these two 405, both with an empty
// body. No cross-origin access is granted. Because any web page the user
// opens can send requests to the loopback address, a request is refused (403)
// unless its Host header names this server as 127.0.0.1:<port> or
// localhost:<port>, and unless its Origin header, when it carries one, is a
// loopback origin; command-line clients send no Origin and are unaffected.
//
// The server runs on a runtime of its own, shares nothing with the window and
// reports only through the log of types.h. Requests are read against time
// limits and the number of open connections is bounded (ServerLimits); the
// program ends it in order, letting running calls answer (shutdown()).
#pragma once

#include "mcp/handlers.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

namespace kovi::mcp {

// The guide served at GET /api/agents.md, UTF-8.
std::string_view agents_guide();

// How long clients may take, and how many may be connected at once. A slow or
// idle client holds nothing but its own connection, and never for ever.
struct ServerLimits {
  // To send a request's header, and then its body (each has this long), and
  // to take in the answer.
  std::chrono::milliseconds request_timeout{30'000};
  // Between two requests on a kept-alive connection.
  std::chrono::milliseconds idle_timeout{60'000};
  // Open connections. When a new one would pass the bound, the connection
  // that has waited longest for its next request is closed to make room;
  // when every open connection is busy with a request, the new one is closed.
  std::size_t max_connections = 256;
};

// How long an orderly shutdown lets the calls being served go on.
inline constexpr std::chrono::milliseconds kShutdownGrace{5000};

// Binds 127.0.0.1:`port` and serves connections on the calling coroutine's
// executor, each connection as a task of its own, until serving ends. Returns
// at once when binding fails. Reports only as log events:
//   error "Failed to bind MCP Server to 127.0.0.1:<port>: <system error>"
//   info  "MCP Server listening on 127.0.0.1:<port>"
//   error "MCP Server error: <error>"
// `on_bound`, when given, learns whether the listener was bound, before any
// connection is served.
boost::asio::awaitable<void> start_mcp_server(uint16_t port, SharedState state,
                                              std::function<void(bool bound)> on_bound = {});

// One agent server with its runtime: worker threads for the connections and a
// blocking-task pool for recognitions. Not copyable.
class McpServer {
 public:
  // `backend` is where the tools get their models: the OCR engine unless a
  // test brings its own.
  explicit McpServer(std::shared_ptr<const OcrBackend> backend, ServerLimits limits = {});
  // stop(), then waits for recognitions still running. The thread in run()
  // must have returned first.
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Runs the server on `port` on this server's runtime and blocks the calling
  // thread until it ends (binding failed, serving failed, stop() or
  // shutdown()). Call at most once.
  void run(uint16_t port);

  // Ends run() at once: accepting stops and open connections are cut.
  // Thread-safe; before run() it makes run() return at once.
  void stop();

  // Ends run() in order: accepting stops, connections waiting for a request
  // are closed, and the calls being served may finish and answer (their
  // connections close after the answer) for up to `grace`. Blocks until then.
  //
  // Returns true when every call finished: run() returns promptly. Returns
  // false when some still run after `grace`: their temporary files are
  // removed, but a recognition or a load cannot be interrupted, so threads of
  // this server still run them. The server must then not be destroyed, and
  // the process should end with std::_Exit: the tensor library's exit
  // handlers would unmap code those threads execute. Thread-safe; call once.
  bool shutdown(std::chrono::milliseconds grace = kShutdownGrace);

  // Blocks until run() has bound its listener (true) or has ended without
  // binding (false).
  bool wait_until_listening();

 private:
  struct Runtime;
  std::unique_ptr<Runtime> runtime_;
};

// The agent server of program start: an McpServer running on `port` on a
// thread of its own until shutdown(). Not copyable.
class McpServerThread {
 public:
  // Returns once the thread runs. Throws std::system_error when the thread
  // cannot be started; a runtime that cannot be created is reported on
  // standard error ("The MCP Server runtime failed: ...") and leaves the rest
  // of the program running without the agent server.
  McpServerThread(uint16_t port, std::shared_ptr<const OcrBackend> backend);
  // shutdown() unless it was called.
  ~McpServerThread();
  McpServerThread(const McpServerThread&) = delete;
  McpServerThread& operator=(const McpServerThread&) = delete;

  // McpServer::shutdown(grace), then joins the thread. When that returns
  // false the server and its thread are left to the end of the process,
  // which should then come through std::_Exit (see McpServer::shutdown).
  // Later calls return the first call's result.
  bool shutdown(std::chrono::milliseconds grace = kShutdownGrace);

 private:
  std::unique_ptr<McpServer> server_;
  std::thread thread_;
  std::optional<bool> finished_;
};

// Starts the agent server thread of program start on `port`.
[[nodiscard]] std::unique_ptr<McpServerThread> spawn_mcp_server_thread(
    uint16_t port, std::shared_ptr<const OcrBackend> backend = engine_backend());

}  // namespace kovi::mcp
