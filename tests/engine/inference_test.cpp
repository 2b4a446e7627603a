// Loading a model from GGUF files and safetensors directories, and recognising
// images with it, end to end on tiny random models.
#include "engine/error.h"
#include "engine/image.h"
#include "engine/inference.h"
#include "engine/network/vlm.h"
#include "support/model_fixture.h"
#include "support/model_gguf.h"
#include "support/temp_dir.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <png.h>

#include <fstream>

namespace kovi {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete when the function returns. Binary mode keeps the bytes exactly as given on every
// platform.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A small picture with some structure, as 8-bit RGB.
std::vector<uint8_t> test_pixels(uint32_t width, uint32_t height) {
  // Widening to size_t before multiplying keeps the byte count from overflowing 32 bits.
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  // Each byte depends only on position and channel, so every call with the same size gives the
  // same picture. For x=1, y=2, c=1 the value is 7 + 26 + 80 = 113; at width 90 it lands at index
  // (2*90 + 1)*3 + 1 = 544.
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < 3; ++c) rgb[(size_t(y) * width + x) * 3 + c] = uint8_t((x * 7 + y * 13 + c * 80) % 256);
  return rgb;
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this function; the
// caller carries on after recording the failure.
void write_png(const fs::path& path, uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgb = test_pixels(width, height);
  // Zero-initialising matters: libpng's simplified API expects the opaque pointer to be null and
  // the version to be set before the call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  // A row stride of 0 lets libpng derive it from the width, which fits the tightly packed rows of
  // test_pixels. The null colormap is fine because the format is plain RGB.
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr)) << image.message;
}

void write_ppm(const fs::path& path, uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgb = test_pixels(width, height);
  // Binary mode is needed because the pixel bytes include the value of '\n', which a text stream
  // may translate on some platforms.
  std::ofstream out(path, std::ios::binary);
  // The maximum value 255 means one byte per sample, and exactly one whitespace character
  // separates it from the pixels, so nothing more may be written before them.
  out << "P6\n" << width << " " << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
}

// Turns a throwing call into a string that can be compared. Only EngineError is caught, so an
// exception of another type escapes and fails the test. When nothing is thrown the placeholder is
// returned, which makes a missing error show up as a readable mismatch.
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const EngineError& e) {
    return e.what();
  }
  return "(no error)";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One tiny model, written once in every form the loaders read.
class InferenceTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, since writing the models and pictures for every test would be
  // repeated work. The tests share these files, so one that needs to remove or change part of a
  // model works on its own TempDir. The directory must be created first because path()
  // dereferences it.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    config_ = testing::tiny_model_config();
    // GGUF stores floats in single precision; give the directory form the same values.
    config_.rms_norm_eps = static_cast<float>(config_.rms_norm_eps);
    // Built after the epsilon is rounded, and kept for the life of the suite because a later test
    // writes another GGUF file from the same weights.
    weights_ = new testing::WeightMap(testing::make_model_weights(config_));
    const std::string tokenizer = testing::tiny_tokenizer_json(config_.vocab_size);
    // Every model directory gets its own tokenizer.json beside the weights, the GGUF ones
    // included.
    for (const char* sub : {"f32", "f16", "q8", "st"}) {
      fs::create_directories(path(sub));
      write_text(path(sub) / "tokenizer.json", tokenizer);
    }
    testing::write_model_gguf(path("f32") / "model-f32.gguf", config_, *weights_, GGMLType::F32);
    testing::write_model_gguf(path("f16") / "model-f16.gguf", config_, *weights_, GGMLType::F16);
    testing::write_model_gguf(path("q8") / "model-q8_0.gguf", config_, *weights_, GGMLType::Q8_0);
    testing::write_model_dir(path("st"), config_, *weights_);
    // Both pictures have the same size and come from test_pixels, so a lossless decode of either
    // gives identical pixels.
    write_png(path("page.png"), 90, 70);
    write_ppm(path("page.ppm"), 90, 70);
  }
  static void TearDownTestSuite() {
    delete weights_;
    delete dir_;
  }
  static fs::path path(const std::string& name) { return dir_->path() / name; }

  // The lambda copies the pointer, not the vector, so a caller's vector must outlive the load.
  // Entries recorded before a failure stay in it after the exception, which the failed-build test
  // relies on.
  static std::unique_ptr<InferenceEngine> load(const fs::path& p, std::vector<std::pair<uint32_t, std::string>>* seen = nullptr) {
    return InferenceEngine::load_with_progress_auto(p, ComputeDevice(), [seen](uint32_t percent, const std::string& stage) {
      if (seen) seen->emplace_back(percent, stage);
    });
  }

  // Pointers rather than objects, so that the directory and weights exist only between suite
  // set-up and tear-down instead of for the whole process.
  static TempDir* dir_;
  static ModelConfig config_;
  static testing::WeightMap* weights_;
};
TempDir* InferenceTest::dir_ = nullptr;
ModelConfig InferenceTest::config_;
testing::WeightMap* InferenceTest::weights_ = nullptr;

