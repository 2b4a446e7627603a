#include "updater/updater.h"

#include "updater/updater_signature.h"

#include "core/base/process_files.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

namespace kovi::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kManifestLimit = 1 << 20;
constexpr long kMaxRedirects = 10;

std::string os_error() { return std::strerror(errno); }

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// ---- One HTTPS GET through libcurl.

struct Receiver {
  // The most body bytes taken: a larger declared length is refused before the
  // body is read, and a body without one is stopped once it passes the limit.
  uint64_t limit;
  std::string over_limit;  // the reason given then
  std::function<void(std::optional<uint64_t>)> on_start;  // once, when the final body begins
  std::function<void(std::string_view)> on_chunk;
};

struct TransferState {
  CURL* curl = nullptr;
  const Receiver* receiver = nullptr;
  const std::atomic<bool>* cancelled = nullptr;
  bool started = false;
  uint64_t received = 0;
  std::optional<std::string> refusal;  // the transfer was stopped for this reason
  std::exception_ptr thrown;           // a receiver's exception, rethrown after cleanup
};

// Starts the body once the final response is known to be a 200.
bool start_body(TransferState& state) {
  long status = 0;
  curl_easy_getinfo(state.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    state.refusal = "HTTP " + std::to_string(status);
    return false;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(state.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  state.started = true;
  state.receiver->on_start(length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length))
                                       : std::nullopt);
  return true;
}

// Refuses, at the end of the final response's head, a body declared larger than the limit.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const std::string_view line(data, size * count);
  if (line != "\r\n" && line != "\n") return size * count;
  long status = 0;
  curl_easy_getinfo(state.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(state.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (status == 200 && length >= 0 && static_cast<uint64_t>(length) > state.receiver->limit) {
    state.refusal = state.receiver->over_limit;
    return 0;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<TransferState*>(user);
  const std::size_t length = size * count;
  try {
    if (!state.started && !start_body(state)) return 0;
    if (length > state.receiver->limit - state.received) {
      state.refusal = state.receiver->over_limit;
      return 0;
    }
    state.received += length;
    state.receiver->on_chunk(std::string_view(data, length));
  } catch (...) {
    state.thrown = std::current_exception();
    return 0;
  }
  return length;
}

// Called by libcurl about once a second and with every chunk, connecting included.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<TransferState*>(user)->cancelled->load() ? 1 : 0;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// GETs `url`, feeding the body of a 200 answer to `receiver`. Any other answer, a
// body over the receiver's limit or a transport failure throws
// UpdateError(`failure` + cause); a receiver's own exception passes through unchanged.
void https_get(const std::string& url, const UpdaterSettings& settings, const std::string& failure,
               const std::atomic<bool>& cancelled, const Receiver& receiver) {
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw UpdateError(failure + "the HTTP client could not be initialised");
  char error_buffer[CURL_ERROR_SIZE] = {};
  TransferState state;
  state.curl = curl.get();
  state.receiver = &receiver;
  state.cancelled = &cancelled;
  const std::string user_agent = "kovi-desktop/" + settings.current_version;

  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // https only, redirects included: a plain-http hop would let anyone on the
  // path answer with another manifest.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) {
    // Only these authorities: no fallback to the system's directory of certificates.
    curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_file.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &state);

  const CURLcode rc = curl_easy_perform(handle);
  if (state.thrown) std::rethrow_exception(state.thrown);
  if (state.refusal) throw UpdateError(failure + *state.refusal);
  if (rc == CURLE_ABORTED_BY_CALLBACK) throw UpdateError(failure + "cancelled");
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    throw UpdateError(failure + "HTTP " + std::to_string(status));
  }
  if (rc != CURLE_OK) throw UpdateError(failure + (error_buffer[0] ? error_buffer : curl_easy_strerror(rc)));
  // An empty body calls no write function; the answer must still be a 200.
  if (!state.started && !start_body(state)) throw UpdateError(failure + *state.refusal);
}

// ---- Preconditions shared by check and install.

SemanticVersion running_version(const UpdaterSettings& settings) {
  const std::optional<SemanticVersion> version = parse_version(settings.current_version);
  if (!version) {
    throw UpdateError("The running version \"" + settings.current_version +
                      "\" is not a semantic version");
  }
  return *version;
}

