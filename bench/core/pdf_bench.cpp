// PDF pages through the batch pipeline's path, without the model: count,
// render (pdftoppm, 200 dpi), decode and preprocess each page for the vision
// tower of the tiny test model. Pages per second and peak resident memory for
// a 10-page and a 100-page A4 document, each in a process of its own; beside
// them, as the baseline, the same work with every page decoded before the
// first is preprocessed (one whole document in memory).
//
//   build/bench_pdf_bench            # all four runs and their ratios
//   build/bench_pdf_bench 100 ranged # one run: "<pages/s> <peak KiB>"
#include "core/recognition/pdf_pages.h"
#include "engine/image.h"
#include "support/model_fixture.h"
#include "support/pdf_writer.h"
#include "support/temp_dir.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace kovi;

struct Figures {
  double pages_per_second = 0;
  long peak_kib = 0;
};

Figures run_once(uint32_t page_count, bool eager) {
  testing::TempDir dir;
  const auto pdf = testing::write_pdf(dir / "doc.pdf", {.pages = page_count, .width_points = 595, .height_points = 842});
  const ImageProcessor processor = ImageProcessor::for_vision(testing::tiny_model_config().vision_config);
  const auto start = std::chrono::steady_clock::now();
  const uint32_t counted = get_pdf_page_count(pdf);
  PdfPages pages(pdf);
  uint32_t done = 0;
  if (eager) {
    std::vector<DecodedImage> all;
    while (auto page = pages.next()) all.push_back(std::move(*page));
    for (const DecodedImage& page : all) {
      processor.preprocess(page, ComputeDevice::cpu());
      ++done;
    }
  } else {
    while (auto page = pages.next()) {
      processor.preprocess(*page, ComputeDevice::cpu());
      ++done;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (done != page_count || counted != page_count) {
    std::fprintf(stderr, "expected %u pages, counted %u, processed %u\n", page_count, counted, done);
    std::exit(1);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {done / seconds, usage.ru_maxrss};
}

Figures run_child(const char* self, uint32_t pages, const char* mode) {
  const std::string count = std::to_string(pages);
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(count.c_str()), const_cast<char*>(mode), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0) std::exit(1);
  close(out[1]);
  char text[128] = {};
  ssize_t n = read(out[0], text, sizeof text - 1);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Figures figures;
  if (n <= 0 || std::sscanf(text, "%lf %ld", &figures.pages_per_second, &figures.peak_kib) != 2) std::exit(1);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    const Figures f = run_once(static_cast<uint32_t>(std::atoi(argv[1])), std::string(argv[2]) == "eager");
    std::printf("%.3f %ld\n", f.pages_per_second, f.peak_kib);
    return 0;
  }
  const Figures ranged10 = run_child(argv[0], 10, "ranged");
  const Figures ranged100 = run_child(argv[0], 100, "ranged");
  const Figures eager10 = run_child(argv[0], 10, "eager");
  const Figures eager100 = run_child(argv[0], 100, "eager");
  std::printf("%-16s %12s %14s\n", "run", "pages/s", "peak RSS MiB");
  const std::pair<const char*, const Figures*> rows[] = {
      {"ranged 10", &ranged10}, {"ranged 100", &ranged100}, {"eager 10", &eager10}, {"eager 100", &eager100}};
  for (const auto& [name, f] : rows) std::printf("%-16s %12.2f %14.1f\n", name, f->pages_per_second, f->peak_kib / 1024.0);
  std::printf("ranged 100/10: speed %.2f, peak memory %.2f\n", ranged100.pages_per_second / ranged10.pages_per_second,
              double(ranged100.peak_kib) / ranged10.peak_kib);
  std::printf("eager 100/10:  speed %.2f, peak memory %.2f\n", eager100.pages_per_second / eager10.pages_per_second,
              double(eager100.peak_kib) / eager10.peak_kib);
  std::printf("ranged/eager at 100 pages: speed %.2f, peak memory %.2f\n",
              ranged100.pages_per_second / eager100.pages_per_second, double(ranged100.peak_kib) / eager100.peak_kib);
  return 0;
}
