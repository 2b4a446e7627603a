#include "mcp/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kovi::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---- The guide

std::string_view agents_guide() {
  static constexpr std::string_view kGuide = R"GUIDE(# Kovi MCP Server

本地 OCR 服务，基于 PaddleOCR-VL 视觉语言模型。

## 端点

- **MCP 端点**: `POST /mcp`
- **文档**: `GET /api/agents.md`

## MCP 协议调用

使用 JSON-RPC 2.0 格式：

### 1. 初始化

```json
{
  "jsonrpc": "2.0",
  "id": 1,
  "method": "initialize",
  "params": {
    "protocolVersion": "2024-11-05",
    "capabilities": {},
    "clientInfo": {
      "name": "your-client",
      "version": "1.0.0"
    }
  }
}
```

### 2. 发送 initialized 通知

```json
{
  "jsonrpc": "2.0",
  "method": "notifications/initialized"
}
```

### 3. 列出工具

```json
{
  "jsonrpc": "2.0",
  "id": 2,
  "method": "tools/list",
  "params": {}
}
```

### 4. 调用工具

```json
{
  "jsonrpc": "2.0",
  "id": 3,
  "method": "tools/call",
  "params": {
    "name": "ocr_file",
    "arguments": {
      "image_path": "/path/to/image.png",
      "task": "ocr"
    }
  }
}
```

## 可用工具

### load_model

加载 OCR 模型

参数:
- `path` (string, required): 模型目录路径或 GGUF 文件路径

### ocr_file

对图片文件进行 OCR

参数:
- `image_path` (string, required): 图片绝对路径
- `task` (string, optional): 任务类型，默认 "ocr"

### ocr_base64

对 base64 编码的图片进行 OCR

参数:
- `image_data` (string, required): base64 编码的图片数据
- `task` (string, optional): 任务类型，默认 "ocr"

### get_status

检查模型加载状态

## 任务类型

| 类型 | 说明 |
|------|------|
| ocr | 提取图片中的所有文字，按阅读顺序输出纯文本 |
| table | 识别表格结构，输出 Markdown 格式表格 |
| formula | 识别数学公式，输出 LaTeX 代码 |
| chart | 分析图表内容，提取数据和趋势 |

## 示例 (curl)

```bash
# 加载模型
curl -X POST http://127.0.0.1:18182/mcp \
  -H "Content-Type: application/json" \
  -d '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"load_model","arguments":{"path":"/path/to/model"}}}'

# OCR 识别
curl -X POST http://127.0.0.1:18182/mcp \
  -H "Content-Type: application/json" \
  -d '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ocr_file","arguments":{"image_path":"/path/to/image.png"}}}'

# 表格识别
curl -X POST http://127.0.0.1:18182/mcp \
  -H "Content-Type: application/json" \
  -d '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ocr_file","arguments":{"image_path":"/path/to/table.png","task":"table"}}}'
```
)GUIDE";
  return kGuide;
}

// ---- HTTP

