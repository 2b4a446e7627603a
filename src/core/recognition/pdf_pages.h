// PDF pages for the batch pipeline: the page count, and the pages as decoded
// images, rendered by external programs.
//
// Counting asks the PDF parser (poppler) first and falls back on `pdfinfo` and
// then `mdls`. Rendering runs the first of `pdftoppm`, ImageMagick's `convert`
// and a `python3` Quartz script (macOS) that works, into a private working
// directory, and reads the page files back. Pages are rendered a range at a
// time and decoded one at a time when the caller asks for them, so memory
// holds one decoded page and the disk one range, whatever the page count.
//
// Every program runs with an argument vector (no shell), absolute paths, empty
// standard input, captured output and a time limit; only regular files are
// counted or rendered, so a FIFO or a device never blocks a call.
#pragma once

#include "core/store/temp_files.h"
#include "engine/image.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kovi {

struct PdfOptions {
  std::chrono::milliseconds count_time_limit{30000};    // each of pdfinfo and mdls
  std::chrono::milliseconds render_time_limit{120000};  // each rendered range
  uint32_t pages_per_range = 8;
};

// The page count its page tree declares, 0 included. Throws CommandError
// "Could not determine PDF page count" when neither the parser nor a tool
// gives a number.
uint32_t get_pdf_page_count(const std::filesystem::path& path, const PdfOptions& options = {});

// The count in `pdfinfo` and `mdls` output: the first "Pages:" line (at the
// start of a line) or "kMDItemNumberOfPages" line whose value parses.
std::optional<uint32_t> parse_pdfinfo_pages(std::string_view output);
std::optional<uint32_t> parse_mdls_pages(std::string_view output);

// The page files a renderer left in `dir`: "page-" + the number, plain or
// zero-padded to any width, + ".png", by number; of two names for one number
// the shorter (the plain one) is kept.
std::map<uint32_t, std::filesystem::path> find_page_files(const std::filesystem::path& dir);

// The pages of one PDF, in order. Not thread-safe; one caller at a time.
//
//   PdfPages pages(path);                    // throws CommandError
//   while (auto page = pages.next()) use(*page);
class PdfPages {
 public:
  // Makes a private working directory, counts the pages, renders the first
  // range with the first renderer that works and decodes its first page.
  // Throws CommandError: "Failed to create temp dir: " + cause; the count's
  // failure; "PDF has no pages"; "PDF rendering not available. Please install
  // poppler-utils (pdftoppm) or ImageMagick.", or "PDF rendering failed: " +
  // the program that hung. The directory is gone afterwards.
  explicit PdfPages(const std::filesystem::path& pdf, PdfOptions options = {});

  uint32_t page_count() const { return page_count_; }
  // The number of the page next() gives next, from 1.
  uint32_t next_number() const { return next_; }

  enum class Next { Ready, End, Unrendered };
  // Whether the next page is waiting on disk, there is none, or its range
  // has not been rendered yet (render_next_range() then renders it).
  Next peek() const;
  void render_next_range();

  // The next page, rendering its range first when needed; nullopt at the
  // end. A page that does not decode writes "Failed to load page " + number +
  // ": " + cause to standard error and ends the pages.
  std::optional<DecodedImage> next();

  // Set when a later range failed to render (the program failed or hung):
  // "Failed to render pages N to M: " + why. The pages before it were given.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  enum class Renderer { Pdftoppm, Convert, Quartz };
  // Runs the renderer for pages first..last; the reason it failed, if it did.
  std::optional<std::string> render(Renderer renderer, uint32_t first, uint32_t last);
  std::optional<DecodedImage> decode(uint32_t number);

  std::filesystem::path pdf_;
  PdfOptions options_;
  TempPath dir_;
  uint32_t page_count_ = 0;
  Renderer renderer_ = Renderer::Pdftoppm;
  uint32_t next_ = 1;
  uint32_t rendered_last_ = 0;  // the last page of the rendered ranges
  bool ended_ = false;
  std::map<uint32_t, std::filesystem::path> files_;
  std::optional<DecodedImage> first_page_;
  std::optional<std::string> failure_;
};

}  // namespace kovi
