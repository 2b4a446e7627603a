/*
 * Downloads one model file over HTTP with libcurl and resumes from what an earlier try left in the
 * partial file. download_model_file claims the partial path, lets a Download fill it and renames
 * it to the final path. Inside, run() takes the resume offset from the file's size and attempt()
 * makes one request, during which libcurl calls on_header and on_body on the same thread. These
 * callbacks cannot throw through libcurl, so they record the outcome in failure_ or restart_ and
 * stop the transfer; attempt() then turns it into an exception or a second request.
 */
#include "download.h"

#include "app_dirs.h"
#include "command_error.h"
#include "file_io.h"
#include "http_status.h"
#include "model_files.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace kovi {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
constexpr long kMaxRedirects = 10;
constexpr auto kReportInterval = std::chrono::milliseconds(100);

// Reads errno, so it has to be called directly after the call that failed, before anything else
// can change it.
std::string os_error() { return error_text(std::error_code(errno, std::system_category())); }

// ---- One download per partial file at a time, across the process.

std::mutex g_running_mutex;
// Holds the normalised partial paths now being downloaded; access goes through g_running_mutex.
std::set<std::string> g_running;

// The claim is the insertion itself: insert reports false when the key is already there, so
// checking and claiming are one step under the lock. A refused object must not erase the key on
// destruction, as that would release the claim of the download still running.
class RunningDownload {
 public:
  explicit RunningDownload(std::string key) : key_(std::move(key)) {
    std::lock_guard lock(g_running_mutex);
    claimed_ = g_running.insert(key_).second;
  }
  ~RunningDownload() {
    if (!claimed_) return;
    std::lock_guard lock(g_running_mutex);
    g_running.erase(key_);
  }
  bool claimed() const { return claimed_; }

 private:
  std::string key_;
  bool claimed_ = false;
};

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
    // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so an http address
    // without a port and the same one with port 80 compare equal.
    if (curl_url_get(parsed.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    *out = value;
    // libcurl allocated the text, so it is released with curl_free after the copy.
    curl_free(value);
  }
  return origin;
}

// `location` (absolute or relative) resolved against `base`.
std::optional<std::string> resolve_url(const char* base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  // Setting a URL on a handle that already holds one resolves it like a link: with a base path of
  // /x/y, the location "z" gives /x/z. An absolute location replaces the base.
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
  // The scheme is part of the origin, so a step from https down to http is refused even on the
  // same host, while plain http may move within its own host and port.
  return source && *source == *target;
}

// "bytes 100-199/200" gives 100.
std::optional<uint64_t> content_range_start(const std::string& value) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.compare(0, kUnit.size(), kUnit) != 0) return std::nullopt;
  std::size_t pos = kUnit.size();
  if (pos >= value.size() || value[pos] < '0' || value[pos] > '9') return std::nullopt;
  uint64_t start = 0;
  for (; pos < value.size() && value[pos] >= '0' && value[pos] <= '9'; ++pos) {
    const auto digit = static_cast<uint64_t>(value[pos] - '0');
    // Tests for overflow before it can happen. After 1844674407370955161 a digit 5 still fits and
    // gives UINT64_MAX; with a digit 6 the bound drops to 1844674407370955160 and the value is
    // refused.
    if (start > (UINT64_MAX - digit) / 10) return std::nullopt;
    start = start * 10 + digit;
  }
  if (pos >= value.size() || value[pos] != '-') return std::nullopt;
  return start;
}

