/*
 * Exercises GGUFReader on small files written to a temporary directory, either through GGUFWriter
 * or as hand-assembled bytes where the header itself must be wrong. Opening a file parses the
 * header, the metadata and the tensor directory, and refuses malformed ones with an EngineError.
 * Tensor data is judged later, by load_tensor_info or check_tensor_data, so a file with missing or
 * unsupported data still opens. The metadata tests then look values up by key, and the tensor
 * tests go through tensor_infos, whose order is the order in which the writer added them.
 */
#include "engine/error.h"
#include "engine/files/gguf.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"

#include <ATen/ATen.h>
#include <c10/util/Half.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace kovi {
namespace {

using testing::GGUFWriter;
using testing::TempDir;
using K = GGUFValueKind;

// Copies the host's byte order, which matches the little-endian file format on a little-endian
// machine. Type codes and the version take four bytes; lengths and counts take the eight of
// u64_bytes.
std::vector<uint8_t> u32_bytes(uint32_t v) {
  std::vector<uint8_t> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}
std::vector<uint8_t> u64_bytes(uint64_t v) {
  std::vector<uint8_t> out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// GoogleTest builds a new fixture for each test, so each gets its own directory. Within one test,
// repeated calls to write with the default name replace the same file.
class GGUFTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const GGUFWriter& writer, const std::string& name = "model.gguf") {
    auto path = dir_ / name;
    writer.write(path);
    return path;
  }
  std::filesystem::path write_bytes(const std::vector<uint8_t>& bytes) {
    auto path = dir_ / "raw.gguf";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader opens the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Returns a marker when opening succeeds, so that a file wrongly accepted fails the message
  // comparison. Exceptions other than EngineError pass through and fail the test.
  std::string open_error(const std::filesystem::path& path) {
    try {
      GGUFReader::open(path);
    } catch (const EngineError& e) {
      return e.what();
    }
    return "(opened)";
  }
  TempDir dir_;
};

TEST_F(GGUFTest, ReadsEveryValueTypeInBothVersions) {
  for (uint32_t version : {2u, 3u}) {
    SCOPED_TRACE(version);
    GGUFWriter w(version);
    // The unsigned values lie above the signed range of their width (200 is over 127, 60000 over
    // 32767), and the 64-bit ones need more than 32 bits, so a reader that used the wrong sign or
    // width would return another number.
    w.add("u8", GGUFValue::of<K::U8>(200))
        .add("i8", GGUFValue::of<K::I8>(-100))
        .add("u16", GGUFValue::of<K::U16>(60000))
        .add("i16", GGUFValue::of<K::I16>(-30000))
        .add("u32", GGUFValue::of<K::U32>(4000000000u))
        .add("i32", GGUFValue::of<K::I32>(-2000000000))
        .add("f32", GGUFValue::of<K::F32>(1.5f))
        .add("bool", GGUFValue::of<K::Bool>(false))
        .add("string", GGUFValue::of<K::String>("héllo"))
        .add("array", GGUFValue::of<K::Array>({GGUFValue::of<K::String>("a"), GGUFValue::of<K::String>("bc")}))
        .add("u64", GGUFValue::of<K::U64>(1ull << 40))
        .add("i64", GGUFValue::of<K::I64>(-(1ll << 40)))
        .add("f64", GGUFValue::of<K::F64>(0.1));
    GGUFReader r = GGUFReader::open(write(w));
    EXPECT_EQ(*r.get_metadata("u8")->get_if<K::U8>(), 200);
    EXPECT_EQ(*r.get_metadata("i8")->get_if<K::I8>(), -100);
    EXPECT_EQ(*r.get_metadata("u16")->get_if<K::U16>(), 60000);
    EXPECT_EQ(*r.get_metadata("i16")->get_if<K::I16>(), -30000);
    EXPECT_EQ(*r.get_metadata("u32")->get_if<K::U32>(), 4000000000u);
    EXPECT_EQ(*r.get_metadata("i32")->get_if<K::I32>(), -2000000000);
    EXPECT_EQ(*r.get_metadata("f32")->get_if<K::F32>(), 1.5f);
    EXPECT_EQ(*r.get_metadata("bool")->get_if<K::Bool>(), false);
    EXPECT_EQ(*r.get_metadata("string")->get_if<K::String>(), "héllo");
    const auto& array = *r.get_metadata("array")->get_if<K::Array>();
    // ASSERT ends the test here if the array is short, before array[1] is read.
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ(*array[1].get_if<K::String>(), "bc");
    EXPECT_EQ(*r.get_metadata("u64")->get_if<K::U64>(), 1ull << 40);
    EXPECT_EQ(*r.get_metadata("i64")->get_if<K::I64>(), -(1ll << 40));
    EXPECT_EQ(*r.get_metadata("f64")->get_if<K::F64>(), 0.1);
    EXPECT_EQ(r.get_metadata("missing"), nullptr);
  }
}

TEST_F(GGUFTest, EmptyFileHasDataAtThirtyTwo) {
  GGUFReader r = GGUFReader::open(write(GGUFWriter()));
  EXPECT_TRUE(r.metadata().empty());
  EXPECT_TRUE(r.tensor_infos().empty());
  // The header is 24 bytes: magic 4, version 4 and two 8-byte counts. Rounded up to a multiple of
  // 32, that gives 32.
  EXPECT_EQ(r.data_offset(), 32u);
}

TEST_F(GGUFTest, MetadataDetails) {
  // A repeated key keeps its last value, and a bool byte of 2 reads as true. The two empty arrays
  // declare element types that are refused once an array has elements, 9 (array) and 99 (unknown);
  // with a count of zero they are accepted.
  GGUFWriter w;
  w.add("key", GGUFValue::of<K::U32>(1))
      .add("key", GGUFValue::of<K::String>("later"))
      .add_raw("flag", 7, {2})
      .add_raw(std::string("bad\xff") + "key", 8, GGUFWriter::encode_string("x\xc3("))
      .add_raw("empty_nested", 9, concat({u32_bytes(9), u64_bytes(0)}))
      .add_raw("empty_unknown", 9, concat({u32_bytes(99), u64_bytes(0)}));
  GGUFReader r = GGUFReader::open(write(w));
  EXPECT_EQ(*r.get_metadata("key")->get_if<K::String>(), "later");
  EXPECT_EQ(*r.get_metadata("flag")->get_if<K::Bool>(), true);
  // Invalid UTF-8 becomes U+FFFD in keys as well as values, so the repaired key is the one to look
  // up. In the value, 0xC3 opens a two-byte sequence that "(" cannot complete: only 0xC3 is
  // replaced and "(" survives.
  const GGUFValue* repaired = r.get_metadata("bad\xEF\xBF\xBDkey");
  ASSERT_NE(repaired, nullptr);
  EXPECT_EQ(*repaired->get_if<K::String>(), "x\xEF\xBF\xBD(");
  EXPECT_TRUE(r.get_metadata("empty_nested")->get_if<K::Array>()->empty());
  EXPECT_TRUE(r.get_metadata("empty_unknown")->get_if<K::Array>()->empty());
}

TEST_F(GGUFTest, OpenFailures) {
  struct Case {
    const char* name;
    GGUFWriter writer;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"magic", GGUFWriter().set_magic(0x12345678),
                   "Invalid GGUF magic: expected 0x46554747, got 0x12345678"});
  // The magic is printed padded to eight hexadecimal digits.
  cases.push_back({"magic leading zeros", GGUFWriter().set_magic(0xAB),
                   "Invalid GGUF magic: expected 0x46554747, got 0x000000AB"});
  cases.push_back({"version 1", GGUFWriter(1), "Unsupported GGUF version: 1"});
  cases.push_back({"version 4", GGUFWriter(4), "Unsupported GGUF version: 4"});
  cases.push_back({"value type", GGUFWriter().add_raw("k", 13, {}), "Unknown GGUF value type: 13"});
  // The inner array is well formed and the outer count is 1, so nesting alone is what gets
  // refused.
  cases.push_back({"nested array",
                   GGUFWriter().add_raw("k", 9, concat({u32_bytes(9), u64_bytes(1), u32_bytes(0), u64_bytes(0)})),
                   "Nested arrays not supported"});
  // No element bytes follow, so the type must be checked before the first element is read;
  // otherwise the error would be an unexpected end of file.
  cases.push_back({"element type", GGUFWriter().add_raw("k", 9, concat({u32_bytes(13), u64_bytes(1)})),
                   "Unknown array element type: 13"});
  // These type codes are unknown and stop the open itself. Known types that cannot be loaded, such
  // as Q4_0, open normally and fail only on loading.
  cases.push_back({"ggml type 16", GGUFWriter().add_raw_tensor("t", {1}, 16, {}), "Unknown GGML type: 16"});
  cases.push_back({"ggml type 4", GGUFWriter().add_raw_tensor("t", {1}, 4, {}), "Unknown GGML type: 4"});
  cases.push_back({"ggml type 31", GGUFWriter().add_raw_tensor("t", {1}, 31, {}), "Unknown GGML type: 31"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_error(write(c.writer)), c.message);
  }
  EXPECT_EQ(open_error(dir_ / "absent.gguf"), "No such file or directory");
}

