#include "core/models/download.h"

#include "core/base/command_error.h"
#include "core/base/http_status.h"
#include "core/models/model_files.h"
#include "core/store/app_dirs.h"
#include "core/store/file_io.h"
#include "engine/error.h"
#include "engine/files/gguf.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace kovi {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
constexpr long kMaxRedirects = 10;
constexpr auto kReportInterval = std::chrono::milliseconds(100);

std::string os_error() { return error_text(std::error_code(errno, std::system_category())); }

// ---- One download per partial file at a time, across the process. A call for
// a partial file whose download runs joins it: it waits for that download's end
// and answers what it answers, with no request or event of its own. (A page
// reloaded while its download runs asks again, and learns the end, failure
// included, only from its own call: a failure sends no event.)

std::mutex g_running_mutex;
std::map<std::string, std::shared_future<std::string>> g_running;

// Runs `download` as the one download of `key`, or, while another call runs
// it, calls `joining` and answers that call's path or throws its exception.
std::string run_or_join(const std::string& key, const std::function<void()>& joining,
                        const std::function<std::string()>& download) {
  std::promise<std::string> outcome;
  {
    std::unique_lock lock(g_running_mutex);
    const auto running = g_running.find(key);
    if (running != g_running.end()) {
      const std::shared_future<std::string> joined = running->second;
      lock.unlock();
      joining();
      return joined.get();
    }
    g_running.emplace(key, outcome.get_future().share());
  }
  // The entry goes before the outcome is handed over: a call that comes later
  // starts a download of its own rather than join one that has ended.
  const auto leave = [&] {
    std::lock_guard lock(g_running_mutex);
    g_running.erase(key);
  };
  try {
    std::string path = download();
    leave();
    outcome.set_value(path);
    return path;
  } catch (...) {
    leave();
    outcome.set_exception(std::current_exception());
    throw;
  }
}

// ---- URL origins, for the redirect rule.

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const char* url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return std::nullopt;
  Origin origin;
  const std::pair<CURLUPart, std::string*> parts[] = {
      {CURLUPART_SCHEME, &origin.scheme}, {CURLUPART_HOST, &origin.host}, {CURLUPART_PORT, &origin.port}};
  for (const auto& [part, out] : parts) {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    *out = value;
    curl_free(value);
  }
  return origin;
}

// `location` (absolute or relative) resolved against `base`.
std::optional<std::string> resolve_url(const char* base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base, 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string resolved = text;
  curl_free(text);
  return resolved;
}

// A redirect is followed to an https address, or within the origin it came from.
bool may_follow(const char* from, const std::string& to) {
  const std::optional<Origin> target = origin_of(to.c_str());
  if (!target) return false;
  if (target->scheme == "https") return true;
  const std::optional<Origin> source = origin_of(from);
  return source && *source == *target;
}

// A whole text of decimal digits that fits in 64 bits.
std::optional<uint64_t> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// "bytes 100-199/200" gives 100.
std::optional<uint64_t> content_range_start(std::string_view value) {
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const std::size_t dash = value.find('-');
  return dash == std::string_view::npos ? std::nullopt : parse_decimal(value.substr(0, dash));
}

// "bytes 100-199/200" and "bytes */200" give 200; an unknown size ("/*") or no size gives nullopt.
std::optional<uint64_t> content_range_total(std::string_view value) {
  const std::size_t slash = value.rfind('/');
  return slash == std::string_view::npos ? std::nullopt : parse_decimal(value.substr(slash + 1));
}

