/*
 * Drives the settings commands through a CommandDispatcher and checks both their answers and the
 * bytes of settings.json in the app's data directory. Reading falls back to the defaults when the
 * file is absent or invalid and leaves it as it is, while a save replaces the whole file. The
 * later tests make the data directory fail or put entries of the wrong kind in its way, and check
 * the error texts that models and history commands share with the settings. The last test needs no
 * app and checks how the default directory follows from the environment.
 */
#include "core/commands/dispatcher.h"
#include "core/recording_app.h"
#include "core/base/process_files.h"
#include "core/store/app_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kovi {
namespace {

using testing::read_file;
using testing::RecordingApp;
using testing::write_file;

// The framework builds a new fixture for each test, so every test begins with its own app and
// dispatcher.
class SettingsTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  // Declared after app_ because members are initialised in declaration order and this one takes
  // app_.
  CommandDispatcher core_{app_};
  std::filesystem::path settings_path() const { return app_->data_dir() / "settings.json"; }
};

TEST_F(SettingsTest, FirstStartAnswersDefaultsAndCreatesOnlyTheDirectory) {
  const CommandResult r = core_.call("get_settings");
  ASSERT_TRUE(r.ok());
  // With no file to read, the answer is still complete: both members are present with their
  // defaults.
  EXPECT_EQ(r.json_text(), R"({"auto_load_model":false,"last_loaded_model":null})");
  EXPECT_TRUE(std::filesystem::is_directory(app_->data_dir()));
  EXPECT_TRUE(std::filesystem::is_empty(app_->data_dir()));
}

