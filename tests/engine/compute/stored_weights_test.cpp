// Weights kept as stored: the kernels over F16, BF16 and Q8_0 rows, the linear
// maps over them, GGUF files used in place or read, and a mapped file that
// changes under the model.
#include "engine/compute/kernels.h"
#include "engine/error.h"
#include "engine/files/gguf.h"
#include "engine/files/mapped_file.h"
#include "engine/inference.h"
#include "engine/network/linear.h"
#include "engine/network/vlm.h"
#include "support/deadline.h"
#include "support/gguf_writer.h"
#include "support/model_fixture.h"
#include "support/vector_levels.h"
#include "support/model_gguf.h"
#include "support/temp_dir.h"

#include <ATen/ATen.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace kovi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The Q8_0 blocks of `values` (flat F32) and the exact F32 values they stand for.
struct Quantised {
  at::Tensor blocks;
  at::Tensor widened;
};
Quantised quantise(const at::Tensor& values) {
  std::vector<uint8_t> bytes = testing::GGUFWriter::quantize_q8_0(values.reshape({-1}));
  at::Tensor blocks = at::tensor(at::ArrayRef<uint8_t>(bytes), at::kByte);
  at::Tensor widened = at::empty({values.numel()});
  for (int64_t e = 0; e < values.numel(); ++e) {
    const uint8_t* block = bytes.data() + e / 32 * 34;
    uint16_t d;
    std::memcpy(&d, block, 2);
    widened[e] = c10::detail::fp16_ieee_to_fp32_value(d) * float(int8_t(block[2 + e % 32]));
  }
  return {blocks, widened.view(values.sizes())};
}

// A stored weight of `format` near `values`, with the F32 values it holds exactly.
std::pair<StoredWeight, at::Tensor> stored_as(WeightFormat format, const at::Tensor& values) {
  switch (format) {
    case WeightFormat::F16: {
      at::Tensor half = values.to(at::kHalf);
      return {StoredWeight::of(half), half.to(at::kFloat)};
    }
    case WeightFormat::BF16: {
      at::Tensor bf = values.to(at::kBFloat16);
      return {StoredWeight::of(bf), bf.to(at::kFloat)};
    }
    case WeightFormat::Q8_0: {
      Quantised q = quantise(values);
      return {StoredWeight::q8_0(q.blocks, values.sizes().vec()), q.widened};
    }
    default: return {StoredWeight::of(values), values};
  }
}

const char* name_of(WeightFormat f) {
  switch (f) {
    case WeightFormat::F32: return "F32";
    case WeightFormat::F16: return "F16";
    case WeightFormat::BF16: return "BF16";
    case WeightFormat::Q8_0: return "Q8_0";
  }
  return "?";
}

constexpr WeightFormat kFormats[] = {WeightFormat::F32, WeightFormat::F16, WeightFormat::BF16, WeightFormat::Q8_0};

// |y − ref| ≤ 1e-5 · Σ|x·w| per element, with ref in double precision: the bound
// that reordering a single-precision sum keeps.
void expect_product_close(const at::Tensor& y, const at::Tensor& x, const at::Tensor& w, const at::Tensor& bias = {}) {
  at::Tensor ref = at::matmul(x.to(at::kDouble), w.to(at::kDouble).t());
  if (bias.defined()) ref = ref + bias.to(at::kDouble);
  at::Tensor scale = at::matmul(x.abs().to(at::kDouble), w.abs().to(at::kDouble).t()) + 1e-30;
  const double worst = ((y.to(at::kDouble) - ref).abs() / scale).max().item<double>();
  EXPECT_LE(worst, 1e-5);
}