// The value of a header line whose name (with its colon, lower case) is `name`.
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
  if (line.size() < name.size() || strncasecmp(line.data(), name.data(), name.size()) != 0) {
    return std::nullopt;
  }
  std::string_view value = line.substr(name.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  return std::string(value);
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// Every model file begins with these bytes; an answer that does not (an error
// page sent with status 200, say) is not the file.
constexpr std::string_view kGgufMagic = "GGUF";
// The page puts "Download failed: " before every failure text of the download,
// so none of them begins with it.
constexpr const char* kNotAModel = "The server's file is not a GGUF model file";

// What the partial file was begun from, kept in "<partial file>.size" so that a
// later call can tell whether the server still has that file: the whole file's
// size and, on a second line when its answer had one, the validator that an
// If-Range can name. A record of the size alone has no validator; a partial
// file without a record was begun against the published size. The record is
// written after the partial file has been emptied for a new answer and before
// any of that answer's bytes, and it is removed together with the partial file.
struct BegunFrom {
  uint64_t size = 0;
  std::optional<std::string> validator;
};

fs::path record_path(const fs::path& partial) { return fs::path(partial) += ".size"; }

// A header value that can go back into a request as it is: no control characters.
bool sendable(std::string_view value) {
  return !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

std::optional<BegunFrom> read_record(const fs::path& partial) {
  std::error_code error;
  const std::optional<std::string> text = read_whole_file(record_path(partial), error);
  if (!text) return std::nullopt;
  const std::size_t newline = text->find('\n');
  const std::optional<uint64_t> size = parse_decimal(std::string_view(*text).substr(0, newline));
  if (!size) return std::nullopt;
  BegunFrom record{*size, std::nullopt};
  if (newline != std::string::npos && sendable(std::string_view(*text).substr(newline + 1))) {
    record.validator = text->substr(newline + 1);
  }
  return record;
}

std::string record_text(const BegunFrom& record) {
  return std::to_string(record.size) + (record.validator ? "\n" + *record.validator : "");
}

// What an If-Range may name of an answer: its ETag when strong; its Last-Modified
// only when it has no ETag at all. A weak ETag never matches a range request,
// and beside one a date may not stand in for it; such a file resumes on its size alone.
std::optional<std::string> validator_of(const std::string& etag, const std::string& last_modified) {
  if (!etag.empty()) return !etag.starts_with("W/") && sendable(etag) ? std::optional(etag) : std::nullopt;
  return sendable(last_modified) ? std::optional(last_modified) : std::nullopt;
}

// Whether the first `size` bytes of `partial` can begin a model file. A file
// that cannot be read is left for the append to report.
bool begins_like_gguf(const fs::path& partial, uint64_t size) {
  const int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char head[kGgufMagic.size()];
  const ssize_t n = ::pread(fd, head, std::min<uint64_t>(size, sizeof head), 0);
  ::close(fd);
  return n < 0 || std::string_view(head, static_cast<std::size_t>(n)) ==
                      kGgufMagic.substr(0, static_cast<std::size_t>(n));
}

std::string seconds_text(std::chrono::seconds limit) {
  return std::to_string(limit.count()) + (limit.count() == 1 ? " second" : " seconds");
}

class Download {
 public:
  Download(AppHandle& app, ModelVariant variant, const DownloadSettings& settings,
           fs::path partial, uint64_t published_size)
      : app_(app), variant_(variant), settings_(settings), partial_(std::move(partial)),
        published_size_(published_size) {}

  // Transfers the whole file into the partial path and checks it the way the
  // loader reads it; throws CommandError.
  void run();
  // The "done" event, with the bytes of the file that run() finished.
  void emit_done() { send("done", downloaded_, 100); }

  // libcurl's callbacks: each header line, and each chunk of the body.
  std::size_t on_header(char* data, std::size_t length, CURL* curl);
  std::size_t on_body(const char* data, std::size_t length);

 private:
  // One GET. Returns true when the response asks for a new request from byte 0.
  bool attempt();
  CURLcode perform(CURL* handle);
  bool on_head(CURL* curl);
  bool same_file_as_before(uint64_t declared);
  bool continues_partial(std::optional<uint64_t> declared) const;
  bool begin_replacement();
  bool write_chunk(const char* data, std::size_t length);
  void check_model_file();
  void discard_partial();
  void emit(const char* stage, uint64_t downloaded);
  void send(const char* stage, uint64_t downloaded, uint32_t progress);
  Clock::time_point now() const { return settings_.clock ? settings_.clock() : Clock::now(); }

  AppHandle& app_;
  ModelVariant variant_;
  const DownloadSettings& settings_;
  fs::path partial_;
  uint64_t published_size_;  // the total the events show
  uint64_t on_disk_ = 0;     // bytes of the partial file when the call began
  BegunFrom begun_from_;     // what the partial file on disk was begun from
  bool resume_ = false;      // the next request asks for the rest of the partial file
  uint64_t downloaded_ = 0;  // bytes of the file that the current answer builds
  // The first file size an answer of this call declared; every later answer must agree.
  std::optional<uint64_t> first_declared_;

  // State of the current attempt.
  int fd_ = -1;
  bool body_started_ = false;     // the final response head was accepted
  bool restart_ = false;          // the answer asks for a new request from byte 0
  bool discard_response_ = false; // this response's bytes cannot be part of the file
  uint64_t response_start_ = 0;   // bytes on disk before this response's body
  uint64_t file_size_ = 0;        // the size the file must end at, as its server declares it
  std::optional<std::string> response_validator_;
  // A replacing answer's first bytes, held until they show the magic: the
  // partial file on disk stays as it is until then.
  std::string held_;
  std::optional<std::string> failure_;
  std::string content_range_, content_length_, location_, etag_, last_modified_;
  Clock::time_point last_report_;
  Clock::time_point last_byte_;  // on the steady clock, for the stall limit
};

struct CallbackContext {
  Download* download;
  CURL* curl;
};

std::size_t header_trampoline(char* data, std::size_t size, std::size_t count, void* user);
std::size_t body_trampoline(char* data, std::size_t size, std::size_t count, void* user);

void Download::send(const char* stage, uint64_t downloaded, uint32_t progress) {
  Json payload = Json::object();
  payload["downloaded"] = downloaded;
  payload["progress"] = progress;
  payload["stage"] = stage;
  payload["total"] = published_size_;
  payload["variant"] = std::string(to_name(variant_));
  emit_event(app_, "model-download-progress", payload);
}

void Download::emit(const char* stage, uint64_t downloaded) {
  const uint32_t progress =
      published_size_ == 0 ? 0
                           : static_cast<uint32_t>(static_cast<double>(downloaded) /
                                                   static_cast<double>(published_size_) * 100.0);
  send(stage, downloaded, progress);
}

void Download::discard_partial() {
  remove_quietly(partial_);
  remove_quietly(record_path(partial_));
}

// All answers of one call describe one file: a size that differs from an
// earlier answer's means the server contradicts itself (or the file changed
// between two requests a moment apart), and neither answer can be trusted.
bool Download::same_file_as_before(uint64_t declared) {
  if (!first_declared_) first_declared_ = declared;
  if (*first_declared_ == declared) return true;
  failure_ = "The server's file changed size between requests, from " +
             std::to_string(*first_declared_) + " to " + std::to_string(declared) + " bytes";
  return false;
}

// Whether the bytes on disk can be the beginning of the file that a resumed
// answer continues: the partial file was begun against a file of the size the
// answer declares (another size is another file), and it starts like a model file.
bool Download::continues_partial(std::optional<uint64_t> declared) const {
  return declared.value_or(begun_from_.size) == begun_from_.size && begins_like_gguf(partial_, on_disk_);
}

// The head of the final response: decide whether its body goes to the file.
// Nothing on disk changes here: an answer that does not continue the partial
// file replaces it only once its body has shown the magic (begin_replacement).
bool Download::on_head(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return true;  // an interim response; the real one follows

  if (status >= 300 && status < 400 && status != 304 && !location_.empty()) {
    char* current = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &current);
    const std::optional<std::string> target =
        current ? resolve_url(current, location_) : std::nullopt;
    if (target && may_follow(current, *target)) return true;  // libcurl follows it
    failure_ = "Failed to connect: redirect to " + target.value_or(location_) +
               " refused: only https addresses are followed";
    return false;
  }

  // The whole file's size as this answer declares it: a partial answer and a
  // refused range give it in Content-Range, a whole answer as its length.
  std::optional<uint64_t> declared;
  if (status == 206 || status == 416) {
    declared = content_range_total(content_range_);
  } else if (status >= 200 && status < 300) {
    declared = parse_decimal(content_length_);
  }
  if (declared && !same_file_as_before(*declared)) return false;

  bool append = false;  // else the body replaces the partial file, from byte 0
  if (status == 206) {
    const std::optional<uint64_t> start = content_range_start(content_range_);
    if (!start || *start != (resume_ ? on_disk_ : 0)) {
      // The range is not the one asked for: appending it would corrupt the file.
      if (resume_) {
        restart_ = true;
      } else {
        failure_ = "HTTP 206 Partial Content with Content-Range \"" + content_range_ +
                   "\" for a request of the whole file";
      }
      return false;
    }
    if (resume_ && !continues_partial(declared)) {
      restart_ = true;
      return false;
    }
    append = resume_;
  } else if (status >= 200 && status < 300) {
    // The whole file: a first request, a server that ignores the range, or
    // (to an If-Range) a file that changed since the partial file was begun.
  } else if (status == 416 && resume_) {
    restart_ = true;
    return false;
  } else {
    failure_ = "HTTP " + std::to_string(status) + " " + std::string(http_reason_phrase(status));
    return false;
  }

  // A server that declares no size is held to the published one.
  file_size_ = declared.value_or(append ? begun_from_.size : published_size_);
  if (append) {
    fd_ = ::open(partial_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) {
      failure_ = "Failed to open file: " + os_error();
      return false;
    }
  }
  downloaded_ = append ? on_disk_ : 0;
  response_validator_ = validator_of(etag_, last_modified_);
  response_start_ = downloaded_;
  body_started_ = true;
  last_report_ = now();
  return true;
}

// A replacing answer has shown the magic: the partial file gives way to it. The
// file is emptied before the record names the new answer, so that a process
// ending in between leaves an empty partial file, never old bytes under a new
// validator.
bool Download::begin_replacement() {
  fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    failure_ = "Failed to create file: " + os_error();
    return false;
  }
  begun_from_ = {file_size_, response_validator_};
  const std::error_code error = replace_file_atomically(record_path(partial_), record_text(begun_from_));
  if (error) {
    failure_ = "Failed to create file: " + error_text(error);
    discard_response_ = true;
    return false;
  }
  return true;
}

