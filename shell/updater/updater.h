// Self-update: look for a newer release, download its package, check the
// package's signature and put it in place of the running program.
//
// On Linux a package is the program file itself, signed with the release key.
// It streams into a new file beside the program, is verified, flushed and given
// the program's permissions, and is renamed over the program in one step: the
// program on disk is always either the old or the new one, and every failure
// removes the new file and leaves the old one as it was. The running process
// keeps its (now unlinked) file until it restarts. A new file that a process
// ended mid-download left behind is removed by the next install.
//
// A program file this user may not replace (a package's /usr/bin/kovi) belongs to
// the system's package manager: its update is refused before anything is
// fetched, with a message saying so; the check still finds the new release.
//
// Everything fails closed: a manifest or package address that is not https, a
// package without a signature, with a malformed one or one by another key, and
// a version that is not newer than the running one are refused before anything
// on disk changes. A package larger than the configured limit is refused before
// its body is read when the server announces its length, and stopped as soon as
// it passes the limit otherwise.
#pragma once

#include "updater/updater_manifest.h"
#include "updater/updater_settings.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace kovi::updater {

// Every failure of the updater; what() is the message the user is shown.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A release newer than the running program.
struct Update {
  std::string version;          // the new version, as the manifest writes it
  std::string current_version;  // the running program's
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
  nlohmann::json raw_manifest;
  // This user may not replace the program file: its install will be refused,
  // the system's package manager brings the update.
  bool package_managed = false;
};

struct DownloadEvent {
  // Connecting: the package is asked for, every refusal that needs no byte of
  // it is behind; from here until Finished a failure is the download's.
  enum class Kind { Connecting, Started, Progress, Finished };
  Kind kind;
  std::optional<uint64_t> content_length;  // Started: the announced size, when there is one
  uint64_t chunk_length = 0;               // Progress: bytes in this chunk
};
using DownloadListener = std::function<void(const DownloadEvent&)>;

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);

  // Asks the endpoints in order for the manifest and answers the release when it
  // is newer than the running program, else nullopt (a downgrade is no update).
  // The answer becomes the pending update that download_and_install() takes.
  // A manifest with no package for this platform is no update unless its
  // version is newer; then it is unusable. Blocks; thread-safe. Throws
  // UpdateError when no endpoint gives a usable manifest.
  std::optional<Update> check();

  // Installs the pending update of the last check(); throws UpdateError when
  // there is none. See the other overload.
  void download_and_install(const DownloadListener& listener);

  // Downloads `update`, reporting Connecting as the package is asked for,
  // Started with its first byte, Progress per received chunk and Finished once
  // it is whole to `listener` (on the calling thread), then verifies and installs
  // it. Returns once the new program is in place. Only one install runs at a
  // time in the process: a call while another runs is refused at once. Throws
  // UpdateError; the installed program is then unchanged.
  void download_and_install(const Update& update, const DownloadListener& listener);

  // Stops the running transfers and refuses later ones: each fails with an
  // UpdateError ending "cancelled", and an install removes its new file. Any thread.
  void cancel();

  const UpdaterSettings& settings() const { return settings_; }

 private:
  UpdaterSettings settings_;
  std::atomic<bool> cancelled_{false};
  std::mutex pending_mutex_;
  std::optional<Update> pending_;
};

// The answer of the page's update check: null, or
// {"version", "currentVersion", "date", "body", "rawJson", "packageManaged"} (date and body
// may be null).
nlohmann::json check_answer(const std::optional<Update>& update);

// A download event as the page's channel receives it:
// {"event":"Connecting"}, {"event":"Started","data":{"contentLength":n|null}},
// {"event":"Progress","data":{"chunkLength":n}} or {"event":"Finished"}.
nlohmann::json channel_message(const DownloadEvent& event);

}  // namespace kovi::updater
