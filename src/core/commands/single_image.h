// Single-image OCR: ocr_image (an image file) and ocr_image_data (the image's
// bytes as Base64), with their "ocr-progress" events.
#pragma once

#include "core/commands/command_context.h"
#include "core/store/records.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace kovi {

// Emits "ocr-progress" {"detail", "progress", "stage"}; a failure to emit is ignored.
void emit_ocr_progress(AppHandle& app, uint32_t progress, const std::string& stage, const std::string& detail);

// Recognises the image file at `image_path` on the blocking pool and stores a
// history record of a success. "Model not loaded", "Image not found: " + path
// and "OCR failed: " + the engine's message are answered as an OcrResult with
// success false; the call itself fails only with "Task failed: " + the cause.
boost::asio::awaitable<OcrResult> ocr_image(std::shared_ptr<CommandContext> context, std::string image_path,
                                            TaskType task);

// Decodes strict Base64 `image_data` into a new temporary file
// "ocr_temp_<ms>.png", runs ocr_image on it and removes the file. Fails with
// "Failed to decode: " + the decoder's message (nothing written), "Failed to
// save temp: " + the system's error, or as ocr_image fails.
boost::asio::awaitable<OcrResult> ocr_image_data(std::shared_ptr<CommandContext> context, std::string image_data,
                                                 TaskType task);

}  // namespace kovi
