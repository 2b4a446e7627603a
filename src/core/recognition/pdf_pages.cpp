/*
 * Turns a PDF into decoded page images by running outside programs and reading back the PNG files
 * they leave in a temporary directory. The constructor settles what the later calls rely on: the
 * page count, which renderer works, and the first page, already decoded. After that next()
 * consults peek(), renders another range when the current one is used up, and has decode() take
 * one file off the map and the disk. The counters next_ and rendered_last_ decide whether a page
 * without a file means a range still to render or the end.
 */
#include "core/recognition/pdf_pages.h"

#include "core/base/command_error.h"
#include "core/base/process.h"
#include "engine/utf8.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace kovi {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCountFailed = "Could not determine PDF page count";
constexpr const char* kNoPages = "PDF has no pages";
constexpr const char* kNoRenderer =
    "PDF rendering not available. Please install poppler-utils (pdftoppm) or ImageMagick.";

// The rendering script for macOS: Quartz draws each page at twice its point
// size (144 dpi) on white. Its inputs come from its arguments (PDF path,
// output directory, first and last page), never from its text. A document
// that does not open ends it normally with nothing written.
constexpr const char* kQuartzScript = R"(import os, sys
import Quartz
pdf_path, out_dir, first, last = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def file_url(path, is_dir):
    data = path.encode('utf-8')
    return Quartz.CFURLCreateFromFileSystemRepresentation(None, data, len(data), is_dir)
doc = Quartz.CGPDFDocumentCreateWithURL(file_url(pdf_path, False))
if doc is not None:
    for number in range(first, last + 1):
        page = Quartz.CGPDFDocumentGetPage(doc, number)
        if page is None:
            continue
        box = Quartz.CGPDFPageGetBoxRect(page, Quartz.kCGPDFMediaBox)
        scale = 2.0
        width = int(box.size.width * scale)
        height = int(box.size.height * scale)
        context = Quartz.CGBitmapContextCreate(None, width, height, 8, width * 4,
                                               Quartz.CGColorSpaceCreateDeviceRGB(),
                                               Quartz.kCGImageAlphaPremultipliedLast)
        Quartz.CGContextSetRGBFillColor(context, 1, 1, 1, 1)
        Quartz.CGContextFillRect(context, Quartz.CGRectMake(0, 0, width, height))
        Quartz.CGContextScaleCTM(context, scale, scale)
        Quartz.CGContextDrawPDFPage(context, page)
        image = Quartz.CGBitmapContextCreateImage(context)
        target = os.path.join(out_dir, 'page-%d.png' % number)
        destination = Quartz.CGImageDestinationCreateWithURL(file_url(target, False), 'public.png', 1, None)
        Quartz.CGImageDestinationAddImage(destination, image, None)
        Quartz.CGImageDestinationFinalize(destination)
)";

// stat follows symbolic links, so a link to a regular file passes; a path that cannot be examined
// gives false.
bool is_plain_file(const fs::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Absolute, so that a name starting with "-" never reads as an option.
fs::path absolute_path(const fs::path& path) {
  std::error_code ignored;
  fs::path absolute = fs::absolute(path, ignored);
  return absolute.empty() ? path : absolute;
}

void ignore_poppler_message(const std::string&, void*) {}

// nullopt means the document did not open and sends the caller on to the tools; a negative count
// becomes 0, which is an answer.
std::optional<uint32_t> count_with_parser(const fs::path& path) {
  // The parser reports syntax problems on standard error by default.
  static std::once_flag quiet;
  std::call_once(quiet, [] { poppler::set_debug_error_function(ignore_poppler_message, nullptr); });
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.native()));
  if (!document) return std::nullopt;
  const int pages = document->pages();
  return pages < 0 ? 0u : static_cast<uint32_t>(pages);
}

// Optional "+" and decimal digits, within 32 bits.
std::optional<uint32_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit arithmetic cannot wrap: 4294967295 passes and 4294967296 gives nullopt.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The text between the first `separator` and the next one (or the end).
std::string_view field_after(std::string_view line, char separator) {
  const std::size_t start = line.find(separator);
  // The empty result is turned down by parse_count, so a line without the separator never counts
  // as 0.
  if (start == std::string_view::npos) return {};
  std::string_view rest = line.substr(start + 1);
  return rest.substr(0, rest.find(separator));
}

// `counts` picks the lines and `value` reads them; a picked line whose value does not parse is
// passed over and the scan goes on.
template <typename Counts, typename Value>
std::optional<uint32_t> scan_lines(std::string_view output, Counts counts, Value value) {
  const std::string text = utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!counts(line)) continue;
    if (auto count = value(line)) return count;
  }
  return std::nullopt;
}

std::string decimal(uint32_t n) { return std::to_string(n); }

