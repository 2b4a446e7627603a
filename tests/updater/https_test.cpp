// The updater end to end against an HTTPS server on 127.0.0.1 whose certificate
// comes from a certificate authority made by the test; the updater trusts only it.
#include "core/base/process_files.h"
#include "minisign_fixture.h"
#include "support/deadline.h"
#include "support/temp_dir.h"
#include "tls_fixture.h"
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

namespace kovi::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = DownloadEvent::Kind;

// Used both for the server's route and for the endpoint in settings(), so the two always agree.
constexpr const char* kManifestPath = "/releases/latest/download/latest.json";

// A linear congruential generator with a fixed seed, so each run gets the same package. The
// unsigned product wraps modulo 2^32, and the top byte is taken because the low bits of such a
// generator repeat after short periods.
std::string generated_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

// A file that cannot be opened reads as an empty string, so a missing program shows up as a failed
// comparison, not as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the caller goes on.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Serves the manifest and the package. The package can be cut off after a
// number of bytes, or held back until the test releases it.
class UpdateServer {
 public:
  // The routes are registered before the server starts listening. Their handlers capture `this`
  // and run on the server's threads, so the object must stay where it is until the destructor has
  // joined the thread.
  explicit UpdateServer(const testing::TestTls& tls)
      : server_(tls.server_certificate.get(), tls.server_key.get()) {
    server_.Get(kManifestPath, [this](const httplib::Request&, httplib::Response& res) {
      ++manifest_requests_;
      res.status = manifest_status_;
      res.set_content(manifest_, "application/json");
    });
    server_.Get("/missing.json", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
    });
    // Leads from https to plain http. The handler reads port_ when a request comes, by which time
    // the constructor has set it.
    server_.Get("/moved.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(port_) + kManifestPath);
    });
    // A redirect without a host stays on this https server, so following it is allowed.
    server_.Get("/download/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/download/kovi");
    });
    server_.Get("/download/kovi", [this](const httplib::Request&, httplib::Response& res) {
      serve_package(res);
    });
    // Binding first makes the chosen port known before the thread starts. The constructor then
    // waits until the server runs, so a test can connect at once and stop() in the destructor
    // meets a running server.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The order matters: a handler still held in serve_package() would keep the server busy until
  // its deadline, so it is released first. stop() then makes listen_after_bind() return, which
  // lets the join finish.
  ~UpdateServer() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

  // Both members are plain and read by the handler without a lock, so call this only while no
  // manifest request is under way.
  void set_manifest(std::string text, int status = 200) {
    manifest_ = std::move(text);
    manifest_status_ = status;
  }
  void set_package(std::string bytes) { package_ = std::move(bytes); }
  // Works only on the response with an announced length; the chunked one ignores it. SIZE_MAX
  // means no cut.
  void cut_after(std::size_t bytes) { cut_after_ = bytes; }
  // Sends the package in chunks without announcing its length.
  void send_chunked(bool chunked) { chunked_ = chunked; }
  // Must come before the request it is meant to hold. It ends nobody's wait, so it needs no
  // notification.
  void hold() { held_ = true; }
  // The flag changes under the mutex so that a handler which has just tested it, but does not
  // sleep yet, cannot miss the notification.
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until a package request has arrived (and is held, when holding).
  bool wait_for_package_request() {
    // False when the deadline passes first. The count is never reset, so after an earlier package
    // request this returns true at once.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kovi::testing::kDeadline, [&] { return package_requests_ > 0; });
  }
  int manifest_requests() const { return manifest_requests_; }
  int package_requests() const { return package_requests_; }

 private:
  // Runs on a server thread. It counts the request and wakes wait_for_package_request() before it
  // blocks, so a test can act while the download is known to be pending. The lock's scope ends
  // before the body is set up, and a hold that outlasts the deadline ends by itself.
  void serve_package(httplib::Response& res) {
    {
      std::unique_lock lock(mutex_);
      ++package_requests_;
      changed_.notify_all();
      changed_.wait_for(lock, kovi::testing::kDeadline, [&] { return !held_.load(); });
    }
    if (chunked_) {
      // The library calls the provider again and again with the number of bytes sent so far, until
      // done() ends the body. 300,000 bytes go out as four chunks of 65,536 and one of 37,856.
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= package_.size()) {
                                           sink.done();
                                         } else {
                                           sink.write(package_.data() + offset,
                                                      std::min<std::size_t>(package_.size() - offset, 65536));
                                         }
                                         return true;
                                       });
      return;
    }
    // Streamed in 64 KiB pieces with its length announced; a cut closes the
    // connection after `cut_after_` bytes.
    res.set_content_provider(package_.size(), "application/octet-stream",
                             [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // Returning false aborts the response short of its announced
                               // length. With a cut at 100,000 the pieces are 65,536 and 34,464
                               // bytes, and the third call stops here. The test also keeps
                               // `cut_after_ - offset` below from wrapping.
                               if (offset >= cut_after_) return false;
                               const std::size_t n =
                                   std::min({length, cut_after_ - offset, std::size_t{65536}});
                               sink.write(package_.data() + offset, n);
                               return true;
                             });
  }

  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::string manifest_;
  int manifest_status_ = 200;
  // The content providers read this while they stream, after the handler has returned, so it must
  // not be replaced during a response.
  std::string package_;
  std::size_t cut_after_ = SIZE_MAX;
  bool chunked_ = false;
  // Pairs with changed_ for the two waits. The flag and the counters are atomic as well, so hold()
  // and the getters can do without the lock.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> held_{false};
  std::atomic<int> manifest_requests_{0};
  std::atomic<int> package_requests_{0};
};

