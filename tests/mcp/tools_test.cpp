// The four agent tools over real HTTP, on a fake OCR backend whose
// recognitions can be held while the test looks at the server from outside.
#include "mcp_harness.h"

#include "core/base/base64.h"
#include "mcp/handlers.h"
#include "support/temp_dir.h"
#include "support/temp_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace kovi::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::answer_text;
using testing::call_tool;

// Calls the four tools through a running server and checks the JSON-RPC answers, with a fake
// backend in place of the OCR engine. A recognition by the fake reads `model|task|image bytes`, so
// one string shows which model, task and image reached it. The fixture gives each test its own
// directory and points `TMPDIR` into it, where `entries` reveals temporary files left behind.
// Tests that expect recognised text load a model first. The concurrent ones hold the backend, look
// at the server from outside, then release it and collect the answers.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Lists one level only and in no particular order, so callers compare the count or expect a single
// entry.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path());
  return found;
}

class McpToolsTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the server is already up when `TMPDIR` changes.
  // That works because the directory is looked up when a file is saved, which a later test relies
  // on again.
  McpToolsTest() {
    // The server's temporary files go to a directory of this test's own.
    fs::create_directory(tmp_);
    // Copied into a string, because the pointer from `getenv` may not outlive the `setenv` below.
    // Staying empty records that the variable was not set at all.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    setenv("TMPDIR", tmp_.c_str(), 1);
    // All three directories are empty. Loading the first two succeeds and the third fails,
    // although it exists.
    fs::create_directory(dir_ / "model-a");
    fs::create_directory(dir_ / "model-b");
    fs::create_directory(dir_ / "not-a-model");
    // The contents steer the fake: `PAGE` comes back as recognised text, while `broken` and
    // `crash` bring about the two kinds of failure.
    write_file(dir_ / "page.png", "PAGE");
    write_file(dir_ / "broken.png", "broken");
    write_file(dir_ / "crash.png", "crash");
  }
  // The environment belongs to the whole process, so later tests would otherwise save into this
  // test's directory. A variable that was unset is removed again, not left empty.
  ~McpToolsTest() override {
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // Gives the whole JSON-RPC answer, for tests that look at `error` or `result`; `text` below
  // reduces it to the recognised or reported text.
  json call(const std::string& tool, const json& arguments) { return call_tool(port(), tool, arguments); }
  std::string text(const std::string& tool, const json& arguments) { return answer_text(call(tool, arguments)); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  uint16_t port() const { return server_.port(); }

  kovi::testing::TempDir dir_;
  // Built from `dir_`, so it must be declared after it. The test images lie beside it and not
  // inside, so whatever appears here was put there by the server.
  fs::path tmp_ = dir_ / "tmp";
  std::optional<std::string> old_tmpdir_;
  std::shared_ptr<testing::FakeBackend> backend_ = std::make_shared<testing::FakeBackend>();
  testing::RunningServer server_{backend_};
};

TEST_F(McpToolsTest, FaultsInTheCallAreAnsweredAsJsonRpcErrors) {
  // The rows also fix the order of the checks. A missing argument is reported even with no model
  // loaded, but the model is checked before the image file: `/no/such.png` gives "Model not
  // loaded". -32602 is JSON-RPC's code for invalid parameters, -32603 the one for an internal
  // error.
  struct Case {
    const char* name;
    std::string params;  // JSON text of "params", or empty for none
    int code;
    std::string message;
  } cases[] = {
      {"no params", "", -32602, "Missing tool name"},
      {"numeric name", R"({"name":3})", -32602, "Missing tool name"},
      {"params not an object", R"(["get_status"])", -32602, "Missing tool name"},
      {"unknown tool", R"({"name":"Get_Status"})", -32602, "Unknown tool: Get_Status"},
      {"load without arguments", R"({"name":"load_model"})", -32602, "Missing path parameter"},
      {"arguments as array", R"({"name":"load_model","arguments":["/x"]})", -32602, "Missing path parameter"},
      {"arguments as text", R"({"name":"ocr_file","arguments":"/x.png"})", -32602, "Missing image_path"},
      {"numeric path", R"({"name":"load_model","arguments":{"path":1}})", -32602, "Missing path parameter"},
      {"absent model path", R"({"name":"load_model","arguments":{"path":"/no/such/model/"}})", -32602,
       "Model path does not exist: /no/such/model/"},
      {"no image_data", R"({"name":"ocr_base64","arguments":{"image_path":"x"}})", -32602, "Missing image_data"},
      {"no model, absent image", R"({"name":"ocr_file","arguments":{"image_path":"/no/such.png"}})", -32603,
       "Model not loaded"},
      {"no model, base64", R"({"name":"ocr_base64","arguments":{"image_data":"UEFHRQ=="}})", -32603,
       "Model not loaded"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Joined as text so that `params` can have any shape or be missing; with an empty string the
    // comma is left out as well.
    std::string body = R"({"jsonrpc":"2.0","id":9,"method":"tools/call")" +
                       (row.params.empty() ? std::string() : ",\"params\":" + row.params) + "}";
    testing::HttpReply reply = testing::post_json(port(), body);
    EXPECT_EQ(reply.status, 200u);
    json expected = {{"jsonrpc", "2.0"}, {"id", 9}, {"error", {{"code", row.code}, {"message", row.message}}}};
    EXPECT_EQ(json::parse(reply.body), expected);
  }
  EXPECT_TRUE(entries(tmp_).empty()) << "a temporary file was left behind";
  // The bad `load_model` calls, including the one with an absent path, must be turned away before
  // they reach the backend.
  EXPECT_EQ(backend_->loads(), 0);
}

TEST_F(McpToolsTest, AnAgentLoadsItsModelAndReadsCleanedText) {
  EXPECT_EQ(text("get_status", json::object()), "Model not loaded");
  // The trailing slash has to come back as it was sent, in this answer and in `get_status`, while
  // recognitions still show the plain name `model-a`.
  json loaded = call("load_model", {{"path", path("model-a") + "/"}});
  EXPECT_EQ(loaded["result"], json::parse(R"({"content":[{"type":"text","text":"Model loaded from: )" +
                                          path("model-a") + R"(/"}],"isError":false})"));
  EXPECT_EQ(text("get_status", "ignored"), "Model loaded from: " + path("model-a") + "/");

  struct Case {
    // Null stands for leaving `task` out. The four known names are matched exactly; `TABLE`,
    // `tables` and the number 3 fall back to `ocr` without an error.
    json task;
    std::string shown;
  } cases[] = {
      {nullptr, "model-a|ocr|PAGE"},       {"table", "model-a|table|PAGE"}, {"formula", "model-a|formula|PAGE"},
      {"chart", "model-a|chart|PAGE"},     {"ocr", "model-a|ocr|PAGE"},     {"TABLE", "model-a|ocr|PAGE"},
      {3, "model-a|ocr|PAGE"},             {"tables", "model-a|ocr|PAGE"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.task.dump());
    json arguments = {{"image_path", path("page.png")}};
    if (!row.task.is_null()) arguments["task"] = row.task;
    EXPECT_EQ(text("ocr_file", arguments), row.shown);
    // The same arguments are used again with the image sent inline, so both tools must treat
    // `task` alike.
    arguments.erase("image_path");
    arguments["image_data"] = "UEFHRQ==";  // "PAGE"
    EXPECT_EQ(text("ocr_base64", arguments), row.shown);
  }
  EXPECT_TRUE(entries(tmp_).empty()) << "a temporary file was left behind";
}