std::size_t Download::on_header(char* data, std::size_t length, CURL* curl) {
  last_byte_ = Clock::now();
  const std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after a redirect or an interim response).
    content_range_.clear();
    content_length_.clear();
    location_.clear();
    etag_.clear();
    last_modified_.clear();
  } else if (line == "\r\n" || line == "\n") {
    return on_head(curl) ? length : 0;
  } else if (auto value = header_value(line, "content-range:")) {
    content_range_ = *value;
  } else if (auto value = header_value(line, "content-length:")) {
    content_length_ = *value;
  } else if (auto value = header_value(line, "location:")) {
    location_ = *value;
  } else if (auto value = header_value(line, "etag:")) {
    etag_ = *value;
  } else if (auto value = header_value(line, "last-modified:")) {
    last_modified_ = *value;
  }
  return length;
}

std::size_t Download::on_body(const char* data, std::size_t length) {
  last_byte_ = Clock::now();
  if (!body_started_) return length;  // body of a response that is followed or refused
  const uint64_t position = downloaded_ + held_.size();  // where `data` begins in the file
  if (position + length > file_size_) {
    failure_ = "Download error: the server sent more than the " + std::to_string(file_size_) +
               " bytes of the file";
    discard_response_ = true;
    return 0;
  }
  if (position < kGgufMagic.size()) {
    const auto n = static_cast<std::size_t>(std::min<uint64_t>(length, kGgufMagic.size() - position));
    if (std::string_view(data, n) != kGgufMagic.substr(static_cast<std::size_t>(position), n)) {
      failure_ = kNotAModel;
      discard_response_ = true;
      return 0;
    }
  }
  if (fd_ >= 0) return write_chunk(data, length) ? length : 0;
  held_.append(data, length);
  if (held_.size() < kGgufMagic.size()) return length;
  if (!begin_replacement()) return 0;
  const std::string first = std::move(held_);
  held_.clear();
  return write_chunk(first.data(), first.size()) ? length : 0;
}

