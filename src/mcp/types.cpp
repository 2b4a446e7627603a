#include "mcp/types.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <vector>

namespace kovi::mcp {

// ---- Log

namespace {

// Never destroyed: the server thread may still log while the process exits.
std::mutex& sink_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<const LogSink>& installed_sink() {
  static auto* sink = new std::shared_ptr<const LogSink>;
  return *sink;
}

}  // namespace

void set_log_sink(LogSink sink) {
  auto installed = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  installed_sink() = std::move(installed);
}

void log_event(LogLevel level, const std::string& text) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = installed_sink();
  }
  // Called outside the lock: a slow sink must not serialise the requests that log.
  if (sink) (*sink)(level, text);
}

// ---- Writing responses

namespace {

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string to_json_text(const JsonRpcResponse& response) {
  std::string out = R"({"jsonrpc":"2.0")";
  if (response.id) out += R"(,"id":)" + dump(*response.id);
  if (response.result) out += R"(,"result":)" + dump(*response.result);
  if (response.error) {
    const JsonRpcError& error = *response.error;
    out += R"(,"error":{"code":)" + std::to_string(error.code);
    out += R"(,"message":)" + dump(nlohmann::json(error.message));
    if (error.data) out += R"(,"data":)" + dump(*error.data);
    out += "}";
  }
  out += "}";
  return out;
}

// ---- Reading requests

namespace {

// Walks the body for the JSON reader while counting the bytes it has taken, so
// that faults found in the reader's callback can be placed by line and column.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, std::size_t* taken) : at_(at), taken_(taken) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_;
  std::size_t* taken_;
};

// " at line L column C" for the last byte of body[0, end).
std::string place(std::string_view body, std::size_t end) {
  std::size_t last = end == 0 ? 0 : end - 1;
  last = std::min(last, body.empty() ? 0 : body.size() - 1);
  std::string_view before = body.substr(0, last);
  std::size_t line = 1 + std::count(before.begin(), before.end(), '\n');
  std::size_t newline = before.rfind('\n');
  std::size_t column = newline == std::string_view::npos ? last + 1 : last - newline;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + value.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

bool is_member(const std::string& key) {
  return key == "jsonrpc" || key == "id" || key == "method" || key == "params";
}

bool must_be_text(const std::string& key) { return key == "jsonrpc" || key == "method"; }

// The deepest nesting of arrays and objects a request may have.
constexpr int kMaxNesting = 512;

// What the reader's callback learns about the top-level object: the first
// fault in document order, and where the object ends.
struct TopLevelScan {
  std::string_view body;
  std::size_t taken = 0;
  bool root_is_object = false;
  std::size_t root_start = 0;
  std::size_t root_end = 0;
  std::string key;  // the member of the top-level object being read
  std::vector<std::string> seen;
  std::optional<std::string> fault;

  void fail(std::string text, std::size_t end) {
    if (!fault) fault = std::move(text) + place(body, end);
  }

  bool on_event(int depth, nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    // Copying, writing and logging a value recurse once per level; a body
    // nested deeper than anything an agent sends is refused while it is read,
    // before a deep value exists.
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxNesting) {
      throw RequestReadError(RequestReadError::Kind::Syntax, "recursion limit exceeded" + place(body, taken));
    }
    if (depth == 0) {
      if (event == Event::object_start || event == Event::array_start || event == Event::value) {
        if (root_start == 0) root_start = taken;
        root_is_object = root_is_object || event == Event::object_start;
      }
      if (event == Event::object_end) root_end = taken;
      return true;
    }
    if (depth != 1 || !root_is_object) return true;
    if (event == Event::key) {
      key = parsed.get<std::string>();
      if (is_member(key)) {
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
          fail("duplicate field `" + key + "`", taken);
        }
        seen.push_back(key);
      }
      return true;
    }
    if (!must_be_text(key)) return true;
    if (event == Event::value && !parsed.is_string()) {
      // A number is known to have ended only once the byte after it was taken.
      std::size_t end = parsed.is_number() ? taken - 1 : taken;
      fail(key + ": invalid type: " + describe(parsed) + ", expected a string", end);
    } else if (event == Event::object_start) {
      fail(key + ": invalid type: map, expected a string", taken);
    } else if (event == Event::array_start) {
      fail(key + ": invalid type: sequence, expected a string", taken);
    }
    return true;
  }
};

// The reader's message without its "[json.exception.parse_error.101] " tag.
std::string syntax_description(const nlohmann::json::exception& error) {
  std::string text = error.what();
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

std::optional<nlohmann::json> unless_null(nlohmann::json* member) {
  if (member == nullptr || member->is_null()) return std::nullopt;
  return std::move(*member);
}

}  // namespace

JsonRpcRequest parse_json_rpc_request(std::string_view body) {
  TopLevelScan scan;
  scan.body = body;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(
        CountingIterator(body.data(), &scan.taken), CountingIterator(body.data() + body.size(), &scan.taken),
        [&scan](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          return scan.on_event(depth, event, parsed);
        });
  } catch (const nlohmann::json::parse_error& error) {
    throw RequestReadError(RequestReadError::Kind::Syntax, syntax_description(error));
  } catch (const nlohmann::json::exception& error) {
    // A number beyond the range of a double ("1e400") is the reader's only other fault.
    throw RequestReadError(RequestReadError::Kind::Syntax, syntax_description(error) + place(body, scan.taken));
  }

  using Kind = RequestReadError::Kind;
  if (!value.is_object()) {
    throw RequestReadError(Kind::Shape, "invalid type: " + describe(value) +
                                            ", expected a JSON-RPC request object" +
                                            place(body, scan.root_start));
  }
  if (scan.fault) throw RequestReadError(Kind::Shape, *scan.fault);
  for (const char* name : {"jsonrpc", "method"}) {
    if (!value.contains(name)) {
      throw RequestReadError(Kind::Shape,
                             std::string("missing field `") + name + "`" + place(body, scan.root_end));
    }
  }

  auto member = [&value](const char* name) -> nlohmann::json* {
    auto found = value.find(name);
    return found == value.end() ? nullptr : &*found;
  };
  JsonRpcRequest request;
  request.jsonrpc = value["jsonrpc"].get<std::string>();
  request.id = unless_null(member("id"));
  request.method = value["method"].get<std::string>();
  request.params = unless_null(member("params"));
  return request;
}

}  // namespace kovi::mcp
