#include "core/commands/batch.h"

#include "core/recognition/cleanup.h"
#include "core/store/clock_text.h"
#include "core/store/file_io.h"
#include "core/store/history.h"
#include "engine/error.h"
#include "engine/inference.h"
#include "engine/utf8.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace kovi {
namespace {

constexpr std::size_t kIdNameCharacters = 10;

// The first `count` characters of valid UTF-8 `text`.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end) {
    const bool starts_character = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    if (starts_character && seen++ == count) break;
  }
  return std::string(text.substr(0, end));
}

// Milliseconds for an entry id: now, or one past the last id's when that is
// not earlier, so two entries never share an id.
uint64_t next_id_millis() {
  static std::atomic<uint64_t> last{0};
  uint64_t previous = last.load();
  uint64_t next;
  do {
    next = std::max(unix_millis_now(), previous + 1);
  } while (!last.compare_exchange_weak(previous, next));
  return next;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The extension of a file name, without the dot; none for ".name".
std::optional<std::string> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

struct Recognition {
  std::string text;
  std::optional<std::string> error;
};

PageResult page_of(uint32_t number, const Recognition& recognition) {
  PageResult page;
  page.page = number;
  if (recognition.error) {
    page.error = recognition.error;
  } else {
    page.text = cleanup_ocr_result(recognition.text);
    page.success = true;
  }
  return page;
}

// Runs `recognise` (which returns the raw text or throws EngineError) on the
// blocking pool. A job that fails otherwise becomes "Task failed: ...".
template <typename Recognise>
boost::asio::awaitable<Recognition> recognise_blocking(Runtime& runtime, Recognise recognise) {
  auto job = [recognise = std::move(recognise)]() mutable {
    Recognition recognition;
    try {
      recognition.text = recognise();
    } catch (const EngineError& e) {
      recognition.error = e.what();
    }
    return recognition;
  };
  try {
    co_return co_await runtime.run_blocking(std::move(job));
  } catch (const TaskFailedError& e) {
    co_return Recognition{{}, e.message()};
  }
}

void emit_item(AppHandle& app, const BatchFileItem& item) { emit_event(app, "batch-file-progress", to_json(item)); }

BatchFileItem working_entry(const BatchFileItem& sent, FileType type) {
  BatchFileItem item;
  item.id = sent.id;
  item.file_type = type;
  item.path = sent.path;
  item.name = sent.name;
  item.status = FileStatus::Processing;
  return item;
}

using Engine = std::shared_ptr<const InferenceEngine>;

boost::asio::awaitable<BatchFileItem> process_image_file(CommandContext& c, const BatchFileItem& sent,
                                                         Engine engine, TaskType task) {
  BatchFileItem item = working_entry(sent, FileType::Image);
  item.total_pages = 1;
  item.current_page = 1;
  auto recognise = [engine, path = item.path, task] { return engine->predict_file(path, task); };
  // Started outside the co_await expression (see Runtime::run_blocking).
  boost::asio::awaitable<Recognition> recognition_task = recognise_blocking(*c.runtime, std::move(recognise));
  const Recognition recognition = co_await std::move(recognition_task);
  item.results.push_back(page_of(1, recognition));
  item.status = recognition.error ? FileStatus::Error : FileStatus::Done;
  item.error = recognition.error;
  emit_item(*c.app, item);
  co_return item;
}

// Counts, renders and recognises the pages of the PDF of `item`, bringing
// `item` to its final state. Throws CommandError when the PDF cannot be
// rendered, and whatever a later step throws past its own handling.
boost::asio::awaitable<void> recognise_pdf_pages(CommandContext& c, BatchFileItem& item, Engine engine,
                                                 TaskType task) {
  const PdfOptions options = c.options.pdf;
  auto count = [path = item.path, options]() -> uint32_t {
    try {
      return get_pdf_page_count(path, options);
    } catch (const CommandError&) {
      return 0;
    }
  };
  item.total_pages = co_await c.runtime->run_blocking(std::move(count));
  if (item.total_pages == 0) {
    item.status = FileStatus::Error;
    item.error = "PDF has no pages";
    co_return;
  }

  // Counting, rendering and decoding run on the blocking pool: external
  // programs must not hold a worker. A PDF that cannot be rendered throws here.
  auto open = [path = item.path, options] { return std::make_shared<PdfPages>(path, options); };
  const std::shared_ptr<PdfPages> pages = co_await c.runtime->run_blocking(std::move(open));

  bool all_succeeded = true;
  while (true) {
    if (pages->peek() == PdfPages::Next::Unrendered && !c.batch_cancel.cancelled.load()) {
      auto render = [pages] { pages->render_next_range(); };
      co_await c.runtime->run_blocking(std::move(render));
    }
    const PdfPages::Next next = pages->peek();
    if (next == PdfPages::Next::End) break;
    // A page that is waiting, or one not rendered because of the stop.
    if (c.batch_cancel.cancelled.load()) {
      item.status = FileStatus::Error;
      item.error = "Cancelled";
      co_return;
    }
    const uint32_t number = pages->next_number();
    auto take = [pages] { return pages->next(); };
    std::optional<DecodedImage> image = co_await c.runtime->run_blocking(std::move(take));
    if (!image) break;

    item.current_page = number;
    emit_item(*c.app, item);
    auto recognise = [engine, image = std::make_shared<DecodedImage>(std::move(*image)), task,
                      custom = c.options.recognise_page] {
      return custom ? custom(*engine, *image, task) : engine->predict(*image, task);
    };
    image.reset();
    boost::asio::awaitable<Recognition> recognition_task = recognise_blocking(*c.runtime, std::move(recognise));
    const Recognition recognition = co_await std::move(recognition_task);
    item.results.push_back(page_of(number, recognition));
    all_succeeded = all_succeeded && !recognition.error;
    emit_item(*c.app, item);
  }
  if (pages->failure()) {
    item.status = FileStatus::Error;
    item.error = pages->failure();
  } else {
    item.status = all_succeeded ? FileStatus::Done : FileStatus::Error;
  }
}

boost::asio::awaitable<BatchFileItem> process_pdf_file(CommandContext& c, const BatchFileItem& sent,
                                                       Engine engine, TaskType task) {
  BatchFileItem item = working_entry(sent, FileType::Pdf);
  // A step that throws (rendering, reading a page, a blocking job that fails
  // outside the engine) ends this file in Error with its message and keeps the
  // pages done so far; the batch goes on with the next file.
  try {
    boost::asio::awaitable<void> pages = recognise_pdf_pages(c, item, std::move(engine), task);
    co_await std::move(pages);
  } catch (const CommandError& e) {
    item.status = FileStatus::Error;
    item.error = e.message();
  } catch (const std::exception& e) {
    item.status = FileStatus::Error;
    item.error = TaskFailedError(e.what()).message();
  }
  co_return item;
}

// Clears `running` when the batch ends, however it ends.
struct RunningBatch {
  BatchCancelState& state;
  ~RunningBatch() { state.running.store(false); }
};

}  // namespace