bool Download::write_chunk(const char* data, std::size_t length) {
  for (std::size_t written = 0; written < length;) {
    const ssize_t n = ::write(fd_, data + written, length - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure_ = "Write error: " + os_error();
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  downloaded_ += length;
  const Clock::time_point t = now();
  if (std::chrono::duration_cast<std::chrono::milliseconds>(t - last_report_) > kReportInterval) {
    emit("downloading", downloaded_);
    last_report_ = t;
  }
  return true;
}

// Runs the transfer. The stall limit counts from the last byte that arrived:
// libcurl's own low-speed limit averages over its window, so a connection
// that went silent after a burst would pass it several times over.
CURLcode Download::perform(CURL* handle) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), handle) != CURLM_OK) {
    throw CommandError("Failed to create client: the HTTP client could not be initialised");
  }
  const std::chrono::seconds limit = settings_.stall_timeout;
  // Woken at a tenth of the limit at the latest, so that a stall is seen soon after it passes.
  const auto wait_ms = static_cast<int>(std::clamp<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(limit).count() / 10, 10, 1000));
  last_byte_ = Clock::now();
  CURLcode result = CURLE_OK;
  for (bool done = false; !done;) {
    int running = 0;
    const CURLMcode code = curl_multi_perform(multi.get(), &running);
    const char* phase = body_started_ ? "Download error: " : "Failed to connect: ";
    if (code != CURLM_OK) {
      failure_ = phase + std::string(curl_multi_strerror(code));
      break;
    }
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (Clock::now() - last_byte_ >= limit) {
      failure_ = phase + ("no data arrived for " + seconds_text(limit));
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
  }
  curl_multi_remove_handle(multi.get(), handle);
  return result;
}

