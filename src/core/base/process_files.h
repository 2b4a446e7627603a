// Temporary files that carry the id of the process writing them.
//
// A writer that cannot finish (its process is killed, crashes, or ends while the
// write runs) leaves its temporary file behind, and nobody else knows to remove
// it. Named <prefix><pid>-<n>, such a file tells a later process whether its
// writer has ended, so the leftovers of ended processes can be swept while the
// files that a running process (another instance of the program) is still
// writing stay.
//
//   const fs::path temp = dir / process_tagged_name(".settings.json.tmp-");
//   ...
//   remove_ended_processes_files(dir, ".settings.json.tmp-");   // at start-up
//
// Plain POSIX and the standard library only: both the core and the updater use it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kovi {

// `prefix` + the id of this process + "-" + a number not given out before in
// this process. Thread-safe.
std::string process_tagged_name(std::string_view prefix);

// Removes the entries of `dir` named `prefix` + <pid> + "-" + anything whose
// process <pid> has ended. Entries of a running process (this one included) or
// of one that may not be asked (another user's) stay, and so do all other
// names. Nothing is created and nothing is followed; failures are ignored.
void remove_ended_processes_files(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace kovi
