/*
 * Saves, lists, reads and deletes history records in a real directory, partly through the saving
 * functions and partly through the dispatcher's commands. Each test has its own application and
 * thus its own history directory, so records do not leak between tests. Broken or hostile entries
 * are written by hand, then the commands are checked for exact answers and for leaving other files
 * alone. The replaced readdir and its fault settings are shared by the whole program, so a test
 * that arms the fault must disarm it again.
 */
#include "core/base/base64.h"
#include "core/commands/dispatcher.h"
#include "core/recording_app.h"
#include "core/store/clock_text.h"
#include "core/store/history.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>

namespace {

// A fault in reading one directory's listing, as a network or FUSE file system
// can give: after `good` reads of the armed directory, the next `bad` reads
// fail with EIO without consuming an entry, and reads go on normally after.
struct ListingFault {
  // Set last and read first: device and inode are plain fields, and this atomic store is what
  // makes their values visible to a thread that sees the flag.
  std::atomic<bool> armed{false};
  // Device and inode together identify the directory whichever path it was opened by.
  dev_t device = 0;
  ino_t inode = 0;
  std::atomic<int> good{0};
  std::atomic<int> bad{0};
};
ListingFault listing_fault;

}  // namespace

// Takes over readdir for the whole test program (std::filesystem calls it too);
// it passes every call through while no fault is armed.
extern "C" struct dirent* readdir(DIR* stream) {
  using Readdir = struct dirent* (*)(DIR*);
  // RTLD_NEXT finds the definition after this one in search order, the C library's; calling
  // readdir by name would recurse. The static keeps the lookup to one.
  static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  if (listing_fault.armed.load()) {
    struct stat info;
    // The function is given only a stream, so its descriptor is used to find out which directory
    // it reads; other directories are left undisturbed.
    if (::fstat(::dirfd(stream), &info) == 0 && info.st_dev == listing_fault.device &&
        info.st_ino == listing_fault.inode) {
      if (listing_fault.good > 0) {
        --listing_fault.good;
      } else if (listing_fault.bad > 0) {
        --listing_fault.bad;
        // readdir returns null both at the end and on an error, and errno is the only thing that
        // tells them apart.
        errno = EIO;
        // The real function was not called, so the stream has not moved and the next good read
        // returns the entry that was due now.
        return nullptr;
      }
    }
  }
  return real(stream);
}

namespace kovi {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::RecordingApp;
using testing::write_file;

class HistoryTest : public ::testing::Test {
 protected:
  // Declared before core_, which is built from it.
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  CommandDispatcher core_{app_};

  fs::path history() const { return app_->data_dir() / "history"; }

  // Stores a successful single-image record with a duration of 12 ms and returns its id, which is
  // also the name of its directory under history().
  std::string save(const std::string& text, TaskType task = TaskType::Ocr,
                   std::string_view image = "PNGDATA") {
    OcrResult result;
    result.success = true;
    result.text = text;
    result.task = task;
    result.duration_ms = 12;
    return save_to_history(*app_, image, task, std::nullopt, result);
  }

