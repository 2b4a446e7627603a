// The loaders: a model path becomes a ready InferenceEngine.
//
// A path is a GGUF file, or a directory holding model.safetensors (with an
// optional config.json and tokenizer files) or a GGUF file. GGUF weights are
// decoded to F32 into a weight map; safetensors weights are memory-mapped and
// converted when the model asks for them. Either way the model is built from
// one ParameterBuilder.
#include "engine/inference.h"

#include "engine/compute/host_memory.h"
#include "engine/error.h"
#include "engine/files/builder.h"
#include "engine/files/gguf.h"
#include "engine/files/mapped_file.h"
#include "engine/files/quoted.h"
#include "engine/files/regular_file.h"
#include "engine/image.h"
#include "engine/network/vlm.h"
#include "engine/tokenizers/tokenizer_sources.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <iostream>
#include <optional>
#include <system_error>

#include <unistd.h>

namespace kovi {
namespace fs = std::filesystem;

namespace {

void console(const std::string& line) { std::cout << line << '\n' << std::flush; }

void report(const LoadProgressCallback* progress, uint32_t percent, const char* stage) {
  if (progress && *progress) (*progress)(percent, stage);
}

// The extension is the text after the last dot of the file name, compared
// exactly: "model.GGUF" and ".gguf" (no extension) are not GGUF files.
bool has_gguf_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "gguf") == 0;
}

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows symbolic links
}

bool anything_at(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

// The bytes of a regular file, or nullopt when it cannot be opened or read;
// a FIFO or device is refused before anything blocks on it.
std::optional<std::string> read_small_regular_file(const fs::path& path) {
  std::string error;
  const int fd = open_regular_file(path, error);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return bytes;
    }
  }
}

// What a model path names.
struct Classified {
  enum class Kind { GgufFile, SafeTensorsDir } kind;
  fs::path gguf_path;  // GgufFile
  fs::path model_dir;
};

struct ClassifyMessages {
  const char* no_parent;
  std::string no_model_files;
};

Classified classify(const fs::path& path, const ClassifyMessages& messages) {
  if (regular_file_at(path)) {
    if (!has_gguf_extension(path)) throw EngineError("Unsupported file format: " + quoted(path));
    // A bare file name has the empty parent, which joins as the current directory.
    if (!path.has_filename() || path == path.root_path()) throw EngineError(messages.no_parent);
    return {Classified::Kind::GgufFile, path, path.parent_path()};
  }
  if (anything_at(path / "model.safetensors")) return {Classified::Kind::SafeTensorsDir, {}, path};
  if (auto gguf = InferenceEngine::find_gguf_file(path)) return {Classified::Kind::GgufFile, *gguf, path};
  throw EngineError(messages.no_model_files);
}

// config.json of a safetensors directory; `verbose` prints the lines of the agent loader.
ModelConfig read_directory_config(const fs::path& dir, bool verbose) {
  const fs::path file = dir / "config.json";
  if (!anything_at(file)) {
    if (verbose) console("config.json not found, using defaults");
    return ModelConfig();
  }
  if (verbose) console("Loading config from " + quoted(file));
  std::optional<std::string> text = read_small_regular_file(file);
  if (!text) {
    if (verbose) console("Failed to read config.json, using defaults");
    return ModelConfig();
  }
  nlohmann::json json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    if (verbose) console("Failed to parse config.json, using defaults");
    return ModelConfig();
  }
  return ModelConfig::from_json(json);
}

}  // namespace

InferenceEngine::InferenceEngine(PaddleOCRVL model, std::unique_ptr<TextTokenizer> tokenizer, ModelConfig config,
                                 ComputeDevice device, ModelSource source)
    : model_(std::make_unique<PaddleOCRVL>(std::move(model))),
      tokenizer_(std::move(tokenizer)),
      config_(std::move(config)),
      device_(device),
      source_(std::move(source)),
      image_processor_(std::make_unique<ImageProcessor>(ImageProcessor::for_vision(config_.vision_config))) {
  // The loader's buffers are freed by now; without this they stay in the resident set.
  if (device_.torch_device().is_cpu()) trim_host_memory();
}

InferenceEngine::~InferenceEngine() {
  model_.reset();
  tokenizer_.reset();
}

std::optional<fs::path> InferenceEngine::find_gguf_file(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path& entry = it->path();
    if (has_gguf_extension(entry) && regular_file_at(entry)) return entry;
  }
  return std::nullopt;
}