TEST_F(GGUFTest, RefusesDeclaredSizesTheFileCannotHold) {
  // A valid 24-byte version 3 header whose two counts are free to lie about what follows.
  const auto header = [](uint64_t tensors, uint64_t pairs) {
    return concat({u32_bytes(0x46554747), u32_bytes(3), u64_bytes(tensors), u64_bytes(pairs)});
  };
  // Serves both as a metadata key and as a tensor name, since both are length-prefixed strings.
  const auto key = GGUFWriter::encode_string("k");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message_part;
  };
  // The declared sizes far exceed these files of a few dozen bytes, and the error must quote the
  // number as declared. The two dimensions of 2^33 multiply to 2^66, which does not fit in 64
  // bits. The truncated header stops two bytes into the version field; the truncated pair stops
  // after its key, before the value type.
  const Case cases[] = {
      {"string length", concat({header(0, 1), u64_bytes(1ull << 62)}), "a string of 4611686018427387904"},
      {"array count", concat({header(0, 1), key, u32_bytes(9), u32_bytes(10), u64_bytes(1ull << 40)}),
       "an array of 1099511627776"},
      {"tensor count", header(1ull << 50, 0), "a tensor count of 1125899906842624"},
      {"dimension count", concat({header(1, 0), key, u32_bytes(0xFFFFFFFF), u64_bytes(0), u64_bytes(0)}),
       "a dimension count of 4294967295"},
      {"dims overflow",
       concat({header(1, 0), key, u32_bytes(2), u64_bytes(1ull << 33), u64_bytes(1ull << 33), u32_bytes(0),
               u64_bytes(0)}),
       "overflow"},
      {"truncated header", {0x47, 0x47, 0x55, 0x46, 3, 0}, "Unexpected end of file"},
      {"truncated pair", concat({header(0, 1), key}), "Unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = open_error(write_bytes(c.bytes));
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
  }
}

