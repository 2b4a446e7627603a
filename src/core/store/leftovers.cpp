#include "core/store/leftovers.h"

#include "core/base/process_files.h"
#include "core/store/app_dirs.h"
#include "core/store/file_io.h"
#include "core/store/temp_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string_view>

namespace kovi {
namespace {

namespace fs = std::filesystem;

enum class Place { Temporary, Data, Models, HistoryRecord, Program };

struct Kind {
  Place place;
  bool directory;
  // The id of the process that made `name`, when `name` is of this kind;
  // `program` is the running program's file.
  std::optional<pid_t> (*writer)(std::string_view name, const fs::path& program);
};

template <const TempKind& kind>
std::optional<pid_t> temp_writer(std::string_view name, const fs::path&) {
  return writer_of(name, kind.prefix, NameForm::Stamped, kind.suffix);
}

// The row of a kind the temporary files make (temp_files.h).
template <const TempKind& kind>
constexpr Kind temporary() {
  return {Place::Temporary, kind.directory, temp_writer<kind>};
}

constexpr Kind kKinds[] = {
    {Place::Data, false,
     [](std::string_view name, const fs::path&) { return replacement_writer(name, "settings.json"); }},
    {Place::HistoryRecord, false,
     [](std::string_view name, const fs::path&) { return replacement_writer(name, "metadata.json"); }},
    // Whatever model file they belong to.
    {Place::Models, false,
     [](std::string_view name, const fs::path&) { return replacement_writer(name, {}); }},
    temporary<kOcrInputFile>(),
    temporary<kScreenshotFile>(),
    temporary<kAgentInputFile>(),
    temporary<kPdfPagesDir>(),
    // Only this program's: other programs may share its directory.
    {Place::Program, false,
     [](std::string_view name, const fs::path& program) {
       return writer_of(name, staged_program_prefix(program), NameForm::Counted);
     }},
};

// Removes `path` when it is ours and of the type its kind makes. In a shared
// temporary directory only its owner can replace the entry, and the inside of
// a directory of ours (mode 0700) nobody else can change, so what lstat saw is
// what goes; remove_all takes a link inside as the link.
void remove_entry(const fs::path& path, bool directory) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid()) return;
  if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return;
  std::error_code ignored;
  if (directory) {
    fs::remove_all(path, ignored);
  } else {
    ::unlink(path.c_str());
  }
}

void sweep(const fs::path& dir, Place place, const fs::path& program = {}) {
  std::error_code error;
  const std::optional<std::vector<std::string>> names = directory_entry_names(dir, error);
  if (!names) return;
  for (const std::string& name : *names) {
    for (const Kind& kind : kKinds) {
      if (kind.place != place) continue;
      const std::optional<pid_t> writer = kind.writer(name, program);
      if (!writer) continue;
      if (writer_has_ended(*writer, OwnId::Leftover)) remove_entry(dir / name, kind.directory);
      break;
    }
  }
}

}  // namespace

void remove_temporary_leftovers() {
  std::error_code error;
  const fs::path dir = fs::temp_directory_path(error);
  if (!error) sweep(dir, Place::Temporary);
}

void remove_program_leftovers(const fs::path& program) {
  if (!program.empty()) sweep(program.parent_path(), Place::Program, program);
}

void remove_data_leftovers(const AppHandle& app) {
  fs::path data;
  fs::path models;
  fs::path history;
  try {
    data = settings_file_path(app).parent_path();
    models = models_dir_path(app);
    history = history_dir_path(app);
  } catch (const std::exception&) {
    return;  // without a data directory there is nothing to sweep
  }
  sweep(data, Place::Data);
  sweep(models, Place::Models);
  std::error_code error;
  const std::optional<std::vector<std::string>> records = directory_entry_names(history, error);
  if (!records) return;
  for (const std::string& record : *records) {
    // Record directories only, not links to directories elsewhere.
    struct stat info;
    if (::lstat((history / record).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      sweep(history / record, Place::HistoryRecord);
    }
  }
}

}  // namespace kovi