uint64_t package_limit(const UpdaterSettings& settings) {
  if (settings.max_package_bytes == 0) {
    throw UpdateError(std::string("No usable update package size limit is configured: ") +
                      kMaxPackageBytesVariable + " must be a positive number of bytes");
  }
  return settings.max_package_bytes;
}

PublicKey configured_key(const UpdaterSettings& settings) {
  try {
    return parse_public_key(settings.pubkey);
  } catch (const SignatureError& error) {
    throw UpdateError(std::string("No usable update public key is configured: ") + error.what());
  }
}

// Whether this user may put a new program in place of `target`: write access to
// the file and to its directory (the rename needs the latter). A program that a
// package installed (/usr/bin/kovi, owned by root) fails this for every other
// user; for root it fails only on a read-only file system.
bool replaceable_by_this_user(const fs::path& target) {
  return ::access(target.c_str(), W_OK) == 0 && ::access(target.parent_path().c_str(), W_OK) == 0;
}

// ---- The new program file beside the installed one.

class StagedFile {
 public:
  explicit StagedFile(const fs::path& target) {
    // What processes that ended mid-download (killed, crashed, or closed while a
    // download ran) left beside `target` goes first.
    remove_ended_processes_files(target.parent_path(), staged_program_prefix(target));
    fd_ = open_process_tagged_file(target.parent_path(), staged_program_prefix(target), O_RDWR, 0600, path_);
    if (fd_ < 0) {
      throw UpdateError("Failed to install the update: cannot create a file beside " +
                        target.string() + ": " + os_error());
    }
  }
  ~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw UpdateError("Failed to install the update: cannot write the new program: " + os_error());
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::size_t>(n);
    }
  }

  // Calls `use` with the whole content, mapped from the file just written.
  void with_content(const std::function<void(std::string_view)>& use) const {
    if (size_ == 0) return use({});
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED) {
      throw UpdateError("Failed to install the update: cannot read the new program: " + os_error());
    }
    struct Unmap {
      void* map;
      std::size_t size;
      ~Unmap() { ::munmap(map, size); }
    } unmap{map, size_};
    use(std::string_view(static_cast<const char*>(map), size_));
  }

  // Gives the file `mode`, flushes it and renames it over `target`.
  void commit(const fs::path& target, mode_t mode) {
    if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0) {
      throw UpdateError("Failed to install the update: " + os_error());
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw UpdateError("Failed to install the update: " + os_error());
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      throw UpdateError("Failed to install the update: cannot replace " + target.string() + ": " +
                        os_error());
    }
    committed_ = true;
    // Make the rename itself durable; the new program is in place either way.
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::size_t size_ = 0;
  bool committed_ = false;
};

// ---- One install at a time in the process: the installs would share the target.

std::atomic<bool> g_installing{false};

class InstallLock {
 public:
  InstallLock() : owned_(!g_installing.exchange(true)) {}
  ~InstallLock() {
    if (owned_) g_installing.store(false);
  }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  bool owned() const { return owned_; }

 private:
  bool owned_;
};

}  // namespace

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

std::optional<Update> Updater::check() {
  const SemanticVersion current = running_version(settings_);
  configured_key(settings_);
  package_limit(settings_);
  if (settings_.endpoints.empty()) throw UpdateError("No update address is configured");

  std::optional<UpdateError> last_failure;
  for (const std::string& endpoint : settings_.endpoints) {
    try {
      if (!is_https(endpoint)) {
        throw UpdateError("The update manifest address is not https: " + endpoint);
      }
      std::string body;
      const std::string failure = "Failed to fetch the update manifest: ";
      https_get(endpoint, settings_, failure, cancelled_,
                {kManifestLimit, "the manifest is larger than 1 MiB", [](std::optional<uint64_t>) {},
                 [&](std::string_view chunk) { body.append(chunk); }});
      Manifest manifest;
      try {
        manifest = parse_manifest(body, settings_.platform);
      } catch (const ManifestError& error) {
        throw UpdateError(std::string("Invalid update manifest: ") + error.what());
      }

      std::optional<Update> found;
      if (compare_versions(manifest.parsed_version, current) > 0) {
        if (manifest.url.empty()) {
          throw UpdateError("Invalid update manifest: version " + manifest.version +
                            " has no package for " + settings_.platform);
        }
        found = Update{manifest.version,    settings_.current_version, manifest.pub_date,
                       manifest.notes,      manifest.url,              manifest.signature,
                       std::move(manifest.raw),
                       !replaceable_by_this_user(settings_.install_path)};
      }
      std::lock_guard lock(pending_mutex_);
      pending_ = found;
      return found;
    } catch (const UpdateError& error) {
      last_failure = error;
    }
  }
  throw *last_failure;
}

