/*
 * Pins the JSON form of the stored records in both directions: the exact text written, and what is
 * accepted or refused when read. The writing tests fill a record, pass it through to_json and then
 * to_compact_json or to_pretty_json, and compare strings, so member order, null members and
 * escapes all count. The metadata test also parses its own output and expects the record it began
 * with. The reading tests feed sound and damaged input to the parse_ and read_ functions and check
 * the values, the Kind of the JsonReadError or its message. The tests share no changing state and
 * can run in any order.
 */
#include "core/store/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kovi {
namespace {

using Kind = JsonReadError::Kind;

// The text mixes non-ASCII characters, a tab, quotes, a backslash, a slash and a control
// character, so one string meets several escaping rules. \x01 stands last because a hex escape
// would take in any hex digit after it. Members left unset here must come out as null, 0 or an
// empty list.
HistoryRecord single_image_record() {
  HistoryRecord r;
  r.id = "1715000000123";
  r.timestamp = 1715000000123;
  r.task = TaskType::Table;
  r.success = true;
  r.text = "第一行\tTab \"q\" \\ /\x01";
  r.image_filename = "image.png";
  return r;
}

TEST(RecordJson, OcrResultLeavesOutAbsentHistoryId) {
  OcrResult r;
  r.success = false;
  r.task = TaskType::Chart;
  r.error = "Model not loaded";
  // Two kinds of absence differ here: an unset duration_ms is written as null, while an unset
  // history_id has no member at all.
  EXPECT_EQ(to_compact_json(to_json(r)),
            R"({"success":false,"text":"","task":"Chart","error":"Model not loaded","duration_ms":null})");
  r.history_id = "17";
  r.duration_ms = 42;
  const Json j = to_json(r);
  // Five members before, and history_id makes the sixth. A wrong count ends the test before the
  // iterators below are used.
  ASSERT_EQ(j.size(), 6u);
  EXPECT_EQ(j.items().begin().key(), "success");
  // First and last key together show that members keep the order they were added in. Sorted by
  // name, duration_ms would come first and text last.
  EXPECT_EQ((--j.end()).key(), "history_id");
  EXPECT_EQ(j["duration_ms"], 42);
}

TEST(RecordJson, CompactFormsOfEveryWrittenRecord) {
  BatchFileItem item;
  item.id = "1_a";
  item.file_type = FileType::Pdf;
  item.path = "/p/a.pdf";
  item.name = "a.pdf";
  item.status = FileStatus::Processing;
  item.total_pages = 2;
  item.current_page = 1;
  // One page result, filled by position: page, text, success, error.
  item.results = {{1, "t", true, std::nullopt}};
  EXPECT_EQ(to_compact_json(to_json(item)),
            R"({"id":"1_a","file_type":"Pdf","path":"/p/a.pdf","name":"a.pdf","status":"Processing",)"
            R"("total_pages":2,"current_page":1,"results":[{"page":1,"text":"t","success":true,"error":null}],)"
            R"("error":null})");

  // Filled by position, so the order of the struct's fields matters: the false before the path is
  // downloaded, the one at the end is in_use.
  ModelInfo info{ModelVariant::Q8_0, "f.gguf", 1285234336, false, std::nullopt, 5, false};
  EXPECT_EQ(to_compact_json(to_json(info)),
            R"({"variant":"q8_0","filename":"f.gguf","size_bytes":1285234336,"downloaded":false,)"
            R"("path":null,"partial_bytes":5,"in_use":false})");

  HistoryListItem line{"9", 9, TaskType::Formula, true, "p", std::nullopt};
  EXPECT_EQ(to_compact_json(to_json(line)),
            R"({"id":"9","timestamp":9,"task":"Formula","success":true,"preview":"p","duration_ms":null})");

  EXPECT_EQ(to_compact_json(to_json(AppSettings{true, ModelVariant::F16})),
            R"({"auto_load_model":true,"last_loaded_model":"f16"})");
}

TEST(RecordJson, StringEscapesAndInvalidUtf8) {
  EXPECT_EQ(to_compact_json(Json("a\tb\n\"\\/\x1f\b\f\r中")), "\"a\\tb\\n\\\"\\\\/\\u001f\\b\\f\\r中\"");
  // A file name that is not UTF-8 must not make writing fail.
  EXPECT_EQ(to_compact_json(Json("bad\xff\xfename")), "\"bad\uFFFD\uFFFDname\"");
  // \xc3 opens a two-byte sequence that the end of the string cuts off; it becomes a single
  // replacement character, in the pretty form too.
  EXPECT_EQ(to_pretty_json(Json("x\xc3")), "\"x\uFFFD\"");
}

TEST(RecordJson, MetadataFileIsByteExact) {
  HistoryRecord r = single_image_record();
  // Pretty form means two spaces per level, an empty list kept on one line and no line break after
  // the last brace.
  const std::string pretty = to_pretty_json(to_json(r));
  EXPECT_EQ(pretty,
            "{\n"
            "  \"id\": \"1715000000123\",\n"
            "  \"timestamp\": 1715000000123,\n"
            "  \"task\": \"Table\",\n"
            "  \"custom_prompt\": null,\n"
            "  \"success\": true,\n"
            "  \"text\": \"第一行\\tTab \\\"q\\\" \\\\ /\\u0001\",\n"
            "  \"error\": null,\n"
            "  \"duration_ms\": null,\n"
            "  \"image_filename\": \"image.png\",\n"
            "  \"file_count\": 0,\n"
            "  \"files\": []\n"
            "}");
  // Reading back must undo the escapes and turn the nulls into unset members, or the records would
  // not compare equal.
  EXPECT_EQ(parse_history_record(pretty), r);

  // file_count is a member of its own, written as it is set, so it is set here along with the
  // list.
  r.file_count = 1;
  r.files = {{"a.png", FileType::Image, "0_a.png.png", false, "", "boom", 1}};
  r.duration_ms = 7;
  const std::string batch = to_pretty_json(to_json(r));
  // Only the tail is compared, since the head is pinned above. The unindented brace that ends it
  // shows that files is the last member, with nested objects indented by four and six spaces.
  EXPECT_NE(batch.find("  \"files\": [\n"
                       "    {\n"
                       "      \"name\": \"a.png\",\n"
                       "      \"file_type\": \"Image\",\n"
                       "      \"image_filename\": \"0_a.png.png\",\n"
                       "      \"success\": false,\n"
                       "      \"text\": \"\",\n"
                       "      \"error\": \"boom\",\n"
                       "      \"page_count\": 1\n"
                       "    }\n"
                       "  ]\n"
                       "}"),
            std::string::npos)
      << batch;
  EXPECT_EQ(parse_history_record(batch), r);
}

TEST(RecordJson, SettingsFileIsByteExact) {
  EXPECT_EQ(to_pretty_json(to_json(AppSettings{true, std::nullopt})),
            "{\n  \"auto_load_model\": true,\n  \"last_loaded_model\": null\n}");
  EXPECT_EQ(to_pretty_json(to_json(AppSettings{false, ModelVariant::Q8_0})),
            "{\n  \"auto_load_model\": false,\n  \"last_loaded_model\": \"q8_0\"\n}");
}

// ---- Reading

const char* kMetadataBase =
    R"({"id":"1","timestamp":1,"task":"Ocr","success":true,"text":"t","image_filename":"image.png")";

// One text for parse_history_record and its expected outcome. The text is a std::string because
// many cases are joined from the base at run time.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<Kind> error;  // nullopt: reads
};