TEST(StoredKernelsTest, EverySetMatchesTheWidenedProductOnOddShapes) {
  // Widths not a multiple of any vector width nor of 32, so Q8_0 rows start inside blocks,
  // and widths of whole blocks with row counts around the four rows taken at a time.
  const std::pair<int64_t, int64_t> shapes[] = {{1, 1},  {7, 33},  {13, 75}, {5, 96},
                                                {3, 1100}, {9, 64}, {6, 160}};
  for (const kernels::KernelSet* set : kernels::supported_kernels()) {
    for (WeightFormat format : kFormats) {
      for (auto [rows, K] : shapes) {
        SCOPED_TRACE(std::string(set->name) + " " + name_of(format) + " " + std::to_string(rows) + "x" +
                     std::to_string(K));
        at::manual_seed(rows * 1000 + K);
        auto [w, exact] = stored_as(format, at::randn({rows, K}));
        at::Tensor x = at::randn({2, K});
        at::Tensor y = at::zeros({2, rows});
        kernels::dot_rows(*set, w, 0, rows, x.data_ptr<float>(), 2, y.data_ptr<float>(), rows);
        expect_product_close(y, x, exact);
        // One row of x, from any first row.
        at::Tensor y1 = at::zeros({1, rows - rows / 3});
        kernels::dot_rows(*set, w, rows / 3, rows, x.data_ptr<float>(), y1.data_ptr<float>());
        expect_product_close(y1, x.narrow(0, 0, 1), exact.narrow(0, rows / 3, rows - rows / 3));
        // Widening is exact, from any first row.
        at::Tensor wide = at::empty({rows - rows / 2, K});
        kernels::widen_rows(*set, w, rows / 2, rows, wide.data_ptr<float>());
        EXPECT_TRUE(wide.equal(exact.narrow(0, rows / 2, rows - rows / 2)));
      }
    }
  }
}

TEST(StoredLinearTest, FewAndManyRowsEqualTheF32Product) {
  // A stack of three parts in three forms, as the attention's q/k/v map is built;
  // the second stack is wide enough for a product of many rows to take it in
  // several panels of columns, the parts' edges and its last panel inside them.
  const int64_t K = 75;
  at::manual_seed(3);
  for (std::array<int64_t, 3> heights : {std::array<int64_t, 3>{9, 4, 5}, std::array<int64_t, 3>{150, 100, 61}}) {
    const int64_t out = heights[0] + heights[1] + heights[2];
    SCOPED_TRACE(out);
    auto [q, q_exact] = stored_as(WeightFormat::Q8_0, at::randn({heights[0], K}));
    auto [k, k_exact] = stored_as(WeightFormat::F16, at::randn({heights[1], K}));
    auto [v, v_exact] = stored_as(WeightFormat::BF16, at::randn({heights[2], K}));
    at::Tensor bias = at::randn({out});
    Linear map(std::vector<StoredWeight>{q, k, v}, bias);
    EXPECT_EQ(map.out_features(), out);
    at::Tensor exact = at::cat({q_exact, k_exact, v_exact});
    // 300 rows: the widened product in tiles; 1000: many chunks of rows to a panel, which the
    // threads left without a panel of their own take from the others'.
    for (int64_t rows : {int64_t(1), Linear::kRowKernelRows, int64_t(37), int64_t(300), int64_t(1000)}) {
      SCOPED_TRACE(rows);
      at::Tensor x = at::randn({rows, K});
      at::Tensor y = map.forward(x.view({1, rows, K}));
      ASSERT_EQ(y.sizes(), (std::vector<int64_t>{1, rows, out}));
      expect_product_close(y[0], x, exact, bias);
    }
    EXPECT_THROW(map.forward(at::randn({1, K}).to(at::kHalf)), EngineError);
  }
}

// ---- GGUF files, mapped or read

class StoredModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    config_ = testing::tiny_model_config();
    config_.rms_norm_eps = static_cast<float>(config_.rms_norm_eps);
    weights_ = new testing::WeightMap(testing::make_model_weights(config_));
    std::ofstream(dir_->path() / "tokenizer.json") << testing::tiny_tokenizer_json(config_.vocab_size);
  }
  static void TearDownTestSuite() {
    delete weights_;
    delete dir_;
  }

  static fs::path write(const std::string& name, GGMLType type, uint64_t alignment = 32) {
    const fs::path path = dir_->path() / name;
    testing::model_gguf_writer(config_, *weights_, type, type == GGMLType::Q8_0 ? 7 : 1)
        .set_tensor_alignment(alignment)
        .write(path);
    return path;
  }

  // The model as the loader builds it: every tensor as stored, through `mapping`.
  static PaddleOCRVL stored_model(const fs::path& path, bool mapped, int* in_place = nullptr) {
    GGUFReader reader = GGUFReader::open(path);
    auto mapping = mapped ? reader.map() : nullptr;
    ParameterBuilder::StoredMap weights;
    for (const auto& info : reader.tensor_infos()) {
      StoredWeight w = reader.load_tensor_stored(info, ComputeDevice::cpu(), mapping);
      if (in_place && w.file) ++*in_place;
      weights.emplace(info.name, std::move(w));
    }
    return PaddleOCRVL::create(config_, ParameterBuilder::from_stored(std::move(weights), at::kFloat, ComputeDevice::cpu()),
                               ComputeDevice::cpu());
  }
  // The same file widened to F32 at load, as every weight once was.
  static PaddleOCRVL widened_model(const fs::path& path) {
    GGUFReader reader = GGUFReader::open(path);
    ParameterBuilder::TensorMap weights;
    for (const auto& info : reader.tensor_infos())
      weights.emplace(info.name, reader.load_tensor_info(info, ComputeDevice::cpu()));
    return PaddleOCRVL::create(config_, ParameterBuilder::from_tensors(std::move(weights), at::kFloat, ComputeDevice::cpu()),
                               ComputeDevice::cpu());
  }

  // Greedy ids of `reference` over a fixed image and prompt; `model` is fed the
  // same ids and must choose each of them until the reference's top two logits
  // come within 1e-4 (where summation order may decide). Returns the steps compared.
  static int expect_same_ids(const PaddleOCRVL& model, const PaddleOCRVL& reference) {
    at::manual_seed(11);
    at::Tensor pixels = at::rand({1, 3, 56, 84}) * 2 - 1;
    auto image = [](const PaddleOCRVL& m, const at::Tensor& px) {
      auto v = m.vision().forward(px, true);
      return m.projector().forward(v.features, v.t, v.h, v.w);
    };
    at::Tensor ids = at::randint(1000, 2000, {1, 6}, at::kLong);
    auto prompt = [&](const PaddleOCRVL& m) {
      return at::cat({m.language().embed(ids.narrow(1, 0, 3)), image(m, pixels), m.language().embed(ids.narrow(1, 3, 3))}, 1);
    };
    at::Tensor ref_prompt = prompt(reference), got_prompt = prompt(model);
    const int64_t L = ref_prompt.size(1);
    at::Tensor positions = at::arange(L, at::kInt).view({1, 1, L}).expand({3, 1, L}).contiguous();
    at::Tensor mask = reference.create_causal_mask(std::size_t(L));
    auto ref_cache = reference.language().create_kv_cache(L + 16);
    auto got_cache = model.language().create_kv_cache(L + 16);
    at::Tensor ref_hidden = reference.language().forward_hidden(ref_prompt, positions, mask, ref_cache).select(1, L - 1);
    at::Tensor got_hidden = model.language().forward_hidden(got_prompt, positions, mask, got_cache).select(1, L - 1);
    // The model under test takes its steps as generation does (step_logits).
    at::Tensor got_logits = model.language().logits(got_hidden).view(-1);
    int steps = 0;
    for (int64_t n = 0; n < 8; ++n, ++steps) {
      at::Tensor ref_logits = reference.language().logits(ref_hidden).view(-1);
      auto top = ref_logits.topk(2);
      const float gap = (std::get<0>(top)[0] - std::get<0>(top)[1]).item<float>();
      if (gap < 1e-4f) break;
      const int64_t id = std::get<1>(top)[0].item<int64_t>();
      EXPECT_EQ(got_logits.argmax().item<int64_t>(), id) << "step " << n;
      at::Tensor step = at::full({1, 1}, id, at::kLong);
      at::Tensor position = at::full({3, 1, 1}, L + n, at::kInt);
      ref_hidden = reference.language().forward_hidden(reference.language().embed(step), position, {}, ref_cache).select(1, 0);
      got_logits = model.language().step_logits(model.language().embed(step), position, got_cache).view(-1);
    }
    return steps;
  }

  static testing::TempDir* dir_;
  static ModelConfig config_;
  static testing::WeightMap* weights_;
};
testing::TempDir* StoredModelTest::dir_ = nullptr;
ModelConfig StoredModelTest::config_;
testing::WeightMap* StoredModelTest::weights_ = nullptr;