// The UpdateError that `action` throws, or "(no error)".
std::string error_of(const std::function<void()>& action) {
  // Only UpdateError is caught; an exception of another type passes through and fails the test
  // instead of being taken for a refusal.
  try {
    action();
  } catch (const UpdateError& error) {
    return error.what();
  }
  return "(no error)";
}

// Keeps the events of one download in the order they were reported, so tests can check the
// sequence and add up the bytes.
struct RecordedEvents {
  std::vector<DownloadEvent> events;
  // The listener points back at this object, which must outlive it. In
  // `download_and_install(RecordedEvents().listener())` the temporary lives until the end of the
  // full expression, so it covers the whole call.
  DownloadListener listener() {
    return [this](const DownloadEvent& event) { events.push_back(event); };
  }
  // Only Progress events carry body bytes; the other kinds add zero.
  uint64_t received() const {
    uint64_t total = 0;
    for (const DownloadEvent& e : events) total += e.kind == Kind::Progress ? e.chunk_length : 0;
    return total;
  }
};

// Gives each test its own directory, certificate authority, signing key and server. A test
// normally calls publish(), builds an Updater from settings(), calls check() and then installs;
// expect_untouched() afterwards shows that a failed install left the directory as SetUp() made it.
class UpdaterHttpsTest : public ::testing::Test {
 protected:
  // Mode 0751 differs from what a newly created file usually gets, so the install test can tell
  // kept permissions from default ones.
  void SetUp() override {
    write_file(ca_file_, tls_.ca_pem());
    write_file(program_, old_program_);
    ::chmod(program_.c_str(), 0751);
  }

