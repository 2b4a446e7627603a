// The window's shared state: which model is loaded, and the batch cancel flag.
// One instance of each lives for the whole process.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace kovi {

class InferenceEngine;

// Written only by a successful model load, which sets all three fields together
// under `mutex`; readers hold `mutex` only long enough to copy what they need.
// Replacing `engine` releases this state's reference only: recognitions still
// holding the old engine finish on it.
struct ModelState {
  std::mutex mutex;
  std::optional<std::filesystem::path> model_path;  // as the page sent it
  std::shared_ptr<const InferenceEngine> engine;
  bool loaded = false;

  // Held by a model load for its whole run, so that loads follow one another
  // and two models are never built side by side. Never taken with `mutex` held.
  std::mutex load_mutex;

  // A copy of model_path, taken under the lock.
  std::optional<std::filesystem::path> model_path_snapshot() {
    std::lock_guard lock(mutex);
    return model_path;
  }
};

// Set by cancel_batch_ocr, cleared when a batch starts, read before each file
// and page (sequentially consistent, no lock). `running` is true while a batch
// runs: the flag (and the batch's working files) belong to that batch, so a
// second one is refused until it ends.
struct BatchCancelState {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> running{false};
};

}  // namespace kovi