TEST_F(McpToolsTest, AFailedLoadKeepsTheModelLoadedBefore) {
  ASSERT_EQ(text("load_model", {{"path", path("model-a")}}), "Model loaded from: " + path("model-a"));
  // The directory exists, so the call passes the path check and fails in the load itself, hence
  // -32603 and not -32602.
  json failed = call("load_model", {{"path", path("not-a-model")}});
  EXPECT_EQ(failed["error"], (json{{"code", -32603},
                                   {"message", "Failed to load model: No model files found in " + path("not-a-model")}}));
  // Status and recognition are both checked, since the reported path and the model in use could
  // drift apart.
  EXPECT_EQ(text("get_status", json::object()), "Model loaded from: " + path("model-a"));
  EXPECT_EQ(text("ocr_file", {{"image_path", path("page.png")}}), "model-a|ocr|PAGE");

  ASSERT_EQ(text("load_model", {{"path", path("model-b")}}), "Model loaded from: " + path("model-b"));
  EXPECT_EQ(text("ocr_file", {{"image_path", path("page.png")}}), "model-b|ocr|PAGE");
}

TEST_F(McpToolsTest, RecognitionFailuresNameTheirCause) {
  ASSERT_EQ(text("load_model", {{"path", path("model-a")}}), "Model loaded from: " + path("model-a"));
  // An absent file is the caller's mistake, -32602; a failure during recognition is -32603. The
  // base64 texts decode to `broken` and `crash`, so both tools must report the same causes.
  struct Case {
    const char* tool;
    json arguments;
    int code;
    std::string message;
  } cases[] = {
      {"ocr_file", {{"image_path", path("absent.png")}}, -32602, "Image not found: " + path("absent.png")},
      {"ocr_file", {{"image_path", path("broken.png")}}, -32603, "OCR failed: Failed to load image: not a PNG file"},
      {"ocr_file", {{"image_path", path("crash.png")}}, -32603, "Task failed: vector index out of range"},
      {"ocr_base64", {{"image_data", "YnJva2Vu"}}, -32603, "OCR failed: Failed to load image: not a PNG file"},
      {"ocr_base64", {{"image_data", "Y3Jhc2g="}}, -32603, "Task failed: vector index out of range"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.message);
    json answer = call(row.tool, row.arguments);
    EXPECT_EQ(answer["error"], (json{{"code", row.code}, {"message", row.message}}));
  }
  // Looked at before `TMPDIR` is changed: the temporary file must also go when the recognition
  // fails.
  EXPECT_TRUE(entries(tmp_).empty()) << "a temporary file was left behind";

  // A directory that does not exist makes saving the decoded image fail. A model is loaded and the
  // base64 is valid, so the call gets that far. The fixture's destructor puts the variable back.
  setenv("TMPDIR", path("absent-dir").c_str(), 1);
  json unsaved = call("ocr_base64", {{"image_data", "UEFHRQ=="}});
  EXPECT_EQ(unsaved["error"]["code"], -32603);
  EXPECT_TRUE(unsaved["error"]["message"].get<std::string>().starts_with("Failed to save temp: ")) << unsaved;
}