namespace {

// The largest body POST /mcp reads (2 MiB).
constexpr std::uint64_t kBodyLimit = 2'097'152;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr const char* kPlainText = "text/plain; charset=utf-8";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Parser = http::request_parser<http::string_body>;

// A response and whether the connection ends after it. A request whose body
// was left unread ends its connection: the bytes that follow are not a request.
struct Reply {
  Response response;
  bool close = false;
};

Response plain(http::status status, std::string text) {
  Response response{status, 11};
  response.set(http::field::content_type, kPlainText);
  response.body() = std::move(text);
  return response;
}

Response empty(http::status status) { return Response{status, 11}; }

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "application/json" or "application/<anything>+json", parameters allowed.
bool is_json_media_type(std::string_view value) {
  std::string essence = lower(trim(value.substr(0, value.find(';'))));
  std::size_t slash = essence.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(essence).substr(0, slash);
  std::string_view subtype = std::string_view(essence).substr(slash + 1);
  auto is_token = [](std::string_view part) {
    return !part.empty() && std::none_of(part.begin(), part.end(), [](unsigned char c) {
      return c <= ' ' || c == '/' || c == '"' || c == ',' || c >= 0x7F;
    });
  };
  if (!is_token(type) || !is_token(subtype)) return false;
  return type == "application" && (subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json")));
}

// http or https, host 127.0.0.1, localhost or [::1], any port, nothing else.
bool is_loopback_origin(std::string_view origin) {
  std::string text = lower(trim(origin));
  std::string_view rest = text;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  std::string_view host;
  if (rest.starts_with("[::1]")) {
    host = rest.substr(0, 5);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  rest.remove_prefix(host.size());
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() == 1) return false;
    rest.remove_prefix(1);
    if (!std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Why a request may not be served, when it may not. Keeps pages of other
// sites out: a browser sends their Origin, and a rebound host name in Host.
std::optional<std::string> refusal_of_peer(const Request& request, uint16_t port) {
  std::string authority = ":" + std::to_string(port);
  auto hosts = request.equal_range(http::field::host);
  bool host_ok = std::distance(hosts.first, hosts.second) == 1 && [&] {
    std::string host = lower(trim(view(hosts.first->value())));
    return host == "127.0.0.1" + authority || host == "localhost" + authority;
  }();
  if (!host_ok) {
    return "Forbidden: the Host header must be 127.0.0.1" + authority + " or localhost" + authority;
  }
  auto origins = request.equal_range(http::field::origin);
  for (auto it = origins.first; it != origins.second; ++it) {
    if (!is_loopback_origin(view(it->value()))) return std::string("Forbidden: requests from other origins are not accepted");
  }
  return std::nullopt;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

asio::awaitable<Reply> mcp_handler(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                   const SharedState& state, const ServerLimits& limits) {
  const Request& head = parser.get();
  const bool body_unread = !parser.is_done();
  if (!is_json_media_type(view(head[http::field::content_type]))) {
    co_return Reply{plain(http::status::unsupported_media_type,
                          "Expected request with `Content-Type: application/json`"),
                    body_unread};
  }
  const std::string kBufferFailed = "Failed to buffer the request body: ";
  boost::optional<std::uint64_t> length = parser.content_length();
  if (length && *length > kBodyLimit) {
    co_return Reply{plain(http::status::payload_too_large, kBufferFailed + "length limit exceeded"), true};
  }
  if (body_unread) {
    beast::error_code error;
    // The body has a deadline of its own, counted from the end of the header.
    stream.expires_after(limits.request_timeout);
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, head.version()};
      co_await http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return Reply{empty(http::status::bad_request), true};
    }
    parser.body_limit(kBodyLimit);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (error == http::error::body_limit) {
      co_return Reply{plain(http::status::payload_too_large, kBufferFailed + "length limit exceeded"), true};
    }
    if (error) co_return Reply{plain(http::status::bad_request, kBufferFailed + error.message()), true};
  }

  JsonRpcRequest request;
  try {
    request = parse_json_rpc_request(parser.get().body());
  } catch (const RequestReadError& error) {
    if (error.kind == RequestReadError::Kind::Syntax) {
      co_return Reply{plain(http::status::bad_request,
                            std::string("Failed to parse the request body as JSON: ") + error.what())};
    }
    co_return Reply{plain(http::status::unprocessable_entity,
                          std::string("Failed to deserialize the JSON body into the target type: ") + error.what())};
  }

  // A recognition or a load takes as long as it takes; the client waits.
  stream.expires_never();
  std::optional<JsonRpcResponse> response = co_await handle_request(state, std::move(request));
  if (!response) co_return Reply{empty(http::status::no_content)};
  Response answer{http::status::ok, 11};
  answer.set(http::field::content_type, "application/json");
  answer.body() = to_json_text(*response);
  co_return Reply{std::move(answer)};
}

// Routes one request whose header has been read.
asio::awaitable<Reply> answer(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                              const SharedState& state, uint16_t port, const ServerLimits& limits) {
  const Request& head = parser.get();
  const bool body_unread = !parser.is_done();
  if (std::optional<std::string> refusal = refusal_of_peer(head, port)) {
    co_return Reply{plain(http::status::forbidden, *refusal), body_unread};
  }
  std::string_view path = path_of(view(head.target()));
  if (path == "/mcp") {
    if (head.method() == http::verb::post) co_return co_await mcp_handler(stream, buffer, parser, state, limits);
    Response refused = empty(http::status::method_not_allowed);
    refused.set(http::field::allow, "POST");
    co_return Reply{std::move(refused), body_unread};
  }
  if (path == "/api/agents.md") {
    if (head.method() == http::verb::get || head.method() == http::verb::head) {
      co_return Reply{plain(http::status::ok, std::string(agents_guide())), body_unread};
    }
    Response refused = empty(http::status::method_not_allowed);
    refused.set(http::field::allow, "GET,HEAD");
    co_return Reply{std::move(refused), body_unread};
  }
  co_return Reply{empty(http::status::not_found), body_unread};
}

// Takes in what the peer still sends after the last answer, for a while, so
// that closing does not reset the connection before the peer has read it.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
  beast::error_code error;
  stream.socket().shutdown(tcp::socket::shutdown_send, error);
  std::vector<char> sink(64 * 1024);
  std::size_t taken = 0;
  stream.expires_after(std::chrono::seconds(5));
  while (!error && taken < 16 * 1024 * 1024) {
    taken += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, error));
  }
}

