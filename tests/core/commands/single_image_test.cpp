// The model-loading command and single-image OCR through the dispatcher, on a
// tiny random model.
#include "core/base/base64.h"
#include "core/pipeline_fixture.h"
#include "support/deadline.h"
#include "support/temp_names.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kovi {
namespace {

namespace fs = std::filesystem;
using testing::PipelineTest;
using testing::read_file;
using testing::tiny_model_dir;
using testing::write_file;
using testing::write_test_png;

// Drives model loading and single-image OCR through the dispatcher's commands and checks both the
// answers and the events sent along the way. The tests go through the core_ and app_ that the
// fixture provides: a command is called on core_, its answer is compared, then the events and
// files recorded under app_ are read back. The event list grows over a whole test, so a test that
// issues several commands notes the count beforehand. Recognition needs a loaded model, so most
// OCR tests load the tiny one first. Image bytes sent as Base64 pass through a temporary file,
// whose name and removal are checked too.
class ModelLoadTest : public PipelineTest {};

TEST_F(ModelLoadTest, BeforeAnyLoadNothingIsLoadedAndAMissingPathChangesNothing) {
  EXPECT_EQ(core_->call("get_model_status").value(), false);
  EXPECT_TRUE(core_->call("get_model_path").value().is_null());
  const CommandResult missing = core_->call("load_model", {{"path", "no/such/model"}});
  EXPECT_EQ(missing.error(), "Model path does not exist: no/such/model");
  // The path is checked before the first stage is reported, so a wrong path sends not even "init".
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(core_->call("get_model_status").value(), false);
}

TEST_F(ModelLoadTest, ALoadReportsItsStagesAndAFailedOneKeepsTheEarlierModel) {
  const CommandResult loaded = load_tiny_model();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value(), true);
  std::vector<Json> stages = events("model-load-progress");
  // At least three, so that some stage of the loader's own lies between "init" and "done".
  ASSERT_GE(stages.size(), 3u);
  EXPECT_EQ(stages.front().dump(), R"({"progress":0,"stage":"init"})");
  EXPECT_EQ(stages.back().dump(), R"({"progress":100,"stage":"done"})");
  for (std::size_t i = 1; i < stages.size(); ++i) {
    EXPECT_GE(stages[i]["progress"].get<int>(), stages[i - 1]["progress"].get<int>());
  }
  EXPECT_EQ(core_->call("get_model_path").value(), tiny_model_dir().string());

  // A directory without a model: the loader's message, no "done", the old model stays.
  fs::create_directory(dir_ / "empty");
  // The list read later still begins with the first load's events, so this count is also the index
  // of the failed load's first event. If the first load sent 6, they are 0 to 5 and stages[6] must
  // be "init".
  const std::size_t before = stages.size();
  const CommandResult failed = core_->call("load_model", {{"path", (dir_ / "empty").string()}});
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // error begins with this prefix.
  EXPECT_EQ(failed.error().rfind("Failed to load model: ", 0), 0u) << failed.error();
  stages = events("model-load-progress");
  ASSERT_GT(stages.size(), before);
  EXPECT_EQ(stages[before]["stage"], "init");
  EXPECT_NE(stages.back()["stage"], "done");
  EXPECT_EQ(core_->call("get_model_status").value(), true);
  EXPECT_EQ(core_->call("get_model_path").value(), tiny_model_dir().string());
}

TEST_F(ModelLoadTest, TwoLoadsAtOnceRunOneAfterTheOther) {
  // Both callbacks write to these locals by reference, so the test must wait for both futures
  // before it returns. Waiting also makes sure that both loads have ended before the events are
  // counted.
  std::promise<CommandResult> first, second;
  const Json args = {{"path", tiny_model_dir().string()}};
  core_->invoke("load_model", args, [&](CommandResult r) { first.set_value(std::move(r)); });
  core_->invoke("load_model", args, [&](CommandResult r) { second.set_value(std::move(r)); });
  EXPECT_TRUE(first.get_future().get().ok());
  EXPECT_TRUE(second.get_future().get().ok());
  // The loader's own stages (between "init" and "done") of one load never
  // interleave with the other's: "detecting" opens a load, "finalizing" ends it.
  int open = 0, loads = 0;
  for (const Json& e : events("model-load-progress")) {
    const std::string stage = e["stage"];
    if (stage == "detecting") {
      EXPECT_EQ(open, 0) << "a second load started while one was building";
      ++open;
      ++loads;
    } else if (stage == "finalizing") {
      --open;
    }
  }
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(open, 0);
}

class OcrImageTest : public PipelineTest {
 protected:
  // Built from the base class's dir_, which is initialized before this member; the constructor
  // body then writes the picture once the path is set.
  fs::path image_ = dir_ / "page.png";
  OcrImageTest() { write_test_png(image_); }

