// Small types shared by the engine and its callers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kovi {

// What to read out of an image; selects the prompt the model is given.
enum class TaskType { Ocr, Table, Formula, Chart };

// Weight precision asked of InferenceEngine::load_with_precision.
enum class InferencePrecision { F32 = 0, F16 = 1 };

// What a GGUF file as a whole is, from its "general.file_type"; each tensor is
// still decoded by its own type.
enum class ModelQuantization { F16, Q8_0 };
std::string_view to_string(ModelQuantization quantization);  // "F16" or "Q8_0"

// Progress of a model load: (percent, stage). Called on the loading thread.
using LoadProgressCallback = std::function<void(uint32_t percent, const std::string& stage)>;

// Progress of one recognition: (percent, stage, detail). Called on the recognising
// thread; the texts are valid only for the call.
using OcrProgressCallback =
    std::function<void(uint32_t percent, const std::string& stage, const std::string& detail)>;

}  // namespace kovi