// The base text lacks its closing brace, so a case can append members before closing it; used
// bare, it is the premature end.
TEST(RecordReading, MetadataTexts) {
  const std::string base = kMetadataBase;
  // The number cases separate two errors: a number of the wrong form, such as 1.5, is
  // kInvalidType, while an integer out of range is kInvalidValue. For the timestamp the edge is
  // 2^64: 18446744073709551615 reads, and one more does not.
  const ReadCase cases[] = {
      {"minimal reads with defaults", base + "}", std::nullopt},
      {"members in any order and unknown ones", R"({"extra":{"x":[1,null]},"image_filename":"i","text":"t",)"
       R"("success":false,"task":"Chart","timestamp":2,"id":"2","custom_prompt":null})", std::nullopt},
      {"white space around tokens and after", " \t\r\n" + base + "}  \n\r\t", std::nullopt},
      {"missing image_filename", R"({"id":"1","timestamp":1,"task":"Ocr","success":true,"text":"t"})",
       Kind::kMissingField},
      {"file_count null", base + R"(,"file_count":null})", Kind::kInvalidType},
      {"files null", base + R"(,"files":null})", Kind::kInvalidType},
      {"duplicate key", base + R"(,"text":"again"})", Kind::kDuplicateField},
      {"duplicate key in a nested file", base + R"(,"files":[{"name":"a","name":"b"}]})",
       Kind::kDuplicateField},
      {"same key in sibling objects is fine",
       base + R"(,"x":{"k":1},"y":{"k":2}})", std::nullopt},
      {"second value after the record", base + "} {}", Kind::kTrailingCharacters},
      {"premature end", base, Kind::kSyntax},
      {"not JSON", "nope", Kind::kSyntax},
      {"task in lower case", R"({"id":"1","timestamp":1,"task":"ocr","success":true,"text":"t","image_filename":"i"})",
       Kind::kUnknownVariant},
      {"negative timestamp", R"({"id":"1","timestamp":-1,"task":"Ocr","success":true,"text":"t","image_filename":"i"})",
       Kind::kInvalidValue},
      {"timestamp past 64 bits", R"({"id":"1","timestamp":18446744073709551616,"task":"Ocr","success":true,"text":"t","image_filename":"i"})",
       Kind::kInvalidValue},
      {"largest timestamp", R"({"id":"1","timestamp":18446744073709551615,"task":"Ocr","success":true,"text":"t","image_filename":"i"})",
       std::nullopt},
      {"fractional duration", base + R"(,"duration_ms":1.5})", Kind::kInvalidType},
      {"file_count a string", base + R"(,"file_count":"1"})", Kind::kInvalidType},
      {"array instead of object", "[]", Kind::kInvalidType},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error) {
      EXPECT_NO_THROW(parse_history_record(c.text));
      continue;
    }
    try {
      parse_history_record(c.text);
      // Reached only if the read returned. An exception of another type is not caught here, and
      // the test framework reports it as a failure.
      ADD_FAILURE() << "read without error";
    } catch (const JsonReadError& e) {
      EXPECT_EQ(e.kind(), *c.error) << e.what();
    }
  }
}

