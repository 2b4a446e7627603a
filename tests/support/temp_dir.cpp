/*
 * Makes a uniquely named directory with mkdtemp and deletes it on destruction; the error_code
 * overload keeps a failed removal from throwing there.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace kovi::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kovi_test_XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kovi::testing