// Why a program did not do its part, for a message.
std::string describe_failure(const std::string& program, const ProcessOutcome& outcome,
                             std::chrono::milliseconds limit) {
  if (!outcome.started) return program + " could not be started: " + outcome.start_error;
  // The constructor of PdfPages searches for the words "did not finish" to recognise a timeout, so
  // both places must change together. A limit of 120000 ms reads "120 s", one of 1500 ms reads
  // "1500 ms".
  if (outcome.timed_out) {
    const auto ms = limit.count();
    return program + " did not finish within " +
           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  }
  return program + " exited with status " + std::to_string(outcome.exit_status);
}

}  // namespace

std::optional<uint32_t> parse_pdfinfo_pages(std::string_view output) {
  return scan_lines(
      output, [](std::string_view line) { return line.starts_with("Pages:"); },
      [](std::string_view line) { return parse_count(trim(field_after(line, ':'))); });
}

std::optional<uint32_t> parse_mdls_pages(std::string_view output) {
  return scan_lines(
      output, [](std::string_view line) { return line.find("kMDItemNumberOfPages") != std::string_view::npos; },
      [](std::string_view line) -> std::optional<uint32_t> {
        const std::string_view value = trim(field_after(line, '='));
        if (value == "(null)") return std::nullopt;
        return parse_count(value);
      });
}

uint32_t get_pdf_page_count(const fs::path& path, const PdfOptions& options) {
  if (!is_plain_file(path)) throw CommandError(kCountFailed);
  // A parsed count of 0 is returned as it is; only a document that did not open reaches the tools.
  if (auto pages = count_with_parser(path)) return *pages;
  const fs::path absolute = absolute_path(path);
  if (is_valid_utf8(absolute.native())) {
    // The exit status is not looked at: a valid "Pages:" line counts either way.
    const ProcessOutcome pdfinfo = run_process({"pdfinfo", absolute.native()}, options.count_time_limit);
    if (pdfinfo.started && !pdfinfo.timed_out) {
      if (auto pages = parse_pdfinfo_pages(pdfinfo.out)) return *pages;
    }
    const ProcessOutcome mdls =
        run_process({"mdls", "-name", "kMDItemNumberOfPages", absolute.native()}, options.count_time_limit);
    if (mdls.started && !mdls.timed_out) {
      if (auto pages = parse_mdls_pages(mdls.out)) return *pages;
    }
  }
  throw CommandError(kCountFailed);
}

std::map<uint32_t, fs::path> find_page_files(const fs::path& dir) {
  std::map<uint32_t, fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with("page-") || !name.ends_with(".png")) continue;
    // The 9 is "page-" (5) plus ".png" (4): "page-012.png" has 12 characters, leaving the 3 digits
    // "012", page 12.
    const std::string_view digits = std::string_view(name).substr(5, name.size() - 9);
    if (digits.empty() || digits.front() == '+') continue;
    const std::optional<uint32_t> number = parse_count(digits);
    if (!number || *number == 0) continue;
    auto [found, inserted] = files.emplace(*number, it->path());
    // Directory order is unspecified, so the lengths decide: "page-1.png" wins over "page-01.png"
    // whichever comes first.
    if (!inserted && name.size() < found->second.filename().native().size()) found->second = it->path();
  }
  return files;
}

