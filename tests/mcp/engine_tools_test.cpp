// The agent tools on the real OCR engine with a tiny random model: an agent
// reads exactly what the engine recognises, cleaned, also while several
// recognitions and a reload run at once.
#include "mcp_harness.h"

#include "core/base/base64.h"
#include "core/recognition/cleanup.h"
#include "engine/device.h"
#include "engine/inference.h"
#include "support/model_fixture.h"
#include "support/model_gguf.h"
#include "support/temp_dir.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

namespace kovi::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::answer_text;
using testing::call_tool;

// Reads the bytes unchanged, whitespace included. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 64 x 48 RGB picture with some structure for the vision tower to see.
void write_png(const fs::path& path) {
  constexpr int kWidth = 64, kHeight = 48;
  std::vector<unsigned char> pixels(kWidth * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      unsigned char* p = &pixels[(y * kWidth + x) * 3];
      // The factors keep the values within a byte: at most 63 * 4 = 252 for red and 47 * 5 = 235
      // for green. Blue is a chessboard of 8-pixel squares: 0 at x = 0, y = 0 and 255 at x = 8, y
      // = 0.
      p[0] = static_cast<unsigned char>(x * 4);
      p[1] = static_cast<unsigned char>(y * 5);
      p[2] = static_cast<unsigned char>(((x / 8 + y / 8) % 2) * 255);
    }
  }
  // The last argument is the length of a row in bytes, 64 * 3 = 192, as the rows are packed
  // without padding. The writer returns 0 on failure.
  ASSERT_NE(stbi_write_png(path.c_str(), kWidth, kHeight, 3, pixels.data(), kWidth * 3), 0);
}

// Each test gets its own model directory, picture and expected answers. The weights are random, so
// the recognised text has no meaning of its own; what counts is that the tools return the same
// text as an engine called directly on the same files.
class McpEngineTest : public ::testing::Test {
 protected:
  McpEngineTest() {
    ModelConfig config = kovi::testing::tiny_model_config();
    kovi::testing::write_model_dir(model_, config, kovi::testing::make_model_weights(config));
    // Written after the model directory has been filled, as a stream does not create missing
    // directories. The tokenizer is made for the vocabulary size of the model's config.
    std::ofstream(model_ / "tokenizer.json") << kovi::testing::tiny_tokenizer_json(config.vocab_size);
    write_png(image_);
    fs::create_directory(dir_ / "empty");

    // What the engine itself answers, cleaned as the tools clean it.
    auto engine = InferenceEngine::load_with_precision(model_, ComputeDevice::select(), InferencePrecision::F32);
    // Both tasks run on one engine, which is gone when the constructor ends; only the cleaned
    // texts stay for the tests.
    expected_ocr_ = cleanup_ocr_result(engine->predict_file(image_.string(), TaskType::Ocr));
    expected_table_ = cleanup_ocr_result(engine->predict_file(image_.string(), TaskType::Table));
  }

  // Must stay the first member: model_ and image_ are built from it, and members are initialised
  // in the order of declaration.
  kovi::testing::TempDir dir_;
  fs::path model_ = dir_ / "model";
  fs::path image_ = dir_ / "page.png";
  std::string expected_ocr_;
  std::string expected_table_;
};

TEST_F(McpEngineTest, TheOfficialClientReadsWhatTheEngineRecognises) {
  testing::RunningServer server(engine_backend());
  json out = testing::run_sdk_client(server.url(), model_.string(), image_.string());
  // Stops before the lookups below when the client gave no result.
  ASSERT_FALSE(out.is_null());
  auto text_of = [](const json& result) { return result["content"][0]["text"]; };
  EXPECT_EQ(text_of(out["load"]), "Model loaded from: " + model_.string());
  EXPECT_EQ(text_of(out["statusAfter"]), "Model loaded from: " + model_.string());
  EXPECT_EQ(text_of(out["ocrFile"]), expected_ocr_);
  // The file and the base64 call are given the same picture, so both must give the same text.
  EXPECT_EQ(text_of(out["ocrBase64"]), expected_ocr_);
  EXPECT_EQ(out["ocrFile"]["isError"], false);
}

