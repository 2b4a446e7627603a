/*
 * Runs an McpServer on a thread of the test process, talks HTTP to it over loopback sockets, and
 * takes the place of the recognition engine behind it. A test starts a RunningServer on a
 * FakeBackend and sends tool calls with call_tool, which goes through post_json to send_raw.
 * FakeModel answers with its model name, the task and the bytes of the image file, so a reply
 * shows which input reached it. The backend and its models share one Gate: hold() has to come
 * before the calls it is meant to stop, and release() lets them finish.
 */
#include "mcp_harness.h"
#include "support/child_process.h"
#include "support/deadline.h"

#include "engine/error.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>


namespace kovi::mcp::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Binding port 0 makes the system pick an unused port. The acceptor closes on return, so another
// program may take the number before the caller binds it, which is why RunningServer tries again.
uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

bool port_is_free(uint16_t port) {
  asio::io_context io;
  tcp::acceptor probe(io);
  boost::system::error_code error;
  probe.open(tcp::v4(), error);
  // Lets the bind succeed while connections of an earlier server linger in TIME_WAIT; a socket
  // listening on the port still makes it fail.
  probe.set_option(tcp::acceptor::reuse_address(true), error);
  probe.bind({asio::ip::address_v4::loopback(), port}, error);
  return !error;
}

// flock waits until the current holder, in this process or another, closes its descriptor.
// O_CLOEXEC keeps the descriptor out of programs a test starts, which would otherwise go on
// holding the lock.
AgentPortLock::AgentPortLock() : fd_(::open("/tmp/kovi_tests_agent_port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

AgentPortLock::~AgentPortLock() {
  if (fd_ >= 0) ::close(fd_);
}

RunningServer::RunningServer(std::shared_ptr<const OcrBackend> backend, uint16_t port, ServerLimits limits) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The thread of a failed attempt works on a raw pointer to its server, so it has to end before
    // server_ is replaced below.
    if (thread_.joinable()) thread_.join();
    port_ = port == 0 ? free_port() : port;
    server_ = std::make_unique<McpServer>(backend, limits);
    thread_ = std::thread([server = server_.get(), port = port_] { server->run(port); });
    if (server_->wait_until_listening()) return;
    // A fixed port gets one try, since no other number would do; port 0 gets up to ten, each with
    // a newly picked port.
    if (port != 0) break;
  }
  ADD_FAILURE() << "the test server could not bind port " << port_;
}

RunningServer::~RunningServer() {
  server_->stop();
  thread_.join();
}

HttpReply send_raw(uint16_t port, const std::string& raw) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  asio::write(socket, asio::buffer(raw));

  // Kept across the loop, because a read may take in bytes beyond a 100 Continue and they belong
  // to the answer that follows. The parser is made anew each time, as it takes a single message.
  beast::flat_buffer buffer;
  for (;;) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // Throws when the connection ends before a whole answer, as connect does when nothing listens;
    // tests catch this to notice that a server has stopped serving.
    http::read(socket, buffer, parser);
    const auto& message = parser.get();
    if (message.result() == http::status::continue_) continue;
    HttpReply reply;
    reply.status = message.result_int();
    for (const auto& field : message) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      reply.headers[name] = std::string(field.value());
    }
    reply.body = message.body();
    return reply;
  }
}

std::string post_request(uint16_t port, const std::string& body, const std::string& content_type,
                         const std::string& extra) {
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!content_type.empty()) request += "Content-Type: " + content_type + "\r\n";
  // The length is in bytes: 40 for {"jsonrpc":"2.0","id":9,"method":"ping"}. The last line of
  // `extra` must end in CRLF, since the blank line that closes the headers follows directly.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
  return request;
}

HttpReply post_json(uint16_t port, const std::string& body) { return send_raw(port, post_request(port, body)); }

nlohmann::json call_tool(uint16_t port, const std::string& tool, const nlohmann::json& arguments, int id) {
  nlohmann::json request = {
      {"jsonrpc", "2.0"},
      {"id", id},
      {"method", "tools/call"},
      {"params", {{"name", tool}, {"arguments", arguments}}},
  };
  HttpReply reply = post_json(port, request.dump());
  // Only the HTTP status throws; a JSON-RPC error inside a 200 answer is returned for answer_text
  // to read.
  if (reply.status != 200) throw std::runtime_error("HTTP " + std::to_string(reply.status) + ": " + reply.body);
  return nlohmann::json::parse(reply.body);
}

