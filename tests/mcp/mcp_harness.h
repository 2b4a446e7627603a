// Helpers for the agent server's tests: a server running in the test process
// on a real loopback port, a raw HTTP/1.1 client, a fake OCR backend whose
// recognitions can be held, and a capture of the server's log.
#pragma once

#include "mcp/server.h"
#include "mcp/types.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kovi::mcp::testing {

// A port on 127.0.0.1 that nothing listened on a moment ago.
uint16_t free_port();

// Whether `port` on 127.0.0.1 could be bound a moment ago.
bool port_is_free(uint16_t port);

// Held by each test that serves on the agent port, so that two such tests of
// one run never take it from each other.
class AgentPortLock {
 public:
  AgentPortLock();
  ~AgentPortLock();
  AgentPortLock(const AgentPortLock&) = delete;
  AgentPortLock& operator=(const AgentPortLock&) = delete;

 private:
  int fd_;
};

// An McpServer run on its own thread; stopped and joined on destruction
// (after an orderly shutdown() that gave up, only stopped).
class RunningServer {
 public:
  // Starts on `port` and waits until it listens; the test fails when it cannot
  // bind. With 0, a free port is taken, and another one when a program
  // running beside this one took it first.
  explicit RunningServer(std::shared_ptr<const OcrBackend> backend, uint16_t port = 0, ServerLimits limits = {});
  ~RunningServer();

  uint16_t port() const { return port_; }
  McpServer& server() { return *server_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  std::unique_ptr<McpServer> server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// Sends `raw` (a whole request, as bytes) on a new connection and reads one
// answer. A 100 Continue interim answer is skipped.
HttpReply send_raw(uint16_t port, const std::string& raw);

// Headers for a request to the server as a local command-line client sends
// them, plus `extra` lines ("Name: value\r\n").
std::string post_request(uint16_t port, const std::string& body,
                         const std::string& content_type = "application/json",
                         const std::string& extra = "");

// POST /mcp of one JSON-RPC message.
HttpReply post_json(uint16_t port, const std::string& body);

// tools/call of `tool` with `arguments`; the parsed response body.
nlohmann::json call_tool(uint16_t port, const std::string& tool, const nlohmann::json& arguments,
                         int id = 1);

// The answer text of a successful tool call, or the error message.
std::string answer_text(const nlohmann::json& response);

// Runs the official MCP client script (tests/node-mcp/client.mjs) with node
// against `url`, and returns what it printed, parsed; the test fails (and an
// empty value is returned) when node or the script's packages are missing or
// the script fails.
nlohmann::json run_sdk_client(const std::string& url, const std::string& model_path, const std::string& image_path);

// Collects the server's log events while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::pair<LogLevel, std::string>> events() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> events_;
};

// A backend without an engine. Its models answer
//   "<s>" + model name + "|" + task + "|" + the image file's bytes + "</s>"
// and fail for image files that hold "broken" (an engine failure) or "crash"
// (any other exception). Loading fails for paths ending in
// "not-a-model". While held, recognitions wait inside predict_file.
class FakeBackend : public OcrBackend {
 public:
  std::shared_ptr<const OcrModel> load(const std::string& path) const override;

  void hold();
  void release();

  // Holds the backend's recognitions while alive: declared after the futures
  // of the calls it holds, it lets them end even when the test stops early.
  class Hold {
   public:
    explicit Hold(FakeBackend& backend) : backend_(backend) { backend_.hold(); }
    ~Hold() { backend_.release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    void release() { backend_.release(); }

   private:
    FakeBackend& backend_;
  };
  // Waits until `count` recognitions are waiting in predict_file; false if
  // that did not happen within a minute (a hung server, not a slow one).
  bool wait_for_waiting(int count);
  int loads() const;

  // Shared with the models: they may outlive the backend's last holder.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int waiting = 0;
    int loads = 0;
    std::vector<std::string> image_paths;  // of every recognition, in the order they began
  };
  std::vector<std::string> image_paths() const;

 private:
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace kovi::mcp::testing