  BatchFileItem item(const std::string& name, const fs::path& path, FileType type,
                     std::vector<std::string> pages, FileStatus status = FileStatus::Done) {
    BatchFileItem i;
    i.id = "1_" + name;
    i.file_type = type;
    i.path = path.string();
    i.name = name;
    i.status = status;
    i.total_pages = static_cast<uint32_t>(pages.size());
    // Page numbers start at 1 and each page is marked successful; a test that needs a failure
    // changes the item afterwards.
    for (std::size_t p = 0; p < pages.size(); ++p) {
      i.results.push_back({static_cast<uint32_t>(p + 1), pages[p], true, std::nullopt});
    }
    return i;
  }
};

TEST_F(HistoryTest, SingleImageRecordOnDisk) {
  // The bytes contain a NUL, so the length is given; without it the string would end after "PNG".
  // This shows that the image is stored as binary data.
  const std::string id = save("Hello\nWorld", TaskType::Table, std::string("\x89PNG\0x", 6));
  const fs::path dir = history() / id;
  EXPECT_EQ(read_file(dir / "image.png"), std::string("\x89PNG\0x", 6));
  EXPECT_EQ(read_file(dir / "result.txt"), "Hello\nWorld");
  const std::string metadata = read_file(dir / "metadata.json");
  // Eleven fields and two braces make thirteen lines, with no newline after the last brace.
  EXPECT_EQ(std::count(metadata.begin(), metadata.end(), '\n'), 12);  // thirteen lines
  EXPECT_TRUE(metadata.ends_with("\n  \"files\": []\n}")) << metadata;

  const HistoryRecord record = parse_history_record(metadata);
  EXPECT_EQ(record.id, id);
  // The id is the timestamp in decimal digits, so the two must agree.
  EXPECT_EQ(std::to_string(record.timestamp), id);
  EXPECT_EQ(record.task, TaskType::Table);
  EXPECT_EQ(record.duration_ms, 12u);
  EXPECT_EQ(record.image_filename, "image.png");
  EXPECT_EQ(record.file_count, 1u);

  const CommandResult detail = core_.call("get_history_detail", {{"id", id}});
  ASSERT_TRUE(detail.ok()) << detail.error();
  EXPECT_EQ(detail.value(), to_json(record));
  const CommandResult image = core_.call("get_history_image", {{"id", id}});
  EXPECT_EQ(image.value(), "data:image/png;base64," + base64_encode(std::string("\x89PNG\0x", 6)));
}

TEST_F(HistoryTest, SavesInTheSameMillisecondGetTheirOwnDirectories) {
  // Occupy the coming seconds' ids, as records saved a moment ago would.
  const uint64_t now = unix_millis_now();
  fs::create_directories(history());
  std::set<std::string> taken;
  // Takes every millisecond of the next three seconds, so a save in that time finds its own id in
  // use and has to move to a free one.
  for (uint64_t id = now; id < now + 3000; ++id) {
    fs::create_directory(history() / std::to_string(id));
    taken.insert(std::to_string(id));
  }
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.insert(save("record " + std::to_string(i)));
  // The set drops duplicates, so a size of five means five different ids.
  ASSERT_EQ(ids.size(), 5u);
  for (const std::string& id : ids) {
    EXPECT_FALSE(taken.count(id)) << id;
    // The metadata must carry the id that was finally used, not the one first tried.
    EXPECT_EQ(parse_history_record(read_file(history() / id / "metadata.json")).id, id);
  }
}

TEST_F(HistoryTest, ListIsNewestFirstWithFiftyCharacterPreviews) {
  const std::string latin(120, 'a');
  std::string chinese;
  // This character takes three bytes in UTF-8, so the text is 180 bytes long. A preview cut by
  // bytes would stop after 16 characters and split the next; cut by characters it holds 50, or 150
  // bytes.
  for (int i = 0; i < 60; ++i) chinese += "汉";
  const std::string first = save(latin);
  const std::string second = save(chinese);
  const std::string third = save("short");
  // A directory without metadata, one with broken JSON and a plain file are left out of the list
  // and do not make it fail.
  fs::create_directories(history() / "no-metadata");
  write_file(history() / "broken" / "metadata.json", "{");
  write_file(history() / "stray-file", "x");

  const CommandResult r = core_.call("list_history");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 3u);
  EXPECT_EQ(r.value()[0]["id"], third);
  EXPECT_EQ(r.value()[1]["id"], second);
  EXPECT_EQ(r.value()[2]["id"], first);
  EXPECT_EQ(r.value()[0]["preview"], "short");
  std::string fifty_chinese;
  for (int i = 0; i < 50; ++i) fifty_chinese += "汉";
  EXPECT_EQ(r.value()[1]["preview"], fifty_chinese);
  EXPECT_EQ(r.value()[2]["preview"], std::string(50, 'a'));
  // Compares the raw text, which fixes the order of the keys as well. `first` serves twice, quoted
  // as the id and bare as the timestamp.
  EXPECT_EQ(r.value()[2].dump(), R"({"id":")" + first + R"(","timestamp":)" + first +
                                      R"(,"task":"Ocr","success":true,"preview":")" +
                                      std::string(50, 'a') + R"(","duration_ms":12})");
}

