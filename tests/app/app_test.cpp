/*
 * Tests the application's start routine in-process and then the built program as a child process.
 * The in-process tests hand run a FakeShell, which logs the calls it receives, and an Environment,
 * whose agent server logs its start and stop; comparing both logs with expected lists checks the
 * order of steps. Hooks on the two inject failures, leave temporary files behind or replace the
 * relaunch. The last test starts the real binary without a display, waits for its first printed
 * line and ends it with SIGTERM.
 */
#include "app/app.h"
#include "core/recording_app.h"
#include "core/store/temp_files.h"
#include "support/deadline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace kovi {
namespace {

using testing::RecordingApp;

// A shell that records what the start routine asks of it, and fails on demand.
class FakeShell : public DesktopShell {
 public:
  // Names in the order of the calls; tests compare the whole list, so a missing, extra or
  // reordered step fails.
  std::vector<std::string> calls;
  bool fail_context = false;
  bool fail_run = false;
  bool restart = false;  // the page asked for a relaunch
  // Runs inside run_app, before fail_run is looked at, so a test can act in the loop and still
  // have the run fail.
  std::function<void(CommandDispatcher&)> during_run;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();

  void add_plugins() override { calls.push_back("add_plugins"); }
  std::shared_ptr<AppHandle> app_handle() override {
    calls.push_back("app_handle");
    return app;
  }
  void build_context() override {
    calls.push_back("build_context");
    if (fail_context) throw std::runtime_error("context");
  }
  void run_app(CommandDispatcher& dispatcher) override {
    calls.push_back("run_app");
    if (during_run) during_run(dispatcher);
    if (fail_run) throw std::runtime_error("no display");
  }
  bool restart_requested() const override { return restart; }
};

// The real thread starter, and an agent server that only records that it was asked.
struct Environment {
  StartEnvironment start = default_start_environment();
  std::vector<std::string> events;

  // The hooks capture this, so an Environment must stay where it was built and outlive the run. A
  // copy's hooks would still write to the first object's events.
  Environment() {
    start.start_agent_server = [this](uint16_t port) -> AgentServerStop {
      events.push_back("agent " + std::to_string(port));
      return [this](std::chrono::milliseconds) {
        events.push_back("agent stopped");
        return true;
      };
    };
    // Small fixed pools, so the tests do not depend on the machine's number of cores.
    start.core.worker_threads = 2;
    start.core.blocking_threads = 2;
    // The test program's own directory stays out of the start's sweep.
    start.program.clear();
  }
};

// The error a failed thread start gives; its text, "Resource temporarily unavailable", is part of
// the messages expected below.
std::system_error again() { return std::system_error(EAGAIN, std::generic_category()); }

// The id of a process that has ended.
pid_t ended_process() {
  // The child leaves with _exit, which skips the exit handlers and stream buffers inherited from
  // the test. The wait that follows matters too: until it is reaped, an ended child still occupies
  // its id.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The id now belongs to no process, though the system may hand it out again later.
  return child;
}

TEST(StartRoutine, RunsTheStepsInOrderAndStopsTheAgentServerAfterTheLoop) {
  FakeShell shell;
  Environment env;
  std::size_t context_stack = 0;
  std::string context_name;
  // A copy taken before the hook is replaced; calling env.start.run_on_thread from the new hook
  // would recurse without end. The wrapper notes its arguments and still runs the body on a real
  // thread.
  auto real_thread = env.start.run_on_thread;
  env.start.run_on_thread = [&](std::size_t stack, const char* name, const std::function<void()>& body) {
    context_stack = stack;
    context_name = name;
    real_thread(stack, name, body);
  };
  shell.during_run = [&](CommandDispatcher& core) {
    env.events.push_back("loop");
    // Shows that the dispatcher already answers commands while the loop runs; the status is false
    // as no model was loaded.
    EXPECT_EQ(core.call("get_model_status").value(), false);
  };
  EXPECT_EQ(run(shell, env.start), 0);
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"add_plugins", "app_handle", "build_context", "run_app"}));
  // The agent server starts before the loop and is stopped once the loop has ended, all before run
  // returns.
  EXPECT_EQ(env.events, (std::vector<std::string>{"agent 18182", "loop", "agent stopped"}));
  // Spelled out as 8388608 bytes rather than through the constant, so a changed constant fails
  // here.
  EXPECT_EQ(context_stack, 8u * 1024 * 1024);
  EXPECT_EQ(context_name, kContextThreadName);
}