// ---- Connections

// One accepted connection. Its stream is used only on the connection's own
// strand, where the closing of a waiting connection runs too.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Guarded by Serving's mutex.
  bool waiting = true;  // for a request (or its header); such a connection may be closed
  std::uint64_t waiting_since = 0;
  bool closing = false;  // chosen to be closed; no longer counted against the bound
};

// What the accept loop and the connections share: the limits, the open
// connections, and whether the server is stopping. Thread-safe.
class Serving {
 public:
  explicit Serving(ServerLimits limits) : limits(limits) {}
  const ServerLimits limits;

  // Registers a new connection. At the bound, the connection that has waited
  // longest for a request is closed to make room; when every open connection
  // is busy with a request, returns false and the new one is not served.
  bool admit(const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<Connection> room;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      std::size_t counted = 0;
      for (const auto& open : open_) {
        if (open->closing) continue;
        ++counted;
        if (open->waiting && (!room || open->waiting_since < room->waiting_since)) room = open;
      }
      if (counted >= limits.max_connections) {
        if (!room) return false;
        room->closing = true;
      } else {
        room.reset();
      }
      connection->waiting_since = ++clock_;
      open_.push_back(connection);
    }
    if (room) close_if_waiting(room);
    return true;
  }

  // Marks the connection as waiting for its next request or as busy with one.
  // False when it was chosen to be closed: it must end.
  bool set_waiting(Connection& connection, bool waiting) {
    std::lock_guard lock(mutex_);
    connection.waiting = waiting;
    if (waiting) connection.waiting_since = ++clock_;
    return !connection.closing;
  }

  bool stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void leave(const Connection& connection) {
    std::lock_guard lock(mutex_);
    std::erase_if(open_, [&](const auto& open) { return open.get() == &connection; });
    if (open_.empty() && !accepting_) ended_.notify_all();
  }

  // The accept loop: running, and how to close its acceptor from outside.
  void set_acceptor(std::function<void()> close) {
    std::lock_guard lock(mutex_);
    accepting_ = true;
    close_acceptor_ = std::move(close);
  }
  void acceptor_ended() {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    close_acceptor_ = nullptr;
    if (open_.empty()) ended_.notify_all();
  }

  // Stops accepting and closes the connections waiting for a request; busy
  // ones end after their answer.
  void begin_stop() {
    std::vector<std::shared_ptr<Connection>> waiting;
    std::function<void()> close_acceptor;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      close_acceptor = close_acceptor_;
      for (const auto& open : open_) {
        if (open->waiting) {
          open->closing = true;
          waiting.push_back(open);
        }
      }
    }
    if (close_acceptor) close_acceptor();
    for (const auto& connection : waiting) close_if_waiting(connection);
  }

  // Waits at most `grace` for the accept loop and every connection to end.
  bool wait_until_ended(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, grace, [this] { return open_.empty() && !accepting_; });
  }

 private:
  // Runs on the connection's strand, so it cannot come between a completed
  // read and the connection marking itself busy.
  void close_if_waiting(const std::shared_ptr<Connection>& connection) {
    asio::post(connection->stream.get_executor(), [this, connection] {
      {
        std::lock_guard lock(mutex_);
        if (!connection->waiting) return;  // it ends after its answer instead
      }
      connection->stream.close();
    });
  }

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<std::shared_ptr<Connection>> open_;
  std::uint64_t clock_ = 0;
  bool stopping_ = false;
  bool accepting_ = false;
  std::function<void()> close_acceptor_;
};

