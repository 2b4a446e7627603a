// The batch pipeline through the dispatcher on a tiny random model: entries
// for picked files, the events of images and PDF pages, stopping, and faults.
#include "core/commands/batch.h"

#include "core/pipeline_fixture.h"
#include "engine/error.h"
#include "engine/inference.h"
#include "support/deadline.h"
#include "support/pdf_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <set>

namespace kovi {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;
using testing::PipelineTest;
using testing::RecordedEvent;
using testing::write_file;
using testing::write_pdf;
using testing::write_test_png;

// Trailing slashes and "." components are passed over, so "/a/b/" gives "b" and "x/./" gives "x".
// A path that ends in ".." is not resolved: "a/.." gives "unknown", as do the root and the empty
// path.
TEST(BatchFileName, TheLastComponentThatNamesSomething) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/scan.png", "scan.png"}, {"/a/b/", "b"}, {"x/./", "x"}, {"/", "unknown"}, {"a/..", "unknown"},
      {"", "unknown"},               {"name", "name"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(batch_file_name(path), name) << path;
}

// The helpers go through the dispatcher's commands, so the checks see the same JSON that a caller
// gets. Entries come from info() and are handed on to batch() as they are; progress() and
// history_record() then show what the run left behind in app_.
class BatchTest : public PipelineTest {
 protected:
  // The check is EXPECT_TRUE because a fatal ASSERT cannot be used in a function that returns a
  // value.
  Json info(const fs::path& path) {
    const CommandResult r = core_->call("get_batch_file_info", {{"path", path.string()}});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.value();
  }
  CommandResult batch(const Json& files, const char* task = "Ocr") {
    return core_->call("batch_ocr_files", {{"files", files}, {"task", task}});
  }
  std::vector<std::string> history_ids() {
    std::vector<std::string> ids;
    const CommandResult list = core_->call("list_history");
    for (const Json& item : list.value()) ids.push_back(item["id"]);
    return ids;
  }
  // Meant for a test whose app has seen one recorded batch: any other number of records fails the
  // check. With none it answers null, so that ids[0] is not read from an empty vector.
  Json history_record() {
    const std::vector<std::string> ids = history_ids();
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? Json() : core_->call("get_history_detail", {{"id", ids[0]}}).value();
  }
  // Statuses of the batch-file-progress events, as "<name> <status> <current_page>/<results>".
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const Json& e : events("batch-file-progress")) {
      // "doc.pdf Processing 2/1" therefore reads: page 2 has been announced while one result is
      // in.
      out.push_back(e["name"].get<std::string>() + " " + e["status"].get<std::string>() + " " +
                    std::to_string(e["current_page"].get<int>()) + "/" + std::to_string(e["results"].size()));
    }
    return out;
  }
};

TEST_F(BatchTest, EntriesForPickedFiles) {
  // The upper-case extension shows that the type does not depend on letter case.
  write_pdf(dir_ / "Report.PDF", {.pages = 3});
  // A name that is just a dot and letters has no extension in std::filesystem's terms, and
  // "scan.pdf.gz" below has ".gz" as its extension, so neither counts as a PDF.
  write_file(dir_ / ".pdf", "x");
  write_file(dir_ / "scan.pdf.gz", "x");
  write_file(dir_ / "invoice-2024.pdf", "not a pdf");  // no tool can count it
  FakeTools none(/*only=*/true);
  const Json report = info(dir_ / "Report.PDF");
  EXPECT_EQ(report["file_type"], "Pdf");
  EXPECT_EQ(report["total_pages"], 3);
  EXPECT_EQ(report["status"], "Pending");
  EXPECT_EQ(report["current_page"], 0);
  EXPECT_EQ(report["path"], (dir_ / "Report.PDF").string());
  EXPECT_EQ(info(dir_ / ".pdf")["file_type"], "Image");
  EXPECT_EQ(info(dir_ / "scan.pdf.gz")["file_type"], "Image");
  const Json invoice = info(dir_ / "invoice-2024.pdf");
  // A PDF that cannot be counted is entered with 1 page rather than 0 or an error. The batch
  // corrects the number later, once rendering shows what is there.
  EXPECT_EQ(invoice["total_pages"], 1);
  const std::string id = invoice["id"];
  // After the first underscore comes the name cut to ten characters: "invoice-2024.pdf" becomes
  // "invoice-20". Searching for the first underscore also means that the part before it must not
  // contain one.
  EXPECT_EQ(id.substr(id.find('_')), "_invoice-20");
  EXPECT_EQ(core_->call("get_batch_file_info", {{"path", "gone.png"}}).error(), "File not found: gone.png");
}