// F32 storage loses nothing from single-precision weights, which is why the two forms can be held
// to identical text and not merely similar text.
TEST_F(InferenceTest, GgufAndSafetensorsOfTheSameWeightsReadTheSameText) {
  auto gguf = load(path("f32") / "model-f32.gguf");
  auto st = load(path("st"));
  EXPECT_EQ(gguf->config(), config_);
  EXPECT_EQ(st->config(), config_);
  EXPECT_EQ(gguf->source().kind, ModelSource::Kind::Gguf);
  // The tensors in this file are F32, yet F16 is reported: the value follows the file type in the
  // metadata, not how the tensors are stored.
  EXPECT_EQ(gguf->source().quantization, ModelQuantization::F16);  // general.file_type 1
  // A directory load reports the weights file it picked, not the directory it was given.
  EXPECT_EQ(st->source().path, path("st") / "model.safetensors");
  EXPECT_EQ(gguf->image_processor().image_size, 56u);
  EXPECT_EQ(gguf->image_processor().factor, 28u);

  const std::string text = gguf->predict_file(path("page.png").string(), TaskType::Ocr);
  // Checked before the comparisons, since two empty results would also be equal.
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(st->predict_file(path("page.png").string(), TaskType::Ocr), text);
  // The file entry point is decoding plus predict; PNG and PPM hold the same pixels.
  EXPECT_EQ(gguf->predict(decode_image_file(path("page.png")), TaskType::Ocr), text);
  EXPECT_EQ(gguf->predict_file(path("page.ppm").string(), TaskType::Ocr), text);
}

// F16 and Q8_0 storage round the weights, so the text may differ from the F32 model's. The test
// therefore asks only that recognition does not throw.
TEST_F(InferenceTest, QuantisedFilesLoadAndRecognise) {
  for (const auto& [file, quantization] : {std::pair{"f16/model-f16.gguf", ModelQuantization::F16},
                                           std::pair{"q8/model-q8_0.gguf", ModelQuantization::Q8_0}}) {
    SCOPED_TRACE(file);
    auto engine = load(path(file));
    EXPECT_EQ(engine->source().quantization, quantization);
    EXPECT_NO_THROW(engine->predict_file(path("page.png").string(), TaskType::Table));
  }
}

TEST_F(InferenceTest, ProgressOfAGgufLoad) {
  std::vector<std::pair<uint32_t, std::string>> seen;
  load(path("f32") / "model-f32.gguf", &seen);
  // Seven is the five opening stages plus the two closing ones. It must be an ASSERT, because the
  // indexing below, including size() - 2, would run out of bounds on a shorter list.
  ASSERT_GE(seen.size(), 7u);
  EXPECT_EQ(seen[0], std::make_pair(5u, std::string("detecting")));
  EXPECT_EQ(seen[1], std::make_pair(10u, std::string("opening_gguf")));
  EXPECT_EQ(seen[2], std::make_pair(15u, std::string("loading_config")));
  EXPECT_EQ(seen[3], std::make_pair(20u, std::string("loading_tokenizer")));
  EXPECT_EQ(seen[4], std::make_pair(30u, std::string("loading_tensors")));
  EXPECT_EQ(seen[seen.size() - 2], std::make_pair(90u, std::string("building_model")));
  EXPECT_EQ(seen.back(), std::make_pair(95u, std::string("finalizing")));
  // Equal neighbours are allowed, because several reports can share a percentage.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].first, seen[i].first) << i;
}

