// Runs another program for a test, without a shell, and captures what it prints.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kovi::testing {

// Runs argv[0] (looked up on PATH) with `argv` in `working_dir` and returns its
// standard output; standard error passes through. Throws std::runtime_error
// when the program cannot be started or does not exit with status 0.
std::string run_and_capture(const std::vector<std::string>& argv, const std::filesystem::path& working_dir);

}  // namespace kovi::testing
