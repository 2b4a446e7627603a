// PDF page counting and rendering: the real parser and pdftoppm, stand-in
// programs for the fall-backs and the faults.
#include "core/recognition/pdf_pages.h"

#include "core/base/command_error.h"
#include "core/pipeline_fixture.h"
#include "support/pdf_writer.h"
#include "support/temp_names.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace kovi {
namespace {

namespace fs = std::filesystem;
using testing::FakeTools;
using testing::PdfSpec;
using testing::TempDir;
using testing::write_file;
using testing::write_pdf;

TEST(PdfCount, ToolOutputIsReadAsTheLinesSay) {
  struct Case {
    const char* output;
    std::optional<uint32_t> pdfinfo;
    std::optional<uint32_t> mdls;
  };
  // A line whose value is no 32-bit count is passed over and a later one may still supply it: -1
  // and 4294967296 are skipped, then "+7" gives 7. The pdfinfo label must start the line in exact
  // case, while the mdls name may stand anywhere in it; "=9=1" gives 9, the part between the two
  // equals signs.
  const Case cases[] = {
      {"Title: x\nPages:          12\nEncrypted: no\n", 12, std::nullopt},
      {"Pages: many\r\nPages: 3\r\n", 3, std::nullopt},
      {"Pages: -1\nPages: 4294967296\nPages: +7\n", 7, std::nullopt},
      {" Pages: 5\npages: 5\n", std::nullopt, std::nullopt},
      {"Pages: 4294967295", 4294967295u, std::nullopt},
      {"kMDItemNumberOfPages = (null)\n", std::nullopt, std::nullopt},
      {"kMDItemNumberOfPages = 5\n", std::nullopt, 5},
      {"x kMDItemNumberOfPages=9=1\n", std::nullopt, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_pdfinfo_pages(c.output), c.pdfinfo);
    EXPECT_EQ(parse_mdls_pages(c.output), c.mdls);
  }
}

// The count's error text, or the count as text.
std::string count_of(const fs::path& path, PdfOptions options = {}) {
  try {
    return std::to_string(get_pdf_page_count(path, options));
  } catch (const CommandError& e) {
    return e.message();
  }
}

TEST(PdfCount, TheParserComesFirstAndTheToolsOnlyWhenItCannotOpenTheFile) {
  TempDir dir;
  FakeTools tools(/*only=*/true);
  // The script leaves a marker file, so the test can tell whether pdfinfo was started and not just
  // which number came back.
  tools.add("pdfinfo", "echo called > " + (dir / "pdfinfo_ran").string() + "\necho 'Pages: 12'\nexit 1");
  tools.add("mdls", "echo 'kMDItemNumberOfPages = 5'");
  EXPECT_EQ(count_of(write_pdf(dir / "three.pdf", {.pages = 3})), "3");
  // Zero pages is a valid answer from the parser, not a failure, so it must not set off the tools.
  EXPECT_EQ(count_of(write_pdf(dir / "none.pdf", {.pages = 0})), "0");
  EXPECT_FALSE(fs::exists(dir / "pdfinfo_ran"));
  // Not a PDF: pdfinfo's line counts even though it failed.
  write_file(dir / "broken.pdf", "not a pdf");
  EXPECT_EQ(count_of(dir / "broken.pdf"), "12");
  EXPECT_TRUE(fs::exists(dir / "pdfinfo_ran"));
  // With no line from pdfinfo the count moves on to mdls.
  tools.add("pdfinfo", "exit 1");
  EXPECT_EQ(count_of(dir / "broken.pdf"), "5");
  tools.add("mdls", "echo 'kMDItemNumberOfPages = (null)'");
  EXPECT_EQ(count_of(dir / "broken.pdf"), "Could not determine PDF page count");
}

TEST(PdfCount, AHangingToolIsKilledAndAFifoIsNeverOpened) {
  TempDir dir;
  FakeTools tools(/*only=*/true);
  tools.add("pdfinfo", "sleep 30");
  tools.add("mdls", "echo 'kMDItemNumberOfPages = 4'");
  write_file(dir / "broken.pdf", "not a pdf");
  PdfOptions quick;
  quick.count_time_limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(count_of(dir / "broken.pdf", quick), "4");
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here. The
  // expected error also shows that the tools are not consulted for it, since mdls would have
  // answered 4.
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
  EXPECT_EQ(count_of(dir / "pipe.pdf", quick), "Could not determine PDF page count");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The number of dark vertical bars across the middle row of a page (page n has n).
int bars(const DecodedImage& image) {
  // Expects 8-bit samples; std::get throws if the image holds another sample type.
  const auto& rgb = std::get<std::vector<uint8_t>>(image.samples);
  int count = 0;
  bool dark = false;
  const std::size_t row = image.height / 2;
  for (std::size_t x = 0; x < image.width; ++x) {
    // Pixels are interleaved row by row, so this reads the first channel of pixel x; below 128
    // counts as dark.
    const bool now = rgb[(row * image.width + x) * image.channels] < 128;
    // Counts only the step from light to dark, so a bar many pixels wide counts once: light, dark,
    // dark, light, dark gives 2.
    if (now && !dark) ++count;
    dark = now;
  }
  return count;
}

std::vector<DecodedImage> all_pages(PdfPages& pages) {
  // An empty result ends the loop both at the last page and after a fault, so callers check
  // failure() to tell these apart.
  std::vector<DecodedImage> out;
  while (auto page = pages.next()) out.push_back(std::move(*page));
  return out;
}

// This process's: named with the milliseconds, then the id of the process.
std::vector<fs::path> working_dirs() {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    // The temporary directory is shared with other programs, including other runs of these tests,
    // so their directories must not be counted.
    if (testing::made_by_this_process(entry.path().filename().string(), kPdfPagesDir)) found.push_back(entry.path());
  }
  return found;
}

TEST(PdfPagesRender, PagesComeInOrderRangeByRangeWithNoneLost) {
  TempDir dir;
  // 12 pages make pdftoppm pad the numbers to two digits; ranges of 5 render three times.
  const fs::path pdf = write_pdf(dir / "twelve.pdf", {.pages = 12});
  PdfOptions options;
  // Twelve pages split into 1-5, 6-10 and 11-12.
  options.pages_per_range = 5;
  PdfPages pages(pdf, options);
  EXPECT_EQ(pages.page_count(), 12u);
  const std::vector<DecodedImage> images = all_pages(pages);
  ASSERT_EQ(images.size(), 12u);
  for (std::size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(images[i].width, 200u);  // 1 inch at 200 dpi
    // The bar count identifies the page, which catches swapped or repeated pages. It stops at 10,
    // so pages 11 and 12 both expect 10 bars.
    EXPECT_EQ(bars(images[i]), std::min<int>(static_cast<int>(i) + 1, 10)) << "page " << i + 1;
  }
  EXPECT_FALSE(pages.failure());
  // The working directory is private and fresh.
  const std::vector<fs::path> dirs = working_dirs();
  // `pages` is still alive here, so its directory can be inspected.
  ASSERT_EQ(dirs.size(), 1u);
  struct stat info;
  ASSERT_EQ(::stat(dirs[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(PdfPagesRender, AFileNamedLikeAnOptionIsReadAsAFile) {
  TempDir dir;
  write_pdf(dir / "-r.pdf", {.pages = 2});
  const fs::path cwd = fs::current_path();
  // A bare "-r.pdf" only resolves from inside its directory. The old directory is restored before
  // the pages are read, so reading them must not depend on the relative name.
  fs::current_path(dir.path());
  PdfPages pages("-r.pdf");
  fs::current_path(cwd);
  EXPECT_EQ(all_pages(pages).size(), 2u);
}

// Stand-in renderers write copies of real page images under chosen names.
class FakeRenderTest : public ::testing::Test {
 protected:
  FakeRenderTest() {
    testing::write_test_png(dir_ / "a.png");
    write_pdf(pdf_, {.pages = 4});
  }
  // A script that copies a.png to each name given, in the directory of its last argument.
  std::string writes(const std::vector<std::string>& names, const std::string& then = "exit 0") {
    // The shell loop runs over all arguments and leaves the last one in `last`; its directory is
    // where the pages are to go.
    std::string body = "for last; do :; done\nout=$(dirname \"$last\")\n";
    for (const std::string& name : names) body += "cp " + (dir_ / "a.png").string() + " \"$out/" + name + "\"\n";
    // `then` ends the script and so decides its exit status, or adds further output after the
    // copies.
    return body + then;
  }
  std::string message_of(const PdfOptions& options = {}) {
    try {
      // A fault in the first range is thrown by the constructor, so building the object is enough
      // to get the message.
      PdfPages pages(pdf_, options);
      return "rendered";
    } catch (const CommandError& e) {
      return e.message();
    }
  }

  // Must be declared before pdf_, whose initializer uses it.
  TempDir dir_;
  fs::path pdf_ = dir_ / "doc.pdf";
  FakeTools tools_{/*only=*/true};
};

TEST_F(FakeRenderTest, CollectionStopsAtTheFirstGapOrBadPage) {
  // Names are matched by number whatever their padding, so "page-002.png" is page 2. Page 3 is
  // missing, so page 4 is not delivered although its file exists.
  tools_.add("pdftoppm", writes({"page-1.png", "page-002.png", "page-4.png"}));
  PdfPages gap(pdf_);
  EXPECT_EQ(all_pages(gap).size(), 2u);

  // Page 2 exists but is no image: page 1 is delivered, the good page 3 is not, and the fault is
  // only logged, leaving failure() empty.
  tools_.add("pdftoppm", writes({"page-1.png", "page-3.png"}, "echo broken > \"$out/page-2.png\""));
  ::testing::internal::CaptureStderr();
  PdfPages bad(pdf_);
  EXPECT_EQ(all_pages(bad).size(), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("Failed to load page 2: ", 0), 0u);
  EXPECT_FALSE(bad.failure());
}

TEST_F(FakeRenderTest, ARendererThatLeavesNoReadablePageHandsOverToConvertNumberedFromOne) {
  // Exit status 0 is not taken as success when no page was written.
  tools_.add("pdftoppm", "exit 0");
  // The stand-in convert numbers from the -scene it is given, as ImageMagick does.
  tools_.add("convert", "echo \"$@\" > " + (dir_ / "convert_args").string() + "\n" +
                            writes({"page-1.png", "page-2.png", "page-3.png", "page-4.png"}));
  PdfPages pages(pdf_);
  EXPECT_EQ(all_pages(pages).size(), 4u);
  const std::string args = testing::read_file(dir_ / "convert_args");
  // ImageMagick counts the pages of a document from 0, so pages 1 to 4 are "[0-3]", while "-scene
  // 1" makes the output names start at 1.
  EXPECT_NE(args.find("-density 200 " + fs::absolute(pdf_).string() + "[0-3] -scene 1 "), std::string::npos) << args;
}

TEST_F(FakeRenderTest, WithoutARendererTheMessageSaysWhatToInstallAndNothingIsLeft) {
  EXPECT_EQ(message_of(), "PDF rendering not available. Please install poppler-utils (pdftoppm) or ImageMagick.");
  tools_.add("pdftoppm", "exit 3");
  tools_.add("convert", "exit 1");
  tools_.add("python3", "exit 0");
  EXPECT_EQ(message_of(), "PDF rendering not available. Please install poppler-utils (pdftoppm) or ImageMagick.");
  // The same useless tools are still in place, yet an empty document gets its own message.
  write_pdf(pdf_, {.pages = 0});
  EXPECT_EQ(message_of(), "PDF has no pages");
  EXPECT_TRUE(working_dirs().empty());
}

TEST_F(FakeRenderTest, AHangingRendererIsKilledAndSaidToHang) {
  tools_.add("pdftoppm", "sleep 30");
  PdfOptions quick;
  quick.render_time_limit = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  // Running out of time is reported with the tool and the limit, not as a missing renderer.
  EXPECT_EQ(message_of(quick), "PDF rendering failed: pdftoppm did not finish within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(working_dirs().empty());
}

TEST_F(FakeRenderTest, ALaterRangeThatFailsEndsThePagesWithAnError) {
  // Pages 1-2 render; asked for 3-4 the stand-in fails.
  tools_.add("pdftoppm", "case \"$*\" in *'-f 1 '*) ;; *) exit 2;; esac\n" + writes({"page-1.png", "page-2.png"}));
  PdfOptions options;
  options.pages_per_range = 2;
  PdfPages pages(pdf_, options);
  EXPECT_EQ(all_pages(pages).size(), 2u);
  // Pages already delivered stay valid. A later range cannot fail in the constructor, so its error
  // is found in failure() once next() has run out.
  ASSERT_TRUE(pages.failure());
  EXPECT_EQ(*pages.failure(), "Failed to render pages 3 to 4: pdftoppm exited with status 2");
}

}  // namespace
}  // namespace kovi
