// Downloading a model file from the model hub, resumably.
//
// The body streams into "<file name>.downloading" in `models`; an interrupted
// download is resumed with a Range request from the partial file's size, and
// with an If-Range naming the validator (ETag, else Last-Modified) of the
// answer it was begun from, so that a changed file comes whole instead of being
// joined to the old one's beginning. Only a file that begins with the GGUF
// magic, ends at exactly the size its server declares (the total of a 206's
// Content-Range, the length of a 200; the published size when it declares
// none), and that the engine's GGUF reader reads whole (header, metadata,
// tensor directory, every tensor's data inside the file) is renamed to the
// final file name and reported "done"; anything shorter stays for a later
// resume. A partial file stays as it is until an answer that replaces it has
// shown the magic and a size that agrees with the call's other answers.
//
// Progress goes out as "model-download-progress" events: one "connecting", a
// "downloading" at most every 100 ms while the body arrives, and "done" with
// the bytes of the file written.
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
  // A connection that delivers no byte for this long fails ("Failed to connect: "
  // before the answer's head, "Download error: " after it), whatever came before.
  std::chrono::seconds stall_timeout{60};
  // The published size of each variant's file: the total the events show, and
  // the size a body is held to when its server declares none. Empty means
  // kModelFiles; tests use small files through it.
  std::function<uint64_t(ModelVariant)> published_size;
  // The clock of the event throttle; empty means std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Called on the calling thread when a call joins the running download of its
  // variant, before it waits; empty means nothing. Tests order their steps by it.
  std::function<void(ModelVariant)> on_join;
};

// Downloads `variant` and answers the final path as text. Blocks the calling
// thread for the whole transfer; thread-safe. When the final file exists it is
// answered at once without a request or event. A call while another call
// downloads the same variant joins that download: it blocks until it ends and
// answers its path or throws its exception, with no request or event of its own.
//
// Failures throw CommandError: the texts of get_models_dir; "Failed to create
// client: ", "Failed to connect: " (no response, refused redirect, silence
// before the answer), "HTTP " + status and reason, "Failed to open file: ",
// "Failed to create file: ", "Write error: ", "Download error: " (broken or
// stalled body, or a body longer or shorter than the declared size), "Failed to
// finalize: ", each followed by the cause; "The server's file changed size
// between requests, ..." when the answers of one call declare different sizes;
// "The server's file is not a GGUF model file" for a body without the magic;
// the GGUF reader's message for a finished file it cannot read, which is then
// removed. None begins with "Download failed: ", which the page puts before them.
std::string download_model_file(AppHandle& app, ModelVariant variant,
                                const DownloadSettings& settings);

}  // namespace kovi