bool Download::attempt() {
  fd_ = -1;
  body_started_ = restart_ = discard_response_ = false;
  failure_.reset();
  held_.clear();
  content_range_.clear();
  content_length_.clear();
  location_.clear();
  etag_.clear();
  last_modified_.clear();

  // Declared before the handle, which uses them until it is cleaned up.
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  const auto add_header = [&](const std::string& header) {
    headers.reset(curl_slist_append(headers.release(), header.c_str()));
  };
  add_header("Accept: */*");
  add_header("Accept-Language: en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7");
  add_header("Referer: " + model_hub_referer(settings_.hub));
  if (resume_) {
    add_header("Range: bytes=" + std::to_string(on_disk_) + "-");
    // The rest of the file only if it is still the one the partial file was
    // begun from; for another (a re-upload of the same size, say) the whole new one.
    if (begun_from_.validator) add_header("If-Range: " + *begun_from_.validator);
  }
  if (!headers) throw CommandError("Failed to create client: out of memory");

  const std::string url = model_download_url(settings_.hub, variant_);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw CommandError("Failed to create client: the HTTP client could not be initialised");
  CURL* handle = curl.get();
  CallbackContext context{this, handle};
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, header_trampoline);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &context);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, body_trampoline);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &context);

  const CURLcode rc = perform(handle);

  // Every byte written so far stays on disk for the next resume.
  const bool wrote = fd_ >= 0;
  if (wrote) {
    const bool complete = rc == CURLE_OK && !failure_ && downloaded_ == file_size_;
    if (complete && ::fsync(fd_) != 0 && !failure_) failure_ = "Write error: " + os_error();
    if (::close(fd_) != 0 && !failure_) failure_ = "Write error: " + os_error();
    fd_ = -1;
  }
  if (failure_) {
    // The bytes before this response came from another one and stay for the next resume.
    if (discard_response_ && wrote) {
      if (response_start_ == 0 || ::truncate(partial_.c_str(), static_cast<off_t>(response_start_)) != 0) {
        discard_partial();
      }
    }
    throw CommandError(*failure_);
  }
  if (restart_) {
    resume_ = false;
    return true;
  }
  if (rc != CURLE_OK) {
    const std::string cause = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    throw CommandError((body_started_ ? "Download error: " : "Failed to connect: ") + cause);
  }
  if (!body_started_) throw CommandError("Failed to connect: no response from the server");
  const uint64_t received = downloaded_ + held_.size();
  if (received != file_size_) {
    throw CommandError("Download error: the download ended after " + std::to_string(received) +
                       " of " + std::to_string(file_size_) + " bytes");
  }
  // A whole answer shorter than the magic never reached the file.
  if (!wrote) throw CommandError(kNotAModel);
  return false;
}

