#include "pipeline_fixture.h"

#include "support/deadline.h"
#include "support/model_fixture.h"
#include "support/model_gguf.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kovi::testing {

namespace fs = std::filesystem;

void write_test_png(const fs::path& path, int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<unsigned char>(x * 4);
      p[1] = static_cast<unsigned char>(y * 5);
      p[2] = static_cast<unsigned char>(((x / 8 + y / 8) % 2) * 255);
    }
  }
  if (!stbi_write_png(path.c_str(), width, height, 3, pixels.data(), width * 3)) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

const fs::path& tiny_model_dir() {
  static TempDir* dir = [] {
    auto* made = new TempDir;
    const ModelConfig config = tiny_model_config();
    WeightMap weights = make_model_weights(config);
    // A zero final norm gives every token the logit 0, and greedy choice the
    // first id, <unk>, a stop token: generation ends at once, so a
    // recognition costs the vision tower and the prompt only.
    weights.at("model.norm.weight").zero_();
    write_model_dir(made->path() / "model", config, weights);
    std::ofstream(made->path() / "model" / "tokenizer.json") << tiny_tokenizer_json(config.vocab_size);
    return made;
  }();
  static const fs::path path = dir->path() / "model";
  return path;
}

FakeTools::FakeTools(bool only) {
  const char* path = std::getenv("PATH");
  saved_path_ = path ? path : "";
  const std::string next = only ? dir_.path().string() : dir_.path().string() + ":" + saved_path_;
  setenv("PATH", next.c_str(), 1);
}

FakeTools::~FakeTools() { setenv("PATH", saved_path_.c_str(), 1); }

void FakeTools::add(const std::string& name, const std::string& body) {
  const fs::path script = dir_.path() / name;
  std::ofstream(script) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
  ::chmod(script.c_str(), 0755);
}

PipelineTest::PipelineTest() {
  tiny_model_dir();  // in the machine's temporary directory, for every test of the program
  // Temporary files of this test only, so that what one test leaves is told apart.
  const char* tmp = std::getenv("TMPDIR");
  saved_tmpdir_ = tmp ? std::optional<std::string>(tmp) : std::nullopt;
  fs::create_directory(dir_ / "tmp");
  setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  CoreOptions options;
  options.worker_threads = 2;
  options.blocking_threads = 4;
  // The tests of this fixture wait for no tool's time limit: a tool slow to get a turn on a busy
  // machine must not reach it.
  options.pdf.count_time_limit = kDeadline;
  options.pdf.render_time_limit = kDeadline;
  core_ = std::make_unique<CommandDispatcher>(app_, options);
}

PipelineTest::~PipelineTest() {
  core_.reset();
  if (saved_tmpdir_) {
    setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

CommandResult PipelineTest::load_tiny_model() { return core_->call("load_model", {{"path", tiny_model_dir().string()}}); }

std::vector<Json> PipelineTest::events(std::string_view name) const {
  std::vector<Json> out;
  for (const RecordedEvent& e : app_->events_named(name)) out.push_back(e.json());
  return out;
}

std::vector<fs::path> PipelineTest::temp_files_named(const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
  }
  return found;
}

}  // namespace kovi::testing