  // Returns a fresh copy, so a test can change one value for its case without touching the others.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {server_.url(kManifestPath)};
    s.pubkey = testing::public_key_file(signer_);
    s.current_version = "0.1.0";
    s.platform = std::string(build_platform());
    s.install_path = program_;
    s.ca_file = ca_file_;
    // No test here waits for these limits: a held package, or a server slow to get a turn, must
    // not reach them first.
    s.connect_timeout = kovi::testing::kDeadline;
    s.stall_timeout = kovi::testing::kDeadline;
    return s;
  }

  // Publishes `version` with `package` at `path`, signed as `signature` says.
  void publish(const std::string& version, const std::string& package,
               const std::optional<std::string>& signature, const std::string& path = "/download/kovi") {
    // `path` is a path on this server when it starts with a slash, else a complete address. The
    // signature is passed in rather than computed from `package`, so a test can serve bytes that
    // do not match it; without one the key is left out of the entry altogether.
    server_.set_package(package);
    json entry = {{"url", path.starts_with("/") ? server_.url(path) : path}};
    if (signature) entry["signature"] = *signature;
    server_.set_manifest(json{{"version", version},
                              {"notes", "Sharper tables"},
                              {"pub_date", "2026-12-01T10:00:00Z"},
                              {"platforms", {{std::string(build_platform()), entry}}}}
                             .dump());
  }
  // The manifest carries the signature as base64, so what sign() returns is encoded once more
  // here.
  std::string signed_by_us(const std::string& package) const {
    return testing::to_base64(testing::sign(package, signer_));
  }

  // The refusal of `update`, which comes before the package is asked for.
  static std::string refusal(Updater& updater, const Update& update) {
    RecordedEvents recorded;
    // The overload that takes an Update needs no check() before it. An empty event list shows that
    // not even Connecting was reported.
    const std::string error = error_of([&] { updater.download_and_install(update, recorded.listener()); });
    EXPECT_TRUE(recorded.events.empty()) << error;
    return error;
  }

  // The installed program is the old one, with its permissions, and nothing else lies beside it.
  void expect_untouched() const {
    EXPECT_EQ(read_file(program_), old_program_);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    // The order of directory_iterator is unspecified, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    // The full list is compared, so a partial download left under whatever name fails the test.
    EXPECT_EQ(names, (std::vector<std::string>{"ca.pem", "kovi"}));
  }

  // Members are built in this order: the paths need dir_, and server_ needs tls_. Destruction runs
  // backwards, so the server has stopped before its certificates and the directory go away.
  testing::TempDir dir_;
  fs::path ca_file_ = dir_ / "ca.pem";
  fs::path program_ = dir_ / "kovi";
  std::string old_program_ = "old program";
  testing::TestTls tls_ = testing::make_test_tls();
  testing::SigningKey signer_ = testing::make_signing_key();
  UpdateServer server_{tls_};
  // Larger than one 64 KiB piece, so it arrives in several, and larger than the 100,000 bytes at
  // which tests limit or cut it.
  std::string package_ = generated_bytes(300'000);
};

TEST_F(UpdaterHttpsTest, FindsDownloadsVerifiesAndInstallsANewerRelease) {
  // The address redirects to /download/kovi, so this test also covers a redirect that stays on
  // https.
  publish("0.2.0", package_, signed_by_us(package_), "/download/moved");
  Updater updater(settings());
  const std::optional<Update> update = updater.check();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->version, "0.2.0");
  EXPECT_EQ(update->current_version, "0.1.0");
  EXPECT_EQ(update->notes, "Sharper tables");
  EXPECT_EQ(update->date, "2026-12-01T10:00:00Z");

  RecordedEvents recorded;
  updater.download_and_install(recorded.listener());
  // Connecting, Started, at least one Progress and Finished. How many Progress events come depends
  // on how the bytes arrive, so no exact number is expected.
  ASSERT_GE(recorded.events.size(), 4u);
  EXPECT_EQ(recorded.events[0].kind, Kind::Connecting);
  EXPECT_EQ(recorded.events[1].kind, Kind::Started);
  EXPECT_EQ(recorded.events[1].content_length, package_.size());
  EXPECT_EQ(recorded.events.back().kind, Kind::Finished);
  // Starts after Connecting and Started and leaves out the last event, so everything between must
  // be Progress.
  for (std::size_t i = 2; i + 1 < recorded.events.size(); ++i) {
    EXPECT_EQ(recorded.events[i].kind, Kind::Progress);
  }
  EXPECT_EQ(recorded.received(), package_.size());

  EXPECT_EQ(read_file(program_), package_);
  struct stat info;
  ASSERT_EQ(::stat(program_.c_str(), &info), 0);
  // The mask removes the file type from st_mode and keeps the permission bits together with
  // setuid, setgid and sticky.
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  // ca.pem and the program: the file the download was written to is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
}

TEST_F(UpdaterHttpsTest, TheSameOrAnOlderVersionIsNoUpdate) {
  Updater updater(settings());
  // Equal; equal, since build metadata does not count in the order of semantic versions; lower,
  // since a pre-release comes before its release; and plainly lower.
  for (const char* version : {"0.1.0", "0.1.0+rebuild", "0.1.0-rc.9", "0.0.9"}) {
    SCOPED_TRACE(version);
    publish(version, package_, signed_by_us(package_));
    EXPECT_FALSE(updater.check());
    // The overload without an Update installs what the last check() found, and here that is
    // nothing.
    EXPECT_EQ(error_of([&] { updater.download_and_install(RecordedEvents().listener()); }),
              "No update to install: check for updates first");
  }
  EXPECT_EQ(server_.package_requests(), 0);
  expect_untouched();
}

