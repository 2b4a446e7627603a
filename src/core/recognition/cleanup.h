// Clean-up of the model's raw output into the text that is shown, stored and
// handed to agents.
#pragma once

#include <string>
#include <string_view>

namespace kovi {

// Removes the model's special-token strings ("<image_start>", "<image_end>",
// "<s>", "</s>", "<unk>", "<pad>", in that order, each in one pass), then its
// think, tool-call and tool-response blocks (closed ones, then an unclosed one
// up to the end of the text) and a stray call object of the form
// {name: "...", "arguments": {...}}; finally trims every line of Unicode white
// space, drops empty lines and joins the rest with single line feeds.
//
// Pure and thread-safe; never fails. Invalid UTF-8 in `raw` becomes U+FFFD.
std::string cleanup_ocr_result(std::string_view raw);

}  // namespace kovi
