// An application handle for tests: its data directory lies in a fresh temporary
// directory, and every emitted event is recorded.
#pragma once

#include "core/base/app_handle.h"
#include "core/base/json_form.h"
#include "support/temp_dir.h"

#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovi::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;  // compact JSON text as emitted
  Json json() const { return Json::parse(payload); }
};

class RecordingApp : public AppHandle {
 public:
  RecordingApp() : data_dir_(temp_.path() / "config" / std::string(kBundleIdentifier)) {}

  void emit(std::string_view event, std::string_view payload) override {
    RecordedEvent recorded{std::string(event), std::string(payload)};
    {
      std::lock_guard lock(mutex_);
      events_.push_back(recorded);
    }
    if (on_emit) on_emit(recorded);
  }

  // Called after each event is recorded, on the emitting thread. Set it before
  // the events of interest start.
  std::function<void(const RecordedEvent&)> on_emit;

  // Window operations: "main" exists when `window` is set; each call is logged.
  bool window = false;
  bool has_window(std::string_view label) const override { return window && label == kMainWindowLabel; }
  void hide_window(std::string_view label) override { log_window("hide " + std::string(label)); }
  void show_window(std::string_view label) override { log_window("show " + std::string(label)); }
  void focus_window(std::string_view label) override { log_window("focus " + std::string(label)); }
  std::vector<std::string> window_calls() const {
    std::lock_guard lock(mutex_);
    return window_calls_;
  }

  std::filesystem::path app_data_dir() const override {
    if (data_dir_error_) throw std::runtime_error(*data_dir_error_);
    return data_dir_;
  }

  // Makes app_data_dir() fail with `message`.
  void fail_data_dir(std::string message) { data_dir_error_ = std::move(message); }

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& temp() const { return temp_.path(); }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> events_named(std::string_view name) const {
    std::vector<RecordedEvent> out;
    for (const RecordedEvent& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

 private:
  TempDir temp_;
  std::filesystem::path data_dir_;
  std::optional<std::string> data_dir_error_;
  void log_window(std::string call) {
    std::lock_guard lock(mutex_);
    window_calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> window_calls_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace kovi::testing
