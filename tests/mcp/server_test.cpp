// The HTTP endpoint and the JSON-RPC layer, driven over real loopback TCP.
#include "mcp_harness.h"

#include "mcp/server.h"
#include "support/deadline.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kovi::mcp {
namespace {

using testing::HttpReply;
using testing::LogCapture;
using testing::post_request;
using testing::RunningServer;
using testing::send_raw;

// Each test sends hand-written HTTP bytes to a server on loopback and compares the status, headers
// and body that come back. The fixture tests get a new server and fake backend each; their
// requests are built by `post_request`, `post_json` or by hand, and the reply is parsed into an
// `HttpReply`. Expected texts are mostly exact, so wording, member order and error positions are
// part of the contract. Tests that read the log create their `LogCapture` before the action they
// watch. The last group starts its servers itself, to look at binding, the start-up log lines and
// the detached thread.
constexpr const char* kPlain = "text/plain; charset=utf-8";

class McpServerTest : public ::testing::Test {
 protected:
  // Must stay declared before `server_`: members are initialised in declaration order, and
  // `server_` is built from this pointer.
  std::shared_ptr<testing::FakeBackend> backend_ = std::make_shared<testing::FakeBackend>();
  RunningServer server_{backend_};
  uint16_t port() const { return server_.port(); }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
};

TEST_F(McpServerTest, GuideIsServedAsPlainTextByteForByte) {
  HttpReply reply = send_raw(port(), "GET /api/agents.md HTTP/1.1\r\n" + host() + "\r\n");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), kPlain);
  // Equality with `agents_guide()` only shows that the server sends that text unaltered. The
  // excerpts below pin the text itself: its UTF-8 opening, one table row, and a curl command whose
  // quotes and backslashes must survive.
  EXPECT_EQ(reply.body, agents_guide());
  EXPECT_TRUE(reply.body.starts_with("# Kovi MCP Server\n\n本地 OCR 服务，基于 PaddleOCR-VL 视觉语言模型。\n"));
  EXPECT_NE(reply.body.find("| table | 识别表格结构，输出 Markdown 格式表格 |\n"), std::string::npos);
  EXPECT_NE(reply.body.find("curl -X POST http://127.0.0.1:18182/mcp \\\n  -H \"Content-Type: application/json\" \\\n"
                            "  -d '{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":"
                            "\"ocr_file\",\"arguments\":{\"image_path\":\"/path/to/table.png\",\"task\":\"table\"}}}'"),
            std::string::npos);
}

// Routing, methods, and what a browser's preflight gets: no cross-origin grant.
TEST_F(McpServerTest, OnlyTheTwoRoutesAnswer) {
  // A known path with the wrong method gives 405, an unknown path 404. `/mcp/` counts as unknown,
  // so a trailing slash matters, while a query string does not take part in the match:
  // `/api/agents.md?x=1` is still the guide.
  struct Case {
    const char* request_line;
    unsigned status;
  } cases[] = {
      {"GET /mcp HTTP/1.1", 405},      {"DELETE /mcp HTTP/1.1", 405}, {"POST /api/agents.md HTTP/1.1", 405},
      {"GET / HTTP/1.1", 404},         {"GET /mcp/ HTTP/1.1", 404},   {"POST /other HTTP/1.1", 404},
      {"OPTIONS /mcp HTTP/1.1", 405},  {"GET /api/agents.md?x=1 HTTP/1.1", 200},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.request_line);
    // This origin is one the server accepts, so a refusal here comes from routing and not from the
    // 403 check on foreign sites. With the second header, the OPTIONS row looks like a browser's
    // preflight for a POST.
    HttpReply reply = send_raw(port(), std::string(row.request_line) + "\r\n" + host() +
                                           "Origin: http://localhost:5173\r\n"
                                           "Access-Control-Request-Method: POST\r\n\r\n");
    EXPECT_EQ(reply.status, row.status);
    if (row.status != 200) EXPECT_EQ(reply.body, "");
    // Checked on the 200 row as well: even a served page must not tell a browser that another
    // origin may read it.
    for (const auto& [name, value] : reply.headers) EXPECT_FALSE(name.starts_with("access-control-")) << name;
  }
}

