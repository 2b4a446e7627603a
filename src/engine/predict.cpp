// Recognition entry points: an image file or a decoded image becomes the
// model's raw text. Each call keeps nothing: its image, pixel tensor and cache
// live only for the call, so several may run on one engine at once.
#include "engine/error.h"
#include "engine/image.h"
#include "engine/inference.h"
#include "engine/network/vlm.h"

namespace kovi {
namespace {

// Token budget of one recognition.
constexpr std::size_t kMaxNewTokens = 512;

DecodedImage load_image(std::string_view path) {
  try {
    return decode_image_file(std::filesystem::path(std::string(path)));
  } catch (const std::exception& e) {
    throw EngineError(std::string("Failed to load image: ") + e.what(), std::current_exception());
  }
}

}  // namespace

std::string InferenceEngine::predict_file(std::string_view image_path, TaskType task) const {
  const DecodedImage image = load_image(image_path);
  return predict(image, task);
}

std::string InferenceEngine::predict_file_with_progress(std::string_view image_path, TaskType task,
                                                        OcrProgressCallback progress) const {
  const auto report = [&](uint32_t percent, const char* stage) {
    if (progress) progress(percent, stage, "");
  };
  report(5, "loading_image");
  const DecodedImage image = load_image(image_path);
  report(10, "preprocessing");
  return translate_errors([&] {
    at::Tensor pixels = image_processor_->preprocess(image, device_);
    report(15, "generating");
    return model_->generate_with_progress(pixels, task, *tokenizer_, kMaxNewTokens, std::move(progress));
  });
}

std::string InferenceEngine::predict(const DecodedImage& image, TaskType task) const {
  return translate_errors([&] {
    at::Tensor pixels = image_processor_->preprocess(image, device_);
    return model_->generate_with_options(pixels, task, *tokenizer_, kMaxNewTokens, /*verbose=*/false);
  });
}

}  // namespace kovi