  CommandResult ocr(const fs::path& path, const char* task = "Ocr") {
    return core_->call("ocr_image", {{"imagePath", path.string()}, {"task", task}});
  }
};

TEST_F(OcrImageTest, WithoutAModelOrAnImageTheResultSaysSoAndNoEventIsSent) {
  // The image exists here, so the model is the one thing lacking; further down the model is loaded
  // and the image is lacking. In both cases the command itself succeeds and the failure stands in
  // the value.
  const CommandResult no_model = ocr(image_);
  ASSERT_TRUE(no_model.ok());
  EXPECT_EQ(no_model.value().dump(),
            R"({"success":false,"text":"","task":"Ocr","error":"Model not loaded","duration_ms":null})");
  ASSERT_TRUE(load_tiny_model().ok());
  // Loading sends events of its own, so the check below compares with this count instead of
  // expecting an empty list.
  const std::size_t load_events = app_->events().size();
  const CommandResult missing = ocr("missing/pic.png", "Table");
  EXPECT_EQ(missing.value().dump(),
            R"({"success":false,"text":"","task":"Table","error":"Image not found: missing/pic.png","duration_ms":null})");
  EXPECT_EQ(app_->events().size(), load_events);
}

TEST_F(OcrImageTest, ARecognitionReportsItsStagesInOrderAndStoresAHistoryRecord) {
  ASSERT_TRUE(load_tiny_model().ok());
  const CommandResult result = ocr(image_);
  ASSERT_TRUE(result.ok()) << result.error();
  // Refers into result, which has to stay alive as long as r is used.
  const Json& r = result.value();
  EXPECT_EQ(r["success"], true);
  EXPECT_TRUE(r["error"].is_null());
  EXPECT_TRUE(r["duration_ms"].is_number_unsigned());
  ASSERT_TRUE(r.contains("history_id"));

  const std::vector<Json> progress = events("ocr-progress");
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front().dump(), R"({"progress":0,"stage":"loading_image"})");
  // Two events carry the stage "loading_image": the first has no "detail" key, the second has an
  // empty one. Comparing the whole text tells them apart.
  EXPECT_EQ(progress[1].dump(), R"({"detail":"","progress":5,"stage":"loading_image"})");
  EXPECT_EQ(progress.back().dump(), R"({"detail":"","progress":100,"stage":"done"})");
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i]["progress"].get<int>(), progress[i - 1]["progress"].get<int>());
  }
  // The record holds the image and the text answered.
  const CommandResult detail = core_->call("get_history_detail", {{"id", r["history_id"]}});
  ASSERT_TRUE(detail.ok()) << detail.error();
  EXPECT_EQ(detail.value()["text"], r["text"]);
  EXPECT_EQ(read_file(app_->data_dir() / "history" / r["history_id"].get<std::string>() / "image.png"),
            read_file(image_));
}

TEST_F(OcrImageTest, AnEngineErrorAnswersOcrFailedAfterTheDoneEventAndStoresNothing) {
  ASSERT_TRUE(load_tiny_model().ok());
  write_file(dir_ / "text.png", "not a picture");
  const CommandResult result = ocr(dir_ / "text.png");
  ASSERT_TRUE(result.ok());
  const Json& r = result.value();
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["text"], "");
  EXPECT_EQ(r["error"].get<std::string>().rfind("OCR failed: ", 0), 0u) << r;
  EXPECT_TRUE(r["duration_ms"].is_number_unsigned());
  EXPECT_FALSE(r.contains("history_id"));
  const std::vector<Json> progress = events("ocr-progress");
  // Exactly three: the two from before decoding, then "done". Bytes that are no picture stop the
  // engine before it can report a step in between.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[1]["progress"], 5);
  EXPECT_EQ(progress[2]["stage"], "done");
  // The directory itself must be absent, which holds because no recognition in this test succeeds.
  EXPECT_FALSE(fs::exists(app_->data_dir() / "history"));
}

TEST_F(OcrImageTest, AFifoGivenAsTheImageFailsInsteadOfBlocking) {
  ASSERT_TRUE(load_tiny_model().ok());
  const fs::path fifo = dir_ / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The call
  // runs on its own thread so that the test can give up waiting at the deadline.
  auto answer = std::async(std::launch::async, [&] { return ocr(fifo); });
  ASSERT_EQ(answer.wait_for(kovi::testing::kDeadline), std::future_status::ready) << "the command blocked";
  // A copy, because the result that get() returns is gone at the end of this statement.
  const Json r = answer.get().value();
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("OCR failed: ", 0), 0u) << r;
}

class OcrImageDataTest : public OcrImageTest {
 protected:
  CommandResult ocr_data(const std::string& data) {
    return core_->call("ocr_image_data", {{"imageData", data}, {"task", "Ocr"}});
  }
};