TEST_F(BatchTest, EntriesMadeInOneMillisecondNeverShareAnId) {
  write_file(dir_ / "same-name-here.png", "x");
  std::set<std::string> ids;
  // The same file fifty times in quick succession: a time and a name alone would repeat. The set
  // drops duplicates, so a size of 50 means that no two ids were equal.
  for (int i = 0; i < 50; ++i) ids.insert(info(dir_ / "same-name-here.png")["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 50u);
  for (const std::string& id : ids) EXPECT_EQ(id.substr(id.find('_')), "_same-name-");
}

TEST_F(BatchTest, WithoutAModelOrFilesNothingRuns) {
  // Sets the stop flag beforehand, so that the check after the refused batch can tell whether the
  // call cleared it.
  core_->call("cancel_batch_ocr");
  // The list is empty here too, yet the answer is the model error, so the model is checked before
  // the empty list is accepted.
  EXPECT_EQ(batch(Json::array()).error(), "Model not loaded");
  EXPECT_FALSE(core_->batch_cancel_state().cancelled.load());
  ASSERT_TRUE(load_tiny_model().ok());
  // With a model, an empty list is a success with an empty answer, and it leaves neither an event
  // nor a history record.
  const CommandResult empty = batch(Json::array());
  EXPECT_EQ(empty.value(), Json::array());
  EXPECT_TRUE(events("batch-file-progress").empty());
  EXPECT_TRUE(history_ids().empty());
}

TEST_F(BatchTest, ImagesAndPdfPagesAreRecognisedInOrderWithTheirEvents) {
  ASSERT_TRUE(load_tiny_model().ok());
  write_test_png(dir_ / "a.png");
  write_pdf(dir_ / "doc.pdf", {.pages = 3});
  // The file has to exist while its entry is made, since info() fails for a missing path. It is
  // removed before the batch starts, which then leaves it out altogether: no entry in the answer,
  // no event, and a record that counts 2 files instead of 3.
  write_file(dir_ / "gone.png", "x");
  const Json files = {info(dir_ / "a.png"), info(dir_ / "gone.png"), info(dir_ / "doc.pdf")};
  fs::remove(dir_ / "gone.png");
  const CommandResult r = batch(files);
  ASSERT_TRUE(r.ok()) << r.error();
  const Json& answer = r.value();
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0]["status"], "Done");
  EXPECT_EQ(answer[0]["results"].size(), 1u);
  EXPECT_EQ(answer[0]["results"][0]["page"], 1);
  EXPECT_EQ(answer[1]["status"], "Done");
  EXPECT_EQ(answer[1]["total_pages"], 3);
  EXPECT_EQ(answer[1]["current_page"], 3);
  ASSERT_EQ(answer[1]["results"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(answer[1]["results"][i]["page"], i + 1);
    EXPECT_EQ(answer[1]["results"][i]["success"], true);
  }
  // An image sends Processing once and Done twice. A PDF sends 0/0 first, then two events for a
  // page, n/n-1 before it is recognised and n/n after, and one Done at the end. Three pages thus
  // make 1 + 6 + 1 = 8 events.
  EXPECT_EQ(progress(), (std::vector<std::string>{
                            "a.png Processing 0/0", "a.png Done 1/1", "a.png Done 1/1",
                            "doc.pdf Processing 0/0",
                            "doc.pdf Processing 1/0", "doc.pdf Processing 1/1",
                            "doc.pdf Processing 2/1", "doc.pdf Processing 2/2",
                            "doc.pdf Processing 3/2", "doc.pdf Processing 3/3",
                            "doc.pdf Done 3/3"}));
  const Json record = history_record();
  EXPECT_EQ(record["file_count"], 2);
  EXPECT_EQ(record["files"][1]["page_count"], 3);
}

TEST_F(BatchTest, StopBeforeTheSecondFileKeepsOnlyTheFirst) {
  ASSERT_TRUE(load_tiny_model().ok());
  for (const char* name : {"1.png", "2.png", "3.png"}) write_test_png(dir_ / name);
  const Json files = {info(dir_ / "1.png"), info(dir_ / "2.png"), info(dir_ / "3.png")};
  app_->on_emit = [&](const RecordedEvent& e) {
    // The stop is requested from inside the batch's own event, so cancel_batch_ocr has to answer
    // without waiting for the batch. The image's second Done event merely sets the flag again.
    if (e.name == "batch-file-progress" && e.json()["status"] == "Done") core_->call("cancel_batch_ocr");
  };
  const Json answer = batch(files).value();
  // Files not yet begun when the stop is seen are left out of the answer and the record, not
  // listed as cancelled, and the finished first file keeps its place.
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0]["name"], "1.png");
  EXPECT_EQ(history_record()["file_count"], 1);
}

