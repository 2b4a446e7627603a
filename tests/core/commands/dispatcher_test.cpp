/*
 * Checks how a command name and its JSON arguments lead to an answer, and on which thread that
 * answer arrives. dispatch returns whether the name is known and passes the result to a callback,
 * while call waits and returns the result itself, with an unknown name turned into an error. The
 * fixture's dispatcher starts without a model, so the cases rely on refusals, argument errors and
 * plain state. The last two cases leave the dispatcher aside and test what it answers with:
 * blocking jobs awaited from a coroutine, and results written as JSON text.
 */
#include "core/commands/dispatcher.h"
#include "core/recording_app.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kovi {
namespace {

using testing::RecordingApp;

class DispatcherTest : public ::testing::Test {
 protected:
  // Must stay above core_: members are initialised in the order of their declaration, and core_ is
  // built from this pointer.
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  CommandDispatcher core_{app_};
};

TEST_F(DispatcherTest, NamesAreComparedExactly) {
  const CommandResult greet = core_.call("greet", {{"name", "Ann"}});
  ASSERT_TRUE(greet.ok());
  // rfind with position 0 can match just at the start, so this tests a prefix and leaves the rest
  // of the greeting open.
  EXPECT_EQ(greet.value().get<std::string>().rfind("Hello, Ann! ", 0), 0u);
  EXPECT_EQ(core_.call("greet", {{"name", ""}}).value().get<std::string>().rfind("Hello, !", 0), 0u);

  // Wrong case, a letter short, a space too many, a character too many, and nothing at all: none
  // may be matched loosely to a known command.
  for (const char* name : {"Greet", "gree", "greet ", "list_models2", ""}) {
    SCOPED_TRACE(name);
    bool answered = false;
    EXPECT_FALSE(core_.dispatch(name, Json::object(), [&](CommandResult) { answered = true; }));
    EXPECT_FALSE(answered);
    EXPECT_EQ(core_.call(name).error(), "command " + std::string(name) + " not found");
  }
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheCommandAndTheKey) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // The texts are compared whole, so they are part of the contract. Keys are camelCase, and
  // "image_path" counts as missing. A null is a wrong type, not a missing key. A fault deep inside
  // settings is reported under the argument `settings`, and an array in place of the argument
  // object reads as one without the key.
  const Case cases[] = {
      {"ocr_image", {{"image_path", "/x.png"}, {"task", "Ocr"}},
       "invalid args `imagePath` for command `ocr_image`: command ocr_image missing required key imagePath"},
      {"ocr_image", {{"imagePath", "/x.png"}, {"task", "ocr"}},
       "invalid args `task` for command `ocr_image`: unknown variant `ocr`, expected one of `Ocr`, "
       "`Table`, `Formula`, `Chart`"},
      {"ocr_image", {{"imagePath", "/x.png"}, {"task", 0}},
       "invalid args `task` for command `ocr_image`: invalid type: integer `0`, expected a variant name"},
      {"greet", {{"name", nullptr}},
       "invalid args `name` for command `greet`: invalid type: null, expected a string"},
      {"export_result", {{"text", "t"}, {"filePath", "/tmp/x"}},
       "invalid args `format` for command `export_result`: command export_result missing required key format"},
      {"delete_model", {{"variant", "F16"}},
       "invalid args `variant` for command `delete_model`: unknown variant `F16`, expected one of `f16`, `q8_0`"},
      {"save_settings", {{"settings", {{"auto_load_model", "yes"}}}},
       "invalid args `settings` for command `save_settings`: invalid type: string \"yes\", expected a boolean"},
      {"batch_ocr_files", {{"files", Json::object()}, {"task", "Ocr"}},
       "invalid args `files` for command `batch_ocr_files`: invalid type: map, expected a sequence"},
      {"get_history_detail", Json::array(),
       "invalid args `id` for command `get_history_detail`: command get_history_detail missing required key id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const CommandResult r = core_.call(c.command, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Arguments are checked before a command does its work, so a rejected call must not have sent an
  // event.
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(DispatcherTest, ValidArgumentsReachTheBodyAndExtraKeysAreIgnored) {
  const CommandResult ocr = core_.call("ocr_image", {{"imagePath", "/x.png"}, {"task", "Ocr"}, {"extra", 1}});
  ASSERT_TRUE(ocr.ok());
  // ocr_image reports the missing model inside a successful answer, where batch_ocr_files fails
  // the command. Getting this far proves that the arguments were accepted despite the extra key.
  EXPECT_EQ(ocr.value()["error"], "Model not loaded");
  const CommandResult greet = core_.call("greet", {{"name", "B"}, {"other", {1, 2}}});
  EXPECT_TRUE(greet.ok());
}

TEST_F(DispatcherTest, ModelStateAndCancelFlag) {
  EXPECT_EQ(core_.call("get_model_status").value(), false);
  EXPECT_TRUE(core_.call("get_model_path").value().is_null());
  {
    // The state is shared with the commands, so it is changed under its mutex. The block gives the
    // lock back before the calls below read the same state.
    std::lock_guard lock(core_.model_state().mutex);
    core_.model_state().model_path = "relative/model.gguf";
    core_.model_state().loaded = true;
  }
  EXPECT_EQ(core_.call("get_model_status").value(), true);
  // The path comes back as it was stored, still relative.
  EXPECT_EQ(core_.call("get_model_path").value(), "relative/model.gguf");

  EXPECT_FALSE(core_.batch_cancel_state().cancelled.load());
  // Stopping with no batch running is no error: it answers null and leaves the flag set.
  EXPECT_EQ(core_.call("cancel_batch_ocr").json_text(), "null");
  EXPECT_TRUE(core_.batch_cancel_state().cancelled.load());
}

TEST_F(DispatcherTest, SynchronousAnswersComeBeforeDispatchReturnsAsynchronousOnesLater) {
  std::optional<CommandResult> sync_answer;
  EXPECT_TRUE(core_.dispatch("get_settings", Json::object(),
                             [&](CommandResult r) { sync_answer = std::move(r); }));
  // Looked at without any waiting, which holds because the callback has run by the time dispatch
  // returns.
  ASSERT_TRUE(sync_answer.has_value());
  EXPECT_TRUE(sync_answer->ok());

  std::promise<std::thread::id> answered_on;
  EXPECT_TRUE(core_.dispatch("load_model", {{"path", "/m"}},
                             [&](CommandResult) { answered_on.set_value(std::this_thread::get_id()); }));
  // get() waits for the callback. Whether "/m" can be loaded does not matter here, since a failure
  // is answered on another thread as well.
  EXPECT_NE(answered_on.get_future().get(), std::this_thread::get_id());
}

TEST(RuntimeTest, BlockingJobsAnswerTheirTaskAndFailuresAreTaskFailures) {
  Runtime runtime(2, 2);
  std::promise<std::string> outcome;
  // The lambda takes the runtime and the promise as parameters and captures nothing. Captures
  // would live in the temporary closure, which is gone at the end of this statement while the
  // coroutine may still be running; the two locals last until the outcome is read.
  runtime.spawn([](Runtime& rt, std::promise<std::string>& out) -> boost::asio::awaitable<void> {
    std::string log;
    log += std::to_string(co_await rt.run_blocking([] { return 41 + 1; }));
    try {
      co_await rt.run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const CommandError& e) {
      log += std::string(" | ") + e.what();
    }
    try {
      co_await rt.run_blocking([] { throw CommandError("Download error: reset"); });
    } catch (const TaskFailedError&) {
      log += " | wrongly wrapped";
    } catch (const CommandError& e) {
      log += std::string(" | ") + e.what();
    }
    out.set_value(log);
  }(runtime, outcome));
  EXPECT_EQ(outcome.get_future().get(), "42 | Task failed: boom | Download error: reset");
}

TEST(RuntimeTest, AnswerTextIsCompactJson) {
  EXPECT_EQ(CommandResult::success(Json{{"a", 1}, {"b", nullptr}}).json_text(), R"({"a":1,"b":null})");
  // An error is JSON too, so its text comes out as a quoted string.
  EXPECT_EQ(CommandResult::failure("Model not loaded").json_text(), R"("Model not loaded")");
}

}  // namespace
}  // namespace kovi
