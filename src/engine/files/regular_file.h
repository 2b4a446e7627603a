// Opening the engine's input files without hanging on a FIFO or device.
//
// A plain open() of a FIFO blocks until a writer appears, and a device such as
// /dev/zero reads for ever: a path handed in by a caller (an image, a model
// file, a tokenizer definition) must be a regular file before a read starts.
#pragma once

#include <filesystem>
#include <string>

namespace kovi {

// Opens `path` read-only (close-on-exec) and returns the descriptor, which the
// caller closes. The open itself never blocks: a FIFO, device, socket or
// directory is refused once its type is known. On failure returns -1 and sets
// `error` to the reason ("No such file or directory", "not a regular file", ...).
int open_regular_file(const std::filesystem::path& path, std::string& error);

}  // namespace kovi