// A release without a package for this platform concerns it only when it is newer: no entry for
// it, a null entry, or an entry without an address.
TEST_F(UpdaterHttpsTest, AManifestWithoutThisPlatformIsAnErrorOnlyWhenNewer) {
  const std::string platform = settings().platform;
  // A complete entry, filed under another platform below, so a parser that took whichever package
  // it found would offer an update and fail the test.
  const json packages = json{{"url", server_.url("/download/kovi")}, {"signature", "c2ln"}};
  const std::pair<const char*, json> entries[] = {
      {"another platform's entry", json{{"other-os", packages}}},
      {"a null entry", json{{platform, nullptr}, {"other-os", packages}}},
      {"an entry without \"url\"", json{{platform, {{"signature", "c2ln"}}}}},
      {"an entry whose \"url\" is null", json{{platform, {{"url", nullptr}, {"signature", "c2ln"}}}}},
  };
  // The second member is the start of the expected error, or null where check() must quietly find
  // no update.
  const std::pair<const char*, const char*> versions[] = {
      {"0.1.0", nullptr},
      {"0.0.9", nullptr},
      {"0.2.0", "Invalid update manifest: version 0.2.0 has no package for "},
  };
  Updater updater(settings());
  for (const auto& [entry_name, platforms] : entries) {
    for (const auto& [version, error] : versions) {
      SCOPED_TRACE(std::string(entry_name) + ", version " + version);
      server_.set_manifest(json{{"version", version}, {"platforms", platforms}}.dump());
      if (error) {
        // The message ends with the platform's name, so it is compared in full.
        EXPECT_EQ(error_of([&] { updater.check(); }), error + platform);
      } else {
        std::optional<Update> update;
        EXPECT_NO_THROW(update = updater.check());
        EXPECT_FALSE(update);
      }
    }
  }
  EXPECT_EQ(server_.package_requests(), 0);
  expect_untouched();
}

// A package over the size limit is stopped: before its body when its length is
// announced, as soon as it passes the limit when not; nothing stays on disk.
TEST_F(UpdaterHttpsTest, APackageOverTheSizeLimitIsStopped) {
  publish("0.2.0", package_, signed_by_us(package_));
  UpdaterSettings s = settings();
  // A third of the package's size, so both ways of sending it go over the limit.
  s.max_package_bytes = 100'000;
  Updater updater(s);
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "length not announced" : "length announced");
    server_.send_chunked(chunked);
    ASSERT_TRUE(updater.check());
    RecordedEvents recorded;
    // Both ways end in the same message, so only the recorded events tell when the download
    // stopped.
    EXPECT_EQ(error_of([&] { updater.download_and_install(recorded.listener()); }),
              "Failed to download the update: the package is larger than the limit of 100000 bytes");
    ASSERT_FALSE(recorded.events.empty());
    EXPECT_EQ(recorded.events[0].kind, Kind::Connecting);
    if (chunked) {
      // With no length announced the download has to start: Started comes with an empty
      // content_length, and the reported bytes must still stay within the limit.
      ASSERT_GE(recorded.events.size(), 2u);
      EXPECT_EQ(recorded.events[1].content_length, std::nullopt);
      EXPECT_LE(recorded.received(), 100'000u);
    } else {
      // The announced 300,000 bytes are enough to refuse, so the events end with Connecting and
      // Started is never reported.
      EXPECT_EQ(recorded.events.size(), 1u) << "no byte of the body is taken";
    }
    for (const DownloadEvent& e : recorded.events) EXPECT_NE(e.kind, Kind::Finished);
    expect_untouched();
  }

  // A package of exactly the limit is installed.
  s.max_package_bytes = package_.size();
  // The limit itself is allowed. The loop ended with chunked sending switched on, so this install
  // counts the bytes as they come and must not stop at the last one.
  Updater at_limit(s);
  ASSERT_TRUE(at_limit.check());
  at_limit.download_and_install(RecordedEvents().listener());
  EXPECT_EQ(read_file(program_), package_);
}

