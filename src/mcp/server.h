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
// reports only through the log of types.h.
#pragma once

#include "mcp/handlers.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace kovi::mcp {

// The guide served at GET /api/agents.md, UTF-8.
std::string_view agents_guide();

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
  explicit McpServer(std::shared_ptr<const OcrBackend> backend);
  // stop(), then waits for recognitions still running. The thread in run()
  // must have returned first.
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Runs start_mcp_server(port) on this server's runtime and blocks the
  // calling thread until it returns (binding failed, serving failed, or
  // stop()). Call at most once.
  void run(uint16_t port);

  // Ends run(): accepting stops and open connections are cut. Thread-safe;
  // before run() it makes run() return at once.
  void stop();

  // Blocks until run() has bound its listener (true) or has ended without
  // binding (false).
  bool wait_until_listening();

 private:
  struct Runtime;
  std::unique_ptr<Runtime> runtime_;
};

// The agent server thread of program start: a detached thread that runs an
// McpServer on `port` for the rest of the process. Returns at once. Throws
// std::system_error when the thread cannot be started; a runtime that cannot
// be created ends that thread with a message on standard error and leaves the
// rest of the program running.
void spawn_mcp_server_thread(uint16_t port, std::shared_ptr<const OcrBackend> backend = engine_backend());

}  // namespace kovi::mcp