// The plain-text refusals of bodies that cannot be read as a JSON-RPC request.
TEST_F(McpServerTest, UnreadableBodiesAreRefusedInPlainText) {
  const std::string deserialize = "Failed to deserialize the JSON body into the target type: ";
  // The status tells how far the body got: 415 for the media type, 413 for the size, 400 for text
  // that is not one JSON value, 422 for valid JSON of the wrong shape. Positions count from 1 and
  // point at the end of what was read: in `{"jsonrpc": 2, ...` the `2` is the 13th character, and
  // for `{}` the missing field is noticed at the closing brace, column 2.
  struct Case {
    const char* name;
    // The 415 rows with a ping carry a body that would otherwise be answered, so only the media
    // type can be the cause. `application/jsonx` shows that the subtype is compared whole and not
    // by its beginning.
    std::string content_type;
    // The 3,000,000 spaces are not JSON either, yet the expected answer is 413: the size limit is
    // applied before parsing.
    std::string body;
    unsigned status;
    std::string text;  // exact, or the beginning when `prefix_only`
    // Set where only the opening words are fixed and the detail after them is left open, as with
    // the parser's own description of a syntax error.
    bool prefix_only;
  } cases[] = {
      {"text/plain", "text/plain", R"({"jsonrpc":"2.0","method":"ping"})", 415,
       "Expected request with `Content-Type: application/json`", false},
      {"no content type", "", R"({"jsonrpc":"2.0","method":"ping"})", 415,
       "Expected request with `Content-Type: application/json`", false},
      {"json-like subtype", "application/jsonx", "{}", 415, "Expected request with `Content-Type: application/json`",
       false},
      {"3 MB body", "application/json", std::string(3'000'000, ' '), 413,
       "Failed to buffer the request body: length limit exceeded", false},
      {"cut-off JSON", "application/json", R"({"jsonrpc":"2.0")", 400,
       "Failed to parse the request body as JSON: ", true},
      {"empty body", "application/json", "", 400, "Failed to parse the request body as JSON: ", true},
      {"text after the value", "application/json", R"({"jsonrpc":"2.0","method":"ping"} {})", 400,
       "Failed to parse the request body as JSON: ", true},
      {"empty object", "application/json", "{}", 422, deserialize + "missing field `jsonrpc` at line 1 column 2",
       false},
      {"no method", "application/json", "{\n  \"jsonrpc\": \"2.0\"\n}", 422,
       deserialize + "missing field `method` at line 3 column 1", false},
      {"numeric jsonrpc", "application/json", R"({"jsonrpc": 2, "method": "ping"})", 422,
       deserialize + "jsonrpc: invalid type: integer `2`, expected a string at line 1 column 13", false},
      {"object method", "application/json", R"({"jsonrpc":"2.0","method":{}})", 422,
       deserialize + "method: invalid type: map, expected a string", true},
      {"method twice", "application/json", R"({"jsonrpc":"2.0","method":"ping","method":"ping"})", 422,
       deserialize + "duplicate field `method`", true},
      {"batch", "application/json", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 422, deserialize, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    HttpReply reply = send_raw(port(), post_request(port(), row.body, row.content_type));
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.header("content-type"), kPlain);
    if (row.prefix_only) {
      EXPECT_TRUE(reply.body.starts_with(row.text)) << reply.body;
    } else {
      EXPECT_EQ(reply.body, row.text);
    }
  }
}