TEST_F(BatchTest, StopDuringPageTwoOfFiveFinishesThatPageAndEndsCancelled) {
  ASSERT_TRUE(load_tiny_model().ok());
  write_pdf(dir_ / "five.pdf", {.pages = 5});
  write_test_png(dir_ / "after.png");
  const Json files = {info(dir_ / "five.pdf"), info(dir_ / "after.png")};
  app_->on_emit = [&](const RecordedEvent& e) {
    const Json item = e.json();
    // Matches the event "Processing 2/1", sent when page 2 is announced and page 1 is the sole
    // result. The event after page 2 is 2/2 and does not match, so the stop falls while that page
    // is under way.
    if (item["current_page"] == 2 && item["results"].size() == 1) core_->call("cancel_batch_ocr");
  };
  const Json answer = batch(files).value();
  ASSERT_EQ(answer.size(), 1u);
  // Unlike a stop between files, a stop inside a PDF leaves an entry in Error with the text
  // "Cancelled". Page 2 still adds its result, pages 3 to 5 are not begun, and after.png gets no
  // entry.
  EXPECT_EQ(answer[0]["status"], "Error");
  EXPECT_EQ(answer[0]["error"], "Cancelled");
  EXPECT_EQ(answer[0]["current_page"], 2);
  EXPECT_EQ(answer[0]["results"].size(), 2u);
  EXPECT_EQ(history_record()["file_count"], 1);
}

TEST_F(BatchTest, PageFaultsAndCountsShowInTheEntry) {
  // Page 2 of 3 fails in the engine: the other two stand, the entry is Error without an error text.
  CoreOptions options;
  options.worker_threads = 2;
  options.blocking_threads = 2;
  // Counts calls of the hook, not page numbers. three.pdf is the first file, so call 2 is its page
  // 2. It is atomic because the hook can be called from the dispatcher's own threads.
  std::atomic<int> pages{0};
  options.recognise_page = [&](const InferenceEngine& engine, const DecodedImage& image, TaskType task) {
    // An EngineError costs just this page, and the loop goes on to page 3. The test below throws a
    // CommandError instead, which ends the whole file.
    if (++pages == 2) throw EngineError("the page could not be read");
    return engine.predict(image, task);
  };
  // The hook is handed over at construction, so the fixture's dispatcher is replaced. The model
  // state belongs to the dispatcher, which is why the model is loaded after this line and not
  // before.
  core_ = std::make_unique<CommandDispatcher>(app_, options);
  ASSERT_TRUE(load_tiny_model().ok());
  write_pdf(dir_ / "three.pdf", {.pages = 3});
  write_pdf(dir_ / "short.pdf", {.pages = 4});
  write_file(dir_ / "uncountable.pdf", "not a pdf");
  Json files = {info(dir_ / "three.pdf"), info(dir_ / "short.pdf")};
  {
    FakeTools none(/*only=*/true);
    files.push_back(info(dir_ / "uncountable.pdf"));
  }
  EXPECT_EQ(files[2]["total_pages"], 1);
  FakeTools none(/*only=*/true);
  // The real renderer, except that of short.pdf's four pages it renders three.
  write_test_png(dir_ / "page.png");
  // The loop leaves the last argument, the output prefix, in $last, and the copies get the names
  // prefix-1.png to prefix-3.png. Other PDFs go to the real tool by its full path, because a plain
  // name would lead back to this script.
  none.add("pdftoppm", "case \"$*\" in *short.pdf*) for last; do :; done\n"
                       "  for n in 1 2 3; do cp " + (dir_ / "page.png").string() + " \"$last-$n.png\"; done;;\n"
                       "*) exec /usr/bin/pdftoppm \"$@\";; esac");
  const Json answer = batch(files).value();
  ASSERT_EQ(answer.size(), 3u);
  const Json& three = answer[0];
  EXPECT_EQ(three["status"], "Error");
  // The reason stands with the page that failed, in results[1], and the entry's own error stays
  // null.
  EXPECT_TRUE(three["error"].is_null());
  ASSERT_EQ(three["results"].size(), 3u);
  EXPECT_EQ(three["results"][0]["success"], true);
  EXPECT_EQ(three["results"][1]["success"], false);
  EXPECT_EQ(three["results"][1]["error"], "the page could not be read");
  EXPECT_EQ(three["results"][2]["success"], true);

  const Json& short_one = answer[1];
  // Fewer rendered pages than counted is not a failure: the entry keeps its total of 4, holds 3
  // results and ends Done.
  EXPECT_EQ(short_one["total_pages"], 4);
  EXPECT_EQ(short_one["results"].size(), 3u);
  EXPECT_EQ(short_one["status"], "Done");

  EXPECT_EQ(answer[2]["status"], "Error");
  EXPECT_EQ(answer[2]["error"], "PDF has no pages");
  // The entry came in with the fallback of 1 page; with nothing rendered the total is set to 0 and
  // the file ends in Error.
  EXPECT_EQ(answer[2]["total_pages"], 0);
}