// Tensor reading covers 30 to 90 percent, with a report every 20 tensors. For 45 tensors that
// gives 30 + 0*60/45 = 30, 30 + 20*60/45 = 56 and 30 + 40*60/45 = 83, rounded down. The other 30
// is the stage's own announcement.
TEST_F(InferenceTest, ProgressOfFortyFiveTensorsThenAFailedBuild) {
  testing::GGUFWriter w;
  for (int i = 0; i < 45; ++i) w.add_tensor("junk." + std::to_string(i), at::zeros({2}));
  TempDir dir;
  w.write(dir / "junk.gguf");
  write_text(dir / "tokenizer.json", testing::tiny_tokenizer_json(16));
  std::vector<std::pair<uint32_t, std::string>> seen;
  std::string error = error_of([&] { load(dir / "junk.gguf", &seen); });
  // The junk tensors are read without complaint; the failure comes only when the build asks for a
  // weight the file lacks.
  EXPECT_TRUE(contains(error, "visual.vision_model.embeddings.patch_embedding.weight")) << error;
  std::vector<uint32_t> percents;
  for (const auto& [percent, stage] : seen) percents.push_back(percent);
  // Ends at 90, the start of building. The 95 of finalizing is absent because the build threw
  // first.
  EXPECT_EQ(percents, (std::vector<uint32_t>{5, 10, 15, 20, 30, 30, 56, 83, 90}));
}

// Unlike the GGUF load there are no per-tensor reports, so the whole sequence is fixed and can be
// compared exactly.
TEST_F(InferenceTest, ProgressOfASafetensorsLoad) {
  std::vector<std::pair<uint32_t, std::string>> seen;
  load(path("st"), &seen);
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {5, "detecting"},      {10, "loading_config"},   {20, "loading_tokenizer"}, {30, "loading_weights"},
      {50, "mapping_tensors"}, {80, "building_model"}, {95, "finalizing"}};
  EXPECT_EQ(seen, expected);
}

TEST_F(InferenceTest, ConsoleLinesOfTheAgentLoaderForGguf) {
  TempDir dir;
  // File type 7 is reported as Q8_0 although the tensors are written as F32, so the line checked
  // below can only come from the metadata.
  testing::GGUFWriter w = testing::model_gguf_writer(config_, *weights_, GGMLType::F32, 7);
  // One Q4_0 block holds 32 values in 18 bytes: a 2-byte scale and 16 bytes of 4-bit values.
  w.add_raw_tensor("unused", {32}, 2, std::vector<uint8_t>(18));  // Q4_0: listed, never asked for
  w.write(dir / "m.gguf");
  write_text(dir / "tokenizer.json", testing::tiny_tokenizer_json(config_.vocab_size));
  // The extra one is the "unused" tensor. It counts in the announced total but fails to load, so
  // the final line reports n - 1.
  const size_t n = testing::model_weight_shapes(config_).size() + 1;

  ::testing::internal::CaptureStdout();
  auto engine = InferenceEngine::load_with_precision(dir / "m.gguf", ComputeDevice(), InferencePrecision::F16);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(out, "Loading GGUF model from \"" + (dir / "m.gguf").string() + "\"\n")) << out;
  EXPECT_TRUE(contains(out, "GGUF quantization: Q8_0\nConfig loaded from GGUF metadata\n")) << out;
  EXPECT_TRUE(contains(out, "Tokenizer loaded, vocab_size=" + std::to_string(config_.vocab_size) + "\n"
                            "Building model from GGUF...\nLoading " + std::to_string(n) + " tensors from GGUF...\n"))
      << out;
  // Holds only while the tiny model has enough tensors to reach 50; shrinking the fixture's layers
  // could remove this line.
  EXPECT_TRUE(contains(out, "  Loaded 50/" + std::to_string(n) + " tensors...\n")) << out;
  EXPECT_TRUE(contains(out, "Warning: Failed to load tensor unused: Unsupported GGML type for tensor unused: Q4_0\n"))
      << out;
  EXPECT_TRUE(contains(out, "Loaded " + std::to_string(n - 1) + " tensors\nModel built successfully!\n")) << out;
  EXPECT_FALSE(contains(out, "precision")) << out;  // GGUF weights are F32 whatever was asked
}

