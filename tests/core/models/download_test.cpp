#include "core/commands/dispatcher.h"
#include "core/models/download.h"
#include "core/models/model_files.h"
#include "core/recording_app.h"
#include "support/deadline.h"
#include "support/gguf_writer.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

namespace kovi {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::RecordingApp;
using testing::write_file;

std::string noise(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

// A whole GGUF file of exactly `size` bytes, told apart by `seed`: one F32
// tensor of noise, then the few bytes of noise that no whole element fills.
std::string generated_file(std::size_t size, unsigned seed) {
  const auto file = [&](uint64_t elements) {
    std::string data = noise(elements * 4, seed);
    const std::vector<uint8_t> bytes = kovi::testing::GGUFWriter()
        .add("test.seed", GGUFValue::of<GGUFValueKind::U32>(seed))
        .add_raw_tensor("noise", {elements}, 0, std::vector<uint8_t>(data.begin(), data.end()))
        .bytes();
    return std::string(bytes.begin(), bytes.end());
  };
  const std::size_t head = file(0).size();
  if (size < head) throw std::invalid_argument("a whole GGUF file needs " + std::to_string(head) + " bytes");
  return file((size - head) / 4) + noise((size - head) % 4, seed + 1);
}

struct SeenRequest {
  std::string path;
  std::string range;     // empty: no Range header
  std::string if_range;  // empty: no If-Range header
  httplib::Headers headers;
};

// A model hub on 127.0.0.1 serving generated files with Range support. A test
// may take over the answer to any request to misbehave on purpose.
class TestHub {
 public:
  // Answers the request and returns true, or returns false to let the hub serve it.
  using Hook = std::function<bool(int index, const httplib::Request&, httplib::Response&)>;
  // What each answer names the file's present upload by, for a client to resume against.
  enum class Validator { None, ETag, LastModified };

  TestHub() {
    files_["paddleocr-vl-1.5-f16.gguf"] = generated_file(300'000, 1);
    files_["paddleocr-vl-1.5-q8_0.gguf"] = generated_file(200'000, 2);
    server_.Get(R"(/models/acct/PaddleOCR-VL-1\.5-GGUF/resolve/master/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~TestHub() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      held_.notify_all();
    }
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::string file(ModelVariant v) const {
    std::lock_guard lock(mutex_);
    return files_.at(std::string(model_file(v).filename));
  }
  // The publisher uploads another file under the same name.
  void replace_file(ModelVariant v, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[std::string(model_file(v).filename)] = std::move(bytes);
    ++uploads_;
  }
  void set_validator(Validator kind) {
    std::lock_guard lock(mutex_);
    validator_kind_ = kind;
  }
  // The validator of the present upload; empty without one.
  std::string validator() const {
    std::lock_guard lock(mutex_);
    return validator_locked();
  }
  void set_hook(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Holds a provider that calls hold() until the next release() (or the hub's end).
  void hold() {
    std::unique_lock lock(mutex_);
    const int releases = releases_;
    ++holding_;
    held_.notify_all();
    held_.wait_for(lock, kovi::testing::kDeadline, [&] { return closing_ || releases_ != releases; });
  }
  // Waits until providers have called hold() `times` times in all.
  void wait_until_held(int times = 1) {
    std::unique_lock lock(mutex_);
    held_.wait_for(lock, kovi::testing::kDeadline, [&] { return holding_ >= times; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++releases_;
    held_.notify_all();
  }

  // Sends `body` in chunks, without declaring its length.
  static void send_chunked(httplib::Response& res, std::string body) {
    res.status = 200;
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_chunked_content_provider("application/octet-stream",
                                     [shared](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset >= shared->size()) {
                                         sink.done();
                                       } else {
                                         sink.write(shared->data() + offset,
                                                    std::min<std::size_t>(shared->size() - offset, 8192));
                                       }
                                       return true;
                                     });
  }

  // Sends `body` as the response, but only its first `limit` bytes, then hangs up.
  static void send_cut(httplib::Response& res, int status, std::string body, std::size_t limit) {
    res.status = status;
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(shared->size(), "application/octet-stream",
                             [shared, limit](std::size_t offset, std::size_t length,
                                             httplib::DataSink& sink) {
                               if (offset >= limit) return false;
                               sink.write(shared->data() + offset,
                                          std::min({length, limit - offset, std::size_t{8192}}));
                               return true;
                             });
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    // The library would apply the Range to our answers on its own; the tests
    // decide every byte of the answer themselves.
    const std::string range = req.get_header_value("Range");
    const std::string if_range = req.get_header_value("If-Range");
    const_cast<httplib::Request&>(req).ranges.clear();
    Hook hook;
    int index;
    std::string validator;
    Validator kind;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({req.path, range, if_range, req.headers});
      index = static_cast<int>(requests_.size()) - 1;
      hook = hook_;
      validator = validator_locked();
      kind = validator_kind_;
    }
    if (!validator.empty()) res.set_header(kind == Validator::ETag ? "ETag" : "Last-Modified", validator);
    if (hook && hook(index, req, res)) return;

    std::string body;
    {
      std::lock_guard lock(mutex_);
      const auto found = files_.find(req.matches[1]);
      if (found == files_.end()) {
        res.status = 404;
        return;
      }
      body = found->second;
    }
    // A range of another upload than the one the client names is no part of this one.
    if (range.rfind("bytes=", 0) == 0 && (if_range.empty() || if_range == validator)) {
      const std::size_t start = std::stoull(range.substr(6));
      if (start >= body.size()) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
        return;
      }
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                          std::to_string(body.size() - 1) + "/" +
                                          std::to_string(body.size()));
      res.set_content(body.substr(start), "application/octet-stream");
      return;
    }
    res.status = 200;
    res.set_content(body, "application/octet-stream");
  }

  std::string validator_locked() const {
    switch (validator_kind_) {
      case Validator::ETag: return "\"upload-" + std::to_string(uploads_) + "\"";
      case Validator::LastModified: return "Mon, " + std::to_string(10 + uploads_) + " Jun 2024 08:00:00 GMT";
      case Validator::None: break;
    }
    return "";
  }

  std::map<std::string, std::string> files_;
  int uploads_ = 0;  // files replaced so far
  Validator validator_kind_ = Validator::None;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable held_;
  int holding_ = 0;
  int releases_ = 0;
  bool closing_ = false;
  Hook hook_;
  std::vector<SeenRequest> requests_;
};

TEST(ModelHub, DefaultsAndEnvironmentOverrides) {
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto restore = [](const char* name, const std::optional<std::string>& v) {
    v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name);
  };
  const auto old_url = saved(kModelHubUrlVariable), old_account = saved(kModelHubAccountVariable);

  ::unsetenv(kModelHubUrlVariable);
  ::setenv(kModelHubAccountVariable, "", 1);  // empty counts as unset
  ModelHub hub = model_hub_from_environment();
  EXPECT_EQ(hub.base_url, kDefaultModelHubUrl);
  EXPECT_EQ(hub.account, kDefaultModelHubAccount);

  ::setenv(kModelHubUrlVariable, "https://mirror.example//", 1);
  ::setenv(kModelHubAccountVariable, "someone", 1);
  hub = model_hub_from_environment();
  EXPECT_EQ(model_download_url(hub, ModelVariant::Q8_0),
            "https://mirror.example/models/someone/PaddleOCR-VL-1.5-GGUF/resolve/master/"
            "paddleocr-vl-1.5-q8_0.gguf");
  EXPECT_EQ(model_hub_referer(hub), "https://mirror.example/");

  restore(kModelHubUrlVariable, old_url);
  restore(kModelHubAccountVariable, old_account);
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() {
    settings_.hub = {hub_.base_url(), "acct"};
    // Only the stall test waits for the stall limit; a held answer must not reach it.
    settings_.stall_timeout = kovi::testing::kDeadline;
    settings_.published_size = [this](ModelVariant v) { return published(v); };
  }

  // The hub's first files stand for the published ones.
  uint64_t published(ModelVariant v) const { return v == ModelVariant::F16 ? 300'000 : 200'000; }
  fs::path models() const { return app_->data_dir() / "models"; }
  fs::path final_path(ModelVariant v) const { return final_model_path(models(), v); }
  fs::path partial_path(ModelVariant v) const { return partial_model_path(models(), v); }
  // Beside the partial file: the size and validator of the file it was begun from.
  fs::path record_path(ModelVariant v) const { return fs::path(partial_path(v)) += ".size"; }
  // Every file in `models`, sorted: what a download leaves behind.
  std::vector<std::string> models_dir_names() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(models(), error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  CommandDispatcher& core() {
    if (!core_) {
      CoreOptions options;
      options.download = settings_;
      core_ = std::make_unique<CommandDispatcher>(app_, options);
    }
    return *core_;
  }
  CommandResult download(const char* variant) {
    return core().call("download_model", {{"variant", variant}});
  }
  std::vector<Json> progress_events() const {
    std::vector<Json> out;
    for (const auto& e : app_->events_named("model-download-progress")) out.push_back(e.json());
    return out;
  }

  TestHub hub_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  DownloadSettings settings_;
  std::unique_ptr<CommandDispatcher> core_;
};

TEST_F(DownloadTest, FreshDownloadSendsTheHeadersAndEndsDone) {
  const CommandResult r = download("f16");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), final_path(ModelVariant::F16).string());
  EXPECT_EQ(read_file(final_path(ModelVariant::F16)), hub_.file(ModelVariant::F16));
  EXPECT_FALSE(fs::exists(partial_path(ModelVariant::F16)));

  const auto requests = hub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/models/acct/PaddleOCR-VL-1.5-GGUF/resolve/master/paddleocr-vl-1.5-f16.gguf");
  EXPECT_EQ(requests[0].range, "");
  const auto header = [&](const char* name) {
    const auto it = requests[0].headers.find(name);
    return it == requests[0].headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("User-Agent"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0.0.0 Safari/537.36");
  EXPECT_EQ(header("Accept"), "*/*");
  EXPECT_EQ(header("Accept-Language"), "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7");
  EXPECT_EQ(header("Referer"), hub_.base_url() + "/");

  const std::vector<Json> events = progress_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(app_->events_named("model-download-progress").front().payload,
            R"({"downloaded":0,"progress":0,"stage":"connecting","total":300000,"variant":"f16"})");
  EXPECT_EQ(app_->events_named("model-download-progress").back().payload,
            R"({"downloaded":300000,"progress":100,"stage":"done","total":300000,"variant":"f16"})");

  // With the final file present the path comes back at once: no request, no event.
  write_file(partial_path(ModelVariant::F16), "stale");
  EXPECT_EQ(download("f16").value(), final_path(ModelVariant::F16).string());
  EXPECT_EQ(hub_.requests().size(), 1u);
  EXPECT_EQ(progress_events().size(), events.size());
}

TEST_F(DownloadTest, ResumesFromThePartialFile) {
  const std::string& body = hub_.file(ModelVariant::Q8_0);
  write_file(partial_path(ModelVariant::Q8_0), body.substr(0, 100'000));
  ASSERT_TRUE(download("q8_0").ok());
  EXPECT_EQ(read_file(final_path(ModelVariant::Q8_0)), body);
  ASSERT_EQ(hub_.requests().size(), 1u);
  EXPECT_EQ(hub_.requests()[0].range, "bytes=100000-");
  const std::vector<Json> events = progress_events();
  EXPECT_EQ(events.front()["downloaded"], 100000);
  EXPECT_EQ(events.front()["progress"], 50);
  for (const Json& e : events) EXPECT_GE(e["downloaded"].get<uint64_t>(), 100000u);
}

TEST_F(DownloadTest, ServerThatIgnoresTheRangeRestartsTheFile) {
  const std::string& body = hub_.file(ModelVariant::F16);
  write_file(partial_path(ModelVariant::F16), std::string(5000, 'x'));  // not even the right bytes
  hub_.set_hook([&](int, const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(body, "application/octet-stream");
    return true;
  });
  ASSERT_TRUE(download("f16").ok());
  EXPECT_EQ(read_file(final_path(ModelVariant::F16)), body);
  EXPECT_EQ(hub_.requests().size(), 1u);
}

TEST_F(DownloadTest, RefusedRangeIsRetriedOnceFromTheStart) {
  const std::string& body = hub_.file(ModelVariant::F16);
  write_file(partial_path(ModelVariant::F16), body);  // complete: the hub answers 416
  ASSERT_TRUE(download("f16").ok());
  EXPECT_EQ(read_file(final_path(ModelVariant::F16)), body);
  const auto requests = hub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].range, "bytes=300000-");
  EXPECT_EQ(requests[1].range, "");
  const std::vector<Json> events = progress_events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const Json& e) { return e["stage"] == "connecting"; }),
            1);

  // A second 416, to the request without Range, is a failure.
  fs::remove(final_path(ModelVariant::F16));
  write_file(partial_path(ModelVariant::F16), "abc");
  hub_.set_hook([](int, const httplib::Request&, httplib::Response& res) {
    res.status = 416;
    return true;
  });
  EXPECT_EQ(download("f16").error(), "HTTP 416 Range Not Satisfiable");
}

TEST_F(DownloadTest, OtherStatusesFailAndKeepThePartialFile) {
  const std::pair<int, const char*> cases[] = {
      // The page puts "Download failed: " before every failure of the download.
      {404, "HTTP 404 Not Found"},
      {503, "HTTP 503 Service Unavailable"},
      {599, "HTTP 599 <unknown status code>"},
  };
  for (const auto& [status, message] : cases) {
    SCOPED_TRACE(status);
    write_file(partial_path(ModelVariant::Q8_0), "partial bytes");
    hub_.set_hook([status = status](int, const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content("error page", "text/plain");
      return true;
    });
    EXPECT_EQ(download("q8_0").error(), message);
    EXPECT_EQ(read_file(partial_path(ModelVariant::Q8_0)), "partial bytes");
    EXPECT_FALSE(fs::exists(final_path(ModelVariant::Q8_0)));
  }
  const std::vector<Json> events = progress_events();
  for (const Json& e : events) EXPECT_EQ(e["stage"], "connecting");
}

TEST_F(DownloadTest, DroppedConnectionResumesToAnIdenticalFile) {
  const std::string& body = hub_.file(ModelVariant::F16);
  hub_.set_hook([&](int index, const httplib::Request&, httplib::Response& res) {
    if (index > 0) return false;
    TestHub::send_cut(res, 200, body, 120'000);
    return true;
  });
  const CommandResult first = download("f16");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().rfind("Download error: ", 0), 0u) << first.error();
  const std::string kept = read_file(partial_path(ModelVariant::F16));
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), body.size());
  EXPECT_EQ(kept, body.substr(0, kept.size()));
  EXPECT_FALSE(fs::exists(final_path(ModelVariant::F16)));
  EXPECT_NE(progress_events().back()["stage"], "done");