TEST_F(UpdaterHttpsTest, RefusesBeforeDownloadingWhatCannotBeTrusted) {
  Updater updater(settings());
  // Built by hand instead of by check(), so the install has to make these checks itself. The two
  // empty values are the date and the notes.
  const Update base{"0.2.0", "0.1.0", std::nullopt, std::nullopt, server_.url("/download/kovi"),
                    signed_by_us(package_), json::object()};
  struct Case {
    const char* name;
    Update update;
    const char* message;
  };
  // Each copy differs from `base` in one field, so a refusal can only be due to that field.
  Update downgrade = base, same = base, plain_http = base, unsigned_package = base, nonsense = base;
  downgrade.version = "0.0.9";
  // A leading "v" is accepted and does not count: v0.1.0 equals 0.1.0 and so is not newer. The
  // message quotes the version as it was given.
  same.version = "v0.1.0";
  plain_http.url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/download/kovi";
  unsigned_package.signature = "";
  nonsense.version = "latest";
  const Case cases[] = {
      {"downgrade", downgrade, "Update refused: version 0.0.9 is not newer than the running version 0.1.0"},
      {"same", same, "Update refused: version v0.1.0 is not newer than the running version 0.1.0"},
      {"plain http", plain_http, "Update refused: the package address is not https: http://"},
      {"unsigned", unsigned_package, "Update refused: the package has no signature"},
      {"not a version", nonsense, "Update refused: \"latest\" is not a semantic version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = refusal(updater, c.update);
    // Only the beginning is compared, because some messages go on with details such as the address
    // with its port.
    EXPECT_TRUE(error.starts_with(c.message)) << error;
  }
  EXPECT_EQ(server_.package_requests(), 0);
  expect_untouched();
}

// Every refusal that needs no byte of the package comes before it is asked for, so
// what fails after Connecting, before the first byte as well, is the download.
TEST_F(UpdaterHttpsTest, SaysWhenThePackageIsAskedForAlsoWhenNoByteComes) {
  // The server has no route for this path and answers 404 by itself, so the manifest is in order
  // and only the package is missing.
  publish("0.2.0", package_, signed_by_us(package_), "/download/absent");
  Updater updater(settings());
  ASSERT_TRUE(updater.check());
  RecordedEvents recorded;
  EXPECT_EQ(error_of([&] { updater.download_and_install(recorded.listener()); }),
            "Failed to download the update: HTTP 404");
  // Started is not reported for an error response, so Connecting stays the only event.
  ASSERT_EQ(recorded.events.size(), 1u);
  EXPECT_EQ(recorded.events[0].kind, Kind::Connecting);
  expect_untouched();
}

TEST_F(UpdaterHttpsTest, RefusesPackagesWhoseSignatureFails) {
  std::string tampered = package_;
  // Flips a single bit in the middle. The length stays the same, so only the signature can give
  // the change away.
  tampered[150'000] ^= 0x20;
  // Its signature over the package is valid, but the key is not the one in settings(), and that
  // has a message of its own, apart from a mismatch.
  const testing::SigningKey stranger = testing::make_signing_key();
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    const char* message;
  };
  const Case cases[] = {
      {"one byte changed", tampered, signed_by_us(package_),
       "Update signature check failed: the signature does not match the package"},
      {"another key", package_, testing::to_base64(testing::sign(package_, stranger)),
       "Update signature check failed: the package is signed by another key"},
      {"malformed", package_, "c2lnbmF0dXJl", "Update signature check failed: the signature is not in minisign form"},
  };
  Updater updater(settings());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.2.0", c.served, c.signature);
    // Repeated for every case, because the install uses the signature that the last check() read
    // from the manifest.
    ASSERT_TRUE(updater.check());
    RecordedEvents recorded;
    const std::string error = error_of([&] { updater.download_and_install(recorded.listener()); });
    EXPECT_TRUE(error.starts_with(c.message)) << error;
    // The whole package arrived before the check refused it.
    EXPECT_EQ(recorded.received(), c.served.size());
    expect_untouched();
  }
}