TEST_F(McpToolsTest, OnlyCanonicalBase64IsDecoded) {
  ASSERT_EQ(text("load_model", {{"path", path("model-a")}}), "Model loaded from: " + path("model-a"));
  // Among these, `UEFHRR==` differs from the valid `UEFHRQ==` only in unused bits. `Q` is 010000
  // and `R` 010001; just the first two bits belong to the last byte, and the other four must be
  // zero.
  for (const char* bad : {"data:image/png;base64,UEFHRQ==", "UEFH\nRQ==", "UEFHRQ", "UEFHRR==", "UE-HRQ==",
                          "UEFHRQ===", "UE=HRQ==", " UEFHRQ=="}) {
    SCOPED_TRACE(bad);
    json answer = call("ocr_base64", {{"image_data", bad}});
    EXPECT_EQ(answer["error"]["code"], -32602);
    std::string message = answer["error"]["message"];
    // The prefix is 16 characters long, so a longer message means that a cause follows it.
    EXPECT_TRUE(message.starts_with("Invalid base64: ") && message.size() > 16) << message;
  }
  struct Case {
    // Empty text is valid and gives no bytes. `+/8=` covers the two characters outside letters and
    // digits: 111110 111111 111100 yields fb ff, with two zero bits left over.
    const char* text;
    std::string bytes;
  } cases[] = {{"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"+/8=", "\xfb\xff"}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(base64_decode(row.text), row.bytes);
  }
  EXPECT_TRUE(entries(tmp_).empty());
}

// Several recognitions on one model run at once, and a load meanwhile
// neither waits for them nor disturbs them.
TEST_F(McpToolsTest, RecognitionsRunTogetherAndSurviveAReload) {
  ASSERT_EQ(text("load_model", {{"path", path("model-a")}}), "Model loaded from: " + path("model-a"));
  std::vector<std::future<std::string>> running;
  // Declared after `running` so that it is destroyed first when an assertion leaves the test
  // early: the futures of `std::async` wait for their tasks in their destructors.
  testing::FakeBackend::Hold hold(*backend_);
  const char* tasks[] = {"ocr", "table", "formula"};
  for (int i = 0; i < 3; ++i) {
    // The task name is copied into the closure, because `i` moves on while the thread starts.
    running.push_back(std::async(std::launch::async, [this, task = tasks[i]] {
      return text("ocr_file", {{"image_path", path("page.png")}, {"task", task}});
    }));
  }
  running.push_back(std::async(std::launch::async, [this] { return text("ocr_base64", {{"image_data", "UEFHRQ=="}}); }));
  // Reached only if all four are in the backend at the same moment; recognitions run one after
  // another would stop at the first held one.
  ASSERT_TRUE(backend_->wait_for_waiting(4)) << "the recognitions did not all start";

  // While all four are inside the engine: the temporary file is private, and
  // status and a new load are answered.
  std::vector<fs::path> temp = entries(tmp_);
  // One file for four calls: `ocr_file` reads the image where it lies, and only `ocr_base64` has
  // to write one.
  ASSERT_EQ(temp.size(), 1u);
  // The milliseconds, then the id of the process that made it.
  EXPECT_TRUE(kovi::testing::made_by_this_process(temp[0].filename().string(), kAgentInputFile)) << temp[0];
  struct stat info {};
  ASSERT_EQ(::stat(temp[0].c_str(), &info), 0);
  // Read and write for the owner and nothing for others, as the file holds the image an agent
  // sent.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(text("get_status", json::object()), "Model loaded from: " + path("model-a"));
  // Answered while the four are still held, so loading cannot be waiting for them.
  EXPECT_EQ(text("load_model", {{"path", path("model-b")}}), "Model loaded from: " + path("model-b"));
  EXPECT_EQ(text("get_status", json::object()), "Model loaded from: " + path("model-b"));

  hold.release();
  // The four began before the reload and must finish on `model-a`; the call made after it, below,
  // gets `model-b`.
  EXPECT_EQ(running[0].get(), "model-a|ocr|PAGE");
  EXPECT_EQ(running[1].get(), "model-a|table|PAGE");
  EXPECT_EQ(running[2].get(), "model-a|formula|PAGE");
  EXPECT_EQ(running[3].get(), "model-a|ocr|PAGE");
  EXPECT_EQ(text("ocr_file", {{"image_path", path("page.png")}}), "model-b|ocr|PAGE");
  EXPECT_TRUE(entries(tmp_).empty());
}

// Calls made in the same millisecond never share a temporary file.
TEST_F(McpToolsTest, EachBase64CallHasItsOwnFile) {
  ASSERT_EQ(text("load_model", {{"path", path("model-a")}}), "Model loaded from: " + path("model-a"));
  constexpr int kCalls = 6;
  std::vector<std::future<std::string>> running;
  testing::FakeBackend::Hold hold(*backend_);
  for (int i = 0; i < kCalls; ++i) {
    // Different bytes for each call, so that a shared or overwritten file would show up as a wrong
    // text.
    std::string bytes = "IMAGE-" + std::to_string(i);
    running.push_back(std::async(std::launch::async, [this, bytes] {
      return text("ocr_base64", {{"image_data", base64_encode(bytes)}});
    }));
  }
  ASSERT_TRUE(backend_->wait_for_waiting(kCalls));
  // Counted while all the calls are held, since each file is gone once its call is answered.
  EXPECT_EQ(entries(tmp_).size(), static_cast<std::size_t>(kCalls));
  hold.release();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(running[i].get(), "model-a|ocr|IMAGE-" + std::to_string(i));
  EXPECT_TRUE(entries(tmp_).empty());
}

}  // namespace
}  // namespace kovi::mcp
