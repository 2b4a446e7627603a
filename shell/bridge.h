// The shell's side of the page <-> shell bridge.
//
// The page posts {cmd, args}; cmd is an application command ("get_settings")
// or a plugin operation ("plugin:dialog|open"). Bridge::handle() answers only
// our own page; it tests plugin operations against the granted list, hands
// granted ones to their plugin with the plugin's scope and application
// commands to the core's dispatcher, and answers the call exactly once.
//
// Shell to page: events, channel messages and pasted images become calls of
// window.__KOVI_BRIDGE__ in script texts built only by the JSON library, pure
// ASCII, so no text can end a string early or run as script.
//
// GTK-free: the window layer supplies the page's address and a way to run
// script, and marshals answers to its main thread itself.
#pragma once

#include "core/base/json_form.h"
#include "core/commands/dispatcher.h"  // CommandResult, Responder
#include "file_grants.h"
#include "grants.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kovi::shell {

// Who made a call.
struct CallOrigin {
  std::string window_label;
  std::string webview_label;
  std::string page_uri;  // the address of the main frame's page
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Runs `operation` and returns true, answering through `reply` exactly once
  // (now or later); returns false, without answering, for an operation the
  // plugin does not have. `scope` is the plugin's scope or nullptr.
  virtual bool invoke(const std::string& operation, const Json& args, const Scope* scope,
                      Responder reply) = 0;
};

// The core's dispatcher as the bridge sees it (see CommandDispatcher::dispatch).
using AppDispatch = std::function<bool(std::string_view command, const Json& args, Responder)>;

// Listeners the page registered for events; ids are per process and never reused.
class EventListeners {
 public:
  uint64_t listen(const std::string& event);
  void unlisten(const std::string& event, uint64_t id);
  bool listened(std::string_view event) const;
  // A new document starts with no listeners.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<uint64_t, bool>, std::less<>> by_event_;
  uint64_t next_id_ = 1;
};

class Bridge {
 public:
  explicit Bridge(const GrantedCommandList& grants, FileGrants& files)
      : grants_(grants), files_(files) {}

  void set_app_dispatch(AppDispatch dispatch) { dispatch_ = std::move(dispatch); }
  void add_plugin(const std::string& name, std::shared_ptr<Plugin> plugin);

  // Handles one message of the page. `reply` is called exactly once, possibly on
  // another thread (asynchronous commands answer from the core's runtime).
  void handle(const Json& message, const CallOrigin& origin, Responder reply);

 private:
  void handle_app_command(const std::string& cmd, const Json& args, Responder reply);

  const GrantedCommandList& grants_;
  FileGrants& files_;
  AppDispatch dispatch_;
  std::map<std::string, std::shared_ptr<Plugin>, std::less<>> plugins_;
};

// The failure texts of the bridge.
std::string not_allowed_message(std::string_view cmd);
std::string not_found_message(std::string_view cmd);

// Pure-ASCII JSON text of `value`: non-ASCII (U+2028 included) as \u escapes,
// invalid UTF-8 as U+FFFD, integers beyond 2^53 as decimal strings.
std::string ascii_json(const Json& value);

// window.__KOVI_BRIDGE__.emit(<event>, <payload>); `payload_json` is the core's
// JSON text (a text that does not parse is sent as a JSON string).
std::string event_script(std::string_view event, std::string_view payload_json);
// window.__KOVI_BRIDGE__.channel(<id>, <message>)
std::string channel_script(uint64_t id, const Json& message);
// window.__KOVI_BRIDGE__.pasteImage(<data URL>)
std::string paste_image_script(std::string_view data_url);

}  // namespace kovi::shell
