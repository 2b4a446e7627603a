// Screen-region capture through the dispatcher, with stand-in capture tools.
#include "core/pipeline_fixture.h"
#include "support/temp_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>

namespace kovi {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;
using testing::PipelineTest;

class ScreenshotTest : public PipelineTest {
 protected:
  ScreenshotTest() {
    testing::write_test_png(dir_ / "shot.png");
    // Fixes the choice of tool whatever session the tests run in: with DISPLAY alone the capture
    // goes to maim, and a WAYLAND_DISPLAY left over from outside would lead to slurp and grim.
    setenv("DISPLAY", ":99", 1);
    unsetenv("WAYLAND_DISPLAY");
    app_->window = true;
  }
  // A stand-in that writes the picture to its last argument.
  std::string writes_picture() { return "for last; do :; done\ncp " + (dir_ / "shot.png").string() + " \"$last\""; }

  FakeTools tools_{/*only=*/true};
  const std::vector<std::string> hidden_and_back_ = {"hide main", "show main", "focus main"};
};

TEST_F(ScreenshotTest, ACaptureAnswersItsFileWhichStays) {
  // Exits with 9 unless the first argument is -s, maim's option for selecting a region, so a call
  // without it fails the test.
  tools_.add("maim", "[ \"$1\" = -s ] || exit 9\n" + writes_picture());
  const CommandResult r = core_->call("take_screenshot");
  ASSERT_TRUE(r.ok()) << r.error();
  const fs::path path = r.value().get<std::string>();
  EXPECT_EQ(path.parent_path(), fs::temp_directory_path());
  // The milliseconds, then the id of the process that made it.
  EXPECT_TRUE(testing::made_by_this_process(path.filename().string(), kScreenshotFile)) << path;
  EXPECT_EQ(testing::read_file(path), testing::read_file(dir_ / "shot.png"));
  EXPECT_EQ(app_->window_calls(), hidden_and_back_);
}

TEST_F(ScreenshotTest, EveryFailureShowsTheWindowAgainAndLeavesNoFile) {
  // A tool that ends well but writes no picture counts as cancelled, a nonzero exit as cancelled
  // or failed, and a tool that cannot be started gives the system's own message.
  const std::pair<const char*, const char*> cases[] = {
      {"exit 0", "Screenshot was cancelled"},
      {"exit 1", "Screenshot cancelled or failed"},
      {nullptr, "Failed to run maim: No such file or directory"},
  };
  for (const auto& [script, message] : cases) {
    SCOPED_TRACE(message);
    if (script) tools_.add("maim", script);
    else fs::remove(tools_.dir() / "maim");
    // The recorded calls add up over the rounds, so each is measured from here: hide, show and
    // focus make 3 more.
    const std::size_t calls = app_->window_calls().size();
    EXPECT_EQ(core_->call("take_screenshot").error(), message);
    EXPECT_EQ(app_->window_calls().size(), calls + 3);
    EXPECT_TRUE(temp_files_named("screenshot_").empty());
  }
}

TEST_F(ScreenshotTest, WithoutAWindowTheCaptureStillRuns) {
  app_->window = false;
  tools_.add("maim", writes_picture());
  EXPECT_TRUE(core_->call("take_screenshot").ok());
  EXPECT_TRUE(app_->window_calls().empty());
}

TEST_F(ScreenshotTest, UnderWaylandTheRegionComesFromSlurpAndTheImageFromGrim) {
  // DISPLAY is still set by the fixture, so this also shows that Wayland wins when both are
  // present.
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  tools_.add("slurp", "echo '10,20 30x40'");
  tools_.add("grim", "echo \"$1|$2\" > " + (dir_ / "grim_args").string() + "\n" + writes_picture());
  ASSERT_TRUE(core_->call("take_screenshot").ok());
  EXPECT_EQ(testing::read_file(dir_ / "grim_args"), "-g|10,20 30x40\n");
  tools_.add("slurp", "exit 1");  // selection dismissed
  EXPECT_EQ(core_->call("take_screenshot").error(), "Screenshot cancelled or failed");
}

TEST_F(ScreenshotTest, CapturesAtTheSameMomentGetFilesOfTheirOwn) {
  tools_.add("maim", writes_picture());
  std::vector<std::future<CommandResult>> calls;
  // Calls this close together can fall into the same millisecond of the same process, so the time
  // and the process id are not enough to keep the names apart. A shared path would collapse in the
  // set below and leave fewer than 3.
  for (int i = 0; i < 3; ++i) calls.push_back(std::async(std::launch::async, [&] { return core_->call("take_screenshot"); }));
  std::set<std::string> paths;
  for (auto& call : calls) paths.insert(call.get().value().get<std::string>());
  EXPECT_EQ(paths.size(), 3u);
}

}  // namespace
}  // namespace kovi