TEST_F(McpServerTest, JsonMediaTypesAndBodiesUpToTheLimitAreRead) {
  // Exactly 2,097,152 bytes: the request padded with white space.
  std::string request = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The request is 40 bytes long, so 2,097,112 spaces are added. White space after a JSON value is
  // allowed, which leaves the size as the only thing under test.
  std::string at_limit = request + std::string(2'097'152 - request.size(), ' ');
  // The type is matched without regard to case, parameters such as `charset` are ignored, and a
  // `+json` suffix is accepted like plain JSON.
  for (const std::string& content_type :
       {"application/json", "application/json; charset=utf-8", "Application/JSON", "application/vnd.api+json"}) {
    SCOPED_TRACE(content_type);
    HttpReply reply = send_raw(port(), post_request(port(), request, content_type));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  }
  EXPECT_EQ(send_raw(port(), post_request(port(), at_limit)).status, 200u);
  // One space more makes 2,097,153 bytes, so the limit itself is still allowed and the first byte
  // beyond it is refused.
  EXPECT_EQ(send_raw(port(), post_request(port(), at_limit + " ")).status, 413u);
}

// A chunked request announces no total length, so the size can only be found by adding up the
// chunks as they arrive.
TEST_F(McpServerTest, ChunkedBodiesAreLimitedAndCheckedToo) {
  auto chunked = [this](const std::string& chunks) {
    return "POST /mcp HTTP/1.1\r\n" + host() + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunks;
  };
  // One such chunk is below the limit of 2,097,152 bytes, two make 3,000,000. A check of each
  // chunk by itself would let this body through.
  std::string big(1'500'000, ' ');
  char size[32];
  // HTTP/1.1 writes chunk sizes in hexadecimal: 1,500,000 becomes `16e360`.
  std::snprintf(size, sizeof size, "%zx", big.size());
  std::string two_big_chunks = std::string(size) + "\r\n" + big + "\r\n" + size + "\r\n" + big + "\r\n0\r\n\r\n";
  HttpReply reply = send_raw(port(), chunked(two_big_chunks));
  EXPECT_EQ(reply.status, 413u);
  EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");

  // `zz` is not a hexadecimal size, so the framing fails before there is a body to parse. The
  // message is therefore the one about buffering, not the one about JSON.
  reply = send_raw(port(), chunked("zz\r\n{}\r\n0\r\n\r\n"));
  EXPECT_EQ(reply.status, 400u);
  EXPECT_TRUE(reply.body.starts_with("Failed to buffer the request body: ")) << reply.body;

  // The counterpart to the two refusals: without it, a server that turned away every chunked body
  // would pass. The 40 bytes are announced as `28`.
  std::string ping = R"({"jsonrpc":"2.0","id":4,"method":"ping"})";
  std::snprintf(size, sizeof size, "%zx", ping.size());
  reply = send_raw(port(), chunked(std::string(size) + "\r\n" + ping + "\r\n0\r\n\r\n"));
  EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":4,"result":{}})");
}

TEST_F(McpServerTest, ExpectContinueIsHonoured) {
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The reply compared is the final one, 200 with the answer, and not the interim `100 Continue`.
  HttpReply reply = send_raw(port(), post_request(port(), ping, "application/json", "Expect: 100-continue\r\n"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");

  // Refused before the client sends the body it announced.
  reply = send_raw(port(), post_request(port(), std::string(3'000'000, ' '), "application/json",
                                        "Expect: 100-continue\r\n"));
  EXPECT_EQ(reply.status, 413u);
  EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");
}

TEST_F(McpServerTest, OneConnectionCarriesSeveralRequests) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port()});
  // Both requests go out in one write, so the second may already be waiting while the first is
  // answered. Bytes read past the end of the first request must be kept for the next one.
  std::string two = post_request(port(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})") +
                    post_request(port(), R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  asio::write(socket, asio::buffer(two));
  // Closes only the sending side: the server learns that no third request follows, while its
  // answers can still be read. The loop below needs the stream to end, because it stops only on a
  // read error.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::string all;
  // Passing an error code makes `read_some` report the end of the stream here instead of throwing.
  // The failing read returns 0, so the last pass appends nothing.
  boost::system::error_code error;
  char chunk[4096];
  while (!error) all.append(chunk, socket.read_some(asio::buffer(chunk), error));
  // The stream holds two whole responses with their headers, so the bodies are searched for and
  // not compared. The ids 1 and 2 tell them apart.
  EXPECT_NE(all.find(R"({"jsonrpc":"2.0","id":1,"result":{}})"), std::string::npos) << all;
  EXPECT_NE(all.find(R"({"jsonrpc":"2.0","id":2,"result":{}})"), std::string::npos) << all;
}

