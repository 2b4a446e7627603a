/*
 * Runs the model file commands through a dispatcher backed by a recording application, then
 * compares their JSON replies with what is on disk. Tests put small files straight into the models
 * directory, so download state is set up without any download. The loaded model is likewise faked
 * by writing the dispatcher's shared model state, which the listing and deletion tests then depend
 * on. A final table test checks the path comparison by itself.
 */
#include "core/commands/dispatcher.h"
#include "core/models/model_files.h"
#include "core/recording_app.h"

#include <gtest/gtest.h>

namespace kovi {
namespace {

namespace fs = std::filesystem;
using testing::RecordingApp;
using testing::write_file;

class ModelFilesTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  // Members are initialised in declaration order, so app_ must stay above core_, which takes it at
  // construction.
  CommandDispatcher core_{app_};
  fs::path models() const { return app_->data_dir() / "models"; }
  // Marks a path as loaded without reading a model; the file need not exist. Both fields change
  // under one lock, so another holder of the mutex can't see the flag with the old path.
  void load(const fs::path& path) {
    std::lock_guard lock(core_.model_state().mutex);
    core_.model_state().model_path = path;
    core_.model_state().loaded = true;
  }
};

TEST_F(ModelFilesTest, FreshInstallationListsBothVariantsWithTheirConstantSizes) {
  const CommandResult r = core_.call("list_models");
  // Stops the test here on failure, so the reply is not read from a failed result.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.json_text(),
            R"([{"variant":"f16","filename":"paddleocr-vl-1.5-f16.gguf","size_bytes":1917232448,)"
            R"("downloaded":false,"path":null,"partial_bytes":0,"in_use":false},)"
            R"({"variant":"q8_0","filename":"paddleocr-vl-1.5-q8_0.gguf","size_bytes":1285234336,)"
            R"("downloaded":false,"path":null,"partial_bytes":0,"in_use":false}])");
  EXPECT_TRUE(fs::is_directory(models()));
  EXPECT_EQ(core_.call("get_models_dir_path").value(), models().string());
}

TEST_F(ModelFilesTest, PartialAndWrongSizedFiles) {
  write_file(models() / "paddleocr-vl-1.5-q8_0.gguf.downloading", std::string(1234, 'x'));
  write_file(models() / "paddleocr-vl-1.5-f16.gguf", "short");  // wrong size, still downloaded
  write_file(models() / "paddleocr-vl-1.5-f16.gguf.downloading", "stale");
  const Json list = core_.call("list_models").value();
  EXPECT_EQ(list[0]["downloaded"], true);
  EXPECT_EQ(list[0]["path"], (models() / "paddleocr-vl-1.5-f16.gguf").string());
  // The listing gives the variant's constant size, not the 5 bytes on disk.
  EXPECT_EQ(list[0]["size_bytes"], 1917232448u);
  // The 5 stale bytes count as 0 because the finished file exists; q8_0, with no finished file,
  // reports its 1234.
  EXPECT_EQ(list[0]["partial_bytes"], 0);
  EXPECT_EQ(list[1]["downloaded"], false);
  EXPECT_EQ(list[1]["partial_bytes"], 1234);

  EXPECT_EQ(core_.call("get_downloaded_model_path", {{"variant", "f16"}}).value(),
            (models() / "paddleocr-vl-1.5-f16.gguf").string());
  EXPECT_TRUE(core_.call("get_downloaded_model_path", {{"variant", "q8_0"}}).value().is_null());

  // Deleting a variant that is not downloaded is no failure and keeps its partial file.
  EXPECT_TRUE(core_.call("delete_model", {{"variant", "q8_0"}}).ok());
  EXPECT_TRUE(fs::exists(models() / "paddleocr-vl-1.5-q8_0.gguf.downloading"));
}

TEST_F(ModelFilesTest, LoadedFileIsInUseAndCannotBeDeleted) {
  const fs::path f16 = models() / "paddleocr-vl-1.5-f16.gguf";
  write_file(f16, "f16");
  write_file(models() / "paddleocr-vl-1.5-q8_0.gguf", "q8");
  load(f16.string() + "/");  // a trailing separator is the same path

  const Json list = core_.call("list_models").value();
  EXPECT_EQ(list[0]["in_use"], true);
  EXPECT_EQ(list[1]["in_use"], false);
  EXPECT_EQ(core_.call("delete_model", {{"variant", "f16"}}).error(),
            "Cannot delete: model is currently loaded");
  EXPECT_TRUE(fs::exists(f16));
  EXPECT_TRUE(core_.call("delete_model", {{"variant", "q8_0"}}).ok());
  EXPECT_FALSE(fs::exists(models() / "paddleocr-vl-1.5-q8_0.gguf"));

  // Replacing the loaded path releases f16: the same deletion that was refused above now succeeds.
  load(app_->temp() / "elsewhere.gguf");
  EXPECT_EQ(core_.call("list_models").value()[0]["in_use"], false);
  EXPECT_TRUE(core_.call("delete_model", {{"variant", "f16"}}).ok());
  EXPECT_FALSE(fs::exists(f16));
}

TEST(SamePath, ComparesComponents) {
  // Repeated separators, a trailing one and "." are ignored, but ".." is not resolved, so
  // "/a/../a/b" differs from "/a/b". Case and a leading root also count.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/a/b", "/a/b", true},     {"/a//b", "/a/b", true},   {"/a/b/", "/a/b", true},
      {"/a/./b", "/a/b", true},   {"/a/../a/b", "/a/b", false}, {"a/b", "/a/b", false},
      {"/a/B", "/a/b", false},
  };
  for (const auto& [a, b, same] : cases) {
    SCOPED_TRACE(std::string(a) + " vs " + b);
    EXPECT_EQ(same_path(a, b), same);
  }
}

}  // namespace
}  // namespace kovi