TEST_F(HistoryTest, ListPassesOverEntriesItCannotRead) {
  std::set<std::string> records;
  for (int i = 0; i < 5; ++i) records.insert(save("record " + std::to_string(i)));
  // Entries whose metadata cannot be read, even by root.
  fs::create_symlink(history() / "nowhere", history() / "dangling");
  // A link to itself can never be resolved, so even asking for its type gives an error.
  fs::create_symlink("loop", history() / "loop");
  fs::create_directory(history() / "metadata-dangling");
  fs::create_symlink(history() / "nowhere", history() / "metadata-dangling" / "metadata.json");
  // A FIFO has no writer here, so opening it for reading would hang the listing.
  ASSERT_EQ(::mkfifo((history() / "fifo").c_str(), 0600), 0);

  // The records among the first `good` reads of a clean listing ("." and ".." count).
  std::vector<std::string> listed;
  // No fault is armed yet, so the replaced readdir passes these calls through and shows the order
  // in which the directory gives its entries.
  DIR* stream = ::opendir(history().c_str());
  ASSERT_NE(stream, nullptr);
  while (const dirent* entry = ::readdir(stream)) listed.emplace_back(entry->d_name);
  ::closedir(stream);
  const auto records_in_first = [&](int good) {
    std::set<std::string> found;
    // Only names that are records are kept: if the first four reads gave ".", "..", "fifo" and one
    // record, the result is that one record.
    for (int i = 0; i < good && i < static_cast<int>(listed.size()); ++i) {
      if (records.count(listed[i])) found.insert(listed[i]);
    }
    return found;
  };

  struct stat info;
  ASSERT_EQ(::stat(history().c_str(), &info), 0);
  listing_fault.device = info.st_dev;
  listing_fault.inode = info.st_ino;
  struct Case {
    const char* name;
    int good;
    int bad;
    bool all_listed;  // else: only the records read before the fault
  };
  // Short runs of failed reads must be ridden out, so one or seven of them lose no record. With
  // 1000 the listing may give up, but it still succeeds and returns what it had read before the
  // fault.
  const Case cases[] = {
      {"one failed read", 4, 1, true},
      {"seven failed reads in a row", 4, 7, true},
      {"a failure that lasts", 4, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listing_fault.good = c.good;
    listing_fault.bad = c.bad;
    // Armed only after the counts are set, so the first read already sees the right ones.
    listing_fault.armed = true;
    const CommandResult r = core_.call("list_history");
    // Disarmed before any check, because a failed ASSERT leaves the test at once and would keep
    // the fault active for the tests after it.
    listing_fault.armed = false;
    ASSERT_TRUE(r.ok()) << r.error();
    std::set<std::string> ids;
    for (const Json& item : r.value()) ids.insert(item["id"]);
    EXPECT_EQ(ids, c.all_listed ? records : records_in_first(c.good));
  }
}

TEST_F(HistoryTest, DetailOfMissingMalformedAndMinimalRecords) {
  fs::create_directories(history() / "empty");
  write_file(history() / "broken" / "metadata.json", "{\"id\":");
  write_file(history() / "old" / "metadata.json",
             R"({"id":"old","timestamp":5,"task":"Ocr","success":true,"text":"t","image_filename":"image.png","legacy":true})");
  // A single-image record stored with a file count of 0 reads as it stands.
  write_file(history() / "zero" / "metadata.json",
             R"({"id":"zero","timestamp":6,"task":"Ocr","success":true,"text":"t","image_filename":"image.png",)"
             R"("file_count":0,"files":[]})");

  EXPECT_EQ(core_.call("get_history_detail", {{"id", "empty"}}).error(),
            "History record not found: empty");
  EXPECT_EQ(core_.call("get_history_detail", {{"id", "broken"}}).error().rfind(
                "Failed to parse metadata: ", 0),
            0u);
  const CommandResult old = core_.call("get_history_detail", {{"id", "old"}});
  ASSERT_TRUE(old.ok()) << old.error();
  // Fields absent from the stored text come back as null, 0 or an empty list, and the unknown key
  // "legacy" is dropped.
  EXPECT_EQ(old.json_text(),
            R"({"id":"old","timestamp":5,"task":"Ocr","custom_prompt":null,"success":true,"text":"t",)"
            R"("error":null,"duration_ms":null,"image_filename":"image.png","file_count":0,"files":[]})");
  EXPECT_EQ(core_.call("get_history_detail", {{"id", "zero"}}).value()["file_count"], 0);
  const CommandResult list = core_.call("list_history");
  // The directories "empty" and "broken" have no usable metadata and are left out; "zero" leads
  // because its timestamp 6 is newer than 5.
  ASSERT_EQ(list.value().size(), 2u);
  EXPECT_EQ(list.value()[0]["id"], "zero");
}

TEST_F(HistoryTest, IdsThatNameNoRecordTouchNothing) {
  // These files make the ids dangerous: an id simply joined to the path would find metadata here
  // and could be answered or deleted.
  write_file(history() / "metadata.json", R"({"id":"x"})");  // what "" or "." would reach
  write_file(app_->data_dir() / "metadata.json", "{}");       // what ".." would reach
  // The id with a NUL has its length given, since as a C string it would be just "1". The last one
  // holds a single backslash.
  const std::string ids[] = {"", ".", "..", "a/b", "../history", std::string("1\0", 2), "a\\b"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(core_.call("get_history_detail", {{"id", id}}).error(), "History record not found: " + id);
    EXPECT_EQ(core_.call("delete_history", {{"id", id}}).error(), "History record not found: " + id);
    EXPECT_EQ(core_.call("get_history_image", {{"id", id}}).error(),
              "Image not found for record: " + id);
  }
  // The refused deletes must have left both files in place.
  EXPECT_TRUE(fs::exists(history() / "metadata.json"));
  EXPECT_TRUE(fs::exists(app_->data_dir() / "metadata.json"));
}

TEST_F(HistoryTest, ImageDataUrlNamesTheKeptFilesRealType) {
  // Every kept copy is named ".png"; the data URL's type comes from the bytes.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"\xff\xd8\xff\xe0JFIF", "image/jpeg"},
      {"GIF89a..", "image/gif"},
      {"GIF87a..", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "application/octet-stream"},
      {"BM6\x01", "image/bmp"},
      {std::string("II*\0\x08", 5), "image/tiff"},
      {std::string("MM\0*\0", 5), "image/tiff"},
      {"%PDF-1.7", "application/pdf"},
      {"plain text", "application/octet-stream"},
  };
  // Some signatures need more than their first bytes: both RIFF cases start alike, and only "WEBP"
  // at offset 8 makes an image, so the WAVE data falls back to the general type.
  for (const auto& [bytes, type] : cases) {
    // The bytes are part of the trace because several cases share a type.
    SCOPED_TRACE(type + " " + base64_encode(bytes));
    const std::string id = save("t", TaskType::Ocr, bytes);
    EXPECT_EQ(core_.call("get_history_image", {{"id", id}}).value(),
              "data:" + type + ";base64," + base64_encode(bytes));
  }
}