// The server's sockets (the listening one and each connection) of this process
// on the server's port, with whether each is closed on exec.
std::vector<bool> server_sockets_close_on_exec(uint16_t port) {
  std::vector<bool> found;
  // The server runs in this same process, so its sockets show up among the process's own
  // descriptors. The names in this directory are the descriptor numbers.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // `getsockname` fails for files, pipes and other descriptors that are not sockets, including
    // the one this directory scan holds open. Sockets of other families are left out too, since
    // `local` only has meaning for IPv4.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET) continue;
    // An accepted connection has the listening port as its local port, so it is found along with
    // the listener. A client socket of the test has a local port of its own and is passed over.
    // `sin_port` is in network byte order.
    if (ntohs(local.sin_port) != port) continue;
    found.push_back((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return found;
}

// A program the process starts (the window's web processes, the PDF tools)
// must not inherit the agent port: it would hold it after the program ended.
TEST_F(McpServerTest, ItsSocketsAreNotPassedToStartedPrograms) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port()});
  asio::write(socket, asio::buffer(post_request(port(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})")));
  char chunk[4096];
  // Without waiting for an answer, the scan below could run before the server had accepted the
  // connection and find only the listener.
  socket.read_some(asio::buffer(chunk));  // the connection is accepted and kept open
  const std::vector<bool> sockets = server_sockets_close_on_exec(port());
  // The count comes first: with no sockets found, a check of the flags alone would say nothing.
  ASSERT_EQ(sockets.size(), 2u) << "the listening socket and the one connection";
  EXPECT_EQ(sockets, std::vector<bool>(2, true));
}

// Web pages reach the loopback address too; only local clients are served.
TEST_F(McpServerTest, RequestsFromOtherSitesAreRefused) {
  std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::string p = std::to_string(port());
  struct Case {
    // Whole header lines, so that a row can leave `Host` out or give it twice. The `Host` name is
    // matched without regard to case and must come with the right port; with port 40123, the row
    // with an extra `1` asks for 140123. An `Origin` may be absent or name a loopback host on any
    // port, but `localhost.evil.example` shows that a matching beginning is not enough, and `null`
    // is refused.
    std::string headers;
    unsigned status;
  } cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", 200},
      {"Host: LocalHost:" + p + "\r\n", 200},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://localhost:5173\r\n", 200},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n", 200},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: https://[::1]\r\n", 200},
      {"Host: evil.example:" + p + "\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1:1" + p + "\r\n", 403},
      {"", 403},
      {"Host: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://localhost.evil.example\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n", 403},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.headers);
    // Content type, length and body are valid in every row, so a 403 can only come from the `Host`
    // and `Origin` lines.
    std::string request = "POST /mcp HTTP/1.1\r\n" + row.headers +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(ping.size()) +
                          "\r\n\r\n" + ping;
    HttpReply reply = send_raw(port(), request);
    EXPECT_EQ(reply.status, row.status);
    if (row.status == 403) {
      EXPECT_EQ(reply.header("content-type"), kPlain);
      EXPECT_TRUE(reply.body.starts_with("Forbidden: ")) << reply.body;
    }
  }
  // The guide is guarded in the same way as `/mcp`, although it is only read.
  HttpReply guide = send_raw(port(), "GET /api/agents.md HTTP/1.1\r\nHost: attacker.example:" + p + "\r\n\r\n");
  EXPECT_EQ(guide.status, 403u);
}