std::string answer_text(const nlohmann::json& response) {
  if (response.contains("error")) return response["error"]["message"].get<std::string>();
  return response["result"]["content"][0]["text"].get<std::string>();
}

nlohmann::json run_sdk_client(const std::string& url, const std::string& model_path, const std::string& image_path) {
  const std::string dir = std::string(KOVI_SOURCE_DIR) + "/tests/node-mcp";
  if (!std::filesystem::exists(dir + "/node_modules/@modelcontextprotocol/sdk")) {
    ADD_FAILURE() << "the MCP client packages are not installed: run scripts/setup";
    return {};
  }
  try {
    return nlohmann::json::parse(
        kovi::testing::run_and_capture({"node", dir + "/client.mjs", url, model_path, image_path}, dir));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the MCP client failed: " << e.what();
    return {};
  }
}

LogCapture::LogCapture() {
  // The sink points to this object, so the destructor has to take it out again.
  set_log_sink([this](LogLevel level, const std::string& text) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(level, text);
  });
}

LogCapture::~LogCapture() { set_log_sink({}); }

std::vector<std::pair<LogLevel, std::string>> LogCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

namespace {

const char* task_name(TaskType task) {
  switch (task) {
    case TaskType::Ocr: return "ocr";
    case TaskType::Table: return "table";
    case TaskType::Formula: return "formula";
    case TaskType::Chart: return "chart";
  }
  return "?";
}

class FakeModel : public OcrModel {
 public:
  FakeModel(std::string name, std::shared_ptr<FakeBackend::Gate> gate)
      : name_(std::move(name)), gate_(std::move(gate)) {}

  std::string predict_file(const std::string& image_path, TaskType task) const override {
    {
      std::unique_lock lock(gate_->mutex);
      gate_->image_paths.push_back(image_path);
      // Without a hold the wait below returns at once with the mutex still locked, so other
      // threads see this count above 0 only during a hold. The notification is for
      // wait_for_waiting, which shares the condition variable.
      ++gate_->waiting;
      gate_->changed.notify_all();
      gate_->changed.wait(lock, [this] { return !gate_->held; });
      --gate_->waiting;
    }
    // Read after the wait: a file removed while the call was held gives empty bytes here, not an
    // exception.
    std::ifstream in(image_path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes == "broken") throw EngineError("Failed to load image: not a PNG file");
    if (bytes == "crash") throw std::logic_error("vector index out of range");
    return "<s>" + name_ + "|" + task_name(task) + "|" + bytes + "</s>";
  }

 private:
  std::string name_;
  std::shared_ptr<FakeBackend::Gate> gate_;
};

}  // namespace

std::shared_ptr<const OcrModel> FakeBackend::load(const std::string& path) const {
  {
    std::lock_guard lock(gate_->mutex);
    // Counted before the path is checked, so loads() includes the loads that fail.
    ++gate_->loads;
  }
  if (path.ends_with("not-a-model")) throw EngineError("No model files found in " + path);
  std::filesystem::path where(path);
  if (where.filename().empty()) where = where.parent_path();  // "model/" names "model"
  return std::make_shared<FakeModel>(where.filename().string(), gate_);
}

void FakeBackend::hold() {
  std::lock_guard lock(gate_->mutex);
  gate_->held = true;
}

void FakeBackend::release() {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->held = false;
  }
  gate_->changed.notify_all();
}

bool FakeBackend::wait_for_waiting(int count) {
  std::unique_lock lock(gate_->mutex);
  return gate_->changed.wait_for(lock, kovi::testing::kDeadline, [&] { return gate_->waiting >= count; });
}

std::vector<std::string> FakeBackend::image_paths() const {
  std::lock_guard lock(gate_->mutex);
  return gate_->image_paths;
}

int FakeBackend::loads() const {
  std::lock_guard lock(gate_->mutex);
  return gate_->loads;
}

}  // namespace kovi::mcp::testing