TEST_F(UpdaterHttpsTest, AnInterruptedDownloadLeavesNothingBehind) {
  publish("0.2.0", package_, signed_by_us(package_));
  // The response still announces 300,000 bytes, so the client can tell that the body ended early.
  server_.cut_after(100'000);
  Updater updater(settings());
  ASSERT_TRUE(updater.check());
  RecordedEvents recorded;
  const std::string error = error_of([&] { updater.download_and_install(recorded.listener()); });
  EXPECT_TRUE(error.starts_with("Failed to download the update: ")) << error;
  // Started comes with the response's headers, before the cut. How many Progress events follow is
  // left open.
  ASSERT_GE(recorded.events.size(), 2u);
  EXPECT_EQ(recorded.events[1].kind, Kind::Started);
  EXPECT_NE(recorded.events.back().kind, Kind::Finished);
  EXPECT_LT(recorded.received(), package_.size());
  expect_untouched();

  // The next attempt starts from scratch and succeeds.
  server_.cut_after(SIZE_MAX);
  // No new check(): the updater keeps the update it found when an install fails, so a user can
  // simply try again.
  updater.download_and_install(RecordedEvents().listener());
  EXPECT_EQ(read_file(program_), package_);
}

TEST_F(UpdaterHttpsTest, SweepsWhatAnEndedProcessLeftBehindAndStepsOverTakenNames) {
  // The id of a process that has ended, and of one that still runs.
  const pid_t child = ::fork();
  // The child leaves through _exit, which skips the exit handlers and stream buffers copied from
  // the test. Waiting for it matters too: until it is reaped, an ended process still holds its id
  // and would look alive.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const fs::path dead = dir_ / (".kovi.update-" + std::to_string(child) + "-0");
  // The parent of the test runs on while the test does, so this stands for the partial file of
  // another running program.
  const fs::path alive = dir_ / (".kovi.update-" + std::to_string(::getppid()) + "-0");
  // What follows the prefix is no process id, so the sweep must leave this file alone.
  const fs::path other = dir_ / ".kovi.update-notes";
  // Under the name this process gives out next: what an earlier program with
  // this id left (a relaunch keeps it); during the run it may be in use.
  const std::string next = process_tagged_name("");
  // The name asked for above is used up, so the install gets the following number. If it was
  // "4711-5", the file is planted as ".kovi.update-4711-6".
  const std::size_t dash = next.find('-');
  const fs::path own = dir_ / (".kovi.update-" + next.substr(0, dash) + "-" +
                               std::to_string(std::stoul(next.substr(dash + 1)) + 1));
  for (const fs::path& p : {dead, alive, other, own}) write_file(p, "partial");

  publish("0.2.0", package_, signed_by_us(package_));
  Updater updater(settings());
  ASSERT_TRUE(updater.check());
  updater.download_and_install(RecordedEvents().listener());
  EXPECT_EQ(read_file(program_), package_);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(other));
  // Its content is unchanged, so the install neither wrote to the taken name nor swept it, but
  // moved on to another one.
  EXPECT_EQ(read_file(own), "partial");
}

TEST_F(UpdaterHttpsTest, OnlyOneInstallRunsAtATime) {
  publish("0.2.0", package_, signed_by_us(package_));
  // Set before the install starts, so that the first one stays in its download while the others
  // are tried.
  server_.hold();
  Updater updater(settings());
  ASSERT_TRUE(updater.check());
  // Runs on a thread of its own. An exception thrown there is kept in the future and comes out at
  // first.get().
  auto first = std::async(std::launch::async, [&] {
    updater.download_and_install(RecordedEvents().listener());
  });
  // Once the request has arrived, the first install is certainly under way; without this wait one
  // of the later calls could start before it.
  ASSERT_TRUE(server_.wait_for_package_request());

  // A second dialog's install, on the same updater or another one, is refused at once.
  Updater second(settings());
  // A check is still possible during an install. It also gives `second` an update, so its refusal
  // comes from the running install and not from having nothing to install.
  ASSERT_TRUE(second.check());
  for (Updater* u : {&updater, &second}) {
    EXPECT_EQ(error_of([&] { u->download_and_install(RecordedEvents().listener()); }),
              "An update is already being installed");
  }
  server_.release();
  EXPECT_NO_THROW(first.get());
  EXPECT_EQ(read_file(program_), package_);
  // One request in all: the refused installs asked for nothing.
  EXPECT_EQ(server_.package_requests(), 1);
}

