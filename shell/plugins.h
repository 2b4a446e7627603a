// The plugins the page calls, in the order the start routine adds them:
// opener, dialog, clipboard, file system, shell, updater, process; and the
// shell's built-in groups app and event.
//
// Each plugin reads its arguments from the call's JSON object and answers with
// JSON or a failure text; the desktop itself (dialogs, clipboard, browser, file
// manager, relaunch) is behind DesktopServices, so the plugins run on the main
// thread with any implementation of it.
#pragma once

#include "bridge.h"
#include "context.h"
#include "desktop_services.h"
#include "file_grants.h"
#include "updater/update_hook.h"

#include <memory>

namespace kovi::shell {

// Sends a JSON message to the page's channel `id` (from any thread).
using ChannelSink = std::function<void(uint64_t id, Json message)>;

struct PluginHost {
  const AppContext* context = nullptr;
  DesktopServices* desktop = nullptr;
  FileGrants* files = nullptr;
  EventListeners* listeners = nullptr;
  // Delivers an event that the page emitted to the page's own listeners.
  std::function<void(std::string event, std::string payload_json)> deliver_event;
  ChannelSink channel;
  std::shared_ptr<UpdateService> updater;
};

// Adds every plugin to `bridge`. `host` must outlive the bridge.
void add_plugins(Bridge& bridge, const PluginHost& host);

// The dialog filters of a call: [{name, extensions:[..]}]; malformed entries are
// an argument error (std::invalid_argument with the reason).
std::vector<FileFilter> read_filters(const Json& args);

}  // namespace kovi::shell