// The finished file as the loader will read it: header, metadata and tensor
// directory parse, and every tensor's data lies inside the file. The file ends
// where its server (or without a declared size, the published size) says the
// file ends, so no later request could add to one that fails: it goes.
void Download::check_model_file() {
  try {
    GGUFReader::open(partial_).check_tensor_data();
  } catch (const EngineError& e) {
    discard_partial();
    throw CommandError(e.what());
  }
}

void Download::run() {
  struct stat info;
  if (::stat(partial_.c_str(), &info) == 0) on_disk_ = static_cast<uint64_t>(info.st_size);
  begun_from_ = on_disk_ > 0 ? read_record(partial_).value_or(BegunFrom{published_size_, std::nullopt})
                             : BegunFrom{published_size_, std::nullopt};
  // A partial file longer than the whole file cannot be its beginning: the file
  // is asked for from byte 0, and replaces it once it shows it is a model file.
  resume_ = on_disk_ > 0 && on_disk_ <= begun_from_.size;
  emit("connecting", resume_ ? on_disk_ : 0);
  // A refused or mismatched range starts over from byte 0 once; the new
  // request carries no Range, so it cannot ask to start over again.
  if (attempt() && attempt()) {
    throw CommandError("Download error: the server refused a request without a range");
  }
  check_model_file();
}

std::size_t header_trampoline(char* data, std::size_t size, std::size_t count, void* user) {
  auto* context = static_cast<CallbackContext*>(user);
  return context->download->on_header(data, size * count, context->curl);
}

std::size_t body_trampoline(char* data, std::size_t size, std::size_t count, void* user) {
  auto* context = static_cast<CallbackContext*>(user);
  return context->download->on_body(data, size * count);
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string download_model_file(AppHandle& app, ModelVariant variant,
                                const DownloadSettings& settings) {
  init_curl_once();
  const fs::path models_dir = get_models_dir(app);
  const fs::path final_path = final_model_path(models_dir, variant);
  const fs::path partial_path = partial_model_path(models_dir, variant);

  const auto joining = [&] {
    if (settings.on_join) settings.on_join(variant);
  };
  return run_or_join(partial_path.lexically_normal().string(), joining, [&] {
    if (path_exists(final_path)) return path_to_text(final_path);

    const uint64_t published =
        settings.published_size ? settings.published_size(variant) : model_file(variant).size_bytes;
    Download download(app, variant, settings, partial_path, published);
    download.run();

    if (::rename(partial_path.c_str(), final_path.c_str()) != 0) {
      throw CommandError("Failed to finalize: " + os_error());
    }
    remove_quietly(record_path(partial_path));
    download.emit_done();
    return path_to_text(final_path);
  });
}

}  // namespace kovi