TEST_F(BatchTest, APdfWhoseHandlingThrowsEndsInErrorAndTheBatchGoesOn) {
  // The PDF between two images fails past the engine's own errors: it ends in Error with
  // the failure's text and the pages done so far, and the other files and the record stand.
  const std::string no_renderer =
      "PDF rendering not available. Please install poppler-utils (pdftoppm) or ImageMagick.";
  struct Case {
    const char* name;
    bool page_two_throws;  // else no renderer can be started
    std::string error;
    // The page announced last, which is one more than the number of results when that page throws,
    // and 0 when rendering fails before any page.
    int current_page;
    std::vector<std::string> pdf_events;
  };
  const Case cases[] = {
      {"page 2's step throws", true, "the page could not be handled", 2,
       {"bad.pdf Processing 0/0", "bad.pdf Processing 1/0", "bad.pdf Processing 1/1", "bad.pdf Processing 2/1",
        "bad.pdf Error 2/1"}},
      {"rendering fails", false, no_renderer, 0, {"bad.pdf Processing 0/0", "bad.pdf Error 0/0"}},
  };
  write_test_png(dir_ / "a.png");
  write_pdf(dir_ / "bad.pdf", {.pages = 3});
  write_test_png(dir_ / "b.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreOptions options;
    options.worker_threads = 2;
    options.blocking_threads = 2;
    std::atomic<int> pages{0};
    options.recognise_page = [&](const InferenceEngine& engine, const DecodedImage& image, TaskType task) {
      // A CommandError is not taken as a fault of the page: the PDF ends here, page 3 is not
      // tried, and the text becomes the entry's error.
      if (c.page_two_throws && ++pages == 2) throw CommandError("the page could not be handled");
      return engine.predict(image, task);
    };
    // Without a new app the second round would find two history records, and progress() would also
    // list the events of the first round. The dispatcher below takes the app, so the app is made
    // first.
    app_ = std::make_shared<testing::RecordingApp>();  // a history and events of its own
    core_ = std::make_unique<CommandDispatcher>(app_, options);
    ASSERT_TRUE(load_tiny_model().ok());
    const Json files = {info(dir_ / "a.png"), info(dir_ / "bad.pdf"), info(dir_ / "b.png")};
    // Filled after the entries are made, so bad.pdf still has its real count of 3 when rendering
    // fails. The optional is emptied at the end of each round, which gives the tools back.
    std::optional<FakeTools> none;
    if (!c.page_two_throws) none.emplace(/*only=*/true);
    const CommandResult r = batch(files);
    ASSERT_TRUE(r.ok()) << r.error();
    const Json& answer = r.value();
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[0]["status"], "Done");
    EXPECT_EQ(answer[2]["status"], "Done");
    const Json& bad = answer[1];
    EXPECT_EQ(bad["status"], "Error");
    EXPECT_EQ(bad["error"], c.error);
    EXPECT_EQ(bad["total_pages"], 3);
    EXPECT_EQ(bad["current_page"], c.current_page);
    // With current_page 2 one result is expected. With 0 the difference is -1, which std::max
    // lifts to 0 before the cast would turn it into a huge size.
    ASSERT_EQ(bad["results"].size(), static_cast<std::size_t>(std::max(c.current_page - 1, 0)));
    for (const Json& page : bad["results"]) EXPECT_EQ(page["success"], true);
    std::vector<std::string> expected = {"a.png Processing 0/0", "a.png Done 1/1", "a.png Done 1/1"};
    expected.insert(expected.end(), c.pdf_events.begin(), c.pdf_events.end());
    expected.insert(expected.end(), {"b.png Processing 0/0", "b.png Done 1/1", "b.png Done 1/1"});
    EXPECT_EQ(progress(), expected);
    const Json record = history_record();
    EXPECT_EQ(record["file_count"], 3);
    // One failed file makes the whole record unsuccessful with a general text, although the
    // command itself answered ok. The files inside the record keep their own outcome and error.
    EXPECT_EQ(record["success"], false);
    EXPECT_EQ(record["error"], "Some files failed");
    EXPECT_EQ(record["files"][1]["error"], c.error);
    EXPECT_EQ(record["files"][2]["success"], true);
  }
}