TEST_F(GGUFTest, DataOffsetRoundsUpToThirtyTwoIgnoringAlignmentKey) {
  // Header 24 bytes + one pair; pick value lengths so the directory ends at 130 and at 160.
  const auto pair_size = [](size_t key_len, size_t value_len) { return 8 + key_len + 4 + 8 + value_len; };
  // With the alignment of 64 named in the file, both directories would round up to 192. Expecting
  // 160 for each shows that 32 is used regardless, and that an end already on a multiple is not
  // moved.
  for (auto [end, expected] : {std::pair<size_t, uint64_t>{130, 160}, {160, 160}}) {
    SCOPED_TRACE(end);
    GGUFWriter w;
    w.add("general.alignment", GGUFValue::of<K::U32>(64));
    // 24 + 37 - 8 + 4 = 57 bytes so far. The second pair takes 21 bytes plus its filler, so an end
    // of 130 needs 52 characters and an end of 160 needs 82.
    size_t used = 24 + pair_size(17, 0) - 8 + 4;  // the alignment pair's value is a u32
    std::string filler(end - used - pair_size(1, 0), 'x');
    w.add("f", GGUFValue::of<K::String>(filler));
    EXPECT_EQ(GGUFReader::open(write(w)).data_offset(), expected);
  }
}