// Serves the requests of one connection, one after the other (HTTP/1.1
// keep-alive), until the peer closes, a request ends the connection, a time
// limit passes, or the connection is closed to make room or to stop.
asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection, SharedState state, uint16_t port,
                                       std::shared_ptr<Serving> serving) {
  struct Leave {
    Serving& serving;
    Connection& connection;
    ~Leave() { serving.leave(connection); }
  } leave{*serving, *connection};
  beast::tcp_stream& stream = connection->stream;
  const ServerLimits& limits = serving->limits;
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (!serving->set_waiting(*connection, true)) break;
    beast::error_code error;
    if (buffer.size() == 0) {
      // The wait for a request's first byte: a new connection has the request
      // time limit, a kept-alive one the idle time limit.
      stream.expires_after(first ? limits.request_timeout : limits.idle_timeout);
      std::size_t got = co_await stream.async_read_some(buffer.prepare(16 * 1024),
                                                        asio::redirect_error(asio::use_awaitable, error));
      buffer.commit(got);
      if (error) break;
    }
    stream.expires_after(limits.request_timeout);
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // No limit while the header is read: the route and the content type
    // decide the answer before the body's size does.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (error == http::error::end_of_stream || error == asio::error::eof) break;
    if (error) {
      if (error.category() == beast::http::make_error_code(http::error::bad_method).category()) {
        Response refused = empty(error == http::error::header_limit ? http::status::request_header_fields_too_large
                                                                     : http::status::bad_request);
        refused.keep_alive(false);
        refused.prepare_payload();
        co_await http::async_write(stream, refused, asio::redirect_error(asio::use_awaitable, error));
        co_await drain(stream);
      }
      break;
    }
    if (!serving->set_waiting(*connection, false)) break;

    Reply reply = co_await answer(stream, buffer, parser, state, port, limits);
    const Request& head = parser.get();
    bool keep_alive = head.keep_alive() && !reply.close && !serving->stopping();
    reply.response.version(head.version() == 10 ? 10 : 11);
    reply.response.prepare_payload();
    reply.response.keep_alive(keep_alive);
    stream.expires_after(limits.request_timeout);
    if (head.method() == http::verb::head) {
      // The header of the GET answer, its Content-Length included, and no body.
      http::response_serializer<http::string_body> serializer(reply.response);
      co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, error));
    } else {
      co_await http::async_write(stream, reply.response, asio::redirect_error(asio::use_awaitable, error));
    }
    if (error) break;
    if (!keep_alive) {
      // A stop does not wait for the peer to close: the request was read whole.
      if (serving->set_waiting(*connection, true) && !serving->stopping()) co_await drain(stream);
      break;
    }
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Accept failures that pass (too many open files, a peer gone before it was
// accepted); the server waits a moment and accepts again.
bool is_transient(const beast::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::no_descriptors ||
         error == asio::error::no_buffer_space || error == asio::error::no_memory ||
         error == asio::error::connection_reset || error == asio::error::try_again;
}

// start_mcp_server with the connections run on `connections` (each on a
// strand of its own) under `serving`'s limits. The accept loop runs on the
// calling coroutine's executor, which must be a strand when `serving` is
// stopped from another thread.
asio::awaitable<void> serve(uint16_t port, SharedState state, std::function<void(bool bound)> on_bound,
                            asio::any_io_executor connections, std::shared_ptr<Serving> serving) {
  auto executor = co_await asio::this_coro::executor;
  const std::string address = "127.0.0.1:" + std::to_string(port);

  // Shared with the closing posted by a stop, which may run after this ends.
  auto listener = std::make_shared<tcp::acceptor>(executor);
  tcp::acceptor& acceptor = *listener;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  beast::error_code error;
  // Opened close-on-exec: programs this process starts (the window's web
  // processes, the PDF tools) must not hold the agent port, or it stays taken
  // after the program has ended and a new start cannot listen on it.
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listening < 0) error = beast::error_code(errno, beast::system_category());
  if (!error) acceptor.assign(endpoint.protocol(), listening, error);
  if (error && listening >= 0) ::close(listening);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    log_event(LogLevel::Error, "Failed to bind MCP Server to " + address + ": " + error.message());
    if (on_bound) on_bound(false);
    co_return;
  }
  log_event(LogLevel::Info, "MCP Server listening on " + address);
  if (on_bound) on_bound(true);

  serving->set_acceptor([executor, listener] {
    asio::post(executor, [listener] {
      beast::error_code ignored;
      listener->close(ignored);
    });
  });
  struct Ended {
    Serving& serving;
    ~Ended() { serving.acceptor_ended(); }
  } ended{*serving};
  if (serving->stopping()) co_return;

  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(connections),
                                                        asio::redirect_error(asio::use_awaitable, error));
    if (serving->stopping()) co_return;
    if (error && is_transient(error)) {
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    if (error) {
      log_event(LogLevel::Error, "MCP Server error: " + error.message());
      co_return;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);  // as the listening socket
    auto connection = std::make_shared<Connection>(std::move(socket));
    if (!serving->admit(connection)) continue;  // closed with `connection`
    // A fault of one connection ends that connection only.
    asio::co_spawn(connection->stream.get_executor(), serve_connection(connection, state, port, serving),
                   asio::detached);
  }
}

}  // namespace

asio::awaitable<void> start_mcp_server(uint16_t port, SharedState state, std::function<void(bool bound)> on_bound) {
  auto executor = co_await asio::this_coro::executor;
  co_await serve(port, std::move(state), std::move(on_bound), executor, std::make_shared<Serving>(ServerLimits{}));
}