PdfPages::PdfPages(const fs::path& pdf, PdfOptions options) : pdf_(absolute_path(pdf)), options_(options) {
  if (options_.pages_per_range == 0) options_.pages_per_range = 1;
  try {
    dir_ = create_temp_dir(kPdfPagesDir);
  } catch (const std::system_error& e) {
    throw CommandError("Failed to create temp dir: " + e.code().message());
  }
  page_count_ = get_pdf_page_count(pdf_, options_);
  if (page_count_ == 0) throw CommandError(kNoPages);
  // With 20 pages and 8 to a range this is 8; the later ranges are 9 to 16 and 17 to 20.
  const uint32_t last = std::min(page_count_, options_.pages_per_range);
  std::string timed_out;
  for (Renderer renderer : {Renderer::Pdftoppm, Renderer::Convert, Renderer::Quartz}) {
    // A renderer works when it ran, ended with status 0 and its first page decodes.
    const std::optional<std::string> failure = render(renderer, 1, last);
    // Only the first timeout is kept, and it is reported only if no later renderer works.
    if (failure && failure->find("did not finish") != std::string::npos && timed_out.empty()) timed_out = *failure;
    // Status 0 alone is not enough: the Quartz script also ends normally when the document does
    // not open. Decoding removes page 1's file, so the image waits in first_page_ until next()
    // hands it out.
    if (!failure && (first_page_ = decode(1))) {
      renderer_ = renderer;
      rendered_last_ = last;
      return;
    }
    // What it left is not read: the next renderer starts in an empty directory.
    for (const auto& [number, file] : find_page_files(dir_.path())) {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
    // The map must not name removed files; render() can return before it reads the directory
    // again.
    files_.clear();
  }
  // A renderer that hangs is not a missing one: say so.
  if (!timed_out.empty()) throw CommandError("PDF rendering failed: " + timed_out);
  throw CommandError(kNoRenderer);
}

// Builds the command line, runs it and reads the directory again. A path refused before the run
// leaves files_ unchanged; after a run files_ is replaced, whether the program succeeded or not.
std::optional<std::string> PdfPages::render(Renderer renderer, uint32_t first, uint32_t last) {
  const std::string pdf = pdf_.native();
  std::vector<std::string> argv;
  switch (renderer) {
    case Renderer::Pdftoppm: {
      // pdftoppm appends a dash, the page number (zero-padded in longer documents) and ".png" to
      // this prefix, which is the form find_page_files() looks for.
      const std::string prefix = (dir_.path() / "page").native();
      if (!is_valid_utf8(pdf) || !is_valid_utf8(prefix)) return "the path is not UTF-8 text";
      argv = {"pdftoppm", "-png", "-r", "200", "-f", decimal(first), "-l", decimal(last), pdf, prefix};
      break;
    }
    case Renderer::Convert: {
      // For pages 9 to 16 the command asks for "[8-15]" with -scene 9, so the files become
      // page-9.png to page-16.png.
      const std::string pattern = (dir_.path() / "page-%d.png").native();
      if (!is_valid_utf8(pdf) || !is_valid_utf8(pattern)) return "the path is not UTF-8 text";
      // The bracket picks pages (counted from 0); -scene numbers the files from
      // `first`, where the tool would otherwise start at 0.
      argv = {"convert", "-density", "200", pdf + "[" + decimal(first - 1) + "-" + decimal(last - 1) + "]",
              "-scene", decimal(first), pattern};
      break;
    }
    case Renderer::Quartz:
      // After -c and the script, Python numbers the arguments from sys.argv[1], so this order must
      // match the one the script unpacks.
      argv = {"python3", "-c", kQuartzScript, pdf, dir_.path().native(), decimal(first), decimal(last)};
      break;
  }
  const ProcessOutcome outcome = run_process(argv, options_.render_time_limit);
  files_ = find_page_files(dir_.path());
  if (outcome.succeeded()) return std::nullopt;
  return describe_failure(argv[0], outcome, options_.render_time_limit);
}

// A page can be taken once: its map entry goes, and its file is removed, whether or not it
// decodes, which frees disk space before the next range. A std::exception from the decoder is
// reported and becomes nullopt.
std::optional<DecodedImage> PdfPages::decode(uint32_t number) {
  const auto found = files_.find(number);
  if (found == files_.end()) return std::nullopt;
  const fs::path file = found->second;
  files_.erase(found);
  std::optional<DecodedImage> image;
  try {
    image = decode_image_file(file);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to load page %u: %s\n", number, e.what());
  }
  std::error_code ignored;
  fs::remove(file, ignored);
  return image;
}

// With pages 1 to 8 rendered, page 9 is Unrendered but a missing page 5 is End, so a gap stops the
// run rather than being skipped.
PdfPages::Next PdfPages::peek() const {
  if (ended_ || next_ > page_count_) return Next::End;
  if (next_ == 1 && first_page_) return Next::Ready;
  if (files_.contains(next_)) return Next::Ready;
  // A range that came out short ends the pages, as a missing number would.
  return next_ > rendered_last_ ? Next::Unrendered : Next::End;
}

void PdfPages::render_next_range() {
  // Does nothing unless a range is due, so an extra call changes nothing.
  if (peek() != Next::Unrendered) return;
  // Added in 64 bits, so a large range size cannot wrap around before the page count caps it.
  const uint32_t last = std::min<uint64_t>(page_count_, uint64_t{next_} + options_.pages_per_range - 1);
  // Only the renderer that rendered the first range is asked again. A range
  // that renders but comes out short ends the pages; one that fails is an error.
  if (auto failure = render(renderer_, next_, last)) {
    failure_ = "Failed to render pages " + decimal(next_) + " to " + decimal(last) + ": " + *failure;
    ended_ = true;
    return;
  }
  // Set even if files are missing; peek() then gives End for them instead of having the range
  // rendered again.
  rendered_last_ = last;
}

std::optional<DecodedImage> PdfPages::next() {
  if (peek() == Next::Unrendered) render_next_range();
  if (peek() != Next::Ready) return std::nullopt;
  std::optional<DecodedImage> image;
  if (next_ == 1 && first_page_) {
    image = std::move(first_page_);
    // A moved-from optional still counts as holding a value until it is reset.
    first_page_.reset();
  } else {
    image = decode(next_);
  }
  if (!image) {
    ended_ = true;
    return std::nullopt;
  }
  // Advances only after a decoded page, so next_number() still names a page that failed.
  ++next_;
  return image;
}

}  // namespace kovi
