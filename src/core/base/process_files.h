// Names that say which process made a file or directory, and the removal of
// what processes that have ended left under such names.
//
// A writer that cannot finish (its process is killed, crashes, or ends while the
// write runs) leaves its file behind, and nobody else knows to remove it. Its
// name tells a later process whether the writer has ended, so the leftovers of
// ended processes can be swept while the files that a running process (another
// instance of the program) still uses stay. Names take one of two forms:
//
//   Counted   <prefix><pid>-<n>            beside the file a write replaces, n
//                                          counting up in the process:
//                                          ".settings.json.tmp-4711-0"
//   Stamped   <prefix><ms>_p<pid><suffix>  in the temporary directory, <ms> the
//                                          milliseconds since the Unix epoch:
//                                          "ocr_temp_1718000000000_p4711.png"
//
// A process id comes back: an exec (the program's relaunch) keeps it, and in a
// pid namespace the program may be 1 at every start. So at start no name with
// this process's own id can be in use, and the start's sweep takes those too
// (OwnId::Leftover); during the run they are live (OwnId::Live).
//
// Plain POSIX and the standard library only: both the core and the updater use it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovi {

enum class NameForm { Counted, Stamped };

// What a name with this process's own id stands for.
enum class OwnId {
  Live,      // a file this run uses
  Leftover,  // at start: what an earlier program with this id left
};

// `prefix` + the id of this process + "-" + a number not given out before in
// this process. Thread-safe.
std::string process_tagged_name(std::string_view prefix);

// `prefix` + `ms` + "_p" + the id of this process + `suffix`.
std::string stamped_name(std::string_view prefix, uint64_t ms, std::string_view suffix);

// The process id that `name` carries when it is `prefix` followed by the rest of
// `form` (for Stamped, ending in `suffix`), every number plain decimal digits;
// nullopt for any other name.
std::optional<pid_t> writer_of(std::string_view name, std::string_view prefix, NameForm form,
                               std::string_view suffix = {});

// Whether the process `pid` has ended: the system knows no such process (one
// that may not be asked, another user's, counts as running), or it is this one
// and `own` is Leftover.
bool writer_has_ended(pid_t pid, OwnId own);

// Opens a new file dir/process_tagged_name(prefix) with O_CREAT | O_EXCL |
// O_NOFOLLOW | O_CLOEXEC, `flags` and `mode`. A name that is taken (a leftover
// of an earlier program with this id) is stepped over to the next number.
// Returns the descriptor and sets `path`; -1 with errno set when the open fails
// otherwise, or when a thousand names in a row are taken.
int open_process_tagged_file(const std::filesystem::path& dir, std::string_view prefix, int flags,
                             mode_t mode, std::filesystem::path& path);

// The prefix of the Counted names of the new program file that an update
// writes beside `program` before renaming it over it: "." + its file name +
// ".update-" (".kovi.update-4711-0").
std::string staged_program_prefix(const std::filesystem::path& program);

// The running program's file, resolved by the kernel (symbolic links followed):
// the file to replace, and beside which an update stages. Read at start: after
// an update has replaced the file the link names the old, deleted one. Empty
// when it cannot be read.
std::filesystem::path running_program_file();

// Removes the files of `dir` named `prefix` + <pid> + "-" + <n> whose process
// has ended; this process's own stay (OwnId::Live), and so do all other names.
// Nothing is created and nothing is followed; failures are ignored.
void remove_ended_processes_files(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace kovi