TEST_F(UpdaterHttpsTest, CancellingStopsARunningDownloadAndLaterOnes) {
  publish("0.2.0", package_, signed_by_us(package_));
  server_.hold();
  Updater updater(settings());
  ASSERT_TRUE(updater.check());
  auto install = std::async(std::launch::async, [&] {
    return error_of([&] { updater.download_and_install(RecordedEvents().listener()); });
  });
  ASSERT_TRUE(server_.wait_for_package_request());
  // Called from the test's thread while the server holds back the response, so cancelling must
  // also end a wait in which no byte arrives.
  updater.cancel();
  // The wait has a limit, so an install that ignores cancel() is reported here instead of blocking
  // in get().
  ASSERT_EQ(install.wait_for(kovi::testing::kDeadline), std::future_status::ready);
  EXPECT_EQ(install.get(), "Failed to download the update: cancelled");
  // Cancelling is lasting: the same updater refuses later work too, also a check that would
  // otherwise succeed.
  EXPECT_EQ(error_of([&] { updater.check(); }), "Failed to fetch the update manifest: cancelled");
  server_.release();
  expect_untouched();
}

// Runs `action` in a child process that sees `path` (a file or a directory) on a
// read-only file system: a read-only bind mount in a mount namespace of its own,
// which only the child sees. Answers what `action` returned; nullopt when no such
// namespace can be made here. The child runs nothing but `action` after the fork.
constexpr int kNoNamespace = 3;
std::optional<std::string> in_read_only_view(const fs::path& path, const std::function<std::string()>& action) {
  // Memory is not shared after the fork, so the answer comes back through this pipe and the
  // outcome of the mounts through the exit status.
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  // Only the calling thread exists in the child. The HTTPS server goes on running in the parent
  // and answers the child's requests from there.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // Each step needs the one before, and the chain stops at the first failure. Making the mounts
    // private keeps the later ones from spreading to the parent's namespace. Binding the path onto
    // itself turns it into a mount of its own, and the read-only flag takes a second call, since a
    // first bind mount ignores it.
    const bool read_only =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
        ::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    // Without the read-only view the action must not run, as it would then install for real; the
    // exit status reports that case.
    const std::string answer = read_only ? action() : std::string();
    ssize_t ignored = ::write(out[1], answer.data(), answer.size());
    (void)ignored;
    ::_exit(read_only ? 0 : kNoNamespace);
  }
  ::close(out[1]);
  std::string answer;
  char buffer[512];
  // Reads until the child's end of the pipe closes. The parent has closed its own copy of that
  // end, without which read() would never report the end. Reading comes before waitpid so that a
  // long answer cannot block the child on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only the agreed status means that the namespace could not be made. A crash or another status
  // is a test failure, reported below.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
  return answer;
}

// A program this user may not replace, like the one a package installs, is left to the
// system's package manager: the check still offers the release and says so, and the install
// says who updates this installation before it fetches anything.
TEST_F(UpdaterHttpsTest, AProgramThisUserCannotReplaceIsLeftToThePackageManager) {
  publish("0.2.0", package_, signed_by_us(package_));
  const std::string message = "The system's package manager updates this installation: " +
                              program_.string() + " is not writable by this user";
  // Counts the cases that could really run; which ones do depends on the user and on the system.
  int exercised = 0;

  // Without write permission on the file alone, and on the file and its directory (a package's
  // case); root may write anyway.
  for (const mode_t directory_mode : {0755, 0555}) {
    // Root is not bound by permission bits, so these cases would prove nothing.
    if (::geteuid() == 0) break;
    SCOPED_TRACE(directory_mode == 0755 ? "program without write permission" : "neither may be written");
    ::chmod(program_.c_str(), 0555);
    ::chmod(dir_.path().c_str(), directory_mode);
    Updater updater(settings());
    const std::optional<Update> update = updater.check();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->version, "0.2.0");
    EXPECT_TRUE(update->package_managed);
    EXPECT_EQ(error_of([&] { updater.download_and_install(RecordedEvents().listener()); }), message);
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(program_.c_str(), 0751);
    // Both modes are back by now, so the next round starts from the same state and the directory
    // can be emptied at the end.
    ++exercised;
  }

  // The program alone, and its whole directory, on a read-only file system, which stops root too.
  for (const fs::path& read_only : {program_, dir_.path()}) {
    SCOPED_TRACE("read-only " + read_only.string());
    Updater updater(settings());
    const std::optional<Update> update = updater.check();
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->package_managed);  // checked where the program may still be replaced
    // The install in the child is given the Update found outside, which is not marked as package
    // managed, so it has to find out for itself that the program cannot be replaced.
    const std::optional<std::string> seen = in_read_only_view(read_only, [&] {
      const std::optional<Update> there = updater.check();
      // Only text crosses the pipe, so the flag from check() is written in front of the install's
      // message.
      const std::string said = there && there->package_managed ? "package managed; " : "not said; ";
      return said + error_of([&] { updater.download_and_install(*update, RecordedEvents().listener()); });
    });
    // An empty optional means that the view could not be set up here; the case is then not
    // counted.
    if (seen) {
      EXPECT_EQ(*seen, "package managed; " + message);
      ++exercised;
    }
  }

  // GTEST_SKIP returns from the test, so the checks below run only when at least one case did.
  if (exercised == 0) GTEST_SKIP() << "as root, and no mount namespace can be made here";
  // The server lives in this process, so its count includes requests made by the child.
  EXPECT_EQ(server_.package_requests(), 0);
  expect_untouched();
}