TEST_F(HistoryTest, ImageIsReadOnlyInsideTheRecord) {
  // The escaping names point at files that really exist, so a refusal comes from where they lie
  // and not from their absence.
  const std::string victim = save("other record", TaskType::Ocr, "SECRET");
  write_file(app_->temp() / "outside.png", "OUTSIDE");
  struct Case {
    const char* name;
    std::string image_filename;
    std::optional<std::string> bytes;  // nullopt: "Image not found for record: "
  };
  const Case cases[] = {
      {"batch copy", "images/0_a.png.png", "COPY"},
      {"absolute path", (app_->temp() / "outside.png").string(), std::nullopt},
      {"parent steps", "../" + victim + "/image.png", std::nullopt},
      {"parent step inside", "images/../../" + victim + "/image.png", std::nullopt},
      {"missing copy", "images/1_b.png.png", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = history() / "rec";
    fs::remove_all(dir);
    // The images directory must exist, or "images/../../" would fail to resolve for that reason
    // alone.
    write_file(dir / "images" / "0_a.png.png", "COPY");
    HistoryRecord r;
    r.id = "rec";
    r.image_filename = c.image_filename;
    // Written by hand because the test needs image names that lead out of the record.
    write_file(dir / "metadata.json", to_pretty_json(to_json(r)));
    const CommandResult answer = core_.call("get_history_image", {{"id", "rec"}});
    if (c.bytes) {
      // "COPY" matches no known signature, hence the general type.
      EXPECT_EQ(answer.value(), "data:application/octet-stream;base64," + base64_encode(*c.bytes));
    } else {
      EXPECT_EQ(answer.error(), "Image not found for record: rec");
    }
  }
}

TEST_F(HistoryTest, BatchRecordCopiesSourcesAndCombinesTexts) {
  write_file(app_->temp() / "src" / "a.png", "A-BYTES");
  write_file(app_->temp() / "src" / "b.pdf", "%PDF-B");
  const std::vector<BatchFileItem> items = {
      item("a.png", app_->temp() / "src" / "a.png", FileType::Image, {"Hello"}),
      item("b.pdf", app_->temp() / "src" / "b.pdf", FileType::Pdf, {"P1", "P2"}),
  };
  const std::string id = save_batch_to_history(*app_, items, TaskType::Ocr, std::nullopt, 99);
  const fs::path dir = history() / id;
  // A file with one page has its text directly under the heading, while several pages are each
  // labelled; a rule separates the files.
  const std::string combined = "## a.png\n\nHello\n\n---\n\n## b.pdf\n\n[Page 1]\nP1\n\n[Page 2]\nP2";
  EXPECT_EQ(read_file(dir / "result.txt"), combined);
  EXPECT_EQ(read_file(dir / "images" / "0_a.png.png"), "A-BYTES");
  // Sources are copied byte for byte, and ".png" is added to the name even for a PDF.
  EXPECT_EQ(read_file(dir / "images" / "1_b.pdf.png"), "%PDF-B");

  const HistoryRecord r = parse_history_record(read_file(dir / "metadata.json"));
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.error.has_value());
  // The metadata keeps only the first 50 characters, here ending at "[Page" of the second page's
  // label; the full text is in result.txt. The text is ASCII, so cutting by bytes gives the same
  // result.
  EXPECT_EQ(r.text, combined.substr(0, 50));
  // The first file's copy stands for the whole batch.
  EXPECT_EQ(r.image_filename, "images/0_a.png.png");
  EXPECT_EQ(r.file_count, 2u);
  EXPECT_EQ(r.duration_ms, 99u);
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.files[1].text, "[Page 1]\nP1\n\n[Page 2]\nP2");
  EXPECT_EQ(r.files[1].page_count, 2u);
  EXPECT_EQ(core_.call("get_history_image", {{"id", id}}).value(),
            "data:application/octet-stream;base64," + base64_encode("A-BYTES"));
}