TEST_F(SettingsTest, SaveWritesTheWholeFileAndLeavesNoTemporaryFile) {
  // The braces build {"settings":{"auto_load_model":true}}. The model is left out, so the file
  // gets null for it.
  ASSERT_TRUE(core_.call("save_settings", {{"settings", {{"auto_load_model", true}}}}).ok());
  EXPECT_EQ(read_file(settings_path()),
            "{\n  \"auto_load_model\": true,\n  \"last_loaded_model\": null\n}");

  // This command changes one value and keeps the other: the flag saved above must still be true in
  // the file.
  ASSERT_TRUE(core_.call("set_last_loaded_model", {{"variant", "q8_0"}}).ok());
  EXPECT_EQ(read_file(settings_path()),
            "{\n  \"auto_load_model\": true,\n  \"last_loaded_model\": \"q8_0\"\n}");
  EXPECT_EQ(core_.call("get_settings").json_text(),
            R"({"auto_load_model":true,"last_loaded_model":"q8_0"})");

  // Nothing is merged: a save replaces both values.
  ASSERT_TRUE(core_.call("save_settings", {{"settings", Json::object()}}).ok());
  EXPECT_EQ(read_file(settings_path()),
            "{\n  \"auto_load_model\": false,\n  \"last_loaded_model\": null\n}");
  // Only settings.json may remain; a temporary file left by any of the three writes would make the
  // count 2.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(app_->data_dir())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(SettingsTest, ASaveStepsOverTemporaryNamesThatAreTaken) {
  // What an earlier program with this process's id left (a relaunch keeps the
  // id) under the names this run gives out next.
  const std::string next = process_tagged_name("");
  // The name has the form tag-number. For "4242-7" the tag is "4242" and the number 7; asking for
  // the name used up 7, so the taken names start at 8 and run to 27.
  const std::size_t dash = next.find('-');
  const unsigned after = static_cast<unsigned>(std::stoul(next.substr(dash + 1))) + 1;
  std::vector<std::filesystem::path> taken;
  for (unsigned n = after; n < after + 20; ++n) {
    // This spelling must match the temporary name the save builds. If the two drift apart, the
    // save meets no taken name and the test no longer tries anything.
    taken.push_back(app_->data_dir() / (".settings.json.tmp-" + next.substr(0, dash) + "-" + std::to_string(n)));
    write_file(taken.back(), "left");
  }
  const CommandResult r = core_.call("save_settings", {{"settings", {{"auto_load_model", true}}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(core_.call("get_settings").json_text(), R"({"auto_load_model":true,"last_loaded_model":null})");
  // During the run they may be another write's: the save leaves them alone.
  for (const auto& path : taken) EXPECT_EQ(read_file(path), "left") << path;
}

TEST_F(SettingsTest, UnreadableFilesGiveTheDefaults) {
  struct Case {
    const char* name;
    std::string content;
    const char* answer;
  };
  // One invalid member discards the whole file: in the first case the flag is a valid true, yet
  // the answer is false. Unknown members do no such harm; they are only left out of the answer.
  const Case cases[] = {
      {"invalid variant", R"({"auto_load_model":true,"last_loaded_model":"F16"})",
       R"({"auto_load_model":false,"last_loaded_model":null})"},
      {"null flag", R"({"auto_load_model":null,"last_loaded_model":"f16"})",
       R"({"auto_load_model":false,"last_loaded_model":null})"},
      {"empty object", "{}", R"({"auto_load_model":false,"last_loaded_model":null})"},
      {"array", "[]", R"({"auto_load_model":false,"last_loaded_model":null})"},
      {"not UTF-8", "{\"x\":\"\xff\"}", R"({"auto_load_model":false,"last_loaded_model":null})"},
      {"extra members", R"({"last_loaded_model":"f16","theme":"dark","auto_load_model":true})",
       R"({"auto_load_model":true,"last_loaded_model":"f16"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The content changes under the same dispatcher, so an answer remembered from an earlier case
    // would fail the last one, the only case whose answer differs.
    write_file(settings_path(), c.content);
    EXPECT_EQ(core_.call("get_settings").json_text(), c.answer);
    EXPECT_EQ(read_file(settings_path()), c.content);  // reading never writes
  }
  // After an invalid file the stored flag is the default.
  write_file(settings_path(), R"({"auto_load_model":true,"last_loaded_model":"F16"})");
  ASSERT_TRUE(core_.call("set_last_loaded_model", {{"variant", "f16"}}).ok());
  EXPECT_EQ(read_file(settings_path()),
            "{\n  \"auto_load_model\": false,\n  \"last_loaded_model\": \"f16\"\n}");
}

TEST_F(SettingsTest, DirectoryInPlaceOfTheFile) {
  // Creates the data directory too, with a directory where the file belongs.
  std::filesystem::create_directories(settings_path());
  EXPECT_EQ(core_.call("get_settings").json_text(),
            R"({"auto_load_model":false,"last_loaded_model":null})");
  const CommandResult r = core_.call("save_settings", {{"settings", {{"auto_load_model", true}}}});
  ASSERT_FALSE(r.ok());
  // The part after the colon is the system's own text for the error.
  EXPECT_EQ(r.error(), "Failed to save settings: Is a directory");
}

TEST_F(SettingsTest, MissingDataDirectoryFailsEveryWriterButNotTheReader) {
  app_->fail_data_dir("no home");
  EXPECT_EQ(core_.call("get_settings").json_text(),
            R"({"auto_load_model":false,"last_loaded_model":null})");
  // Commands for models and history stand beside the settings writers because they need the same
  // directory. The id "1" names no record, so its case also shows that the directory error comes
  // before any lookup.
  const std::pair<const char*, Json> calls[] = {
      {"save_settings", {{"settings", Json::object()}}},
      {"set_last_loaded_model", {{"variant", "f16"}}},
      {"list_models", Json::object()},
      {"get_models_dir_path", Json::object()},
      {"list_history", Json::object()},
      {"clear_history", Json::object()},
      {"get_history_detail", {{"id", "1"}}},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    const CommandResult r = core_.call(command, args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to get app data dir: no home");
  }
}

TEST_F(SettingsTest, ExistingEntriesAreUsedWhateverTheirKind) {
  // The path is taken, so get_models_dir returns it without checking that it is a directory.
  write_file(app_->data_dir() / "models", "not a directory");
  EXPECT_EQ(get_models_dir(*app_), app_->data_dir() / "models");
  // A file where the data directory should be cannot hold `history`.
  RecordingApp blocked;
  // Here the data directory itself is a file, so history does not exist and creating it below a
  // file fails.
  write_file(blocked.data_dir(), "file");
  try {
    get_history_dir(blocked);
    ADD_FAILURE();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to create history dir: Not a directory");
  }
}

TEST(AppDataDir, ConfigurationDirectoryJoinedWithTheBundleId) {
  const char* old_home = std::getenv("HOME");
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  // Copied before the first setenv, which may invalidate the pointers getenv returned. From here
  // on the pointers only tell whether a variable was set.
  const std::string saved_home = old_home ? old_home : "";
  const std::string saved_config = old_config ? old_config : "";

  ::setenv("HOME", "/tmp/kovi-home", 1);
  ::setenv("XDG_CONFIG_HOME", "/tmp/kovi-xdg", 1);
  EXPECT_EQ(default_app_data_dir(), "/tmp/kovi-xdg/com.quorvane.de-ruz");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  // A relative XDG_CONFIG_HOME counts as unset, so the path comes from HOME and .config, as in the
  // next check, where the variable is gone.
  EXPECT_EQ(default_app_data_dir(), "/tmp/kovi-home/.config/com.quorvane.de-ruz");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(default_app_data_dir(), "/tmp/kovi-home/.config/com.quorvane.de-ruz");

  // Puts the environment back for later tests in this process, and removes a variable that was not
  // set before. The checks above are EXPECTs, which do not return early, so a failed one still
  // gets here.
  old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
  old_config ? ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace kovi
