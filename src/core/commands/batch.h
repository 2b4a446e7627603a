// The batch pipeline: list entries for picked files (get_batch_file_info) and
// the run over images and PDF pages (batch_ocr_files) with its
// "batch-file-progress" events and one history record.
#pragma once

#include "core/commands/command_context.h"
#include "core/recognition/pdf_pages.h"
#include "core/store/records.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kovi {

// A Pending entry for `path`: type by extension ("pdf" in any case is a PDF),
// page count for a PDF (1 when counting fails). Its id is "<ms>_" + the first
// 10 characters of the name; ids made in one process never repeat (a second
// id in the same millisecond takes the next one). Fails with "File not
// found: " + path.
BatchFileItem get_batch_file_info(std::string_view path, const PdfOptions& pdf = {});

// The last component of `path` as text, "unknown" when there is none.
std::string batch_file_name(std::string_view path);

// Runs the batch: each entry in order, images whole and PDFs page by page,
// stopping before the next file or page once the cancel flag is set; entries
// whose file is gone are skipped. Answers the entries reached in their final
// state and stores them as one history record. Fails with "Model not loaded",
// or with "A batch is already running" while another batch runs.
boost::asio::awaitable<std::vector<BatchFileItem>> batch_ocr_files(std::shared_ptr<CommandContext> context,
                                                                   std::vector<BatchFileItem> files, TaskType task);

}  // namespace kovi