TEST_F(InferenceTest, ConsoleLinesOfTheAgentLoaderForSafetensors) {
  ::testing::internal::CaptureStdout();
  auto engine = InferenceEngine::load_with_precision(path("st"), ComputeDevice(), InferencePrecision::F32);
  // GoogleTest allows one stdout capture at a time, so each must be collected before the next
  // begins.
  std::string out = ::testing::internal::GetCapturedStdout();
  const std::string dir = "\"" + path("st").string() + "\"";
  EXPECT_TRUE(contains(out, "Loading model from " + dir + " with F32 precision\n")) << out;
  EXPECT_TRUE(contains(out, "Loading config from \"" + (path("st") / "config.json").string() + "\"\n")) << out;
  EXPECT_TRUE(contains(out, "Config loaded: vision_hidden=32, lm_hidden=32, vision_layers=2, lm_layers=2\n")) << out;
  EXPECT_TRUE(contains(out, "Loading tokenizer...\n")) << out;
  EXPECT_TRUE(contains(out, "Loading weights from \"" + (path("st") / "model.safetensors").string() + "\"\n"
                            "Building model...\nModel built successfully!\n"))
      << out;

  // Without config.json: the defaults, said so, and a build that fails on the first weight of another shape.
  TempDir bare;
  // Copies into a separate directory, leaving out config.json on purpose, so the shared model
  // stays whole for the other tests.
  fs::copy_file(path("st") / "model.safetensors", bare / "model.safetensors");
  fs::copy_file(path("st") / "tokenizer.json", bare / "tokenizer.json");
  ::testing::internal::CaptureStdout();
  std::string error = error_of([&] { InferenceEngine::load_with_precision(bare.path(), ComputeDevice(), InferencePrecision::F32); });
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(out, "config.json not found, using defaults\n"
                            "Config loaded: vision_hidden=1152, lm_hidden=1024, vision_layers=27, lm_layers=18\n"))
      << out;
  // The default vision width is 1152 while these weights were made for 32, so the patch embedding
  // cannot fit.
  EXPECT_TRUE(contains(error, "patch_embedding")) << error;

  // A config.json that is not JSON falls back the same way.
  write_text(bare / "config.json", "{not json");
  ::testing::internal::CaptureStdout();
  // The returned message is ignored. error_of is here to absorb the exception, since the defaults
  // fit these weights no better than before.
  error_of([&] { InferenceEngine::load_with_precision(bare.path(), ComputeDevice(), InferencePrecision::F32); });
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(out, "Failed to parse config.json, using defaults\n")) << out;
}

// Checks how both loaders sort paths into unsupported files and directories without a model. They
// agree on the message for a file, but for a directory or missing path only the precision loader
// adds the path and what it expected.
TEST_F(InferenceTest, PathClassification) {
  TempDir dir;
  // The upper-case extension is refused, so matching is case-sensitive.
  write_text(dir / "model.GGUF", "x");
  // std::filesystem treats a name that is only a leading dot and letters as having no extension,
  // so this is not taken for a GGUF file.
  write_text(dir / ".gguf", "x");
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "sub.gguf.d" / "inner.gguf");  // a directory named like a model is passed over
  const fs::path missing = dir / "missing";
  struct Case {
    fs::path path;
    std::string auto_error, precision_error;
  };
  const Case cases[] = {
      {dir / "model.GGUF", "Unsupported file format: \"" + (dir / "model.GGUF").string() + "\"",
       "Unsupported file format: \"" + (dir / "model.GGUF").string() + "\""},
      {dir / ".gguf", "Unsupported file format: \"" + (dir / ".gguf").string() + "\"",
       "Unsupported file format: \"" + (dir / ".gguf").string() + "\""},
      {missing, "No model files found",
       "No model files found in \"" + missing.string() + "\". Expected model.safetensors or .gguf file"},
      {dir / "sub.gguf.d", "No model files found",
       "No model files found in \"" + (dir / "sub.gguf.d").string() + "\". Expected model.safetensors or .gguf file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(error_of([&] { load(c.path); }), c.auto_error);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(error_of([&] { InferenceEngine::load_with_precision(c.path, ComputeDevice(), InferencePrecision::F32); }),
              c.precision_error);
    ::testing::internal::GetCapturedStdout();
  }
  EXPECT_FALSE(InferenceEngine::find_gguf_file(dir / "sub.gguf.d").has_value());
  // Comparing an optional with a path is true only if it holds a value and that value is equal, so
  // no separate has_value() check is needed.
  EXPECT_EQ(InferenceEngine::find_gguf_file(path("f32")), path("f32") / "model-f32.gguf");
  EXPECT_FALSE(InferenceEngine::find_gguf_file(missing).has_value());
}