std::unique_ptr<InferenceEngine> InferenceEngine::load_with_progress_auto(const fs::path& path, ComputeDevice device,
                                                                          LoadProgressCallback progress) {
  configure_tensor_threads();
  report(&progress, 5, "detecting");
  const Classified what = classify(path, {"Cannot get parent directory", "No model files found"});
  if (what.kind == Classified::Kind::GgufFile)
    return load_gguf_with_progress(what.gguf_path, what.model_dir, device, progress);

  const fs::path& dir = what.model_dir;
  report(&progress, 10, "loading_config");
  ModelConfig config = read_directory_config(dir, /*verbose=*/false);
  report(&progress, 20, "loading_tokenizer");
  std::unique_ptr<TextTokenizer> tokenizer = load_plain_tokenizer_json(dir);
  report(&progress, 30, "loading_weights");
  const fs::path weights = dir / "model.safetensors";
  if (!anything_at(weights)) throw EngineError("model.safetensors not found");
  report(&progress, 50, "mapping_tensors");
  ParameterBuilder builder = ParameterBuilder::from_safetensors(weights, at::kFloat, device);
  report(&progress, 80, "building_model");
  PaddleOCRVL model = PaddleOCRVL::create(config, std::move(builder), device);
  report(&progress, 95, "finalizing");
  return std::unique_ptr<InferenceEngine>(new InferenceEngine(
      std::move(model), std::move(tokenizer), std::move(config), device, {ModelSource::Kind::SafeTensors, weights}));
}

std::unique_ptr<InferenceEngine> InferenceEngine::load_with_precision(const fs::path& path, ComputeDevice device,
                                                                      InferencePrecision precision) {
  configure_tensor_threads();
  const Classified what =
      classify(path, {"Cannot get parent directory of GGUF file",
                      "No model files found in " + quoted(path) + ". Expected model.safetensors or .gguf file"});
  // GGUF weights stay as their file stores them: the precision does not apply to them.
  if (what.kind == Classified::Kind::GgufFile) return load_gguf(what.gguf_path, what.model_dir, device);
  return load_safetensors_with_precision(what.model_dir, device, precision);
}

ModelConfig InferenceEngine::config_from_gguf(const GGUFReader& reader) {
  ModelConfig c;
  // Integers go through the u32 read and widen without sign extension.
  const auto integer = [&](const char* key, std::size_t& field) {
    field = reader.get_u32(key, static_cast<uint32_t>(field));
  };
  const auto token_id = [&](const char* key, uint32_t& field) { field = reader.get_u32(key, field); };
  // Floats go through the f32 read, so even the defaults are single precision:
  // rms_norm_eps becomes 9.999999747378752e-06 when the key is missing.
  const auto real = [&](const char* key, double& field) {
    field = reader.get_f32(key, static_cast<float>(field));
  };

  integer("paddleocr-vl.embedding_length", c.hidden_size);
  integer("paddleocr-vl.feed_forward_length", c.intermediate_size);
  integer("paddleocr-vl.block_count", c.num_hidden_layers);
  integer("paddleocr-vl.attention.head_count", c.num_attention_heads);
  integer("paddleocr-vl.attention.head_count_kv", c.num_key_value_heads);
  integer("paddleocr-vl.attention.head_dim", c.head_dim);
  integer("paddleocr-vl.vocab_size", c.vocab_size);
  real("paddleocr-vl.attention.layer_norm_rms_epsilon", c.rms_norm_eps);
  real("paddleocr-vl.rope.freq_base", c.rope_theta);
  integer("paddleocr-vl.context_length", c.max_position_embeddings);
  std::vector<uint64_t> sections = reader.get_u64_list("rope.mrope_section", {16, 24, 24});
  c.mrope_section.assign(sections.begin(), sections.end());

  VisionConfig& v = c.vision_config;
  integer("vision.hidden_size", v.hidden_size);
  integer("vision.intermediate_size", v.intermediate_size);
  integer("vision.num_hidden_layers", v.num_hidden_layers);
  integer("vision.num_attention_heads", v.num_attention_heads);
  integer("vision.image_size", v.image_size);
  integer("vision.patch_size", v.patch_size);
  integer("vision.spatial_merge_size", v.spatial_merge_size);
  // num_channels, layer_norm_eps, temporal_patch_size and use_3d_rope have no key: defaults stand.

  token_id("tokenizer.image_token_id", c.image_token_id);
  token_id("tokenizer.vision_start_token_id", c.vision_start_token_id);
  token_id("tokenizer.vision_end_token_id", c.vision_end_token_id);
  return c;
}

