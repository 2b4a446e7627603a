// Requests meant to crash, hang or starve the agent server, over real loopback
// TCP. After each one the server must still answer a ping.
#include "mcp_harness.h"

#include "core/base/base64.h"
#include "mcp/server.h"
#include "support/deadline.h"
#include "support/temp_dir.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kovi::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::HttpReply;
using testing::post_json;
using testing::RunningServer;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using kovi::testing::kDeadline;

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";

void expect_still_answering(uint16_t port) {
  HttpReply reply = post_json(port, kPing);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":9,"result":{}})");
}

std::string nested(const char* open, const char* close, int levels, const std::string& inner = "1") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

// A client connection that sends what the test says and then waits.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : socket_(io_) { socket_.connect({asio::ip::address_v4::loopback(), port}); }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Whether the server closes the connection within `limit` (0: has closed
  // it); what it sent before closing is discarded.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char sink[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd polled{socket_.native_handle(), POLLIN, 0};
      if (::poll(&polled, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return false;
      boost::system::error_code error;
      socket_.read_some(asio::buffer(sink), error);
      if (error) return true;
    }
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

class HostileClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeBackend> backend_ = std::make_shared<testing::FakeBackend>();
  RunningServer server_{backend_};
  uint16_t port() const { return server_.port(); }
};

// Copying, echoing and logging recurse once per level of nesting: a deep body
// is refused while it is read, as JSON that cannot be read.
TEST_F(HostileClientTest, DeeplyNestedBodiesAreRefusedAsUnreadableJson) {
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ocr_file",)"
                           R"("arguments":{"image_path":"/x.png","task":)";
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"arrays in id", R"({"jsonrpc":"2.0","id":)" + nested("[", "]", 100'000) + R"(,"method":"ping"})"},
      {"objects in id", R"({"jsonrpc":"2.0","id":)" + nested(R"({"a":)", "}", 100'000) + R"(,"method":"ping"})"},
      {"client info", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":)" +
                          nested(R"({"a":)", "}", 100'000) + "}}"},
      {"tool arguments", call + nested("[", "]", 100'000) + "}}}"},
      {"one level too deep", R"({"jsonrpc":"2.0","id":)" + nested("[", "]", 512) + R"(,"method":"ping"})"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    HttpReply reply = post_json(port(), row.body);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_TRUE(reply.body.starts_with("Failed to parse the request body as JSON: recursion limit exceeded at line 1"))
        << reply.body.substr(0, 200);
    expect_still_answering(port());
  }
  // 512 levels, the top-level object included, are read and echoed.
  std::string id = nested("[", "]", 511);
  HttpReply reply = post_json(port(), R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})");
}

TEST_F(HostileClientTest, NumbersBeyondADoubleAreRefusedAsUnreadableJson) {
  for (std::string body : {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})",
                           R"({"jsonrpc":"2.0","id":-1e400,"method":"ping"})",
                           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"x":[1e999]}})"}) {
    SCOPED_TRACE(body);
    HttpReply reply = post_json(port(), body);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_TRUE(reply.body.starts_with("Failed to parse the request body as JSON: ")) << reply.body;
    expect_still_answering(port());
  }
}

// A client that stops half-way through a request, or stays connected doing
// nothing, is disconnected after the time limit; others are served meanwhile.
TEST(HostileClientLimitsTest, SlowAndIdleClientsAreCutAfterTheTimeLimits) {
  RunningServer server(std::make_shared<testing::FakeBackend>(), 0,
                       ServerLimits{.request_timeout = 300ms, .idle_timeout = 600ms, .max_connections = 256});
  const uint16_t port = server.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing sent", ""},
      {"half a header", "POST /mcp HTTP/1.1\r\n" + host + "Content-Type: appl"},
      {"body shorter than declared",
       "POST /mcp HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\""},
      {"idle after an answer", testing::post_request(port, kPing)},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const Case& row : cases) {
    clients.push_back(std::make_unique<RawClient>(port));
    if (!row.sent.empty()) clients.back()->send(row.sent);
  }
  expect_still_answering(port);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(clients[i]->closed_within(kDeadline));
  }
}

