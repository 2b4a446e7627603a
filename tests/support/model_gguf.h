// Writes a model's weights and configuration as a GGUF file, the way the
// published model files carry them.
#pragma once

#include "engine/files/config.h"
#include "engine/files/gguf.h"
#include "support/gguf_writer.h"
#include "support/model_fixture.h"

#include <filesystem>

namespace kovi::testing {

// The metadata keys that InferenceEngine::config_from_gguf reads back as `config`
// (floats are stored as F32, so a config meant to round-trip holds single-precision values).
GGUFWriter model_gguf_writer(const ModelConfig& config, const WeightMap& weights, GGMLType type,
                             uint32_t file_type);

// model_gguf_writer(...).write(path), with "general.file_type" 7 for Q8_0 and 1 otherwise.
void write_model_gguf(const std::filesystem::path& path, const ModelConfig& config, const WeightMap& weights,
                      GGMLType type = GGMLType::F32);

// A WordLevel tokenizer.json that gives every id below `vocab_size` a word, so
// any generated id decodes: the prompt words, "<unk>" and "</s>" (special, ids 0
// and 2), and "t<id>" for the rest. Whitespace-split.
std::string tiny_tokenizer_json(std::size_t vocab_size = 101312);

}  // namespace kovi::testing