void Updater::download_and_install(const DownloadListener& listener) {
  std::optional<Update> update;
  {
    std::lock_guard lock(pending_mutex_);
    update = pending_;
  }
  if (!update) throw UpdateError("No update to install: check for updates first");
  download_and_install(*update, listener);
}

void Updater::download_and_install(const Update& update, const DownloadListener& listener) {
  const InstallLock lock;
  if (!lock.owned()) throw UpdateError("An update is already being installed");

  // Everything that can be refused without the package is refused before any byte is fetched.
  const SemanticVersion current = running_version(settings_);
  const std::optional<SemanticVersion> offered = parse_version(update.version);
  if (!offered) throw UpdateError("Update refused: \"" + update.version + "\" is not a semantic version");
  if (compare_versions(*offered, current) <= 0) {
    throw UpdateError("Update refused: version " + update.version +
                      " is not newer than the running version " + settings_.current_version);
  }
  if (!is_https(update.url)) throw UpdateError("Update refused: the package address is not https: " + update.url);
  if (update.signature.empty()) throw UpdateError("Update refused: the package has no signature");
  const PublicKey key = configured_key(settings_);
  const uint64_t limit = package_limit(settings_);

  const fs::path& target = settings_.install_path;
  if (target.empty()) throw UpdateError("Failed to install the update: the program's own file is unknown");
  struct stat info;
  if (::stat(target.c_str(), &info) != 0) {
    throw UpdateError("Failed to install the update: " + target.string() + ": " + os_error());
  }
  if (!S_ISREG(info.st_mode)) {
    throw UpdateError("Failed to install the update: " + target.string() + " is not a regular file");
  }
  if (!replaceable_by_this_user(target)) {
    throw UpdateError("The system's package manager updates this installation: " + target.string() +
                      " is not writable by this user");
  }

  StagedFile staged(target);
  listener({DownloadEvent::Kind::Connecting, std::nullopt, 0});
  https_get(update.url, settings_, "Failed to download the update: ", cancelled_,
            {limit, "the package is larger than the limit of " + std::to_string(limit) + " bytes",
             [&](std::optional<uint64_t> length) {
               listener({DownloadEvent::Kind::Started, length, 0});
             },
             [&](std::string_view chunk) {
               staged.append(chunk);
               listener({DownloadEvent::Kind::Progress, std::nullopt, chunk.size()});
             }});
  listener({DownloadEvent::Kind::Finished, std::nullopt, 0});

  staged.with_content([&](std::string_view package) {
    try {
      verify_signature(package, update.signature, key);
    } catch (const SignatureError& error) {
      throw UpdateError(std::string("Update signature check failed: ") + error.what());
    }
  });
  staged.commit(target, info.st_mode & 07777);
}

void Updater::cancel() { cancelled_.store(true); }

nlohmann::json check_answer(const std::optional<Update>& update) {
  if (!update) return nullptr;
  nlohmann::json answer = nlohmann::json::object();
  answer["version"] = update->version;
  answer["currentVersion"] = update->current_version;
  answer["date"] = update->date ? nlohmann::json(*update->date) : nlohmann::json(nullptr);
  answer["body"] = update->notes ? nlohmann::json(*update->notes) : nlohmann::json(nullptr);
  answer["rawJson"] = update->raw_manifest;
  answer["packageManaged"] = update->package_managed;
  return answer;
}

nlohmann::json channel_message(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::Connecting:
      return {{"event", "Connecting"}};
    case DownloadEvent::Kind::Started:
      return {{"event", "Started"},
              {"data", {{"contentLength", event.content_length ? nlohmann::json(*event.content_length)
                                                               : nlohmann::json(nullptr)}}}};
    case DownloadEvent::Kind::Progress:
      return {{"event", "Progress"}, {"data", {{"chunkLength", event.chunk_length}}}};
    case DownloadEvent::Kind::Finished:
      break;
  }
  return {{"event", "Finished"}};
}

}  // namespace kovi::updater