TEST_F(GGUFTest, TypedReads) {
  GGUFWriter w;
  w.add("u32", GGUFValue::of<K::U32>(7))
      .add("i32", GGUFValue::of<K::I32>(-1))
      .add("u64", GGUFValue::of<K::U64>(0x100000007ull))
      .add("u16", GGUFValue::of<K::U16>(7))
      .add("f32", GGUFValue::of<K::F32>(7.0f))
      .add("f64", GGUFValue::of<K::F64>(1e-6))
      .add("u32list", GGUFValue::of<K::Array>({GGUFValue::of<K::U32>(8), GGUFValue::of<K::U32>(0xFFFFFFFF)}))
      .add("i32list", GGUFValue::of<K::Array>({GGUFValue::of<K::I32>(-2), GGUFValue::of<K::I32>(3)}))
      .add("u64list", GGUFValue::of<K::Array>({GGUFValue::of<K::U64>(1)}))
      .add("strings", GGUFValue::of<K::Array>({GGUFValue::of<K::String>("x")}));
  GGUFReader r = GGUFReader::open(write(w));
  // get_u32 takes U32, I32 and U64 and keeps the low 32 bits: -1 becomes 0xFFFFFFFF and
  // 0x100000007 becomes 7. A U16 or F32 yields the fallback 9 even though its value is 7, exactly
  // as a missing key does.
  EXPECT_EQ(r.get_u32("u32", 9), 7u);
  EXPECT_EQ(r.get_u32("i32", 9), 0xFFFFFFFFu);
  EXPECT_EQ(r.get_u32("u64", 9), 7u);
  EXPECT_EQ(r.get_u32("u16", 9), 9u);
  EXPECT_EQ(r.get_u32("f32", 9), 9u);
  EXPECT_EQ(r.get_u32("missing", 9), 9u);
  EXPECT_EQ(r.get_f32("f32", 1), 7.0f);
  EXPECT_EQ(r.get_f32("f64", 1), 1e-6f);
  EXPECT_EQ(r.get_f32("u32", 1), 1.0f);
  EXPECT_EQ(r.get_u64_list("u32list", {}), (std::vector<uint64_t>{8, 0xFFFFFFFF}));
  // I32 elements are sign-extended to 64 bits, so -2 becomes 0xFFFFFFFFFFFFFFFE.
  EXPECT_EQ(r.get_u64_list("i32list", {}), (std::vector<uint64_t>{0xFFFFFFFFFFFFFFFEull, 3}));
  // Unlike the scalar read, the list read does not take U64 elements. An array without usable
  // elements gives an empty list; the fallback {3} is for a key that holds no array, as in the
  // last check.
  EXPECT_TRUE(r.get_u64_list("u64list", {3}).empty());
  EXPECT_TRUE(r.get_u64_list("strings", {3}).empty());
  EXPECT_EQ(r.get_u64_list("u32", {3}), std::vector<uint64_t>{3});
}