TEST_F(OcrImageDataTest, TextThatIsNotStrictBase64FailsBeforeAnythingIsWritten) {
  const std::string png = base64_encode(read_file(image_));
  // Each text breaks another rule: characters outside the alphabet, missing padding, and a
  // newline. "QQ=\n" is four characters long, so a check of the length alone would let it through.
  // No model is loaded, yet the decoding error is the one answered, so decoding comes before the
  // model check.
  for (const std::string& data : {"data:image/png;base64," + png, std::string("QQ"), std::string("QQ=\n")}) {
    SCOPED_TRACE(data.substr(0, 30));
    const CommandResult r = ocr_data(data);
    EXPECT_EQ(r.error().rfind("Failed to decode: ", 0), 0u) << r.error();
  }
  EXPECT_TRUE(temp_files_named("ocr_temp_").empty());
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(OcrImageDataTest, TheTemporaryFileIsGoneAfterEveryOutcome) {
  // No model: the file is still written and removed.
  EXPECT_EQ(ocr_data(base64_encode(read_file(image_))).value()["error"], "Model not loaded");
  EXPECT_TRUE(temp_files_named("ocr_temp_").empty());
  ASSERT_TRUE(load_tiny_model().ok());
  // Empty and JPEG bytes fail in the PNG decoder; a PNG succeeds with a record of its bytes.
  for (const std::string& bytes : {std::string(), std::string("\xFF\xD8\xFF\xE0", 4) + "JFIF"}) {
    const Json r = ocr_data(base64_encode(bytes)).value();
    EXPECT_EQ(r["error"].get<std::string>().rfind("OCR failed: ", 0), 0u) << r;
  }
  const Json ok = ocr_data(base64_encode(read_file(image_))).value();
  ASSERT_EQ(ok["success"], true) << ok;
  EXPECT_EQ(read_file(app_->data_dir() / "history" / ok["history_id"].get<std::string>() / "image.png"),
            read_file(image_));
  EXPECT_TRUE(temp_files_named("ocr_temp_").empty());
}

TEST_F(OcrImageDataTest, TheTemporaryFileSaysWhichProcessMadeIt) {
  ASSERT_TRUE(load_tiny_model().ok());
  std::mutex mutex;
  std::vector<std::string> seen;  // the names while the call runs
  // The file exists only while the command runs, so its name is collected from inside the event
  // callback. The mutex guards seen in case events are sent from another thread.
  app_->on_emit = [&](const testing::RecordedEvent& event) {
    if (event.name != "ocr-progress") return;
    std::lock_guard lock(mutex);
    for (const fs::path& path : temp_files_named("ocr_temp_")) seen.push_back(path.filename().string());
  };
  EXPECT_EQ(ocr_data(base64_encode(read_file(image_))).value()["success"], true);
  // The callback holds references to mutex and seen, so it is taken off before they go out of
  // scope.
  app_->on_emit = nullptr;
  // Without a name collected, the loop below would check nothing and still pass.
  ASSERT_FALSE(seen.empty());
  // The milliseconds, then the id of the process that made it.
  for (const std::string& file : seen) EXPECT_TRUE(testing::made_by_this_process(file, kOcrInputFile)) << file;
}

TEST_F(OcrImageDataTest, CallsInOneMillisecondNeverShareAFileNorFollowAPlantedLink) {
  ASSERT_TRUE(load_tiny_model().ok());
  // A link planted under every name of the next 300 ms points at a file that must stay untouched.
  const fs::path victim = dir_ / "victim";
  write_file(victim, "keep me");
  const uint64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  // Covers now to now + 299, in the same form as the command's own names, with this process's id.
  // A call that picks its name in that span finds a link already there.
  for (uint64_t ms = now; ms < now + 300; ++ms) {
    fs::create_symlink(victim, fs::temp_directory_path() /
                                   ("ocr_temp_" + std::to_string(ms) + "_p" + std::to_string(::getpid()) + ".png"));
  }
  const std::string png = base64_encode(read_file(image_));
  std::vector<std::future<CommandResult>> calls;
  // Four calls start close together, so several may well read the same millisecond. Each must
  // still succeed with a file of its own.
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return ocr_data(png); }));
  }
  for (auto& call : calls) EXPECT_EQ(call.get().value()["success"], true);
  // Writing through one of the links would have replaced this text with the picture's bytes.
  EXPECT_EQ(read_file(victim), "keep me");
  // Only the planted links remain.
  for (const fs::path& left : temp_files_named("ocr_temp_")) EXPECT_TRUE(fs::is_symlink(left)) << left;
  // Removes the link itself, not its target. The temporary directory outlives the test, and links
  // left there would break the tests that expect no "ocr_temp_" file.
  for (const fs::path& left : temp_files_named("ocr_temp_")) fs::remove(left);
}

}  // namespace
}  // namespace kovi