std::string batch_file_name(std::string_view path) {
  // The last component that names something: "." steps and empty ones (from
  // repeated or trailing separators) are passed over; ".." or the root names
  // nothing.
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  if (last.empty() || last == "..") return "unknown";
  return utf8_lossy(last);
}

BatchFileItem get_batch_file_info(std::string_view path, const PdfOptions& pdf) {
  if (!path_exists(std::string(path))) throw CommandError("File not found: " + std::string(path));
  BatchFileItem item;
  item.name = batch_file_name(path);
  const std::optional<std::string> extension = extension_of(item.name);
  item.file_type = extension && ascii_lower(*extension) == "pdf" ? FileType::Pdf : FileType::Image;
  item.total_pages = 1;
  if (item.file_type == FileType::Pdf) {
    try {
      item.total_pages = get_pdf_page_count(std::string(path), pdf);
    } catch (const CommandError&) {
    }
  }
  item.id = std::to_string(next_id_millis()) + "_" + first_characters(item.name, kIdNameCharacters);
  item.path = std::string(path);
  item.status = FileStatus::Pending;
  return item;
}

boost::asio::awaitable<std::vector<BatchFileItem>> batch_ocr_files(std::shared_ptr<CommandContext> c,
                                                                   std::vector<BatchFileItem> files, TaskType task) {
  if (c->batch_cancel.running.exchange(true)) throw CommandError("A batch is already running");
  RunningBatch running{c->batch_cancel};
  c->batch_cancel.cancelled.store(false);
  Engine engine;
  {
    std::lock_guard lock(c->model.mutex);
    if (c->model.loaded) engine = c->model.engine;
  }
  if (!engine) throw CommandError("Model not loaded");

  const auto start = std::chrono::steady_clock::now();
  std::vector<BatchFileItem> answer;
  for (const BatchFileItem& sent : files) {
    if (c->batch_cancel.cancelled.load()) break;
    if (!path_exists(sent.path)) continue;
    BatchFileItem working = working_entry(sent, sent.file_type);
    working.total_pages = sent.total_pages;
    emit_item(*c->app, working);
    boost::asio::awaitable<BatchFileItem> step = sent.file_type == FileType::Image
                                                     ? process_image_file(*c, sent, engine, task)
                                                     : process_pdf_file(*c, sent, engine, task);
    BatchFileItem done = co_await std::move(step);
    emit_item(*c->app, done);
    answer.push_back(std::move(done));
  }
  const uint64_t duration = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (!answer.empty()) {
    try {
      save_batch_to_history(*c->app, answer, task, std::nullopt, duration);
    } catch (const std::exception&) {
    }
  }
  co_return answer;
}

}  // namespace kovi
