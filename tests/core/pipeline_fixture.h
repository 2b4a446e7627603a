// What the pipeline tests share: a tiny random model on disk, small PNG
// pictures, stand-in programs put first on the search path, and calls through
// the dispatcher with a recording application handle.
#pragma once

#include "core/commands/dispatcher.h"
#include "recording_app.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovi::testing {

// A width x height RGB PNG with a pattern.
void write_test_png(const std::filesystem::path& path, int width = 64, int height = 48);

// The directory of a tiny random safetensors model with its tokenizer,
// written once per test program. It recognises every image as empty text,
// right after the prompt, so that tests stay quick.
const std::filesystem::path& tiny_model_dir();

// Stand-in programs: a directory put in front of PATH (or, with `only`, as
// the whole PATH) for the fixture's lifetime.
class FakeTools {
 public:
  explicit FakeTools(bool only = false);
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Writes an executable /bin/sh script `name` with `body` (after a line that
  // sets PATH to the system's directories, so the body can use the usual tools).
  void add(const std::string& name, const std::string& body);
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string saved_path_;
};

// A dispatcher with a recording handle, small runtime and quick tool limits.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest();
  ~PipelineTest() override;

  CommandResult load_tiny_model();
  // The events named `name`, payloads parsed.
  std::vector<Json> events(std::string_view name) const;
  // Files in the temporary directory whose names start with `prefix`.
  static std::vector<std::filesystem::path> temp_files_named(const std::string& prefix);

  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  TempDir dir_;
  std::unique_ptr<CommandDispatcher> core_;

 private:
  std::optional<std::string> saved_tmpdir_;
};

}  // namespace kovi::testing