// Responses: member order, absent members left out, ids echoed unchanged.
TEST_F(McpServerTest, ResponsesFollowTheRequest) {
  // An absent `id` and a null one both leave `id` out of the answer; other values, even an object,
  // come back as sent. The version text is not compared, as the row with `1.0` shows, but method
  // names are case-sensitive. An unknown method is still HTTP 200, with the fault in the `error`
  // member. Notifications give 204 with no body, even when one carries an id, like the row with id
  // 5.
  struct Case {
    std::string body;
    unsigned status;
    std::string answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","method":"ping"})", 200, R"({"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping","params":null})", 200, R"({"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a-1","method":"ping","jsonrpc":"1.0","extra":[1]})", 200, R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
      {R"({"jsonrpc":"2.0","id":{"n":1.5},"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":{"n":1.5},"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"Ping"})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: Ping"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize"})", 200,
       R"({"jsonrpc":"2.0","id":2,"result":{"capabilities":{"tools":{"listChanged":false}},)"
       R"("protocolVersion":"2024-11-05","serverInfo":{"name":"kovi-ocr-server","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"notifications/initialized"})", 204, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})", 204, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})", 204, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.body);
    HttpReply reply = testing::post_json(port(), row.body);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.answer);
    if (row.status == 204) EXPECT_FALSE(reply.has_header("content-type"));
  }
}

TEST_F(McpServerTest, InitializeAndNotificationsAreLogged) {
  // The fixture's server is already up at this point, so its line about listening is not among the
  // expected events.
  LogCapture log;
  testing::post_json(port(), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)"
                             R"("protocolVersion":"2025-06-18","capabilities":{},)"
                             R"("clientInfo":{"name":"agent","version":"2.0"}}})");
  // A version that is not a string is logged as `unknown`, and without `clientInfo` there is no
  // line about a client connecting. The two `initialize` calls therefore give three lines, not
  // four.
  testing::post_json(port(), R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":7}})");
  testing::post_json(port(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  testing::post_json(port(), R"({"jsonrpc":"2.0","method":"notifications/cancelled"})");
  testing::post_json(port(), R"({"jsonrpc":"2.0","method":"notifications/whatever"})");
  // The whole list is compared, so levels, order and the absence of further lines all count.
  std::vector<std::pair<LogLevel, std::string>> expected = {
      {LogLevel::Info, R"(MCP client connected: {"name":"agent","version":"2.0"})"},
      {LogLevel::Info, "Client protocol version: 2025-06-18"},
      {LogLevel::Info, "Client protocol version: unknown"},
      {LogLevel::Debug, "Received initialized notification"},
      {LogLevel::Debug, "Received cancelled notification"},
      {LogLevel::Warn, "Unknown notification: notifications/whatever"},
  };
  EXPECT_EQ(log.events(), expected);
}

TEST_F(McpServerTest, ToolsAreListedInOrderWithTheirSchemas) {
  HttpReply reply = testing::post_json(port(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // Fatal, because the checks below parse the body and index into it.
  ASSERT_EQ(reply.status, 200u);
  // Keys in ascending order inside the built values.
  EXPECT_TRUE(reply.body.starts_with(
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"description":"Load the PaddleOCR-VL model from a directory path",)"
      R"("inputSchema":{"properties":{"path":{"description":"Path to the model directory or GGUF file","type":"string"}},)"
      R"("required":["path"],"type":"object"},"name":"load_model"},)"))
      << reply.body;
  // Kept apart because both image tools have this same property; it is put into entries 1 and 2,
  // `ocr_file` and `ocr_base64`, further down.
  nlohmann::json task = {{"type", "string"},
                         {"enum", {"ocr", "table", "formula", "chart"}},
                         {"description", "OCR task type (default: ocr)"}};
  nlohmann::json expected = nlohmann::json::parse(R"([
    {"name": "load_model", "description": "Load the PaddleOCR-VL model from a directory path",
     "inputSchema": {"type": "object", "required": ["path"],
       "properties": {"path": {"type": "string", "description": "Path to the model directory or GGUF file"}}}},
    {"name": "ocr_file", "description": "Perform OCR on an image file",
     "inputSchema": {"type": "object", "required": ["image_path"],
       "properties": {"image_path": {"type": "string", "description": "Absolute path to the image file"}}}},
    {"name": "ocr_base64", "description": "Perform OCR on base64 encoded image",
     "inputSchema": {"type": "object", "required": ["image_data"],
       "properties": {"image_data": {"type": "string", "description": "Base64 encoded image data"}}}},
    {"name": "get_status", "description": "Check if the OCR model is loaded",
     "inputSchema": {"type": "object", "properties": {}}}
  ])");
  expected[1]["inputSchema"]["properties"]["task"] = task;
  expected[2]["inputSchema"]["properties"]["task"] = task;
  // Compares parsed values, where the order of object keys no longer shows; that is why the raw
  // text is checked above. Array order still counts, so the tools must come in this sequence.
  EXPECT_EQ(nlohmann::json::parse(reply.body)["result"]["tools"], expected);
}

TEST(McpServerStart, ReportsWhereItListens) {
  LogCapture log;
  // Declared outside the block because the server is gone by the time the log is read, and the
  // expected line needs its port.
  uint16_t port = 0;
  {
    RunningServer server(std::make_shared<testing::FakeBackend>());
    port = server.port();
  }
  ASSERT_FALSE(log.events().empty());
  EXPECT_EQ(log.events().front(),
            std::make_pair(LogLevel::Info, "MCP Server listening on 127.0.0.1:" + std::to_string(port)));
}

TEST(McpServerStart, PortTakenIsReportedAndTheServerEnds) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Port 0 lets the system pick a free one. The acceptor stays open to the end of the test, so the
  // server's own bind to that port has to fail.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  uint16_t port = taken.local_endpoint().port();

  LogCapture log;
  McpServer server(std::make_shared<testing::FakeBackend>());
  // `run` has a thread of its own so that this one can wait for the outcome.
  std::thread runner([&] { server.run(port); });
  // A failed bind must wake the waiter with false; if it only reported success, this call would
  // hang.
  EXPECT_FALSE(server.wait_until_listening());
  runner.join();  // run() returns by itself
  // Fatal, as the lines below index the first event. Exactly one also means that no line about
  // listening was written.
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].first, LogLevel::Error);
  EXPECT_TRUE(log.events()[0].second.starts_with("Failed to bind MCP Server to 127.0.0.1:" + std::to_string(port) +
                                                 ": "))
      << log.events()[0].second;
  // Something must follow the prefix, namely the cause. Its wording is left open.
  EXPECT_GT(log.events()[0].second.size(), ("Failed to bind MCP Server to 127.0.0.1:" + std::to_string(port) + ": ").size());
}