TEST_F(StoredModelTest, GgufFilesGiveTheIdsOfTheirWidenedWeights) {
  for (GGMLType type : {GGMLType::F32, GGMLType::F16, GGMLType::Q8_0}) {
    SCOPED_TRACE(std::string(ggml_type_name(type)));
    const fs::path path = write(std::string("ids-") + std::string(ggml_type_name(type)) + ".gguf", type);
    int in_place = 0;
    PaddleOCRVL model = stored_model(path, /*mapped=*/true, &in_place);
    EXPECT_EQ(in_place > 0, type != GGMLType::F32);  // F32 is read, as before
    PaddleOCRVL widened = widened_model(path);
    testing::at_each_vector_level([&] { EXPECT_GT(expect_same_ids(model, widened), 3); });
  }
}

TEST_F(StoredModelTest, SafetensorsGiveTheIdsOfTheirWidenedWeights) {
  for (at::ScalarType stored : {at::kHalf, at::kBFloat16}) {
    SCOPED_TRACE(std::string(c10::toString(stored)));
    const fs::path dir = dir_->path() / (std::string("st-") + c10::toString(stored));
    testing::write_model_dir(dir, config_, *weights_, stored);
    auto build = [&](ParameterBuilder b) { return PaddleOCRVL::create(config_, std::move(b), ComputeDevice::cpu()); };
    PaddleOCRVL model = build(ParameterBuilder::from_safetensors(dir / "model.safetensors", at::kFloat, ComputeDevice::cpu()));
    // The same stored values widened by the tensor library, held as F32.
    testing::WeightMap widened;
    for (const auto& [name, w] : *weights_) widened.emplace(name, w.to(stored).to(at::kFloat));
    PaddleOCRVL reference = build(ParameterBuilder::from_tensors(widened, at::kFloat, ComputeDevice::cpu()));
    testing::at_each_vector_level([&] { EXPECT_GT(expect_same_ids(model, reference), 3); });
  }
}

TEST_F(StoredModelTest, UnmappedAndUnalignedFilesLoadTheSameModel) {
  const fs::path aligned = write("aligned.gguf", GGMLType::Q8_0);
  const fs::path unaligned = write("unaligned.gguf", GGMLType::Q8_0, 2);
  int in_place = 0;
  PaddleOCRVL reference = stored_model(aligned, /*mapped=*/true);
  PaddleOCRVL read = stored_model(aligned, /*mapped=*/false, &in_place);
  EXPECT_EQ(in_place, 0);
  PaddleOCRVL mixed = stored_model(unaligned, /*mapped=*/true, &in_place);
  const auto count = int(GGUFReader::open(unaligned).tensor_infos().size());
  EXPECT_GT(in_place, 0);
  EXPECT_LT(in_place, count);  // tensors off the 32-byte grid were read
  at::Tensor ids = at::randint(1000, 2000, {1, 5}, at::kLong);
  for (const PaddleOCRVL* m : {&read, &mixed}) {
    auto c1 = reference.language().create_kv_cache(), c2 = m->language().create_kv_cache();
    at::Tensor positions = at::zeros({3, 1, 5}, at::kInt);
    at::Tensor mask = reference.create_causal_mask(5);
    EXPECT_TRUE(reference.language().forward_with_cache(reference.language().embed(ids), positions, mask, c1)
                    .equal(m->language().forward_with_cache(m->language().embed(ids), positions, mask, c2)));
  }
}