  ASSERT_TRUE(download("f16").ok());
  EXPECT_EQ(hub_.requests().back().range, "bytes=" + std::to_string(kept.size()) + "-");
  EXPECT_EQ(read_file(final_path(ModelVariant::F16)), body);
}

// Without a declared size (a chunked answer) the body is held to the published size.
TEST_F(DownloadTest, BodyOfTheWrongLengthIsNeverTheModel) {
  const std::string& body = hub_.file(ModelVariant::F16);
  // Shorter: a complete answer that ends early stays as a partial file to resume.
  hub_.set_hook([&](int, const httplib::Request&, httplib::Response& res) {
    TestHub::send_chunked(res, body.substr(0, 250'000));
    return true;
  });
  EXPECT_EQ(download("f16").error(), "Download error: the download ended after 250000 of 300000 bytes");
  EXPECT_FALSE(fs::exists(final_path(ModelVariant::F16)));
  EXPECT_EQ(fs::file_size(partial_path(ModelVariant::F16)), 250'000u);
  EXPECT_NE(progress_events().back()["stage"], "done");

  // Longer: it cannot be the file, so the partial file goes.
  hub_.set_hook([&](int, const httplib::Request&, httplib::Response& res) {
    TestHub::send_chunked(res, body + "extra");
    return true;
  });
  fs::remove(partial_path(ModelVariant::F16));
  EXPECT_EQ(download("f16").error(), "Download error: the server sent more than the 300000 bytes of the file");
  EXPECT_FALSE(fs::exists(final_path(ModelVariant::F16)));
  EXPECT_EQ(models_dir_names(), std::vector<std::string>{});

  // A partial file already longer than the file starts over from byte 0.
  hub_.set_hook(nullptr);
  write_file(partial_path(ModelVariant::F16), body + "junk");
  ASSERT_TRUE(download("f16").ok());
  EXPECT_EQ(hub_.requests().back().range, "");
  EXPECT_EQ(read_file(final_path(ModelVariant::F16)), body);
}

// A publisher may upload a file of another size under the same name: the file
// is complete at the size its server declares, fresh or resumed; the published
// size stays the total that the events and the model list show, and "done"
// reports the bytes of the file written.
TEST_F(DownloadTest, FileOfAnotherSizeThanPublishedIsDownloadedWhole) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t first_cut;  // the first answer breaks off after this many bytes; 0: it does not
  };
  const Case cases[] = {
      {"smaller", 250'000, 0},
      {"larger", 350'000, 0},
      {"larger by a few bytes", 300'005, 0},
      {"smaller, resumed", 250'000, 120'000},
      {"larger, resumed", 350'000, 120'000},
  };
  unsigned seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(final_path(ModelVariant::F16));
    const std::string file = generated_file(c.size, ++seed);
    hub_.replace_file(ModelVariant::F16, file);
    const std::size_t before = hub_.requests().size();
    if (c.first_cut > 0) {
      hub_.set_hook([&](int index, const httplib::Request&, httplib::Response& res) {
        if (static_cast<std::size_t>(index) > before) return false;
        TestHub::send_cut(res, 200, file, c.first_cut);
        return true;
      });
      ASSERT_FALSE(download("f16").ok());
    }
    const std::size_t kept = fs::exists(partial_path(ModelVariant::F16))
                                 ? fs::file_size(partial_path(ModelVariant::F16)) : 0;
    const CommandResult r = download("f16");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(final_path(ModelVariant::F16)), file);
    EXPECT_EQ(hub_.requests().back().range, kept > 0 ? "bytes=" + std::to_string(kept) + "-" : "");
    EXPECT_EQ(models_dir_names(), std::vector<std::string>{"paddleocr-vl-1.5-f16.gguf"});
    EXPECT_EQ(progress_events().back()["stage"], "done");
    EXPECT_EQ(progress_events().back()["downloaded"], c.size);
    EXPECT_EQ(progress_events().back()["total"], 300'000);
    hub_.set_hook(nullptr);
  }
  const CommandResult listed = core().call("list_models", Json::object());
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed.value()[0]["size_bytes"], 1'917'232'448u);
}

// A partial file that the server's present file cannot continue (another
// upload, or bytes that are no model file) is fetched again from byte 0.
TEST_F(DownloadTest, PartialFileThatTheServersFileCannotContinueStartsOver) {
  const std::string old_file = hub_.file(ModelVariant::Q8_0);
  struct Case {
    const char* name;
    std::size_t new_size;  // of the file the publisher uploads meanwhile; 0: the same file stays
    // How the partial file came about: a download that broke off after 120000
    // bytes, or these bytes lying there, with `record` beside them when set.
    std::optional<std::string> written;
    std::optional<std::string> record;
  };
  const Case cases[] = {
      {"another upload, larger", 260'000, std::nullopt, std::nullopt},
      {"another upload, smaller than the partial file", 100'000, std::nullopt, std::nullopt},
      {"another upload, partial file without a size record", 260'000, old_file.substr(0, 120'000), std::nullopt},
      {"an error page kept as the partial file", 0, std::string("<html>Too many requests</html>"), std::nullopt},
      {"a size record of the size alone, of another file", 0, old_file.substr(0, 120'000), std::string("250000")},
  };
  unsigned seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(final_path(ModelVariant::Q8_0));
    hub_.replace_file(ModelVariant::Q8_0, old_file);
    if (c.written) {
      write_file(partial_path(ModelVariant::Q8_0), *c.written);
      if (c.record) write_file(record_path(ModelVariant::Q8_0), *c.record);
    } else {
      const std::size_t before = hub_.requests().size();
      hub_.set_hook([&](int index, const httplib::Request&, httplib::Response& res) {
        if (static_cast<std::size_t>(index) > before) return false;
        TestHub::send_cut(res, 200, old_file, 120'000);
        return true;
      });
      ASSERT_FALSE(download("q8_0").ok());
      hub_.set_hook(nullptr);
    }
    const uint64_t kept = fs::file_size(partial_path(ModelVariant::Q8_0));
    const std::string file = c.new_size > 0 ? generated_file(c.new_size, ++seed) : old_file;
    hub_.replace_file(ModelVariant::Q8_0, file);

    const std::size_t before = hub_.requests().size();
    const CommandResult r = download("q8_0");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(final_path(ModelVariant::Q8_0)), file);
    const auto requests = hub_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(requests[before + 1].range, "");
    EXPECT_EQ(models_dir_names(), std::vector<std::string>{"paddleocr-vl-1.5-q8_0.gguf"});
  }
}

// What the server sends with a success status but is no model file (an error
// page, nothing at all) never becomes the model, and leaves nothing behind.
TEST_F(DownloadTest, AnswerThatIsNoModelFileIsRefused) {
  const std::pair<const char*, std::string> cases[] = {
      {"an error page", "<!DOCTYPE html><html><body>Please sign in</body></html>"},
      {"an empty answer", ""},
      {"the magic cut short", "GGU"},
  };
  for (const auto& [name, sent] : cases) {
    SCOPED_TRACE(name);
    hub_.set_hook([&](int, const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content(sent, "text/html");
      return true;
    });
    EXPECT_EQ(download("f16").error(), "The server's file is not a GGUF model file");
    EXPECT_EQ(models_dir_names(), std::vector<std::string>{});
    EXPECT_NE(progress_events().back()["stage"], "done");
  }
  hub_.set_hook(nullptr);
  ASSERT_TRUE(download("f16").ok());
  EXPECT_EQ(read_file(final_path(ModelVariant::F16)), hub_.file(ModelVariant::F16));
}

// A partial file is given up only for an answer that has shown it is a model
// file: its first bytes the magic, and its size the one every answer of the
// call declares. Any other answer fails and leaves the partial file as it was.
TEST_F(DownloadTest, PartialFileStaysUntilItsReplacementShowsItIsAModelFile) {
  const std::string body = hub_.file(ModelVariant::Q8_0);
  hub_.set_hook([&](int, const httplib::Request&, httplib::Response& res) {
    TestHub::send_cut(res, 200, body, 120'000);
    return true;
  });
  ASSERT_FALSE(download("q8_0").ok());
  const std::string partial = read_file(partial_path(ModelVariant::Q8_0));
  const std::string record = read_file(record_path(ModelVariant::Q8_0));
  ASSERT_GT(partial.size(), 0u);

  struct Answer {
    int status;
    std::string content_range;  // empty: none
    std::string body;
  };
  struct Case {
    const char* name;
    Answer resumed;                // to the request that resumes the partial file
    std::optional<Answer> fresh;   // to the request from byte 0 that follows, if any
    const char* error;
  };
  const std::string whole = generated_file(260'000, 30);
  const Case cases[] = {
      {"a whole answer that is an error page", {200, "", "<html><body>Please sign in</body></html>"},
       std::nullopt, "The server's file is not a GGUF model file"},
      {"a whole answer shorter than the magic", {200, "", "GG"}, std::nullopt,
       "The server's file is not a GGUF model file"},
      {"a resumed answer of another size, then a whole file of a third",
       {206, "bytes " + std::to_string(partial.size()) + "-249999/250000", std::string(250'000 - partial.size(), 'x')},
       Answer{200, "", whole},
       "The server's file changed size between requests, from 250000 to 260000 bytes"},
      {"a refused range, then a whole file of another size", {416, "bytes */200000", ""}, Answer{200, "", whole},
       "The server's file changed size between requests, from 200000 to 260000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = hub_.requests().size();
    hub_.set_hook([&](int index, const httplib::Request&, httplib::Response& res) {
      const Answer& a = static_cast<std::size_t>(index) == before || !c.fresh ? c.resumed : *c.fresh;
      res.status = a.status;
      if (!a.content_range.empty()) res.set_header("Content-Range", a.content_range);
      res.set_content(a.body, "application/octet-stream");
      return true;
    });
    EXPECT_EQ(download("q8_0").error(), c.error);
    EXPECT_EQ(hub_.requests().size(), before + (c.fresh ? 2 : 1));
    EXPECT_EQ(read_file(partial_path(ModelVariant::Q8_0)), partial);
    EXPECT_EQ(read_file(record_path(ModelVariant::Q8_0)), record);
    EXPECT_FALSE(fs::exists(final_path(ModelVariant::Q8_0)));
  }
  hub_.set_hook(nullptr);
  ASSERT_TRUE(download("q8_0").ok());
  EXPECT_EQ(hub_.requests().back().range, "bytes=" + std::to_string(partial.size()) + "-");
  EXPECT_EQ(read_file(final_path(ModelVariant::Q8_0)), body);
}

// A resumed answer that is not the rest of the file costs only its own bytes:
// what an earlier answer wrote stays for the next resume.
TEST_F(DownloadTest, ResumedAnswerOfTheWrongSizeKeepsTheEarlierBytes) {
  const std::string& body = hub_.file(ModelVariant::Q8_0);
  struct Case {
    const char* name;
    std::string content_range;
    std::string sent;
    std::string error;
  } cases[] = {
      {"body runs past the declared total", "bytes 100000-199999/200000", body.substr(100'000) + "extra",
       "Download error: the server sent more than the 200000 bytes of the file"},
      {"no total, body runs past the partial file's", "bytes 100000-199999/*", body.substr(100'000) + "extra",
       "Download error: the server sent more than the 200000 bytes of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(partial_path(ModelVariant::Q8_0), body.substr(0, 100'000));
    hub_.set_hook([&](int, const httplib::Request&, httplib::Response& res) {
      res.status = 206;
      res.set_header("Content-Range", c.content_range);
      res.set_content(c.sent, "application/octet-stream");
      return true;
    });
    EXPECT_EQ(download("q8_0").error(), c.error);
    EXPECT_EQ(read_file(partial_path(ModelVariant::Q8_0)), body.substr(0, 100'000));
  }
  hub_.set_hook(nullptr);
  ASSERT_TRUE(download("q8_0").ok());
  EXPECT_EQ(hub_.requests().back().range, "bytes=100000-");
  EXPECT_EQ(read_file(final_path(ModelVariant::Q8_0)), body);
}

TEST_F(DownloadTest, PartialAnswerFromAnotherOffsetStartsOver) {
  const std::string& body = hub_.file(ModelVariant::Q8_0);
  write_file(partial_path(ModelVariant::Q8_0), body.substr(0, 50'000));
  hub_.set_hook([&](int index, const httplib::Request&, httplib::Response& res) {
    if (index > 0) return false;
    res.status = 206;  // answers from byte 40000 although 50000 was asked for
    res.set_header("Content-Range", "bytes 40000-199999/200000");
    res.set_content(body.substr(40'000), "application/octet-stream");
    return true;
  });
  ASSERT_TRUE(download("q8_0").ok());
  EXPECT_EQ(read_file(final_path(ModelVariant::Q8_0)), body);
  const auto requests = hub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].range, "bytes=50000-");
  EXPECT_EQ(requests[1].range, "");

  // Without a usable Content-Range a partial answer is refused as well.
  fs::remove(final_path(ModelVariant::Q8_0));
  hub_.set_hook([&](int, const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_content(body, "application/octet-stream");
    return true;
  });
  EXPECT_EQ(download("q8_0").error().rfind("HTTP 206 Partial Content", 0), 0u);
  EXPECT_FALSE(fs::exists(final_path(ModelVariant::Q8_0)));
}

TEST_F(DownloadTest, TwoVariantsDownloadAtOnce) {
  std::promise<CommandResult> f16, q8;
  ASSERT_TRUE(core().dispatch("download_model", {{"variant", "f16"}},
                              [&](CommandResult r) { f16.set_value(std::move(r)); }));
  ASSERT_TRUE(core().dispatch("download_model", {{"variant", "q8_0"}},
                              [&](CommandResult r) { q8.set_value(std::move(r)); }));
  EXPECT_TRUE(f16.get_future().get().ok());
  EXPECT_TRUE(q8.get_future().get().ok());
  EXPECT_EQ(read_file(final_path(ModelVariant::F16)), hub_.file(ModelVariant::F16));
  EXPECT_EQ(read_file(final_path(ModelVariant::Q8_0)), hub_.file(ModelVariant::Q8_0));
  int done_f16 = 0, done_q8 = 0;
  for (const Json& e : progress_events()) {
    if (e["stage"] != "done") continue;
    (e["variant"] == "f16" ? done_f16 : done_q8)++;
    EXPECT_EQ(e["total"], published(e["variant"] == "f16" ? ModelVariant::F16 : ModelVariant::Q8_0));
  }
  EXPECT_EQ(done_f16, 1);
  EXPECT_EQ(done_q8, 1);
}

// A page reloaded while its download runs asks for it again: that call joins the
// running download and answers what it answers, a failure as well as the file.
TEST_F(DownloadTest, SecondRequestForTheSameVariantAnswersWhatTheRunningOneAnswers) {
  std::mutex mutex;
  std::condition_variable changed;
  int joins = 0;
  settings_.on_join = [&](ModelVariant) {
    std::lock_guard lock(mutex);
    ++joins;
    changed.notify_all();
  };
  const std::string& body = hub_.file(ModelVariant::F16);
  // The first answer breaks off after its first 65536 bytes, the second is whole;
  // each stays in its body until the test lets it go on.
  hub_.set_hook([&](int index, const httplib::Request&, httplib::Response& res) {
    const std::size_t end = index == 0 ? 65536 : body.size();
    res.status = 200;
    auto held = std::make_shared<bool>(false);
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&, end, held](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (offset > 0 && !*held) {
                                 *held = true;
                                 hub_.hold();
                               }
                               if (offset >= end) return false;
                               sink.write(body.data() + offset, std::min({length, end - offset, std::size_t{65536}}));
                               return true;
                             });
    return true;
  });
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {{"the download breaks off", false}, {"the download ends whole", true}};
  for (int round = 1; const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<CommandResult> first, second;
    core().dispatch("download_model", {{"variant", "f16"}},
                    [&](CommandResult r) { first.set_value(std::move(r)); });
    hub_.wait_until_held(round);
    core().dispatch("download_model", {{"variant", "f16"}},
                    [&](CommandResult r) { second.set_value(std::move(r)); });
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, kovi::testing::kDeadline, [&] { return joins == round; }));
    }
    hub_.release();
    const CommandResult running = first.get_future().get();
    const CommandResult joined = second.get_future().get();
    ASSERT_EQ(running.ok(), c.ok) << running.error();
    if (c.ok) {
      EXPECT_EQ(joined.value(), running.value());
      EXPECT_EQ(read_file(final_path(ModelVariant::F16)), body);
    } else {
      EXPECT_EQ(running.error().rfind("Download error: ", 0), 0u) << running.error();
      EXPECT_EQ(joined.error(), running.error());
    }
    EXPECT_EQ(hub_.requests().size(), static_cast<std::size_t>(round));
    ++round;
  }
  // The joined calls sent no event: one "connecting" per download, one "done".
  std::vector<std::string> stages;
  for (const Json& e : progress_events()) {
    if (e["stage"] != "downloading") stages.push_back(e["stage"].get<std::string>());
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"connecting", "connecting", "done"}));
}

// The limit counts from the last byte that arrived, whether or not bytes came
// before: a silent connection fails once the limit has passed, not later.
TEST_F(DownloadTest, ConnectionSilentForTheStallLimitFails) {
  settings_.stall_timeout = std::chrono::seconds(1);
  const std::string body = hub_.file(ModelVariant::Q8_0);
  struct Case {
    const char* name;
    std::size_t sent;  // bytes of the body before the silence; 0: not even the answer's head
    const char* error;
  };
  const Case cases[] = {
      {"silent before the answer", 0, "Failed to connect: no data arrived for 1 second"},
      {"silent after 10000 bytes of the body", 10'000, "Download error: no data arrived for 1 second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.set_hook([&](int, const httplib::Request&, httplib::Response& res) {
      if (c.sent == 0) {
        hub_.hold();
        return true;
      }
      res.status = 200;
      res.set_content_provider(body.size(), "application/octet-stream",
                               [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= c.sent) {
                                   hub_.hold();
                                   return false;
                                 }
                                 sink.write(body.data(), c.sent);
                                 return true;
                               });
      return true;
    });
    const auto start = std::chrono::steady_clock::now();
    const CommandResult r = download("q8_0");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    hub_.release();
    EXPECT_EQ(r.error(), c.error);
    EXPECT_GE(elapsed, std::chrono::seconds(1));
    // Within a fraction of the limit on an idle machine; the bound leaves room for a busy one.
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
    const fs::path partial = partial_path(ModelVariant::Q8_0);
    EXPECT_EQ(fs::exists(partial) ? fs::file_size(partial) : 0u, c.sent);
  }
}

// A publisher may replace the file with a corrected one of the same size. A
// partial file is continued only while the server still has the upload it was
// begun from, as the validator of its first answer names it; a partial file
// without one (its server sent none, or it was begun without recording one)
// resumes on the size alone.
TEST_F(DownloadTest, ResumesOnlyTheUploadThePartialFileWasBegunFrom) {
  using Validator = TestHub::Validator;
  struct Case {
    const char* name;
    Validator validator;
    bool replaced;  // the publisher uploads another file of the same size meanwhile
  };
  const Case cases[] = {
      {"ETag, replaced", Validator::ETag, true},
      {"Last-Modified, replaced", Validator::LastModified, true},
      {"ETag, the same upload", Validator::ETag, false},
      {"no validator, the same upload", Validator::None, false},
  };
  unsigned seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(final_path(ModelVariant::Q8_0));
    hub_.set_validator(c.validator);
    hub_.replace_file(ModelVariant::Q8_0, generated_file(200'000, ++seed));
    const std::string first_validator = hub_.validator();
    const std::size_t before = hub_.requests().size();
    hub_.set_hook([&](int index, const httplib::Request&, httplib::Response& res) {
      if (static_cast<std::size_t>(index) > before) return false;
      TestHub::send_cut(res, 200, hub_.file(ModelVariant::Q8_0), 120'000);
      return true;
    });
    ASSERT_FALSE(download("q8_0").ok());
    hub_.set_hook(nullptr);
    const uint64_t kept = fs::file_size(partial_path(ModelVariant::Q8_0));
    if (c.replaced) hub_.replace_file(ModelVariant::Q8_0, generated_file(200'000, ++seed));

    const CommandResult r = download("q8_0");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(read_file(final_path(ModelVariant::Q8_0)) == hub_.file(ModelVariant::Q8_0))
        << "the model file is not the server's present upload";
    const auto requests = hub_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before + 1].range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(requests[before + 1].if_range, first_validator);
    EXPECT_EQ(models_dir_names(), std::vector<std::string>{"paddleocr-vl-1.5-q8_0.gguf"});
  }
}

// What begins like a model file but what the loader could not read whole never
// becomes the model; the reader's message says why.
TEST_F(DownloadTest, FinishedFileTheLoaderCannotReadIsNotTheModel) {
  const auto text = [](const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
  const std::string with_tensor = text(kovi::testing::GGUFWriter().add_tensor("weight", at::ones({8})).bytes());
  struct Case {
    const char* name;
    std::string sent;
    const char* error;
  };
  const Case cases[] = {
      {"the magic and ten zero bytes", std::string("GGUF") + std::string(10, '\0'), "Unsupported GGUF version: 0"},
      // The 24 bytes of the header, then the first 16 of the directory's 38.
      {"a tensor directory cut short", with_tensor.substr(0, 40),
       "Invalid GGUF file: a tensor count of 1 needs more than the 16 bytes left in the file"},
      {"tensor data cut short", with_tensor.substr(0, with_tensor.size() - 1),
       "Invalid GGUF file: the data of tensor weight runs past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.set_hook([&](int, const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content(c.sent, "application/octet-stream");
      return true;
    });
    EXPECT_EQ(download("f16").error(), c.error);
    EXPECT_EQ(models_dir_names(), std::vector<std::string>{});
    EXPECT_NE(progress_events().back()["stage"], "done");
  }
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyWithinTheOriginOrToHttps) {
  hub_.set_hook([&](int index, const httplib::Request&, httplib::Response& res) {
    if (index > 0) return false;
    res.status = 302;
    res.set_header("Location",
                   "/models/acct/PaddleOCR-VL-1.5-GGUF/resolve/master/paddleocr-vl-1.5-f16.gguf?hop=1");
    return true;
  });
  const CommandResult followed = download("f16");
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(read_file(final_path(ModelVariant::F16)), hub_.file(ModelVariant::F16));
  EXPECT_EQ(hub_.requests().size(), 2u);

  // To another host over plain http: refused, and nothing is asked of it.
  const std::string elsewhere = "http://localhost:" + std::to_string(hub_.port()) + "/x";
  hub_.set_hook([&](int, const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", elsewhere);
    return true;
  });
  EXPECT_EQ(download("q8_0").error(),
            "Failed to connect: redirect to " + elsewhere + " refused: only https addresses are followed");
  EXPECT_EQ(hub_.requests().size(), 3u);
  EXPECT_FALSE(fs::exists(partial_path(ModelVariant::Q8_0)));
}

TEST_F(DownloadTest, DownloadingEventsAreMoreThan100MillisecondsApart) {
  // A clock that moves 30 ms at every reading; the events carry its time.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  settings_.clock = [ticks] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(*ticks += 30));
  };
  ASSERT_TRUE(download("f16").ok());
  std::vector<uint64_t> downloaded;
  for (const Json& e : progress_events()) {
    if (e["stage"] == "downloading") downloaded.push_back(e["downloaded"]);
  }
  // The body start reads the clock once and every chunk once more, so a report
  // falls due at every fourth reading (120 ms > 100 ms), never at the third (90 ms).
  const int64_t readings = ticks->load() / 30;
  ASSERT_GT(readings, 8);
  EXPECT_EQ(static_cast<int64_t>(downloaded.size()), (readings - 1) / 4);
  EXPECT_TRUE(std::is_sorted(downloaded.begin(), downloaded.end()));
  for (uint64_t d : downloaded) EXPECT_LE(d, 300'000u);
}

}  // namespace
}  // namespace kovi