TEST(McpServerStart, TheStartUpThreadServesOnItsOwn) {
  uint16_t port = testing::free_port();
  auto server = spawn_mcp_server_thread(port, std::make_shared<testing::FakeBackend>());
  // Connections are refused until the detached thread has bound the port.
  HttpReply reply;
  // `send_raw` throws while nothing listens on the port. The exception is dropped and `status`
  // stays 0, which means "try again". If the server never comes up, the checks after the loop fail
  // on that 0.
  kovi::testing::eventually([&] {
    try {
      reply = send_raw(port, "GET /api/agents.md HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    } catch (const std::exception&) {
    }
    return reply.status != 0;
  });
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, agents_guide());
}

// The port agents are told about, when this machine has it free.
TEST(McpServerStart, ServesOnTheAgentPort) {
  // The same number as in the curl command of the guide, which the first test pins. Changing one
  // without the other would send agents to the wrong port.
  constexpr uint16_t kAgentPort = 18182;
  // Taken before the port is probed and kept to the end of the test, so that the probe and the
  // bind both happen under it.
  testing::AgentPortLock lock;
  // Another program may rightly hold this fixed port, which says nothing about the server, so the
  // test is skipped and not failed.
  if (!testing::port_is_free(kAgentPort)) GTEST_SKIP() << "port 18182 is in use on this machine";
  RunningServer server(std::make_shared<testing::FakeBackend>(), kAgentPort);
  HttpReply reply = send_raw(kAgentPort, "GET /api/agents.md HTTP/1.1\r\nHost: localhost:18182\r\n\r\n");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, agents_guide());
}

}  // namespace
}  // namespace kovi::mcp