// The steps shared by both GGUF loaders: progress reports or console lines, never both.
std::unique_ptr<InferenceEngine> InferenceEngine::load_gguf_steps(const fs::path& gguf_path, const fs::path& model_dir,
                                                                  ComputeDevice device,
                                                                  const LoadProgressCallback* progress) {
  const bool verbose = progress == nullptr;
  report(progress, 10, "opening_gguf");
  if (verbose) console("Loading GGUF model from " + quoted(gguf_path));
  GGUFReader reader = GGUFReader::open(gguf_path);
  const ModelQuantization quantization = reader.quantization();
  if (verbose) console("GGUF quantization: " + std::string(to_string(quantization)));

  report(progress, 15, "loading_config");
  ModelConfig config = config_from_gguf(reader);
  if (verbose) console("Config loaded from GGUF metadata");

  report(progress, 20, "loading_tokenizer");
  std::unique_ptr<TextTokenizer> tokenizer = find_and_load_tokenizer(model_dir);
  if (verbose) {
    console("Tokenizer loaded, vocab_size=" + std::to_string(tokenizer->vocab_size()));
    console("Building model from GGUF...");
  }

  report(progress, 30, "loading_tensors");
  const auto& infos = reader.tensor_infos();
  const uint32_t n = static_cast<uint32_t>(infos.size());
  if (verbose) console("Loading " + std::to_string(n) + " tensors from GGUF...");
  // Weights stay as stored, in place in the mapped file where they can.
  const std::shared_ptr<const MappedFile> mapping = reader.map();
  ParameterBuilder::StoredMap weights;
  weights.reserve(infos.size());
  uint32_t loaded = 0;
  for (uint32_t i = 0; i < n; ++i) {
    try {
      weights.insert_or_assign(infos[i].name, reader.load_tensor_stored(infos[i], device, mapping));
      ++loaded;
      if (verbose && loaded % 50 == 0)
        console("  Loaded " + std::to_string(loaded) + "/" + std::to_string(n) + " tensors...");
    } catch (const EngineError& e) {
      // A tensor the model never asks for costs nothing; one it needs fails the build by name.
      if (verbose) console("Warning: Failed to load tensor " + infos[i].name + ": " + e.what());
    }
    if (i % 20 == 0) report(progress, 30 + 60 * i / n, "loading_tensors");
  }
  if (verbose) console("Loaded " + std::to_string(loaded) + " tensors");

  ParameterBuilder builder = ParameterBuilder::from_stored(std::move(weights), at::kFloat, device);
  report(progress, 90, "building_model");
  PaddleOCRVL model = PaddleOCRVL::create(config, std::move(builder), device);
  if (verbose) console("Model built successfully!");
  report(progress, 95, "finalizing");
  return std::unique_ptr<InferenceEngine>(new InferenceEngine(std::move(model), std::move(tokenizer), std::move(config),
                                                              device, {ModelSource::Kind::Gguf, gguf_path, quantization}));
}

std::unique_ptr<InferenceEngine> InferenceEngine::load_gguf_with_progress(const fs::path& gguf_path,
                                                                          const fs::path& model_dir,
                                                                          ComputeDevice device,
                                                                          const LoadProgressCallback& progress) {
  return load_gguf_steps(gguf_path, model_dir, device, &progress);
}

std::unique_ptr<InferenceEngine> InferenceEngine::load_gguf(const fs::path& gguf_path, const fs::path& model_dir,
                                                            ComputeDevice device) {
  return load_gguf_steps(gguf_path, model_dir, device, nullptr);
}

std::unique_ptr<InferenceEngine> InferenceEngine::load_safetensors_with_precision(const fs::path& dir,
                                                                                  ComputeDevice device,
                                                                                  InferencePrecision precision) {
  const bool f16 = precision == InferencePrecision::F16;
  console("Loading model from " + quoted(dir) + " with " + (f16 ? "F16" : "F32") + " precision");
  // The recognition path feeds F32 pixels through every layer; 16-bit weights
  // would meet F32 activations at the first product. Refuse rather than compute garbage.
  if (f16) throw EngineError("F16 precision is not supported: the model computes in F32; load it with F32");

  ModelConfig config = read_directory_config(dir, /*verbose=*/true);
  console("Config loaded: vision_hidden=" + std::to_string(config.vision_config.hidden_size) +
          ", lm_hidden=" + std::to_string(config.hidden_size) +
          ", vision_layers=" + std::to_string(config.vision_config.num_hidden_layers) +
          ", lm_layers=" + std::to_string(config.num_hidden_layers));

  console("Loading tokenizer...");
  std::unique_ptr<TextTokenizer> tokenizer = load_tokenizer_with_fallback(dir);
  console("Tokenizer loaded, vocab_size=" + std::to_string(tokenizer->vocab_size()));

  const fs::path weights = dir / "model.safetensors";
  if (!anything_at(weights)) throw EngineError("Model safetensors file not found at " + quoted(weights));
  console("Loading weights from " + quoted(weights));
  ParameterBuilder builder = ParameterBuilder::from_safetensors(weights, at::kFloat, device);

  console("Building model...");
  PaddleOCRVL model = PaddleOCRVL::create(config, std::move(builder), device);
  console("Model built successfully!");
  return std::unique_ptr<InferenceEngine>(new InferenceEngine(
      std::move(model), std::move(tokenizer), std::move(config), device, {ModelSource::Kind::SafeTensors, weights}));
}

}  // namespace kovi
