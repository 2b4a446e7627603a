#include "engine/device.h"
#include "engine/compute/cpu_isa.h"
#include "engine/compute/kernels.h"
#include "engine/error.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <omp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kovi {
namespace {

TEST(ComputeDeviceTest, SelectFallsBackToCpuWithoutMetal) {
  ComputeDevice device = ComputeDevice::select();
  if (!at::hasMPS()) EXPECT_EQ(device, ComputeDevice::cpu());
  EXPECT_EQ(device.name(), at::hasMPS() ? "mps:0" : "cpu");
}

TEST(TensorThreadsTest, AnExplicitThreadCountStands) {
  // The tests run with OMP_NUM_THREADS set; it then stands on every thread.
  const char* fixed = std::getenv("OMP_NUM_THREADS");
  if (!fixed) GTEST_SKIP() << "OMP_NUM_THREADS is not set";
  EXPECT_EQ(prepare_tensor_threads(), std::atoi(fixed));
  int on_other_thread = 0;
  std::thread([&] { on_other_thread = prepare_tensor_threads(); }).join();
  EXPECT_EQ(on_other_thread, std::atoi(fixed));
  EXPECT_EQ(at::get_num_threads(), std::atoi(fixed));
}

// This test program's file, as the kernel knows it.
std::filesystem::path own_program() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Standard error of this test program run with `filter` and the environment
// changed: `unset` removed, `set` ("NAME=value") put in place of any earlier value.
std::string child_stderr(const std::string& filter, const std::vector<std::string>& unset,
                         const std::vector<std::string>& set) {
  std::vector<std::string> dropped = unset;
  for (const auto& entry : set) dropped.push_back(entry.substr(0, entry.find('=')));
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool drop = false;
    for (const auto& name : dropped) drop = drop || entry.rfind(name + "=", 0) == 0;
    if (!drop) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), set.begin(), set.end());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {const_cast<char*>("engine_tests"), filter_arg.data(), nullptr};
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Started by its path, as a user starts the program.
  const int spawned = posix_spawn(&pid, own_program().c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
  close(pipe_fds[0]);
  if (spawned == 0) waitpid(pid, nullptr, 0);
  return out;
}

TEST(TensorThreadsTest, IdleThreadsSpinOnlyBriefly) {
  // The OpenMP runtime reports the settings it started with (a restarted program, the second time).
  const std::string quiet = "ComputeDeviceTest.SelectFallsBackToCpuWithoutMetal";
  const std::string bounded = std::string("GOMP_SPINCOUNT = '") + openmp_spin_count() + "'";
  EXPECT_NE(child_stderr(quiet, {"GOMP_SPINCOUNT", "OMP_WAIT_POLICY"}, {"OMP_DISPLAY_ENV=verbose"}).find(bounded),
            std::string::npos);
  // An explicit setting is the user's.
  EXPECT_NE(child_stderr(quiet, {"OMP_WAIT_POLICY"}, {"OMP_DISPLAY_ENV=verbose", "GOMP_SPINCOUNT=777"})
                .find("GOMP_SPINCOUNT = '777'"),
            std::string::npos);
  EXPECT_NE(child_stderr(quiet, {"GOMP_SPINCOUNT"}, {"OMP_DISPLAY_ENV=verbose", "OMP_WAIT_POLICY=passive"})
                .find("GOMP_SPINCOUNT = '0'"),
            std::string::npos);
}

// pgrep -x, killall, top and the desktop's task lists know a process by the name
// the kernel gave it, which the restart at start-up must keep.
TEST(TensorThreadsTest, ARestartedProgramKeepsItsName) {
  if (std::getenv("KOVI_TEST_REPORT_NAME")) {
    // In the child: its name, and the setting that only its restart put in place.
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    const char* spin = std::getenv("GOMP_SPINCOUNT");
    std::fprintf(stderr, "named %s, spin count %s\n", name.c_str(), spin ? spin : "unset");
    return;
  }
  // The kernel keeps the first 15 bytes of the file name.
  const std::string own = own_program().filename().string().substr(0, 15);
  const std::string out = child_stderr("TensorThreadsTest.ARestartedProgramKeepsItsName",
                                       {"GOMP_SPINCOUNT", "OMP_WAIT_POLICY"}, {"KOVI_TEST_REPORT_NAME=1"});
  EXPECT_NE(out.find("named " + own + ", spin count " + openmp_spin_count() + "\n"), std::string::npos)
      << out;
}

TEST(TensorThreadsTest, EveryCoreUnlessTheEnvironmentSaysOtherwise) {
  const std::string cores = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  if (!std::getenv("OMP_NUM_THREADS")) {
    // In the child: a thread whose count was left at 1 gets every core back.
    std::thread([] {
      omp_set_num_threads(1);
      const int prepared = prepare_tensor_threads();
      std::fprintf(stderr, "prepared %d, running %d\n", prepared, at::get_num_threads());
    }).join();
    return;
  }
  const std::string out =
      child_stderr("TensorThreadsTest.EveryCoreUnlessTheEnvironmentSaysOtherwise", {"OMP_NUM_THREADS"}, {});
  EXPECT_NE(out.find("prepared " + cores + ", running " + cores), std::string::npos) << out;
}

TEST(CpuIsaTest, TheSettingCapsTheEnginesKernels) {
  if (std::getenv("KOVI_TEST_REPORT_ISA")) {
    std::fprintf(stderr, "level %s, kernels %s\n", cpu_isa_name(cpu_isa()), kernels::best_kernels().name);
    return;
  }
  const CpuIsa best = cpu_isa_supported();
  auto capped = [&](CpuIsa isa) { return std::string(cpu_isa_name(std::min(isa, best))); };
  const struct {
    const char* setting;
    std::string level;
    bool named;  // the value is named as unknown
  } cases[] = {
      {"avx512", capped(CpuIsa::Avx512), false}, {"avx2", capped(CpuIsa::Avx2), false},
      {"AVX2", capped(CpuIsa::Avx2), false},     {"portable", "portable", false},
      {"", cpu_isa_name(best), false},           {"avx1024", cpu_isa_name(best), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const std::string out = child_stderr("CpuIsaTest.TheSettingCapsTheEnginesKernels", {},
                                         {"KOVI_TEST_REPORT_ISA=1", std::string("KOVI_CPU_ISA=") + c.setting});
    EXPECT_NE(out.find("level " + c.level + ", kernels " + c.level), std::string::npos) << out;
    EXPECT_EQ(out.find("is not one of") != std::string::npos, c.named) << out;
  }
  // Within a process the level is capped and restored; it never rises above the CPU's.
  {
    ScopedCpuIsa portable(CpuIsa::Portable);
    EXPECT_EQ(cpu_isa(), CpuIsa::Portable);
    EXPECT_STREQ(kernels::best_kernels().name, "portable");
    ScopedCpuIsa wider(CpuIsa::Avx512);
    EXPECT_EQ(cpu_isa(), best);
  }
  EXPECT_LE(cpu_isa(), best);
}

TEST(EngineErrorTest, TranslatesTensorLibraryErrorsKeepingTheMessageLine) {
  try {
    translate_errors([] { return at::zeros({2, 3}).matmul(at::zeros({4, 5})); });
    FAIL() << "expected a shape error";
  } catch (const EngineError& e) {
    std::string message = e.what();
    EXPECT_NE(message.find("cannot be multiplied"), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    EXPECT_TRUE(e.cause());
  }
}

}  // namespace
}  // namespace kovi
