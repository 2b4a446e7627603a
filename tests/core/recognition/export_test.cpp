/*
 * Checks exporting at three levels: the timestamp text, the content built for a format name, and
 * the export_result command that writes it to a file. The first two take a fixed time and compare
 * exact strings; the command uses the current time, so only the text around its timestamp is
 * compared.
 */
#include "core/commands/dispatcher.h"
#include "core/recognition/export.h"
#include "core/recording_app.h"
#include "core/store/clock_text.h"

#include <gtest/gtest.h>

namespace kovi {
namespace {

using std::chrono::system_clock;
using testing::read_file;
using testing::RecordingApp;
using testing::write_file;

system_clock::time_point at(int64_t seconds, int64_t nanos) {
  // The cast fits the sum to the clock's own tick; a clock coarser than nanoseconds would drop the
  // 5 ns of one case.
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

TEST(Rfc3339, FractionHasTheFewestDigitsThatShowIt) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "2024-05-06T07:08:09+00:00"},
      {120'000'000, "2024-05-06T07:08:09.120+00:00"},
      {1'000, "2024-05-06T07:08:09.000001+00:00"},
      {123'456'789, "2024-05-06T07:08:09.123456789+00:00"},
      {5, "2024-05-06T07:08:09.000000005+00:00"},
  };
  // Digits come in groups of three: 120000000 ns gives ".120", 1000 ns gives ".000001", and 0
  // gives no fraction.
  for (const auto& [nanos, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rfc3339_utc(at(1714979289, nanos)), text);
  }
}

TEST(ExportContent, Formats) {
  const auto now = at(1714979289, 0);
  EXPECT_EQ(export_content("", "markdown", now), "# OCR Result\n\n```\n\n```\n");
  EXPECT_EQ(export_content("a\nb", "markdown", now), "# OCR Result\n\n```\na\nb\n```\n");
  EXPECT_EQ(export_content("say \"hi\"\nnow/中", "json", now),
            R"({"result":"say \"hi\"\nnow/中","timestamp":"2024-05-06T07:08:09+00:00"})");
  // Format names match by exact case, so "JSON" yields the plain text unchanged.
  for (const char* other : {"JSON", "Markdown", "", "txt"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(export_content("plain\ttext", other, now), "plain\ttext");
  }
}

TEST(ExportResult, WritesReplacesAndReportsFailures) {
  auto app = std::make_shared<RecordingApp>();
  CommandDispatcher core(app);
  const auto path = app->temp() / "out.md";
  // The old content is longer than the new, so a write that did not truncate would leave its tail
  // after "T".
  write_file(path, "a much longer previous content");
  ASSERT_TRUE(core.call("export_result", {{"text", "T"}, {"format", "txt"}, {"filePath", path.string()}}).ok());
  EXPECT_EQ(read_file(path), "T");

  const CommandResult json = core.call(
      "export_result", {{"text", "x"}, {"format", "json"}, {"filePath", path.string()}});
  ASSERT_TRUE(json.ok());
  EXPECT_TRUE(json.value().is_null());
  const std::string written = read_file(path);
  EXPECT_EQ(written.rfind(R"({"result":"x","timestamp":")", 0), 0u);
  EXPECT_TRUE(written.ends_with("+00:00\"}"));

  const auto missing = app->temp() / "no" / "such" / "dir.txt";
  EXPECT_EQ(core.call("export_result", {{"text", "x"}, {"format", "json"}, {"filePath", missing.string()}})
                .error(),
            "Failed to create file: No such file or directory");
  // A failed export must not create the missing directories.
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

}  // namespace
}  // namespace kovi
