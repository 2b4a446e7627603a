// Screen-region capture into a PNG file for the single-image command.
//
// The capture tool is the platform's interactive region grabber: on macOS
// `screencapture -i -s FILE`; elsewhere `slurp` (the region) then `grim -g
// GEOMETRY FILE` under Wayland, and `maim -s FILE` under X11. Each runs with an
// argument vector from the search path, with a time limit.
#pragma once

#include "core/commands/command_context.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace kovi {

// Hides the window "main" (when there is one), waits 200 ms, lets the user
// capture a region into a new file "screenshot_<ms>.png" in the temporary
// directory, shows and focuses the window again and answers the file's path.
// Fails with "Failed to run <tool>: " + cause, "Screenshot cancelled or
// failed" (the tool failed), "Screenshot was cancelled" (nothing captured) or
// "Task failed: " + cause. The file of a capture is the caller's; nothing is
// left behind by a failed one.
boost::asio::awaitable<std::string> take_screenshot(std::shared_ptr<CommandContext> context);

}  // namespace kovi