TEST_F(BatchTest, ASecondBatchWhileOneRunsIsRefusedAndLeavesTheFlagAlone) {
  ASSERT_TRUE(load_tiny_model().ok());
  write_test_png(dir_ / "a.png");
  const Json files = {info(dir_ / "a.png")};
  std::promise<void> started;
  std::promise<void> release;
  // started reports that the first batch has reached its first event, and released holds it there
  // until the test lets go.
  std::shared_future<void> released = release.get_future().share();
  // The flag is held by pointer because a once_flag can be neither copied nor moved, while the
  // handler is assigned to on_emit. Later events pass straight through, as a second set_value on
  // the promise would throw.
  app_->on_emit = [&, once = std::make_shared<std::once_flag>()](const RecordedEvent& e) {
    if (e.name != "batch-file-progress") return;
    std::call_once(*once, [&] {
      started.set_value();
      released.wait();
    });
  };
  std::promise<CommandResult> first;
  // invoke hands the answer to a callback, so this thread stays free to start the second batch;
  // call would wait for a batch that is itself waiting for release.
  core_->invoke("batch_ocr_files", {{"files", files}, {"task", "Ocr"}},
                [&](CommandResult r) { first.set_value(std::move(r)); });
  // The batch must be under way before the stop and the second call. Otherwise the second call
  // could be the one that is accepted, and it would wait in the handler for a release that comes
  // later.
  started.get_future().wait();
  core_->call("cancel_batch_ocr");
  EXPECT_EQ(batch(files).error(), "A batch is already running");
  // A batch refused for want of a model clears the flag, but one refused because another runs must
  // not, or the stop meant for the running batch would be lost.
  EXPECT_TRUE(core_->batch_cancel_state().cancelled.load());
  release.set_value();
  EXPECT_TRUE(first.get_future().get().ok());
  // The refusal ends with the first batch. The handler is still set, but its once_flag is spent,
  // so this run is not held up.
  EXPECT_TRUE(batch(files).ok());
}

TEST_F(BatchTest, FifosGivenAsFilesNeverBlockTheBatch) {
  ASSERT_TRUE(load_tiny_model().ok());
  // Opening a FIFO for reading normally waits for a writer, and here none ever comes, so a plain
  // open of either file would hang.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir_ / "pipe.pdf").c_str(), 0600), 0);
  const Json files = {info(dir_ / "pipe.png"), info(dir_ / "pipe.pdf")};
  auto answer = std::async(std::launch::async, [&] { return batch(files); });
  ASSERT_EQ(answer.wait_for(kovi::testing::kDeadline), std::future_status::ready) << "the batch blocked";
  const Json items = answer.get().value();
  // A path that exists but is no regular file keeps its entry and ends in Error, whereas a file
  // that has vanished is left out. For pipe.pdf the text is the one given for a PDF that renders
  // no page.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["status"], "Error");
  EXPECT_EQ(items[1]["error"], "PDF has no pages");
}

}  // namespace
}  // namespace kovi
