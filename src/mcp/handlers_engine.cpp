// The tools' OCR backend on the real engine.
#include "mcp/handlers.h"

#include "engine/device.h"
#include "engine/inference.h"

namespace kovi::mcp {

namespace {

// Adapts the inference engine to the tools' interfaces: engine_backend hands out an EngineBackend,
// whose load builds an engine and wraps it in an EngineModel, which passes each recognition on to
// it.
class EngineModel final : public OcrModel {
 public:
  explicit EngineModel(std::unique_ptr<InferenceEngine> engine) : engine_(std::move(engine)) {}

  std::string predict_file(const std::string& image_path, TaskType task) const override {
    return engine_->predict_file(image_path, task);
  }

 private:
  // Owned by this model alone, so the engine is destroyed when the last shared_ptr to the model
  // goes.
  std::unique_ptr<InferenceEngine> engine_;
};

class EngineBackend final : public OcrBackend {
 public:
  // Agents always get F32 weights.
  std::shared_ptr<const OcrModel> load(const std::string& path) const override {
    // The device is selected again on each load, and the result shares nothing with the backend,
    // which keeps no reference to it.
    return std::make_shared<const EngineModel>(
        InferenceEngine::load_with_precision(path, ComputeDevice::select(), InferencePrecision::F32));
  }
};

}  // namespace

std::shared_ptr<const OcrBackend> engine_backend() { return std::make_shared<const EngineBackend>(); }

}  // namespace kovi::mcp
