// The program itself (build/kovi) on the agent port: hostile requests leave it
// answering, and SIGTERM while recognitions run ends it in order, with exit
// status 0 and no temporary file left.
#include "mcp_harness.h"

#include "core/base/base64.h"
#include "support/deadline.h"
#include "support/model_fixture.h"
#include "support/model_gguf.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

extern char** environ;

namespace kovi::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint16_t kAgentPort = 18182;

// build/kovi with TMPDIR set to `temp`; its output is discarded.
pid_t start_program(const fs::path& temp) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with("TMPDIR=")) environment.emplace_back(*entry);
  }
  environment.push_back("TMPDIR=" + temp.string());
  environment.push_back("OMP_NUM_THREADS=2");
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string program = std::string(KOVI_BINARY_DIR) + "/kovi";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The exit status of `pid` once it ended within the tests' deadline, else nullopt.
std::optional<int> wait_for_exit(pid_t pid) {
  int status = 0;
  if (!kovi::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return std::nullopt;
  return status;
}

TEST(ProgramStopTest, SigtermDuringRecognitionsEndsInOrder) {
  testing::AgentPortLock lock;
  if (!testing::port_is_free(kAgentPort)) GTEST_SKIP() << "port 18182 is in use on this machine";
  kovi::testing::TempDir dir;
  const fs::path model = dir / "model", temp = dir / "tmp";
  fs::create_directories(temp);
  ModelConfig config = kovi::testing::tiny_model_config();
  kovi::testing::write_model_dir(model, config, kovi::testing::make_model_weights(config));
  std::ofstream(model / "tokenizer.json") << kovi::testing::tiny_tokenizer_json(config.vocab_size);
  std::ifstream png(fs::path(KOVI_SOURCE_DIR) / "tests/engine/image/data/rgb8.png", std::ios::binary);
  const std::string image = base64_encode(std::string(std::istreambuf_iterator<char>(png), {}));

  const pid_t pid = start_program(temp);
  ASSERT_GT(pid, 0);
  struct Reaper {
    pid_t pid;  // 0 once reaped
    ~Reaper() {
      if (pid > 0 && ::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  const bool up = kovi::testing::eventually([] {
    try {
      return testing::post_json(kAgentPort, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status == 200;
    } catch (const std::exception&) {
      return false;
    }
  });
  ASSERT_TRUE(up) << "the program did not start serving";

  // A body nested too deeply is refused, and the program goes on answering.
  std::string deep = R"({"jsonrpc":"2.0","id":)" + std::string(100'000, '[') + std::string(100'000, ']') +
                     R"(,"method":"ping"})";
  EXPECT_EQ(testing::post_json(kAgentPort, deep).status, 400u);
  ASSERT_EQ(testing::answer_text(testing::call_tool(kAgentPort, "load_model", {{"path", model.string()}})),
            "Model loaded from: " + model.string());

  // Recognitions from four clients, one after the other each, until the program stops serving.
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      try {
        for (;;) {
          testing::call_tool(kAgentPort, "ocr_base64", {{"image_data", image}});
          ++answered;
        }
      } catch (const std::exception&) {
      }
    });
  }
  const bool served = kovi::testing::eventually([&] { return answered >= 4; });
  const bool signalled = served && ::kill(pid, SIGTERM) == 0;
  const std::optional<int> status = signalled ? wait_for_exit(pid) : std::nullopt;
  if (!status) {
    // The clients go on while the program answers: end it so that they end too.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  reaper.pid = 0;
  for (std::thread& client : clients) client.join();
  ASSERT_TRUE(served) << "four recognitions were not answered within " << kovi::testing::kDeadline.count() << " s";
  ASSERT_TRUE(signalled) << "SIGTERM could not be sent";
  ASSERT_TRUE(status.has_value()) << "still running " << kovi::testing::kDeadline.count() << " s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  if (WIFEXITED(*status)) EXPECT_EQ(WEXITSTATUS(*status), 0);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
}  // namespace kovi::mcp