// ---- A mapped file that changes under the model

TEST_F(StoredModelTest, AModelFileTruncatedMidRecognitionFailsItClearly) {
  const fs::path path = write("truncated.gguf", GGMLType::F16);
  auto engine = InferenceEngine::load_with_progress_auto(path, ComputeDevice(), [](uint32_t, const std::string&) {});
  at::Tensor pixels = at::rand({1, 3, 56, 56}) * 2 - 1;
  testing::ByteTokenizer tokenizer;
  EXPECT_NO_THROW(engine->model().generate_with_options(pixels, TaskType::Ocr, tokenizer, 4, false));
  // Another program cuts the file short once the image is encoded: every page
  // of weights is gone before the decoder reads them.
  OcrProgressCallback truncate = [&](uint32_t, const std::string& stage, const std::string&) {
    if (stage == "prefill") fs::resize_file(path, 0);
  };
  for (int attempt = 0; attempt < 2; ++attempt) {  // during the recognition, then before the next
    SCOPED_TRACE(attempt);
    try {
      engine->model().generate_with_progress(pixels, TaskType::Ocr, tokenizer, 4, truncate);
      ADD_FAILURE() << "recognition over a truncated file succeeded";
    } catch (const EngineError& e) {
      EXPECT_THAT(e.what(), HasSubstr("was changed on disk while in use; load the model again"));
      EXPECT_THAT(e.what(), HasSubstr("truncated.gguf"));
    }
  }
}

TEST(MappedFileTest, MissingPagesReadAsZerosAndMarkTheFile) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "pages.bin";
  const long page = ::sysconf(_SC_PAGESIZE);
  std::ofstream(path, std::ios::binary) << std::string(std::size_t(3 * page), 'x');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto file = MappedFile::map(path, fd, std::size_t(3 * page));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->intact());
  EXPECT_EQ(char(file->data()[2 * page]), 'x');
  fs::resize_file(path, std::uintmax_t(page));
  EXPECT_EQ(char(file->data()[0]), 'x');            // what is left still reads
  EXPECT_EQ(char(file->data()[2 * page + 5]), 0);   // what is gone reads as zeros, no crash
  EXPECT_EQ(char(file->data()[page + 1]), 0);
  EXPECT_FALSE(file->intact());
}

TEST(MappedFileTest, ARewriteInPlaceIsSeen) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "same-size.bin";
  std::ofstream(path, std::ios::binary) << "0123456789";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto file = MappedFile::map(path, fd, 10);
  ASSERT_TRUE(file);
  // The file system's clock moves in steps: a rewrite within the step of the first write would
  // carry its time. A file written once the clock has moved on carries a later one.
  const fs::path probe = dir.path() / "clock";
  ASSERT_TRUE(testing::eventually([&] {
    std::ofstream(probe) << 'x';
    return fs::last_write_time(probe) > fs::last_write_time(path);
  }));
  std::ofstream(path, std::ios::binary | std::ios::in) << "9876543210";
  EXPECT_FALSE(file->intact());
}

TEST(MappedFileDeathTest, ABusErrorElsewhereStillEndsTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime reports fatal signals and checks for leaks at exit in
  // both processes of a death test; it hangs or aborts before the parent can judge.
  GTEST_SKIP() << "not under AddressSanitizer";
#endif
  testing::TempDir dir;
  const fs::path path = dir.path() / "guard.bin";
  std::ofstream(path, std::ios::binary) << "guard";
  auto file = MappedFile::map(path, ::open(path.c_str(), O_RDONLY | O_CLOEXEC), 5);  // installs the handler
  ASSERT_TRUE(file);
  EXPECT_EXIT(::raise(SIGBUS), ::testing::KilledBySignal(SIGBUS), ".*");
}

}  // namespace
}  // namespace kovi