// Connections held open without a request cannot lock other clients out: at
// the bound, the one that has waited longest makes room.
TEST(HostileClientLimitsTest, IdleConnectionsMakeRoomForNewClients) {
  constexpr std::size_t kBound = 8;
  // The time limits lie far beyond the wait below: only making room may close a connection.
  constexpr std::chrono::milliseconds kLong = 10 * kDeadline;
  RunningServer server(std::make_shared<testing::FakeBackend>(), 0,
                       ServerLimits{.request_timeout = kLong, .idle_timeout = kLong, .max_connections = kBound});
  const uint16_t port = server.port();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawClient>(port));
  for (int i = 0; i < 5; ++i) expect_still_answering(port);
  // A connection that makes room is closed on its own strand, a moment after the new one came in.
  std::vector<bool> closed(idle.size(), false);
  const auto closed_count = [&] { return std::size_t(std::count(closed.begin(), closed.end(), true)); };
  kovi::testing::eventually([&] {
    for (std::size_t i = 0; i < idle.size(); ++i) closed[i] = closed[i] || idle[i]->closed_within(0ms);
    return closed_count() >= idle.size() - kBound + 1;
  });
  EXPECT_GE(closed_count(), idle.size() - kBound + 1);
  // The most recent ones are still open.
  EXPECT_FALSE(idle.back()->closed_within(100ms));
}

// An orderly shutdown stops accepting, closes idle connections and lets
// running calls answer; a call that does not end in time is given up and its
// temporary file removed.
TEST(ServerShutdownTest, RunningCallsAnswerThenTheServerEnds) {
  auto backend = std::make_shared<testing::FakeBackend>();
  std::vector<std::future<std::string>> calls;
  RunningServer server(backend);
  testing::FakeBackend::Hold hold(*backend);
  const uint16_t port = server.port();
  kovi::testing::TempDir dir;
  std::filesystem::create_directory(dir / "m");
  const std::string model = (dir / "m").string();
  ASSERT_EQ(testing::answer_text(testing::call_tool(port, "load_model", {{"path", model}})),
            "Model loaded from: " + model);
  RawClient idle(port);
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [port, i] {
      return testing::answer_text(
          testing::call_tool(port, "ocr_base64", {{"image_data", base64_encode("page " + std::to_string(i))}}));
    }));
  }
  ASSERT_TRUE(backend->wait_for_waiting(3));
  for (const std::string& path : backend->image_paths()) EXPECT_TRUE(std::filesystem::exists(path)) << path;

  // The grace outlasts the steps below, which the calls wait for.
  auto shutdown = std::async(std::launch::async, [&] { return server.server().shutdown(kDeadline); });
  EXPECT_TRUE(idle.closed_within(kDeadline));
  const bool refused = kovi::testing::eventually([&] {  // no longer accepting
    try {
      post_json(port, kPing);
      return false;
    } catch (const std::exception&) {
      return true;
    }
  });
  EXPECT_TRUE(refused);
  hold.release();
  EXPECT_TRUE(shutdown.get());
  std::vector<std::string> answers;
  for (auto& call : calls) answers.push_back(call.get());
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"m|ocr|page 0", "m|ocr|page 1", "m|ocr|page 2"}));
  for (const std::string& path : backend->image_paths()) EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

TEST(ServerShutdownTest, CallsThatDoNotEndInTimeAreGivenUpWithoutTheirFiles) {
  auto backend = std::make_shared<testing::FakeBackend>();
  // The calls end (cut) only when the server is destroyed, after the hold.
  std::vector<std::future<void>> calls;
  auto server = std::make_unique<RunningServer>(backend);
  testing::FakeBackend::Hold hold(*backend);
  const uint16_t port = server->port();
  kovi::testing::TempDir dir;
  testing::call_tool(port, "load_model", {{"path", dir.path().string()}});
  for (int i = 0; i < 2; ++i) {
    calls.push_back(std::async(std::launch::async, [port] {
      try {
        testing::call_tool(port, "ocr_base64", {{"image_data", base64_encode("page")}});
      } catch (const std::exception&) {
      }
    }));
  }
  ASSERT_TRUE(backend->wait_for_waiting(2));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->server().shutdown(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kDeadline);
  for (const std::string& path : backend->image_paths()) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  hold.release();
  server.reset();
}

}  // namespace
}  // namespace kovi::mcp