TEST_F(HistoryTest, BatchRecordEdgeCases) {
  EXPECT_EQ(batch_image_file_name(0, "scan 1.jpg"), "0_scan_1.jpg.png");
  EXPECT_EQ(batch_image_file_name(1, "报告.pdf"), "1_报告.pdf.png");
  // The slash, colon and question mark each become an underscore, while letters and numerals of
  // other scripts stay, as do the hyphen, underscore and dot.
  EXPECT_EQ(batch_image_file_name(2, "a/b:c?ß-٣_Ⅻ.x"), "2_a_b_c_ß-٣_Ⅻ.x.png");

  write_file(app_->temp() / "b.png", "B");
  std::vector<BatchFileItem> items = {
      item("pasted.png", "memory://pasted", FileType::Image, {"x"}),
      item("b.png", app_->temp() / "b.png", FileType::Image, {""}, FileStatus::Error),
  };
  // Turns the second item into a failed one, with the fault on its page and its message on the
  // file.
  items[1].results[0].success = false;
  items[1].error = "boom";
  const std::string id = save_batch_to_history(*app_, items, TaskType::Ocr, std::nullopt, std::nullopt);
  const HistoryRecord r = parse_history_record(read_file(history() / id / "metadata.json"));
  // One failed file is enough to mark the whole record as failed with a general message; the cause
  // stays with the file.
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Some files failed");
  EXPECT_EQ(r.image_filename, "images/0_pasted.png.png");
  EXPECT_EQ(r.files[1].error, "boom");
  // The first item's path names no file on disk, so the record mentions a copy that does not exist
  // and asking for the image gives the ordinary error.
  EXPECT_EQ(core_.call("get_history_image", {{"id", id}}).error(), "Image not found for record: " + id);

  // Removed first, so that the last check shows whether a refused save creates the directory
  // again.
  fs::remove_all(history());
  try {
    save_batch_to_history(*app_, {}, TaskType::Ocr, std::nullopt, std::nullopt);
    ADD_FAILURE();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), "No results to save");
  }
  EXPECT_FALSE(fs::exists(history()));
}

TEST_F(HistoryTest, DeleteAndClear) {
  const std::string a = save("a");
  const std::string b = save("b");
  ASSERT_TRUE(core_.call("delete_history", {{"id", a}}).ok());
  EXPECT_FALSE(fs::exists(history() / a));
  EXPECT_EQ(core_.call("delete_history", {{"id", a}}).error(), "History record not found: " + a);
  ASSERT_TRUE(core_.call("clear_history").ok());
  // Clearing removes the records but leaves an empty directory, and the list is then an empty
  // array, not null.
  EXPECT_TRUE(fs::is_directory(history()));
  EXPECT_TRUE(fs::is_empty(history()));
  EXPECT_EQ(core_.call("list_history").json_text(), "[]");
}

}  // namespace
}  // namespace kovi
