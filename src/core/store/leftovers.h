// What the program's writes and temporary entries leave behind when their
// process ends before they are done (killed, crashed, or given up on at
// shutdown), and their removal at start.
//
// One list in leftovers.cpp holds every kind, with the place where it lies:
//   the application data directory    ".settings.json.tmp-<pid>-<n>"
//   each record directory of history  ".metadata.json.tmp-<pid>-<n>"
//   models                            "." + any name + ".tmp-<pid>-<n>": what
//                                     the download writes whole beside its
//                                     partial files
//   the temporary directory           each kind of temp_files.h,
//                                     "<prefix><ms>_p<pid><suffix>"
//   the running program's directory   "." + its file name + ".update-<pid>-<n>":
//                                     the new program an update stages
// An entry goes when the process its name carries has ended, or is this one: at
// start no entry with this process's id is in use (process_files.h). Entries of
// a running process stay, and so do names that do not parse, entries of another
// type than their kind makes (a directory where files are made, a symbolic
// link) and entries of another user. Nothing is created and nothing is
// followed; failures are ignored.
#pragma once

#include "core/base/app_handle.h"

#include <filesystem>

namespace kovi {

// The leftovers in the system's temporary directory. Called before anything
// of this run can make an entry there: the agent server makes one with its
// first call.
void remove_temporary_leftovers();

// The leftovers beside `program`, the running program's file (its real path),
// before an update can stage there; none for an empty path.
void remove_program_leftovers(const std::filesystem::path& program);

// The leftovers in the application data directory, before any command runs.
void remove_data_leftovers(const AppHandle& app);

}  // namespace kovi
