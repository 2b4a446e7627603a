// Checks of the names the program gives its temporary files and directories.
#pragma once

#include "core/base/process_files.h"
#include "core/store/temp_files.h"

#include <unistd.h>

#include <string_view>

namespace kovi::testing {

// Whether `name` is of `kind` and says that this process made it: the
// milliseconds, then this process's id.
inline bool made_by_this_process(std::string_view name, const TempKind& kind) {
  return writer_of(name, kind.prefix, NameForm::Stamped, kind.suffix) == ::getpid();
}

}  // namespace kovi::testing