// "bytes 100-199/200" gives 200; an unknown size ("/*") or no size gives nullopt.
std::optional<uint64_t> content_range_total(const std::string& value) {
  const std::size_t slash = value.rfind('/');
  if (slash == std::string::npos || slash + 1 >= value.size()) return std::nullopt;
  uint64_t total = 0;
  for (std::size_t pos = slash + 1; pos < value.size(); ++pos) {
    if (value[pos] < '0' || value[pos] > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(value[pos] - '0');
    if (total > (UINT64_MAX - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  return total;
}

// The value of a header line whose name (with its colon, lower case) is `name`.
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
  // Header names are compared without regard to case, as HTTP requires. The length test comes
  // first because the view has no terminator to stop the comparison.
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

class Download {
 public:
  // `app` and `settings` are held by reference and must outlive the object. `total` is the exact
  // size expected: both a shorter and a longer transfer end as errors.
  Download(AppHandle& app, ModelVariant variant, const DownloadSettings& settings,
           fs::path partial, uint64_t total)
      : app_(app), variant_(variant), settings_(settings), partial_(std::move(partial)),
        total_(total) {}

  // Transfers the whole file into the partial path; throws CommandError.
  void run();
  void emit(const char* stage, uint64_t downloaded);

  // libcurl's callbacks: each header line, and each chunk of the body.
  std::size_t on_header(char* data, std::size_t length, CURL* curl);
  std::size_t on_body(const char* data, std::size_t length);

 private:
  // One GET. Returns true when the response asks for a new request from byte 0.
  bool attempt();
  bool on_head(CURL* curl);
  void start_over();
  Clock::time_point now() const { return settings_.clock ? settings_.clock() : Clock::now(); }

  AppHandle& app_;
  ModelVariant variant_;
  const DownloadSettings& settings_;
  fs::path partial_;
  uint64_t total_;
  // Counts the bytes of the partial file, including those from earlier runs, and so is also the
  // offset at which the next request resumes.
  uint64_t downloaded_ = 0;

  // State of the current attempt.
  int fd_ = -1;
  bool body_started_ = false;    // the final response head was accepted
  bool restart_ = false;         // the answer asks for a new request from byte 0
  bool discard_response_ = false; // this response's bytes cannot be part of the file
  uint64_t response_start_ = 0;   // bytes on disk before this response's body
  std::optional<std::string> failure_;
  std::string content_range_;
  std::string location_;
  Clock::time_point last_report_;
};

// libcurl hands a callback one user pointer, so this carries both the object and the handle that
// on_head asks for the status and the current URL.
struct CallbackContext {
  Download* download;
  CURL* curl;
};

std::size_t header_trampoline(char* data, std::size_t size, std::size_t count, void* user);
std::size_t body_trampoline(char* data, std::size_t size, std::size_t count, void* user);

void Download::emit(const char* stage, uint64_t downloaded) {
  // The cast cuts the fraction off: 150 of 400 bytes is 37.5 and is reported as 37. A total of 0
  // is handled apart to avoid dividing by it.
  const uint32_t progress =
      total_ == 0 ? 0
                  : static_cast<uint32_t>(static_cast<double>(downloaded) /
                                          static_cast<double>(total_) * 100.0);
  Json payload = Json::object();
  payload["downloaded"] = downloaded;
  payload["progress"] = progress;
  payload["stage"] = stage;
  payload["total"] = total_;
  payload["variant"] = std::string(to_name(variant_));
  emit_event(app_, "model-download-progress", payload);
}

void Download::start_over() {
  // The file and the counter are reset together, because the counter decides both the Range header
  // and whether the file is appended to.
  remove_quietly(partial_);
  downloaded_ = 0;
}

// The head of the final response: decide whether its body goes to the file.
bool Download::on_head(CURL* curl) {
  // Returning false makes on_header stop the transfer. Before that, either failure_ holds the
  // error text or restart_ asks for a new request.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return true;  // an interim response; the real one follows

  // A redirect without a Location header, or a 304, gives nothing to follow and falls through to
  // the HTTP error below.
  if (status >= 300 && status < 400 && status != 304 && !location_.empty()) {
    char* current = nullptr;
    // The effective URL is that of the current hop, which is the right base for a relative
    // location and the origin to compare with after several redirects.
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &current);
    const std::optional<std::string> target =
        current ? resolve_url(current, location_) : std::nullopt;
    if (target && may_follow(current, *target)) return true;  // libcurl follows it
    failure_ = "Failed to connect: redirect to " + target.value_or(location_) +
               " refused: only https addresses are followed";
    return false;
  }

  bool append = false;
  if (status == 206) {
    const std::optional<uint64_t> start = content_range_start(content_range_);
    // With 400 bytes on disk the request asked for "bytes=400-", so only a range that starts at
    // 400 continues the file. A request for the whole file accepts a 206 only if it starts at 0.
    if (!start || *start != downloaded_) {
      // The range is not the one asked for: appending it would corrupt the file.
      if (downloaded_ > 0) {
        start_over();
        restart_ = true;
      } else {
        failure_ = "Download failed: HTTP 206 Partial Content with Content-Range \"" +
                   content_range_ + "\" for a request of the whole file";
      }
      return false;
    }
    const std::optional<uint64_t> size = content_range_total(content_range_);
    // A different size means that the server holds another file than the expected one. A size it
    // does not state is let through, and the final count in attempt() still applies.
    if (size && *size != total_) {
      failure_ = "Download failed: the server's file has " + std::to_string(*size) +
                 " bytes, not the expected " + std::to_string(total_);
      return false;
    }
    append = downloaded_ > 0;
  } else if (status >= 200 && status < 300) {
    if (downloaded_ > 0) start_over();  // the server ignored the range and sends everything
  } else if (status == 416 && downloaded_ > 0) {
    // The server has nothing at this offset. A partial file that already has the full length ends
    // up here too, since its range begins just past the last byte.
    start_over();
    restart_ = true;
    return false;
  } else {
    failure_ = "Download failed: HTTP " + std::to_string(status) + " " +
               std::string(http_reason_phrase(status));
    return false;
  }

  if (append) {
    // No O_CREAT: when appending, the file with the earlier bytes must still be there.
    fd_ = ::open(partial_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) failure_ = "Failed to open file: " + os_error();
  } else {
    fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) failure_ = "Failed to create file: " + os_error();
  }
  if (fd_ < 0) return false;
  // Taken after a possible start_over, so it is 400 when a response continues 400 bytes and 0 when
  // it brings the whole file.
  response_start_ = downloaded_;
  // Set only once the file is open, so on_body writes only to a valid descriptor.
  body_started_ = true;
  last_report_ = now();
  return true;
}

// libcurl passes one complete header line per call, for every response of a redirect chain. The
// fields are collected until the blank line that ends the head, and on_head then judges them
// together.
std::size_t Download::on_header(char* data, std::size_t length, CURL* curl) {
  const std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after a redirect or an interim response).
    content_range_.clear();
    location_.clear();
  } else if (line == "\r\n" || line == "\n") {
    // Any count other than `length` makes libcurl abort the transfer, so 0 serves as the stop
    // signal.
    return on_head(curl) ? length : 0;
  } else if (auto value = header_value(line, "content-range:")) {
    content_range_ = *value;
  } else if (auto value = header_value(line, "location:")) {
    location_ = *value;
  }
  return length;
}

