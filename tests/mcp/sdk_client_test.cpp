// The official MCP TypeScript client (Streamable HTTP transport) against the
// agent server, on a fake OCR backend.
#include "mcp_harness.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kovi::mcp {
namespace {

using nlohmann::json;

// The whole result object is compared, so an extra or missing field fails too. json::array makes
// the content a list even though it holds a single item.
json text_result(const std::string& text) {
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", false}};
}

TEST(McpSdkClient, InitialisesListsAndCallsEveryTool) {
  kovi::testing::TempDir dir;
  std::filesystem::create_directory(dir / "model-a");
  // Plain text is enough for an image here: the fake model echoes the bytes, so PAGE in an answer
  // proves that this file was read.
  std::ofstream(dir / "page.png", std::ios::binary) << "PAGE";
  const std::string model = (dir / "model-a").string();
  const std::string image = (dir / "page.png").string();

  testing::RunningServer server(std::make_shared<testing::FakeBackend>());
  json out = testing::run_sdk_client(server.url(), model, image);
  // run_sdk_client has already recorded the failure when it returns null.
  ASSERT_FALSE(out.is_null());

  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(out["serverVersion"], (json{{"name", "kovi-ocr-server"}, {"version", "0.1.0"}}));
  EXPECT_EQ(out["serverCapabilities"], (json{{"tools", {{"listChanged", false}}}}));
  EXPECT_EQ(out["protocolVersion"], "2024-11-05");
  ASSERT_EQ(out["tools"].size(), 4u);
  const char* names[] = {"load_model", "ocr_file", "ocr_base64", "get_status"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out["tools"][i]["name"], names[i]);

  EXPECT_EQ(out["statusBefore"], text_result("Model not loaded"));
  // Without a model, get_status succeeds with a text while recognition is an error. The client
  // library puts "MCP error" and the code before the server's own message.
  EXPECT_EQ(out["ocrBeforeLoad"], (json{{"error", {{"code", -32603}, {"message", "MCP error -32603: Model not loaded"}}}}));
  EXPECT_EQ(out["load"], text_result("Model loaded from: " + model));
  EXPECT_EQ(out["statusAfter"], text_result("Model loaded from: " + model));
  EXPECT_EQ(out["ocrFile"], text_result("model-a|ocr|PAGE"));
  EXPECT_EQ(out["ocrBase64"], text_result("model-a|ocr|PAGE"));
  EXPECT_EQ(out["missingImage"],
            (json{{"error", {{"code", -32602}, {"message", "MCP error -32602: Image not found: " + image + ".absent"}}}}));
  EXPECT_EQ(out["ping"], json::object());
}

}  // namespace
}  // namespace kovi::mcp
