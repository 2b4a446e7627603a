// Downloading a model file from the model hub, resumably.
//
// The body streams into "<file name>.downloading" in `models`; an interrupted
// download is resumed with a Range request from the partial file's size. Only a
// file that begins with the GGUF magic and ends at exactly the size its server
// declares (the total of a 206's Content-Range, the length of a 200; the
// published size when it declares none) is renamed to the final file name and
// reported "done"; anything shorter stays for a later resume. A resumed answer
// for a file of another size than the one the partial file was begun against
// starts over from byte 0.
//
// Progress goes out as "model-download-progress" events: one "connecting", a
// "downloading" at most every 100 ms while the body arrives, and "done".
#pragma once

#include "core/base/app_handle.h"
#include "core/models/model_hub.h"
#include "core/store/records.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kovi {

struct DownloadSettings {
  ModelHub hub = model_hub_from_environment();
  // A connection that delivers no byte for this long fails ("Download error: ").
  std::chrono::seconds stall_timeout{60};
  // The published size of each variant's file: the total the events show, and
  // the size a body is held to when its server declares none. Empty means
  // kModelFiles; tests use small files through it.
  std::function<uint64_t(ModelVariant)> published_size;
  // The clock of the event throttle; empty means std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Downloads `variant` and answers the final path as text. Blocks the calling
// thread for the whole transfer; thread-safe. When the final file exists it is
// answered at once without a request or event.
//
// Failures throw CommandError: the texts of get_models_dir; "Download already in
// progress: " + variant while another call downloads it; "Failed to create
// client: ", "Failed to connect: " (no response, refused redirect), "Download
// failed: HTTP " + status and reason, "Failed to open file: ", "Failed to create
// file: ", "Write error: ", "Download error: " (broken or stalled body, or a
// body longer or shorter than the declared size), "Failed to finalize: ", each
// followed by the cause; "Download failed: " when the server's answers declare
// different sizes within one call, or its file is not a GGUF model file.
std::string download_model_file(AppHandle& app, ModelVariant variant,
                                const DownloadSettings& settings);

}  // namespace kovi