std::size_t Download::on_body(const char* data, std::size_t length) {
  if (!body_started_) return length;  // body of a response that is followed or refused
  // Tested before writing: with 900 of 1000 bytes present, a chunk of 200 is refused whole. The
  // rest of this response is then doubtful too, so discard_response_ has attempt() take it all
  // back out of the file.
  if (downloaded_ + length > total_) {
    failure_ = "Download error: the server sent more than the expected " + std::to_string(total_) +
               " bytes";
    discard_response_ = true;
    return 0;
  }
  for (std::size_t written = 0; written < length;) {
    // write may take fewer bytes than offered, so the loop goes on from where it stopped, and
    // repeats a call that a signal interrupted.
    const ssize_t n = ::write(fd_, data + written, length - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure_ = "Write error: " + os_error();
      return 0;
    }
    written += static_cast<std::size_t>(n);
  }
  // Advanced only after the whole chunk is written. After a write error the file may hold more
  // than this count, but a later run takes the offset from the file's size.
  downloaded_ += length;
  const Clock::time_point t = now();
  // The cast drops fractions and the comparison is strict, so a report needs at least 101 ms since
  // the last one.
  if (std::chrono::duration_cast<std::chrono::milliseconds>(t - last_report_) > kReportInterval) {
    emit("downloading", downloaded_);
    last_report_ = t;
  }
  return length;
}