TEST_F(GGUFTest, QuantizationFromFileType) {
  struct Case {
    const char* name;
    std::optional<GGUFValue> value;
    ModelQuantization expected;
  };
  // The value 7 selects Q8_0 under the same type rules as get_u32: the low bits of a U64 count, an
  // F32 does not. The other cases here fall back to F16.
  const Case cases[] = {
      {"u32 7", GGUFValue::of<K::U32>(7), ModelQuantization::Q8_0},
      {"u64 low bits 7", GGUFValue::of<K::U64>(0x100000007ull), ModelQuantization::Q8_0},
      {"f32 7.0", GGUFValue::of<K::F32>(7.0f), ModelQuantization::F16},
      {"u32 8", GGUFValue::of<K::U32>(8), ModelQuantization::F16},
      {"missing", std::nullopt, ModelQuantization::F16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GGUFWriter w;
    if (c.value) w.add("general.file_type", *c.value);
    EXPECT_EQ(GGUFReader::open(write(w)).quantization(), c.expected);
  }
  EXPECT_EQ(to_string(ModelQuantization::Q8_0), "Q8_0");
  EXPECT_EQ(to_string(ModelQuantization::F16), "F16");
}

TEST_F(GGUFTest, LoadsTensorsOfTheThreeKinds) {
  at::Tensor weights = at::randn({3, 5}) * 4;
  // The F16 tensor is expected to differ from the weights by exactly the rounding of a trip
  // through half precision.
  at::Tensor halves = weights.to(at::kHalf).to(at::kFloat);
  GGUFWriter w;
  w.add_tensor("f32", weights, GGMLType::F32)
      .add_tensor("f16", weights, GGMLType::F16)
      .add_tensor("q8", weights, GGMLType::Q8_0)
      .add_tensor("scalar", at::full({}, 2.5f), GGMLType::F32);
  GGUFReader r = GGUFReader::open(write(w));
  ASSERT_EQ(r.tensor_infos().size(), 4u);
  // The file lists dimensions fastest-varying first, so a {3, 5} tensor is stored as {5, 3} and
  // turned back on loading.
  EXPECT_EQ(r.tensor_infos()[0].dims, (std::vector<uint64_t>{5, 3}));
  const ComputeDevice cpu;
  at::Tensor f32 = r.load_tensor_info(r.tensor_infos()[0], cpu);
  EXPECT_EQ(f32.sizes(), (std::vector<int64_t>{3, 5}));
  EXPECT_TRUE(at::equal(f32, weights));
  EXPECT_TRUE(at::equal(r.load_tensor_info(r.tensor_infos()[1], cpu), halves));
  at::Tensor q8 = r.load_tensor_info(r.tensor_infos()[2], cpu);
  EXPECT_EQ(q8.scalar_type(), at::kFloat);
  // Q8_0 steps are about max/127, so rounding errs by about max/254 at most, well inside max/100.
  // Scaling the bound by the largest weight makes it hold for any random draw.
  EXPECT_LT((q8 - weights).abs().max().item<float>(), weights.abs().max().item<float>() / 100);
  at::Tensor scalar = r.load_tensor_info(r.tensor_infos()[3], cpu);
  EXPECT_EQ(scalar.numel(), 1);
  EXPECT_EQ(scalar.item<float>(), 2.5f);
}

TEST_F(GGUFTest, Q8_0PartialLastBlockUsesItsFirstQuants) {
  // 33 elements: two blocks, 68 bytes. Block 0 scale 0.5, block 1 scale 2.
  std::vector<uint8_t> data;
  // Appends one 34-byte block: the scale as a half-precision float, low byte first, then 32 signed
  // quants counting up from first.
  const auto block = [&](float d, int8_t first) {
    uint16_t bits = c10::detail::fp16_ieee_from_fp32_value(d);
    data.push_back(bits & 0xFF);
    data.push_back(bits >> 8);
    for (int i = 0; i < 32; ++i) data.push_back(static_cast<uint8_t>(static_cast<int8_t>(first + i)));
  };
  block(0.5f, -16);
  block(2.0f, 3);
  ASSERT_EQ(data.size(), 68u);
  GGUFReader r = GGUFReader::open(write(GGUFWriter().add_raw_tensor("q", {33}, 8, data)));
  at::Tensor t = r.load_tensor_info(r.tensor_infos()[0], ComputeDevice());
  ASSERT_EQ(t.numel(), 33);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(t[i].item<float>(), 0.5f * (i - 16)) << i;
  // Element 32 is the first quant of block 1, 3 * 2 = 6. The other 31 quants of that block are
  // padding and must not appear in the result.
  EXPECT_EQ(t[32].item<float>(), 6.0f);
}

TEST_F(GGUFTest, TensorLoadFailuresLeaveTheReaderUsable) {
  GGUFWriter w;
  // The first two tensors have the right amount of data for their type (a Q4_0 block of 32 is 18
  // bytes), so it is the type that fails. "short" declares 1000 floats, 4000 bytes, but has only
  // 16.
  w.add_raw_tensor("q4", {32}, 2, std::vector<uint8_t>(18))
      .add_raw_tensor("bf16", {2}, 30, std::vector<uint8_t>(4))
      .add_raw_tensor("short", {1000}, 0, std::vector<uint8_t>(16))
      .add_tensor("good", at::ones({2}));
  GGUFReader r = GGUFReader::open(write(w));
  const auto load_error = [&](size_t i) {
    try {
      r.load_tensor_info(r.tensor_infos()[i], ComputeDevice());
    } catch (const EngineError& e) {
      return std::string(e.what());
    }
    return std::string("(loaded)");
  };
  EXPECT_EQ(load_error(0), "Unsupported GGML type for tensor q4: Q4_0");
  EXPECT_EQ(load_error(1), "Unsupported GGML type for tensor bf16: BF16");
  EXPECT_EQ(load_error(2), "Unexpected end of file");
  // Loaded after the failed read on purpose: a reader that kept a failed stream state would break
  // here.
  EXPECT_TRUE(at::equal(r.load_tensor_info(r.tensor_infos()[3], ComputeDevice()), at::ones({2})));
}

// The check a finished download gets: what the loaders would read must lie in the file.
TEST_F(GGUFTest, CheckTensorDataFindsDataPastTheEndOfTheFile) {
  struct Case {
    const char* name;
    GGUFWriter writer;
    const char* error;  // nullptr: the file passes
  };
  // The loaders do not read Q4_0, so its absent data is no error. "huge" has 2^61 * 4 = 2^63
  // elements, which still fits in 64 bits and so opens, but at 2 bytes each the size is 2^64,
  // which would wrap to 0 and pass an unguarded comparison.
  const Case cases[] = {
      {"every tensor whole", GGUFWriter().add_tensor("a", at::ones({3})).add_tensor("b", at::ones({40}), GGMLType::Q8_0),
       nullptr},
      {"a tensor of a type the loaders skip, with no data at all", GGUFWriter().add_raw_tensor("q4", {4096}, 2, {}),
       nullptr},
      {"the last tensor cut short", GGUFWriter().add_tensor("a", at::ones({3})).add_raw_tensor("b", {1000}, 0, {1, 2}),
       "Invalid GGUF file: the data of tensor b runs past the end of the file"},
      {"an F16 tensor whose element count overflows its size",
       GGUFWriter().add_raw_tensor("huge", {uint64_t{1} << 61, 4}, 1, {}),
       "Invalid GGUF file: the data of tensor huge runs past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened outside the try block, so an error from open fails the test and is not mistaken for
    // the result of the check.
    const GGUFReader reader = GGUFReader::open(write(c.writer));
    std::string error = "(passed)";
    try {
      reader.check_tensor_data();
    } catch (const EngineError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error ? c.error : "(passed)");
  }
}

}  // namespace
}  // namespace kovi
