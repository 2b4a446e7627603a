// Runs this benchmark program again as a child process (an argument vector, no
// shell), optionally with variables added to its environment, and reads the
// figures of its RESULT line ("RESULT key=value key=value ...").
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kovi::bench {

// `args` follow the program's own path; `env` entries ("NAME=value") replace
// those of the same name. Empty when the child could not run or printed no RESULT.
inline std::map<std::string, double> run_self(const std::vector<std::string>& args,
                                              const std::vector<std::string>& env = {}) {
  namespace fs = std::filesystem;
  static int runs = 0;
  const std::string out =
      fs::temp_directory_path() / ("kovi_bench_child_" + std::to_string(getpid()) + "_" + std::to_string(runs++));
  const char* self = "/proc/self/exe";
  std::vector<char*> argv{const_cast<char*>(self)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& set : env) replaced |= entry.compare(0, set.find('=') + 1, set, 0, set.find('=') + 1) == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& set : env) envp.push_back(const_cast<char*>(set.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  std::map<std::string, double> values;
  if (posix_spawn(&pid, self, &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(out);
    std::string word;
    bool result = false;
    while (in >> word) {
      if (word == "RESULT") result = true;
      else if (result && word.find('=') != std::string::npos)
        values[word.substr(0, word.find('='))] = std::atof(word.c_str() + word.find('=') + 1);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  fs::remove(out);
  return values;
}

}  // namespace kovi::bench