bool Download::attempt() {
  // run() may call this twice, so everything about the previous response is reset. downloaded_ is
  // kept on purpose, as it decides whether a range is requested.
  fd_ = -1;
  body_started_ = restart_ = discard_response_ = false;
  failure_.reset();
  content_range_.clear();
  location_.clear();

  // Declared before the handle, which uses them until it is cleaned up.
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  const auto add_header = [&](const std::string& header) {
    // The append returns the head of the list, usually the same pointer. Releasing it first keeps
    // reset from freeing the list it is about to store.
    headers.reset(curl_slist_append(headers.release(), header.c_str()));
  };
  add_header("Accept: */*");
  add_header("Accept-Language: en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7");
  add_header("Referer: " + model_hub_referer(settings_.hub));
  // With 400 bytes on disk this sends "bytes=400-", the 401st byte onward, because offsets count
  // from 0.
  if (downloaded_ > 0) add_header("Range: bytes=" + std::to_string(downloaded_) + "-");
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
  // libcurl follows redirects by itself, but only after on_head has seen the redirect's head and
  // let it pass.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps libcurl from using signals for its timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Gives up when less than one byte per second arrives for the whole stall time, which libcurl
  // takes in seconds. There is no limit on the total time, so a slow download that keeps moving
  // goes on.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.stall_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, header_trampoline);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &context);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, body_trampoline);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &context);

  const CURLcode rc = curl_easy_perform(handle);

  // Every byte written so far stays on disk for the next resume.
  if (fd_ >= 0) {
    const bool complete = rc == CURLE_OK && !failure_ && downloaded_ == total_;
    // Only a complete file is flushed to disk, because only that one is about to be renamed to its
    // final name.
    if (complete && ::fsync(fd_) != 0 && !failure_) failure_ = "Write error: " + os_error();
    if (::close(fd_) != 0 && !failure_) failure_ = "Write error: " + os_error();
    fd_ = -1;
  }
  // Checked before rc: when a callback stops the transfer, libcurl reports just a general write
  // error, while failure_ names the cause.
  if (failure_) {
    // The bytes before this response came from another one and stay for the next resume.
    if (discard_response_) {
      // If 400 bytes were there and this response added 300 before it was rejected, the file is
      // cut back to 400. With nothing before it, or if the cut fails, the file is removed.
      if (response_start_ == 0 || ::truncate(partial_.c_str(), static_cast<off_t>(response_start_)) != 0) {
        remove_quietly(partial_);
      }
    }
    throw CommandError(*failure_);
  }
  // Also ahead of the rc check, since the stop that asked for a restart made rc an error.
  if (restart_) return true;
  if (rc != CURLE_OK) {
    const std::string cause = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    throw CommandError((body_started_ ? "Download error: " : "Failed to connect: ") + cause);
  }
  if (!body_started_) throw CommandError("Failed to connect: no response from the server");
  // libcurl can report success for a body that simply ended early, for instance one sent without a
  // length. The partial file stays and the next call resumes it.
  if (downloaded_ != total_) {
    throw CommandError("Download error: the download ended after " + std::to_string(downloaded_) +
                       " of " + std::to_string(total_) + " bytes");
  }
  return false;
}

void Download::run() {
  struct stat info;
  // Without a partial file stat fails and downloaded_ stays 0, which leads to a request for the
  // whole file.
  if (::stat(partial_.c_str(), &info) == 0) downloaded_ = static_cast<uint64_t>(info.st_size);
  // A partial file longer than the whole file cannot be its beginning.
  if (downloaded_ > total_) start_over();
  emit("connecting", downloaded_);
  // A refused or mismatched range starts over from byte 0 once; the new
  // request carries no Range, so it cannot ask to start over again.
  if (attempt() && attempt()) {
    throw CommandError("Download error: the server refused a request without a range");
  }
}

std::size_t header_trampoline(char* data, std::size_t size, std::size_t count, void* user) {
  auto* context = static_cast<CallbackContext*>(user);
  return context->download->on_header(data, size * count, context->curl);
}

std::size_t body_trampoline(char* data, std::size_t size, std::size_t count, void* user) {
  auto* context = static_cast<CallbackContext*>(user);
  return context->download->on_body(data, size * count);
}

// libcurl's global setup must come before the first handle. call_once makes downloads that start
// at the same moment wait until it is done.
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

  // Held until the function returns, so the claim covers the rename as well. The path is
  // normalised so that different spellings of it give the same key.
  const RunningDownload running(partial_path.lexically_normal().string());
  if (!running.claimed()) {
    throw CommandError("Download already in progress: " + std::string(to_name(variant)));
  }
  // Looked up after the claim, so a call that follows a finished download finds its file. No
  // progress event is sent in this case.
  if (path_exists(final_path)) return path_to_text(final_path);

  const uint64_t total =
      settings.expected_size ? settings.expected_size(variant) : model_file(variant).size_bytes;
  Download download(app, variant, settings, partial_path, total);
  download.run();

  // The final path appears only after run() has confirmed the full size, so an interrupted
  // download remains under the partial name.
  if (::rename(partial_path.c_str(), final_path.c_str()) != 0) {
    throw CommandError("Failed to finalize: " + os_error());
  }
  // Sent after the rename, so that a listener that reacts to "done" finds the file in place.
  download.emit("done", total);
  return path_to_text(final_path);
}

}  // namespace kovi