TEST_F(InferenceTest, DirectoryLoads) {
  // A directory with both kinds of weights loads the safetensors model.
  TempDir both;
  // Copies are used because tokenizer.json is removed from this directory further down.
  for (const char* name : {"model.safetensors", "config.json", "tokenizer.json"})
    fs::copy_file(path("st") / name, both / name);
  fs::copy_file(path("f32") / "model-f32.gguf", both / "model.gguf");
  EXPECT_EQ(load(both.path())->source().kind, ModelSource::Kind::SafeTensors);

  // A directory with only a GGUF file loads it, the source naming directory / file.
  auto engine = load(path("f32"));
  EXPECT_EQ(engine->source().path, path("f32") / "model-f32.gguf");

  // The window's loader takes the tokenizer of a safetensors directory from its tokenizer.json only.
  fs::remove(both / "tokenizer.json");
  // The GGUF file is still there, but the loader does not fall back to it: once safetensors is
  // chosen, a missing tokenizer is an error.
  std::string error = error_of([&] { load(both.path()); });
  EXPECT_TRUE(contains(error, "Failed to load tokenizer: ")) << error;
  EXPECT_TRUE(contains(error, "No such file or directory")) << error;
}

// The refusal comes after the opening console line, which already names F16. The same request on a
// GGUF file is accepted, as the GGUF console test shows.
TEST_F(InferenceTest, SixteenBitPrecisionIsRefusedClearly) {
  ::testing::internal::CaptureStdout();
  std::string error = error_of([&] { InferenceEngine::load_with_precision(path("st"), ComputeDevice(), InferencePrecision::F16); });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(contains(out, "with F16 precision")) << out;
  EXPECT_TRUE(contains(error, "F16 precision is not supported")) << error;
}

TEST_F(InferenceTest, RecognitionProgressAndImageFailures) {
  auto engine = load(path("st"));
  std::vector<std::tuple<uint32_t, std::string, std::string>> seen;
  const auto record = [&](uint32_t p, const std::string& s, const std::string& d) { seen.emplace_back(p, s, d); };
  ::testing::internal::CaptureStdout();
  const std::string text = engine->predict_file_with_progress(path("page.png").string(), TaskType::Ocr, record);
  ::testing::internal::GetCapturedStdout();
  // Asks the same engine again, so this also checks that an earlier recognition leaves nothing
  // behind that changes the next text.
  EXPECT_EQ(text, engine->predict_file(path("page.png").string(), TaskType::Ocr));
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_tuple(5u, std::string("loading_image"), std::string()));
  EXPECT_EQ(seen[1], std::make_tuple(10u, std::string("preprocessing"), std::string()));
  EXPECT_EQ(seen[2], std::make_tuple(15u, std::string("generating"), std::string()));
  // Only a lower bound, as the first report after "generating" depends on how generation proceeds.
  EXPECT_GE(std::get<0>(seen[3]), 20u);

  // The recorder holds this vector by reference, so it must be emptied for the count below to
  // cover the failing call alone.
  seen.clear();
  std::string error = error_of([&] { engine->predict_file_with_progress((dir_->path() / "nope.png").string(), TaskType::Ocr, record); });
  EXPECT_TRUE(contains(error, "Failed to load image: ")) << error;
  // The one entry is the report made before the file is opened; nothing follows once decoding
  // fails.
  EXPECT_EQ(seen.size(), 1u);

  write_text(path("broken.png"), "not a png at all");
  write_text(path("page.xyz"), "whatever");
  // One has a known extension with bad contents, the other an unknown extension; both must surface
  // under the same prefix.
  for (const char* name : {"broken.png", "page.xyz"}) {
    SCOPED_TRACE(name);
    error = error_of([&] { engine->predict_file(path(name).string(), TaskType::Ocr); });
    // rfind with position 0 can match only at the start, so this requires the message to begin
    // with the prefix, where contains() would accept it anywhere.
    EXPECT_EQ(error.rfind("Failed to load image: ", 0), 0u) << error;
  }
}

}  // namespace
}  // namespace kovi