TEST(RecordReading, DefaultsAndMessagesNameWhatIsWrong) {
  const HistoryRecord r = parse_history_record(std::string(kMetadataBase) + R"(,"extra":1})");
  EXPECT_EQ(r.file_count, 0u);
  EXPECT_TRUE(r.files.empty());
  EXPECT_FALSE(r.duration_ms.has_value());
  // Extra members are not carried into what is written again.
  EXPECT_EQ(to_compact_json(to_json(r)).find("extra"), std::string::npos);

  // Gives the error's text, or an empty string if nothing was thrown, so a read that wrongly
  // succeeds fails the comparison.
  const auto message = [](const std::function<void()>& read) -> std::string {
    try {
      read();
    } catch (const JsonReadError& e) {
      return e.what();
    }
    return "";
  };
  // Several required members are missing; the message names timestamp, the first of them in
  // written order.
  EXPECT_EQ(message([] { parse_history_record(R"({"id":"1"})"); }), "missing field `timestamp`");
  EXPECT_EQ(message([] { read_model_variant(Json("F16")); }),
            "unknown variant `F16`, expected one of `f16`, `q8_0`");
  EXPECT_EQ(message([] { read_task_type(Json(3)); }),
            "invalid type: integer `3`, expected a variant name");
  EXPECT_EQ(message([] { parse_app_settings(R"({"auto_load_model":true,"auto_load_model":false})"); }),
            "duplicate field `auto_load_model`");
}

TEST(RecordReading, BatchFileItemsFromThePage) {
  // total_pages is 2^32 - 1, the largest value that fits its 32 bits. The preview member is
  // unknown to the record and must not stop the read.
  const Json item = Json::parse(
      R"({"id":"1_a","file_type":"Image","path":"/a.png","name":"a.png","status":"Pending",)"
      R"("total_pages":4294967295,"current_page":0,"results":[],"preview":"data:image/png;base64,AA"})");
  const BatchFileItem read = read_batch_file_item(item);
  EXPECT_EQ(read.total_pages, 4294967295u);
  EXPECT_FALSE(read.error.has_value());

  // An edit that spoils a valid item in one place, and the error it must cause.
  struct Change {
    const char* name;
    std::function<void(Json&)> change;
    Kind kind;
  };
  // 4294967296 is 2^32, one past the largest page count, so its value is wrong; 1.0 is whole but
  // written as a fraction, so its type is.
  const Change changes[] = {
      {"no results", [](Json& j) { j.erase("results"); }, Kind::kMissingField},
      {"total_pages past u32", [](Json& j) { j["total_pages"] = 4294967296ull; }, Kind::kInvalidValue},
      {"total_pages negative", [](Json& j) { j["total_pages"] = -1; }, Kind::kInvalidValue},
      {"total_pages 1.0", [](Json& j) { j["total_pages"] = 1.0; }, Kind::kInvalidType},
      {"status lower case", [](Json& j) { j["status"] = "done"; }, Kind::kUnknownVariant},
      {"page result without success",
       [](Json& j) { j["results"] = Json::parse(R"([{"page":1,"text":""}])"); }, Kind::kMissingField},
      {"error a number", [](Json& j) { j["error"] = 1; }, Kind::kInvalidType},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy; otherwise the erased results would still be missing in later
    // cases and hide their own errors.
    Json changed = item;
    c.change(changed);
    try {
      read_batch_file_item(changed);
      ADD_FAILURE() << "read without error";
    } catch (const JsonReadError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
  }
}

TEST(RecordReading, SettingsAndVariants) {
  // Neither settings member is required, unlike those of a history record. The parentheses around
  // the expected value keep the comma inside its braces from splitting the macro's arguments.
  EXPECT_EQ(parse_app_settings("{}"), (AppSettings{false, std::nullopt}));
  EXPECT_EQ(parse_app_settings(R"({"last_loaded_model":"q8_0","x":1})"),
            (AppSettings{false, ModelVariant::Q8_0}));
  // Null is not the same as absent for the flag: leaving it out gives false, null is refused.
  EXPECT_THROW(parse_app_settings(R"({"auto_load_model":null})"), JsonReadError);
  EXPECT_THROW(parse_app_settings("[]"), JsonReadError);
  EXPECT_EQ(read_model_variant(Json("f16")), ModelVariant::F16);
  EXPECT_EQ(read_task_type(Json("Ocr")), TaskType::Ocr);
  EXPECT_EQ(to_name(TaskType::Formula), "Formula");
  EXPECT_EQ(to_name(FileStatus::Error), "Error");
}

}  // namespace
}  // namespace kovi