TEST_F(UpdaterHttpsTest, CheckFailuresSayWhy) {
  // A valid, newer release is published, so every failure below comes from the one changed
  // setting.
  publish("0.2.0", package_, signed_by_us(package_));
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_.port()) + kManifestPath;
  // The server's certificate was not issued by this authority, so an updater that is given its
  // file must refuse the connection.
  const testing::TestTls other_ca = testing::make_test_tls("Another CA");
  const fs::path other_ca_file = dir_ / "other.pem";
  // This adds a third file to the directory, so expect_untouched() does not hold in this test.
  write_file(other_ca_file, other_ca.ca_pem());

  struct Case {
    const char* name;
    std::function<void(UpdaterSettings&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"plain http", [&](UpdaterSettings& s) { s.endpoints = {plain}; },
       "The update manifest address is not https: http://127.0.0.1:"},
      {"not found", [&](UpdaterSettings& s) { s.endpoints = {server_.url("/missing.json")}; },
       "Failed to fetch the update manifest: HTTP 404"},
      {"redirect to http", [&](UpdaterSettings& s) { s.endpoints = {server_.url("/moved.json")}; },
       "Failed to fetch the update manifest: "},
      {"untrusted certificate", [&](UpdaterSettings& s) { s.ca_file = other_ca_file; },
       "Failed to fetch the update manifest: "},
      {"no key", [&](UpdaterSettings& s) { s.pubkey = ""; }, "No usable update public key is configured: "},
      {"no size limit", [&](UpdaterSettings& s) { s.max_package_bytes = 0; },
       "No usable update package size limit is configured: "},
      {"no endpoint", [&](UpdaterSettings& s) { s.endpoints.clear(); }, "No update address is configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterSettings s = settings();
    c.change(s);
    // The Updater is built inside the action, so an error counts whether the constructor or
    // check() throws it.
    const std::string error = error_of([&] { Updater(s).check(); });
    EXPECT_TRUE(error.starts_with(c.message)) << error;
  }
  // Only the handler of kManifestPath counts. Zero therefore also shows that the redirect to plain
  // http was not followed, since its target is that same path.
  EXPECT_EQ(server_.manifest_requests(), 0) << "neither the http nor the untrusted request may be answered";

  // This manifest is valid JSON and arrives with status 200, so the error comes from reading it
  // and not from fetching it.
  server_.set_manifest("{\"version\": 3}");
  EXPECT_EQ(error_of([&] { Updater(settings()).check(); }),
            "Invalid update manifest: \"version\" is not a text");
}

TEST_F(UpdaterHttpsTest, TriesTheNextAddressWhenOneFails) {
  publish("0.3.0", package_, signed_by_us(package_));
  UpdaterSettings s = settings();
  // The first address answers 404, so the release can only have come from the second.
  s.endpoints = {server_.url("/missing.json"), server_.url(kManifestPath)};
  const std::optional<Update> update = Updater(s).check();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->version, "0.3.0");
}

}  // namespace
}  // namespace kovi::updater
