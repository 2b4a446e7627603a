// Every reader of a caller's file refuses what is not a regular file at once:
// opening a FIFO blocks until a writer comes, and a device reads for ever.
#include "engine/error.h"
#include "engine/files/gguf.h"
#include "engine/files/safetensors.h"
#include "engine/image.h"
#include "engine/tokenizers/tokenizer.h"
#include "support/deadline.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kovi {
namespace {

struct Reader {
  const char* name;
  const char* file_name;
  std::function<void(const std::filesystem::path&)> read;
};

const Reader kReaders[] = {
    {"GGUF", "model.gguf", [](const std::filesystem::path& p) { GGUFReader::open(p); }},
    {"safetensors", "model.safetensors", [](const std::filesystem::path& p) { SafeTensorsFile::open(p); }},
    {"tokenizer", "tokenizer.json", [](const std::filesystem::path& p) { Tokenizer::from_file(p); }},
    {"image", "page.png", [](const std::filesystem::path& p) { decode_image_file(p); }},
};

// The message `read` fails with, within the tests' deadline. A reader still
// blocked in open() on a FIFO then is let go by opening the FIFO's other end,
// and the test fails rather than hangs.
std::string quick_error(const Reader& reader, const std::filesystem::path& path, bool is_fifo) {
  auto outcome = std::async(std::launch::async, [&]() -> std::string {
    try {
      reader.read(path);
    } catch (const EngineError& e) {
      return e.what();
    }
    return "(no error)";
  });
  if (outcome.wait_for(testing::kDeadline) == std::future_status::ready) return outcome.get();
  if (is_fifo) {
    int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  ADD_FAILURE() << "still reading after " << testing::kDeadline.count() << " s";
  return outcome.get();
}

TEST(RegularFileTest, FifosAndDevicesAreRefusedAtOnce) {
  testing::TempDir dir;
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    const std::filesystem::path fifo = dir / (std::string("fifo_") + reader.file_name);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path zero = dir / (std::string("zero_") + reader.file_name);
    std::filesystem::create_symlink("/dev/zero", zero);
    for (const auto& [path, is_fifo] : {std::pair{fifo, true}, std::pair{zero, false}}) {
      SCOPED_TRACE(path.filename().string());
      std::string message = quick_error(reader, path, is_fifo);
      EXPECT_NE(message.find("not a regular file"), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace kovi