// ---- Runtime

struct McpServer::Runtime {
  Runtime(std::shared_ptr<const OcrBackend> backend, ServerLimits limits)
      : backend(std::move(backend)),
        worker_count(std::max(2u, std::thread::hardware_concurrency())),
        serving(std::make_shared<Serving>(limits)),
        io(static_cast<int>(worker_count)),
        // Recognitions wait here, not queue, whatever the number of cores;
        // each one also spreads its arithmetic over the tensor library's threads.
        blocking_pool(std::max<std::size_t>(16, std::thread::hardware_concurrency())),
        state(std::make_shared<ServerState>(this->backend, blocking_pool.get_executor())) {}

  void set_listening(bool bound) {
    {
      std::lock_guard lock(mutex);
      if (listening != Listening::Pending) return;
      listening = bound ? Listening::Bound : Listening::Ended;
    }
    changed.notify_all();
  }

  const std::shared_ptr<const OcrBackend> backend;
  const unsigned worker_count;
  const std::shared_ptr<Serving> serving;

  enum class Listening { Pending, Bound, Ended };
  std::mutex mutex;
  std::condition_variable changed;
  Listening listening = Listening::Pending;

  // Declared before the pool so that it is destroyed after it: recognitions
  // still running hand their results to the connections' executor.
  asio::io_context io;
  asio::thread_pool blocking_pool;
  const SharedState state;
};

McpServer::McpServer(std::shared_ptr<const OcrBackend> backend, ServerLimits limits)
    : runtime_(std::make_unique<Runtime>(std::move(backend), limits)) {}

McpServer::~McpServer() {
  stop();
  runtime_->blocking_pool.join();
}

void McpServer::run(uint16_t port) {
  Runtime& runtime = *runtime_;
  asio::co_spawn(asio::make_strand(runtime.io),
                 serve(port, runtime.state, [&runtime](bool bound) { runtime.set_listening(bound); },
                       runtime.io.get_executor(), runtime.serving),
                 [&runtime](std::exception_ptr) {
                   // Serving ended by itself: nothing is left to wait for. A stop
                   // lets the connections still open finish instead.
                   if (!runtime.serving->stopping()) runtime.io.stop();
                 });

  std::vector<std::thread> workers;
  try {
    for (unsigned i = 1; i < runtime.worker_count; ++i) workers.emplace_back([&runtime] { runtime.io.run(); });
    runtime.io.run();
  } catch (...) {
    runtime.io.stop();
    for (std::thread& worker : workers) worker.join();
    runtime.set_listening(false);
    throw;
  }
  for (std::thread& worker : workers) worker.join();
  runtime.set_listening(false);
}

void McpServer::stop() { runtime_->io.stop(); }

bool McpServer::shutdown(std::chrono::milliseconds grace) {
  Runtime& runtime = *runtime_;
  runtime.serving->begin_stop();
  const bool finished = runtime.serving->wait_until_ended(grace);
  if (!finished) runtime.state->temp_files.remove_all();
  runtime.io.stop();
  return finished;
}

bool McpServer::wait_until_listening() {
  Runtime& runtime = *runtime_;
  std::unique_lock lock(runtime.mutex);
  runtime.changed.wait(lock, [&runtime] { return runtime.listening != Runtime::Listening::Pending; });
  return runtime.listening == Runtime::Listening::Bound;
}

McpServerThread::McpServerThread(uint16_t port, std::shared_ptr<const OcrBackend> backend) {
  try {
    server_ = std::make_unique<McpServer>(std::move(backend));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "The MCP Server runtime failed: %s\n", error.what());
    return;
  }
  thread_ = std::thread([server = server_.get(), port] {
    try {
      server->run(port);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "The MCP Server runtime failed: %s\n", error.what());
    }
  });
}

McpServerThread::~McpServerThread() { shutdown(); }

bool McpServerThread::shutdown(std::chrono::milliseconds grace) {
  if (finished_) return *finished_;
  finished_ = !server_ || server_->shutdown(grace);
  if (thread_.joinable()) {
    if (*finished_) {
      thread_.join();
    } else {
      // Its calls still use the server: both are left to the process's end.
      thread_.detach();
      (void)server_.release();
    }
  }
  return *finished_;
}

std::unique_ptr<McpServerThread> spawn_mcp_server_thread(uint16_t port, std::shared_ptr<const OcrBackend> backend) {
  return std::make_unique<McpServerThread>(port, std::move(backend));
}

}  // namespace kovi::mcp