TEST_F(McpEngineTest, LoaderAndDecoderFailuresReachTheAgent) {
  testing::RunningServer server(engine_backend());
  uint16_t port = server.port();
  // These are PNG bytes under a .jpg name. The loop below expects the file to be refused, so valid
  // PNG content alone is not enough for ocr_file.
  fs::copy_file(image_, dir_ / "page.jpg");
  std::ofstream(dir_ / "notes.png") << "not an image";

  // Has to come before the first successful load, as it checks the answer of a server without a
  // model.
  EXPECT_EQ(answer_text(call_tool(port, "ocr_base64", {{"image_data", base64_encode(read_file(image_))}})), "Model not loaded");
  json empty = call_tool(port, "load_model", {{"path", (dir_ / "empty").string()}});
  EXPECT_EQ(empty["error"]["code"], -32603);
  EXPECT_TRUE(answer_text(empty).starts_with("Failed to load model: No model files found in ")) << empty;

  ASSERT_EQ(answer_text(call_tool(port, "load_model", {{"path", model_.string()}})),
            "Model loaded from: " + model_.string());
  // A failed load must leave the earlier model in place, which the status on the next lines
  // confirms.
  EXPECT_TRUE(answer_text(call_tool(port, "load_model", {{"path", (dir_ / "empty").string()}}))
                  .starts_with("Failed to load model: "));
  EXPECT_EQ(answer_text(call_tool(port, "get_status", json::object())), "Model loaded from: " + model_.string());

  // A FIFO or a device under an image name fails at once rather than holding a recognition thread.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.png").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none exists here; /dev/zero never
  // comes to an end. A loader that simply opened and read them would hang this test instead of
  // failing it.
  fs::create_symlink("/dev/zero", dir_ / "zero.png");
  for (const fs::path& unreadable :
       {dir_ / "page.jpg", dir_ / "notes.png", dir_ / "empty", dir_ / "fifo.png", dir_ / "zero.png"}) {
    SCOPED_TRACE(unreadable);
    json answer = call_tool(port, "ocr_file", {{"image_path", unreadable.string()}});
    EXPECT_EQ(answer["error"]["code"], -32603);
    EXPECT_TRUE(answer_text(answer).starts_with("OCR failed: Failed to load image: ")) << answer;
  }
  // Model files that are FIFOs fail the load at once; the server goes on answering.
  fs::create_directory(dir_ / "fifo_weights");
  ASSERT_EQ(::mkfifo((dir_ / "fifo_weights" / "model.safetensors").c_str(), 0600), 0);
  fs::create_directory(dir_ / "fifo_tokenizer");
  // This directory gets real weights, so the FIFO in place of the tokenizer is what has to make
  // the load fail. In fifo_weights the weights themselves are the FIFO.
  fs::copy_file(model_ / "model.safetensors", dir_ / "fifo_tokenizer" / "model.safetensors");
  ASSERT_EQ(::mkfifo((dir_ / "fifo_tokenizer" / "tokenizer.json").c_str(), 0600), 0);
  for (const fs::path& fifo : {dir_ / "fifo_weights", dir_ / "fifo_tokenizer"}) {
    SCOPED_TRACE(fifo);
    json answer = call_tool(port, "load_model", {{"path", fifo.string()}});
    EXPECT_TRUE(answer_text(answer).starts_with("Failed to load model: ")) << answer;
  }
  // Neither failed load may have replaced the model loaded near the start of the test.
  EXPECT_EQ(answer_text(call_tool(port, "get_status", json::object())), "Model loaded from: " + model_.string());
  // Base64 input is always read as PNG.
  json jpeg = call_tool(port, "ocr_base64", {{"image_data", base64_encode("\xFF\xD8\xFF\xE0 not really a jpeg")}});
  EXPECT_TRUE(answer_text(jpeg).starts_with("OCR failed: Failed to load image: ")) << jpeg;
}

// Recognitions on one engine run at once and all answer right, also when a
// load replaces the engine while they run.
TEST_F(McpEngineTest, ConcurrentRecognitionsAndAReloadAllAnswerRight) {
  testing::RunningServer server(engine_backend());
  uint16_t port = server.port();
  ASSERT_EQ(answer_text(call_tool(port, "load_model", {{"path", model_.string()}})),
            "Model loaded from: " + model_.string());

  std::vector<std::future<std::string>> ocr, table;
  for (int i = 0; i < 3; ++i) {
    // The async policy starts a thread at once; the default one may put the call off until get()
    // and so run the calls one after another. The references stay valid on an early return too:
    // these futures wait in their destructors, and they are destroyed before the variables
    // declared above them.
    ocr.push_back(std::async(std::launch::async, [&] {
      return answer_text(call_tool(port, "ocr_file", {{"image_path", image_.string()}}));
    }));
    table.push_back(std::async(std::launch::async, [&] {
      return answer_text(call_tool(port, "ocr_file", {{"image_path", image_.string()}, {"task", "table"}}));
    }));
  }
  // The seventh request in flight, next to three plain and three table recognitions. The load that
  // follows is sent from this thread without waiting for any of them.
  std::future<std::string> from_base64 = std::async(std::launch::async, [&] {
    return answer_text(call_tool(port, "ocr_base64", {{"image_data", base64_encode(read_file(image_))}}));
  });
  // The same model again, under another spelling of its path.
  EXPECT_EQ(answer_text(call_tool(port, "load_model", {{"path", model_.string() + "/"}})),
            "Model loaded from: " + model_.string() + "/");

  // If both tasks gave the same text, a server that ignored "task" would pass the checks below.
  ASSERT_NE(expected_ocr_, expected_table_) << "the task would not show in the answers";
  // get() waits for the answer and may be called only once on each future.
  for (auto& answer : ocr) EXPECT_EQ(answer.get(), expected_ocr_);
  for (auto& answer : table) EXPECT_EQ(answer.get(), expected_table_);
  EXPECT_EQ(from_base64.get(), expected_ocr_);
  // The slash at the end tells the second load from the first, so the status shows that the new
  // engine took over. The last recognition then runs after the reload and must still give the same
  // text.
  EXPECT_EQ(answer_text(call_tool(port, "get_status", json::object())), "Model loaded from: " + model_.string() + "/");
  EXPECT_EQ(answer_text(call_tool(port, "ocr_file", {{"image_path", image_.string()}})), expected_ocr_);
}

}  // namespace
}  // namespace kovi::mcp