TEST(StartRoutine, FatalPathsWriteTheirMessageAndExit101) {
  // One failure per case. The calls column shows how far the start got: it is empty for the agent
  // thread, so that server starts before the shell is touched, while a failed context thread comes
  // after app_handle and before build_context.
  struct Case {
    const char* name;
    std::function<void(FakeShell&, Environment&)> arrange;
    const char* message;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> all = {"add_plugins", "app_handle", "build_context", "run_app"};
  const Case cases[] = {
      {"agent thread", [](FakeShell&, Environment& env) {
         env.start.start_agent_server = [](uint16_t) -> AgentServerStop { throw again(); };
       },
       "failed to spawn thread: Resource temporarily unavailable\n", {}},
      {"context thread", [](FakeShell&, Environment& env) {
         env.start.run_on_thread = [](std::size_t, const char*, const std::function<void()>&) { throw again(); };
       },
       "unable to create thread with 8MiB stack: Resource temporarily unavailable\n", {"add_plugins", "app_handle"}},
      {"context", [](FakeShell& shell, Environment&) { shell.fail_context = true; },
       "The generated context panicked during creation.\n", {"add_plugins", "app_handle", "build_context"}},
      {"run", [](FakeShell& shell, Environment&) { shell.fail_run = true; },
       "error while running application: no display\n", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    Environment env;
    // Applied after Environment has set its defaults, so a case's hook replaces the recording one.
    c.arrange(shell, env);
    ::testing::internal::CaptureStderr();
    // Stderr is captured around this call alone. The capture has to be collected before the next
    // case starts its own.
    const int code = run(shell, env.start);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(code, 101);
    EXPECT_EQ(shell.calls, c.calls);
  }
}

TEST(StartRoutine, TheContextThreadHasAnEightMebibyteStackAndItsName) {
  // These locals are written on the new thread and read after the call, so run_on_thread must not
  // return before the body has finished.
  std::size_t stack = 0;
  // Linux limits a thread name to 15 characters and a NUL, so 16 bytes hold the longest one.
  char name[16] = {};
  default_start_environment().run_on_thread(kContextThreadStackBytes, kContextThreadName, [&] {
    pthread_attr_t attributes;
    // A failed assertion returns only from the lambda; stack then stays 0 and the check after the
    // call fails as well.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  // At least, not exactly: the system may give a thread more than was asked for.
  EXPECT_GE(stack, kContextThreadStackBytes);
  EXPECT_STREQ(name, kContextThreadName);
}

TEST(StartRoutine, ShutdownRemovesTemporaryFilesCommandsLeft) {
  FakeShell shell;
  Environment env;
  // A command's file still held when the loop ends, as by a command given up on.
  std::unique_ptr<TempPath> held;
  shell.during_run = [&](CommandDispatcher&) {
    // The test keeps the owner alive past the run, so the owner's destructor cannot be what
    // removes the file; the shutdown itself must do it.
    held = std::make_unique<TempPath>(create_temp_file({"kovi_test_left_", ".png"}));
    ASSERT_TRUE(std::filesystem::exists(held->path()));
  };
  EXPECT_EQ(run(shell, env.start), 0);
  EXPECT_FALSE(std::filesystem::exists(held->path()));
}

// A relaunch needs both a request and a run that ended well: the failed run exits with 101 and
// relaunches nothing although restart is set. The event order puts the relaunch after the agent
// server's stop.
TEST(StartRoutine, RelaunchesLastWhenTheRestartWasAskedForAndTheRunEndedWell) {
  struct Case {
    const char* name;
    bool restart;
    bool fail_run;
    int code;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"no restart", false, false, 0, {"agent 18182", "agent stopped"}},
      {"restart", true, false, 0, {"agent 18182", "agent stopped", "relaunch"}},
      {"restart, then the run failed", true, true, 101, {"agent 18182", "agent stopped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShell shell;
    shell.restart = c.restart;
    shell.fail_run = c.fail_run;
    Environment env;
    std::unique_ptr<TempPath> held;
    shell.during_run = [&](CommandDispatcher&) {
      held = std::make_unique<TempPath>(create_temp_file({"kovi_test_left_", ".png"}));
    };
    // Stands in for the real relaunch, so no process is started. Checking the file here, not after
    // run, proves that the cleanup comes before the relaunch.
    env.start.relaunch = [&] {
      EXPECT_FALSE(std::filesystem::exists(held->path()));
      env.events.push_back("relaunch");
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(shell, env.start), c.code);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(env.events, c.events);
  }
}

TEST(StartRoutineDeathTest, RelaunchesAlsoWhenARunningCallIsGivenUp) {
  // The threadsafe style runs the test binary anew for the child instead of only forking, which
  // matters as the body starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto given_up = [] {
    FakeShell shell;
    shell.restart = true;
    Environment env;
    // A short grace lets the shutdown give up on the endless call after 50 ms instead of the
    // default wait.
    env.start.shutdown_grace = std::chrono::milliseconds(50);
    std::unique_ptr<TempPath> held;
    shell.during_run = [&](CommandDispatcher& core) {
      held = std::make_unique<TempPath>(create_temp_file({"kovi_test_left_", ".png"}));
      // A call that never ends: its answer is never taken.
      core.invoke("load_model", {{"path", "/nonexistent/model.gguf"}}, [](CommandResult) {
        // The callback never returns, so the thread that delivers the answer stays busy past the
        // grace period.
        for (;;) ::pause();
      });
    };
    // Reports on stderr, because the parent process sees only the child's output and exit code,
    // not its variables.
    env.start.relaunch = [&] {
      std::fprintf(stderr, "relaunch, temporary file %s\n",
                   std::filesystem::exists(held->path()) ? "kept" : "removed");
    };
    run(shell, env.start);
    // Must not be reached: the process is expected to exit with 0 from within run. If run
    // returned, this line would be the last on stderr and the EndsWith match below would fail.
    std::fprintf(stderr, "run returned\n");
  };
  // Matched without a regular expression. Oniguruma, which the engine links, exports a regcomp
  // and a regexec of its own; under the sanitizers the framework's regcomp reaches Oniguruma's
  // while its regexec reaches the C library's, which then waits forever on a "lock" inside
  // Oniguruma's pattern.
  EXPECT_EXIT(given_up(), ::testing::ExitedWithCode(0),
              ::testing::EndsWith("relaunch, temporary file removed\n"));
}

// Plants leftovers under three process ids, starts once and checks what is gone. Names of an ended
// process and of this process must go; those of a running one, near misses, links and entries of
// the wrong type must stay.
TEST(StartRoutine, StartsBySweepingWhatEndedProcessesAndEarlierProgramsWithItsIdLeft) {
  FakeShell shell;
  Environment env;
  const std::filesystem::path data = shell.app->data_dir();
  const std::filesystem::path models = data / "models";
  const std::filesystem::path record = data / "history" / "1700000000000";
  // A temporary directory and a program directory of this test's own.
  const std::filesystem::path tmp = shell.app->temp() / "tmp";
  const std::filesystem::path bin = shell.app->temp() / "bin";
  env.start.program = bin / "kovi";
  std::filesystem::create_directories(tmp);
  const char* saved_tmpdir = std::getenv("TMPDIR");
  // Copied, since setenv may invalidate the pointer from getenv. Afterwards saved_tmpdir serves
  // only to tell an unset variable from an empty one.
  const std::string restore = saved_tmpdir ? saved_tmpdir : "";
  // The variable is process-wide, so it is put back right after the run, before any check.
  setenv("TMPDIR", tmp.c_str(), 1);

  // Every kind, named by an ended process and by an earlier program with this
  // process's id (the relaunch keeps it): these go. The same names of a process
  // that runs (the one that started this test) stay.
  auto every_kind = [&](const std::string& pid) {
    return std::vector<std::filesystem::path>{
        data / (".settings.json.tmp-" + pid + "-0"),
        record / (".metadata.json.tmp-" + pid + "-3"),
        models / (".paddleocr-vl-1.5-f16.gguf.downloading.size.tmp-" + pid + "-1"),
        tmp / ("ocr_temp_1700000000000_p" + pid + ".png"),
        tmp / ("screenshot_1700000000001_p" + pid + ".png"),
        tmp / ("kovi_mcp_1700000000002_p" + pid + ".png"),
        bin / (".kovi.update-" + pid + "-0"),
    };
  };
  // Kept apart from every_kind because this kind is a directory, while the paths listed there are
  // written as plain files.
  auto pdf_dir = [&](const std::string& pid) { return tmp / ("kovi_pdf_1700000000003_p" + pid); };
  const std::string dead = std::to_string(ended_process());
  const std::string own = std::to_string(::getpid());
  // The parent waits for this test, so its id names a live process throughout.
  const std::string live = std::to_string(::getppid());
  std::vector<std::filesystem::path> removed = every_kind(dead);
  for (const auto& path : every_kind(own)) removed.push_back(path);
  std::vector<std::filesystem::path> kept = every_kind(live);
  // Near misses that a loose match would delete. Most carry the dead id but break the pattern in
  // one place: no counter after the id, a doubled dash, an unknown base name, another extension,
  // no time stamp, text after the id or a plus sign before it.
  for (const std::filesystem::path& path : {
           data / "settings.json",
           data / ".settings.json.tmp-notes",
           data / (".settings.json.tmp-" + dead),
           data / (".settings.json.tmp--" + dead + "-0"),
           data / (".models.tmp-" + dead + "-0"),
           record / "metadata.json",
           record / "result.txt",
           record / (".result.txt.tmp-" + dead + "-0"),
           models / "paddleocr-vl-1.5-f16.gguf.downloading",
           models / "paddleocr-vl-1.5-f16.gguf.downloading.size",
           models / (".tmp-" + dead + "-0"),
           tmp / "ocr_temp_1700000000000.png",
           tmp / ("ocr_temp_1700000000000_p" + dead + ".jpg"),
           tmp / ("ocr_temp_p" + dead + ".png"),
           tmp / ("ocr_temp_1700000000000_p" + dead + "_1.png"),
           tmp / ("kovi_mcp_1700000000000_p+" + dead + ".png"),
           tmp / ("other_1700000000000_p" + dead + ".png"),
           tmp / ("kovi_pdf_" + dead + "_Xa93kQ"),
           tmp / ("kovi_pdf_1700000000004_p" + dead),  // a file where directories are made
           bin / "kovi",
           bin / ".kovi.update-notes",
           bin / (".other.update-" + dead + "-0"),  // another program's, in a shared directory
       }) {
    kept.push_back(path);
  }
  for (const auto& path : removed) testing::write_file(path, "partial");
  for (const auto& path : kept) testing::write_file(path, "{}");
  // These join removed only after the loops above, which would have written a plain file at the
  // directory's path. The page inside means the sweep has to delete a directory that is not empty.
  for (const std::string& pid : {dead, own}) {
    testing::write_file(pdf_dir(pid) / "page-1.png", "page");
    removed.push_back(pdf_dir(pid));
  }
  std::filesystem::create_directories(pdf_dir(live));
  kept.push_back(pdf_dir(live));
  // Directories with a file kind's name are no leftovers, nor is a link.
  for (const std::filesystem::path& dir : {record / (".metadata.json.tmp-" + dead + "-9"),
                                           tmp / ("screenshot_1700000000000_p" + dead + ".png")}) {
    // Numbered differently from the swept files of the same kind (-9 against -3, ...000 against
    // ...001), so the paths do not collide.
    std::filesystem::create_directories(dir);
    kept.push_back(dir);
  }
  const std::filesystem::path link = tmp / ("kovi_mcp_1700000000009_p" + dead + ".png");
  // Points at a file that must survive, so following the link and deleting its target would show
  // in the kept list.
  std::filesystem::create_symlink(data / "settings.json", link);

  // The fake loop returns at once, so the sweep has to be complete by the time run returns.
  const int code = run(shell, env.start);
  setenv("TMPDIR", restore.c_str(), 1);
  if (!saved_tmpdir) unsetenv("TMPDIR");
  EXPECT_EQ(code, 0);
  for (const auto& path : removed) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  // is_symlink looks at the link itself, where exists would follow it to settings.json.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // The program's start sweeps the directory of its own file, links resolved.
  EXPECT_EQ(default_start_environment().program, std::filesystem::canonical("/proc/self/exe"));
}

TEST(StartRoutine, StartsWithoutCreatingTheDataDirectory) {
  FakeShell shell;
  Environment env;
  EXPECT_EQ(run(shell, env.start), 0);
  // Looking for leftovers must cope with a missing data directory and not create it.
  EXPECT_FALSE(std::filesystem::exists(shell.app->data_dir()));
}

// ---- The program itself: starts headless, answers SIGTERM with an orderly end.

TEST(Program, RunsWithoutAWindowUntilSigterm) {
  // Serves as home, configuration and temporary directory of the child, so the user's own files
  // are not touched.
  testing::TempDir home;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Order matters: the write end becomes stdout first, then both original descriptors are closed
  // in the child.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  // The complete environment of the child, not an addition to the test's. It names no display,
  // hence the run without a window. The strings must outlive the spawn, since envp only points
  // into them.
  std::vector<std::string> env_text = {"XDG_CONFIG_HOME=" + home.path().string(), "HOME=" + home.path().string(),
                                       "PATH=/usr/bin:/bin", "TMPDIR=" + home.path().string()};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = std::string(KOVI_BINARY_DIR) + "/kovi";
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy closed, a child that dies early gives end of file on the pipe instead
  // of leaving the loop to run to its deadline.
  close(out[1]);

  // The line comes once the event loop runs (the agent server may find its port taken).
  std::string printed;
  const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
  // One read may bring only part of the line, so pieces are gathered until a newline. The 200 ms
  // poll keeps a silent child from blocking the deadline check.
  while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{out[0], POLLIN, 0};
    if (poll(&fd, 1, 200) > 0) {
      char buffer[512];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      printed.append(buffer, static_cast<std::size_t>(n));
    }
  }
  EXPECT_NE(printed.find("http://127.0.0.1:18182/mcp"), std::string::npos) << printed;
  kill(pid, SIGTERM);
  int status = 0;
  // The read end stays open until the child is gone, so output during its shutdown does not raise
  // SIGPIPE.
  waitpid(pid, &status, 0);
  close(out[0]);
  // SIGTERM's default action would end the child by signal and fail here; a normal exit shows that
  // the program handled it.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kovi
