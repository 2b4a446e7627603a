/*
 * Routes the page's messages to plugins or to the core's dispatcher, and builds the scripts that
 * carry data back to the page. A message has to pass the checks of its shape, the page's address
 * and the grants, in that order, before a command runs; a refusal at any of them is itself the
 * answer. In the other direction, events, channel messages and pasted images all go through
 * ascii_json into one guarded call of the page's bridge object. The listener table stands apart
 * from both paths and has its own lock.
 */
#include "bridge.h"

#include "scheme.h"

#include <cmath>

namespace kovi::shell {
namespace {

// Above this, neighbouring integers share a double: 2^53 + 1 would arrive as 2^53.
constexpr int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

// Integers the page's numbers cannot hold exactly travel as decimal strings.
Json page_safe(const Json& value) {
  // Unsigned values must be tested first, because is_number_integer() is true for them as well.
  // Read as int64_t, 18446744073709551615 would become -1 and pass the range test below.
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    return n > static_cast<uint64_t>(kMaxSafeInteger) ? Json(std::to_string(n)) : value;
  }
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    return (n > kMaxSafeInteger || n < -kMaxSafeInteger) ? Json(std::to_string(n)) : value;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(page_safe(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = page_safe(it.value());
    return out;
  }
  return value;
}

// Both parameters go into the script unescaped: `function` has to be a plain identifier and
// `arguments` finished script text, as ascii_json gives. If the page has not set up its bridge
// object, the script does nothing.
std::string bridge_call(std::string_view function, const std::string& arguments) {
  return "(function(){var b=window.__KOVI_BRIDGE__;if(b&&typeof b." + std::string(function) +
         "==='function')b." + std::string(function) + "(" + arguments + ");})();";
}

}  // namespace

uint64_t EventListeners::listen(const std::string& event) {
  std::lock_guard lock(mutex_);
  const uint64_t id = next_id_++;
  by_event_[event][id] = true;
  return id;
}

void EventListeners::unlisten(const std::string& event, uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto found = by_event_.find(event);
  if (found == by_event_.end()) return;
  found->second.erase(id);
  // An event's entry goes with its last listener, since listened() looks only for the key and
  // would otherwise keep saying yes.
  if (found->second.empty()) by_event_.erase(found);
}

bool EventListeners::listened(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return by_event_.find(event) != by_event_.end();
}

void EventListeners::clear() {
  std::lock_guard lock(mutex_);
  // next_id_ is left alone, so a late unlisten() with an id from the previous document cannot
  // remove a listener of the new one.
  by_event_.clear();
}

std::string not_allowed_message(std::string_view cmd) {
  return std::string(cmd) + " not allowed for this window and page";
}

std::string not_found_message(std::string_view cmd) {
  return CommandDispatcher::unknown_command_message(cmd);
}

void Bridge::add_plugin(const std::string& name, std::shared_ptr<Plugin> plugin) {
  plugins_[name] = std::move(plugin);
}

void Bridge::handle(const Json& message, const CallOrigin& origin, Responder reply) {
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    reply(CommandResult::failure("invalid call: expected an object {cmd, args} with a text cmd"));
    return;
  }
  const std::string cmd = message["cmd"].get<std::string>();
  // Missing and null args both become an empty object, so commands need not tell them apart.
  const Json args = message.contains("args") && !message["args"].is_null() ? message["args"]
                                                                           : Json::object();
  // Only our own page reaches the shell; anything else learns nothing else.
  if (!is_local_uri(origin.page_uri)) {
    reply(CommandResult::failure(not_allowed_message(cmd)));
    return;
  }
  const CallName name = parse_call_name(cmd);
  if (!name.plugin_call) {
    // Application commands are held against the grants only when the list asks for it; plugin
    // operations below are always checked.
    if (grants_.check_app_commands() &&
        grants_.resolve(cmd, origin.window_label, origin.webview_label, true).empty()) {
      reply(CommandResult::failure(not_allowed_message(cmd)));
      return;
    }
    handle_app_command(cmd, args, std::move(reply));
    return;
  }
  if (grants_.resolve(cmd, origin.window_label, origin.webview_label, true).empty()) {
    reply(CommandResult::failure(not_allowed_message(cmd)));
    return;
  }
  const auto plugin = plugins_.find(name.plugin);
  // `reply` is passed as a copy because it is still needed if invoke() returns false. By its
  // contract invoke() has not answered in that case, so the failure below is the only answer.
  if (plugin == plugins_.end() ||
      !plugin->second->invoke(name.operation, args, grants_.plugin_scope(name.plugin), reply)) {
    reply(CommandResult::failure(not_found_message(cmd)));
  }
}

void Bridge::handle_app_command(const std::string& cmd, const Json& args, Responder reply) {
  // The core writes an export wherever it is told; the shell lets it write only
  // where the user chose in this run's save dialog, once.
  if (cmd == "export_result" && args.is_object() && args.contains("filePath") &&
      args["filePath"].is_string()) {
    const std::string path = args["filePath"].get<std::string>();
    // This has to come before the dispatch, so that a path not chosen in the dialog never reaches
    // the core.
    if (!files_.take_export(path)) {
      reply(CommandResult::failure("Failed to create file: " + path +
                                   " was not chosen in the save dialog"));
      return;
    }
  }
  // With no dispatcher set, the command counts as not found instead of calling an empty
  // std::function, which would throw.
  if (!dispatch_ || !dispatch_(cmd, args, reply)) {
    reply(CommandResult::failure(not_found_message(cmd)));
  }
}

std::string ascii_json(const Json& value) {
  std::string text = page_safe(value).dump(-1, ' ', true, Json::error_handler_t::replace);
  // "</" occurs only inside strings; "<\/" reads the same and can never close a
  // script element, should a text ever be placed in a document.
  for (size_t at = text.find("</"); at != std::string::npos; at = text.find("</", at + 3)) {
    // Two characters become three, and the search resumes behind them: "</b>" turns into "<\/b>".
    text.replace(at, 2, "<\\/");
  }
  return text;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The core's payloads are valid JSON; anything else still arrives, as text,
  // with bytes that are not UTF-8 replaced by U+FFFD.
  Json payload;
  try {
    payload = Json::parse(payload_json);
  } catch (const Json::exception&) {
    // Parsing fails on bytes that are not UTF-8 as well as on bad syntax. Dumping the raw text as
    // a JSON string with replacement and reading it back gives the same text with those bytes
    // replaced.
    const std::string valid = Json::parse(Json(std::string(payload_json))
                                              .dump(-1, ' ', false, Json::error_handler_t::replace))
                                  .get<std::string>();
    try {
      // The second attempt keeps the structure of a payload whose only defect was its bytes: an
      // object with one bad byte in a string still arrives as an object. Plain text such as hello
      // fails again and is sent as a string.
      payload = Json::parse(valid);
    } catch (const Json::exception&) {
      payload = valid;
    }
  }
  // The event name is wrapped as a JSON string, not parsed, so it reaches the script quoted and
  // escaped.
  return bridge_call("emit", ascii_json(std::string(event)) + "," + ascii_json(payload));
}

std::string channel_script(uint64_t id, const Json& message) {
  // The id goes through the same integer rule, so one above 9007199254740991 would reach the page
  // as a string.
  return bridge_call("channel", ascii_json(id) + "," + ascii_json(message));
}

std::string paste_image_script(std::string_view data_url) {
  return bridge_call("pasteImage", ascii_json(std::string(data_url)));
}

}  // namespace kovi::shell
