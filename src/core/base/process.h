// External programs run as child processes: an argument vector (never a
// shell), the program looked up on the search path, standard input from
// /dev/null, standard output and standard error captured in memory, and a
// time limit after which the program and everything it started are killed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kovi {

struct ProcessOutcome {
  bool started = false;
  std::string start_error;  // why the program could not be started
  bool timed_out = false;   // killed at the time limit
  int exit_status = -1;     // the exit code; -1 when a signal ended it
  std::string out;
  std::string err;

  // Started, ended by itself within the limit, with status 0.
  bool succeeded() const { return started && !timed_out && exit_status == 0; }
};

// Runs argv[0] (a bare name is looked up on PATH) with `argv` and waits for it,
// at most `time_limit`. Never throws for the program's own faults: they are in
// the outcome. Each captured stream keeps at most 16 MiB; the rest is read and
// dropped, so a chatty program cannot fill memory or block on a full pipe.
ProcessOutcome run_process(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit);

}  // namespace kovi
