/*
 * Answers the page's plugin calls. Each factory builds a table of named operations, closures over
 * what they need from the host, and add_plugins registers the tables with the bridge. A call
 * enters TablePlugin::invoke, which looks up the operation, wraps the JSON in a CallArgs and runs
 * the closure; the closure replies itself or hands the responder to a desktop or updater callback.
 * The dialog and fs plugins are tied together through the shared FileGrants: dialogs record the
 * paths the user chose, and the fs operations check against that record.
 */
#include "plugins.h"

#include "core/store/file_io.h"

#include <filesystem>
#include <stdexcept>

namespace kovi::shell {
namespace {

namespace fs = std::filesystem;

// Thrown by CallArgs::fail. Since it is a std::exception, TablePlugin::invoke turns it into a
// failure reply that carries its text.
class ArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Readers of one call's arguments; a failure names the key and the call.
class CallArgs {
 public:
  // The arguments are held by reference, so a CallArgs must not outlive the call's JSON.
  // Operations that finish in a callback copy out the values they need first.
  CallArgs(std::string call, const Json& args) : call_(std::move(call)), args_(args) {}

  // Null counts as absent, and arguments that are not an object count as having no keys. The
  // checks run in this order so that a key is read only after it is known to exist.
  bool has(const char* key) const {
    return args_.is_object() && args_.contains(key) && !args_[key].is_null();
  }
  std::string text(const char* key) const {
    if (!has(key)) fail(key, "missing required key " + std::string(key));
    if (!args_[key].is_string()) fail(key, "expected a string");
    return args_[key].get<std::string>();
  }
  // The fallback covers a missing or null key, not a wrong type: with "title": 5 the call fails
  // rather than getting the fallback.
  std::string text_or(const char* key, std::string fallback) const {
    return has(key) ? text(key) : fallback;
  }
  // An absent flag is false, but a present one must be a real boolean; the string "true" is an
  // argument error.
  bool flag(const char* key) const {
    if (!has(key)) return false;
    if (!args_[key].is_boolean()) fail(key, "expected a boolean");
    return args_[key].get<bool>();
  }
  // Refuses -1, 3.5 and the string "3" alike, so a bad id never wraps or gets rounded into another
  // number.
  uint64_t id(const char* key) const {
    if (!has(key)) fail(key, "missing required key " + std::string(key));
    if (!args_[key].is_number_unsigned()) fail(key, "expected a non-negative integer");
    return args_[key].get<uint64_t>();
  }
  const Json& raw() const { return args_; }

  // For a listen call without its event the text reads: invalid args `event` for command
  // `plugin:event|listen`: missing required key event.
  [[noreturn]] void fail(const char* key, const std::string& reason) const {
    throw ArgumentError("invalid args `" + std::string(key) + "` for command `" + call_ + "`: " +
                        reason);
  }

 private:
  std::string call_;
  const Json& args_;
};

// A plugin built from a table of operations; argument errors become the call's failure.
class TablePlugin : public Plugin {
 public:
  using Operation = std::function<void(const CallArgs&, const Scope*, Responder)>;

  TablePlugin(std::string name, std::map<std::string, Operation> operations)
      : name_(std::move(name)), operations_(std::move(operations)) {}

  // False means that the operation is unknown, and then `reply` has not been called. True means
  // that the operation was found, even if it failed.
  bool invoke(const std::string& operation, const Json& args, const Scope* scope,
              Responder reply) override {
    const auto found = operations_.find(operation);
    if (found == operations_.end()) return false;
    try {
      // This CallArgs is a temporary that dies at the end of the statement, so no callback may
      // capture it. `reply` is passed as a copy, which keeps it usable in the handler below.
      found->second(CallArgs("plugin:" + name_ + "|" + operation, args), scope, reply);
    } catch (const std::exception& e) {
      // Reached only by exceptions thrown before the operation returns. A callback that the
      // desktop runs later is outside this try and has to report its failures through its own
      // responder.
      reply(CommandResult::failure(e.what()));
    }
    return true;
  }

 private:
  std::string name_;
  std::map<std::string, Operation> operations_;
};

// Without an argument the reply is JSON null, used by operations that have nothing to return.
CommandResult ok(Json value = nullptr) { return CommandResult::success(std::move(value)); }
CommandResult failed(std::string text) { return CommandResult::failure(std::move(text)); }

// An unknown kind, such as "question", falls back to info instead of failing the call; a kind that
// is not a string is still an argument error.
MessageKind message_kind(const CallArgs& a) {
  const std::string kind = a.text_or("kind", "info");
  if (kind == "warning") return MessageKind::kWarning;
  if (kind == "error") return MessageKind::kError;
  return MessageKind::kInfo;
}

std::shared_ptr<Plugin> app_plugin(const PluginHost& host) {
  // The closures below capture the context itself by reference and read it at call time, so it
  // must live as long as the plugin.
  const AppContext& c = *host.context;
  return std::make_shared<TablePlugin>(
      "app", std::map<std::string, TablePlugin::Operation>{
                 {"name", [&c](const CallArgs&, const Scope*, Responder r) { r(ok(c.package.name)); }},
                 {"version",
                  [&c](const CallArgs&, const Scope*, Responder r) { r(ok(c.package.version.text())); }},
                 {"identifier",
                  [&c](const CallArgs&, const Scope*, Responder r) { r(ok(c.config.identifier)); }},
                 // Not installed from a package: no bundle type to report.
                 {"bundle_type", [](const CallArgs&, const Scope*, Responder r) { r(ok()); }},
                 {"shell_version",
                  [&c](const CallArgs&, const Scope*, Responder r) { r(ok(c.package.version.text())); }},
             });
}

std::shared_ptr<Plugin> event_plugin(const PluginHost& host) {
  EventListeners* listeners = host.listeners;
  auto deliver = host.deliver_event;
  auto emit = [deliver](const CallArgs& a, const Scope*, Responder r) {
    const std::string event = a.text("event");
    // The payload travels as JSON text. A missing payload and an explicit null both arrive as
    // "null", so listeners cannot tell them apart.
    deliver(event, a.has("payload") ? to_compact_json(a.raw()["payload"]) : "null");
    r(ok());
  };
  return std::make_shared<TablePlugin>(
      "event",
      std::map<std::string, TablePlugin::Operation>{
          {"listen", [listeners](const CallArgs& a, const Scope*,
                                 Responder r) { r(ok(listeners->listen(a.text("event")))); }},
          {"unlisten",
           [listeners](const CallArgs& a, const Scope*, Responder r) {
             listeners->unlisten(a.text("event"), a.id("id"));
             r(ok());
           }},
          {"emit", emit},
          // One window: every target is the page itself.
          {"emit_to", emit},
      });
}

std::shared_ptr<Plugin> dialog_plugin(const PluginHost& host) {
  DesktopServices* desktop = host.desktop;
  FileGrants* files = host.files;
  // Makes one operation per button set; the three dialogs differ only in the buttons and in
  // whether an answer is sent back.
  auto message_box = [desktop](std::string buttons) {
    return [desktop, buttons](const CallArgs& a, const Scope*, Responder r) {
      MessageOptions options;
      options.message = a.text("message");
      options.title = a.text_or("title", "");
      options.kind = message_kind(a);
      options.buttons = buttons;
      options.ok_label = a.text_or("okLabel", "");
      options.cancel_label = a.text_or("cancelLabel", "");
      // With "ok_cancel" and "yes_no" the page gets true or false. With "ok" there is nothing to
      // choose, so the result is dropped and the reply is null.
      const bool answers = buttons != "ok";
      desktop->message_dialog(options, [r, answers](bool yes) {
        r(answers ? ok(yes) : ok());
      });
    };
  };
  return std::make_shared<TablePlugin>(
      "dialog",
      std::map<std::string, TablePlugin::Operation>{
          {"open",
           [desktop, files](const CallArgs& a, const Scope*, Responder r) {
             OpenDialogOptions options;
             options.multiple = a.flag("multiple");
             options.directory = a.flag("directory");
             options.title = a.text_or("title", "");
             options.default_path = a.text_or("defaultPath", "");
             options.filters = read_filters(a.raw());
             // Copied out because the callback may run after `options` and `a` are gone.
             const bool multiple = options.multiple;
             desktop->open_dialog(options, [r, files, multiple](
                                               std::optional<std::vector<std::string>> picked) {
               // No value means that nothing was chosen: the page gets null, not a failure, and no
               // path is granted.
               if (!picked) return r(ok());
               Json paths = Json::array();
               for (const std::string& path : *picked) {
                 // The grant is recorded before the reply, so the page can use a path in an fs
                 // call as soon as it receives it.
                 files->add_picked(path);
                 paths.push_back(path);
               }
               // The request decides the shape of the answer, not the number of paths: one pick
               // with `multiple` gives ["/a"], without it "/a". An empty pick gives [] or null.
               if (multiple) return r(ok(paths));
               r(ok(paths.empty() ? Json(nullptr) : paths[0]));
             });
           }},
          {"save",
           [desktop, files](const CallArgs& a, const Scope*, Responder r) {
             SaveDialogOptions options;
             options.title = a.text_or("title", "");
             options.default_path = a.text_or("defaultPath", "");
             options.filters = read_filters(a.raw());
             desktop->save_dialog(options, [r, files](std::optional<std::string> chosen) {
               if (!chosen) return r(ok());
               // As with open, the grant comes before the reply; the path goes through add_saved
               // rather than add_picked, so the two kinds of grant are entered separately.
               files->add_saved(*chosen);
               r(ok(*chosen));
             });
           }},
          {"confirm", message_box("ok_cancel")},
          {"ask", message_box("yes_no")},
          {"message", message_box("ok")},
      });
}

std::shared_ptr<Plugin> clipboard_plugin(const PluginHost& host) {
  DesktopServices* desktop = host.desktop;
  return std::make_shared<TablePlugin>(
      "clipboard-manager",
      std::map<std::string, TablePlugin::Operation>{
          {"write_text",
           [desktop](const CallArgs& a, const Scope*, Responder r) {
             // The returned optional holds the error text, so a value here means failure and an
             // empty optional means success.
             const auto error = desktop->write_clipboard_text(a.text("text"));
             r(error ? failed("Failed to write to the clipboard: " + *error) : ok());
           }},
          {"read_text",
           [desktop](const CallArgs&, const Scope*, Responder r) {
             // No value becomes a failure, while an empty string counts as text and is returned as
             // it is.
             desktop->read_clipboard_text([r](std::optional<std::string> text) {
               r(text ? ok(*text) : failed("The clipboard holds no text"));
             });
           }},
      });
}

// The file-system plugin reaches only what this run's dialogs handed out.
std::shared_ptr<Plugin> fs_plugin(const PluginHost& host) {
  FileGrants* files = host.files;
  // All operations of this plugin take their path through here, so a path that was not granted
  // throws before the disk is touched, and invoke reports it to the page.
  auto checked = [files](const CallArgs& a) {
    const std::string path = a.text("path");
    if (!files->reachable(path)) throw std::runtime_error("forbidden path: " + path);
    // Use the path as it was checked: the kernel would resolve "x/.." through x.
    return FileGrants::normal(path);
  };
  // Shared by both read operations, which differ only in how they send the bytes: as one string or
  // as an array of numbers.
  auto read_whole = [](const fs::path& path) {
    std::error_code error;
    auto bytes = read_whole_file(path, error);
    if (!bytes) throw std::runtime_error("failed to read " + path.string() + ": " + error_text(error));
    return *bytes;
  };
  return std::make_shared<TablePlugin>(
      "fs",
      std::map<std::string, TablePlugin::Operation>{
          {"exists",
           [checked](const CallArgs& a, const Scope*, Responder r) {
             std::error_code error;
             // With an error code passed in, a failed lookup answers false instead of throwing. A
             // forbidden path still fails the call, because checked throws first.
             r(ok(fs::exists(checked(a), error)));
           }},
          {"read_text_file",
           [checked, read_whole](const CallArgs& a, const Scope*, Responder r) {
             r(ok(read_whole(checked(a))));
           }},
          {"read_file",
           [checked, read_whole](const CallArgs& a, const Scope*, Responder r) {
             const std::string bytes = read_whole(checked(a));
             Json out = Json::array();
             // The loop variable is unsigned so that bytes above 127 keep their value: 0xFF goes
             // out as 255, not -1.
             for (unsigned char c : bytes) out.push_back(c);
             r(ok(std::move(out)));
           }},
          {"read_dir",
           [checked](const CallArgs& a, const Scope*, Responder r) {
             Json entries = Json::array();
             // A missing or unreadable directory throws here and becomes the call's failure. The
             // entries come in no particular order. isDirectory and isFile follow symbolic links,
             // so a link to a directory has both isDirectory and isSymlink true.
             for (const auto& entry : fs::directory_iterator(checked(a))) {
               entries.push_back(Json{{"name", entry.path().filename().string()},
                                      {"isDirectory", entry.is_directory()},
                                      {"isFile", entry.is_regular_file()},
                                      {"isSymlink", entry.is_symlink()}});
             }
             r(ok(std::move(entries)));
           }},
          {"mkdir",
           [checked](const CallArgs& a, const Scope*, Responder r) {
             const fs::path path = checked(a);
             // Without `recursive` a missing parent throws and fails the call. A directory that
             // already exists is a success in both branches.
             if (a.flag("recursive")) {
               fs::create_directories(path);
             } else {
               fs::create_directory(path);
             }
             r(ok());
           }},
          {"write_text_file",
           [checked](const CallArgs& a, const Scope*, Responder r) {
             const fs::path path = checked(a);
             // `data` is read before the replacement starts, so a call without it fails and leaves
             // an existing file as it was.
             if (const auto error = replace_file_atomically(path, a.text("data"))) {
               return r(failed("failed to write " + path.string() + ": " + error_text(error)));
             }
             r(ok());
           }},
      });
}

// The answer to an opening by the desktop: null, or the failure with its cause.
std::function<void(std::optional<std::string>)> opened(Responder r) {
  return [r](std::optional<std::string> cause) { r(cause ? failed("Failed to open: " + *cause) : ok()); };
}

std::shared_ptr<Plugin> opener_plugin(const PluginHost& host) {
  DesktopServices* desktop = host.desktop;
  return std::make_shared<TablePlugin>(
      "opener",
      std::map<std::string, TablePlugin::Operation>{
          {"open_url",
           [desktop](const CallArgs& a, const Scope* scope, Responder r) {
             const std::string url = a.text("url");
             // Decided before the desktop is asked for anything. The last argument tells whether
             // the call names a program to open the address with; a null `with` counts as none.
             if (!opener_url_allowed(scope, url, a.has("with"))) {
               return r(failed("Not allowed to open url " + url));
             }
             desktop->open_uri(url, opened(r));
           }},
          {"reveal_item_in_dir",
           [desktop](const CallArgs& a, const Scope*, Responder r) {
             std::string path;
             // Only the first entry of `paths` is used: ["/a", "/b"] reveals "/a". If the list is
             // absent, empty or starts with something other than a string, `path` is required
             // instead.
             if (a.has("paths") && a.raw()["paths"].is_array() && !a.raw()["paths"].empty() &&
                 a.raw()["paths"][0].is_string()) {
               path = a.raw()["paths"][0].get<std::string>();
             } else {
               path = a.text("path");
             }
             std::error_code error;
             // A lookup that fails with an error is reported as a path that does not exist, rather
             // than thrown.
             if (!fs::exists(path, error)) return r(failed("Path does not exist: " + path));
             desktop->reveal_item(path, opened(r));
           }},
      });
}

// The shell plugin: opening follows the opener's rule for addresses; its scope
// names no program, so nothing may be executed.
std::shared_ptr<Plugin> shell_plugin(const PluginHost& host) {
  DesktopServices* desktop = host.desktop;
  // Looked up once, while the plugin is built, and used in place of the scope passed with the
  // call. The pointer must stay valid as long as the plugin.
  const Scope* addresses = host.context->authority.plugin_scope("opener");
  return std::make_shared<TablePlugin>(
      "shell",
      std::map<std::string, TablePlugin::Operation>{
          {"open",
           [desktop, addresses](const CallArgs& a, const Scope*, Responder r) {
             const std::string path = a.text("path");
             if (!opener_url_allowed(addresses, path, a.has("with"))) {
               return r(failed("Not allowed to open path " + path));
             }
             desktop->open_uri(path, opened(r));
           }},
          {"execute",
           [](const CallArgs& a, const Scope*, Responder r) {
             // Replies with a failure whatever the arguments are; the program's name is read only
             // for the text and may be missing.
             r(failed("Scoped command " + a.text_or("program", "") + " not found"));
           }},
      });
}

std::shared_ptr<Plugin> updater_plugin(const PluginHost& host) {
  // The shared pointer is copied into both closures, so the service lives at least as long as the
  // plugin.
  auto updater = host.updater;
  ChannelSink channel = host.channel;
  return std::make_shared<TablePlugin>(
      "updater",
      std::map<std::string, TablePlugin::Operation>{
          {"check", [updater](const CallArgs&, const Scope*, Responder r) { updater->check(r); }},
          {"download_and_install",
           [updater, channel](const CallArgs& a, const Scope*, Responder r) {
             // Read before the download starts, so a call without a channel fails with nothing
             // fetched. Progress messages go to this channel, while the final result goes through
             // the responder.
             const uint64_t id = a.id("onEvent");
             updater->download_and_install([channel, id](Json message) { channel(id, message); }, r);
           }},
      });
}

std::shared_ptr<Plugin> process_plugin(const PluginHost& host) {
  DesktopServices* desktop = host.desktop;
  return std::make_shared<TablePlugin>(
      "process", std::map<std::string, TablePlugin::Operation>{
                     {"restart",
                      [desktop](const CallArgs&, const Scope*, Responder r) {
                        // The reply goes first, so the page's call is answered before the restart
                        // is requested.
                        r(ok());
                        desktop->request_restart();
                      }},
                 });
}

}  // namespace

// A missing or null list means no filters. One malformed entry throws and fails the whole call
// instead of being skipped, so a dialog never opens with part of the requested filters.
std::vector<FileFilter> read_filters(const Json& args) {
  std::vector<FileFilter> filters;
  if (!args.is_object() || !args.contains("filters") || args["filters"].is_null()) return filters;
  const Json& list = args["filters"];
  if (!list.is_array()) throw std::invalid_argument("invalid args `filters`: expected a list");
  for (const Json& item : list) {
    if (!item.is_object() || !item.contains("extensions") || !item["extensions"].is_array()) {
      throw std::invalid_argument("invalid args `filters`: expected {name, extensions: [..]}");
    }
    FileFilter filter;
    // The name is optional: if it is missing or not a string, the filter keeps its default name,
    // unlike the extensions, which must be a list of strings.
    if (item.contains("name") && item["name"].is_string()) filter.name = item["name"];
    for (const Json& extension : item["extensions"]) {
      if (!extension.is_string()) {
        throw std::invalid_argument("invalid args `filters`: an extension is not a string");
      }
      filter.extensions.push_back(extension.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// The names given here are those the bridge registers. The name inside each factory only builds
// the command text of argument errors, so change the two together.
void add_plugins(Bridge& bridge, const PluginHost& host) {
  bridge.add_plugin("opener", opener_plugin(host));
  bridge.add_plugin("dialog", dialog_plugin(host));
  bridge.add_plugin("clipboard-manager", clipboard_plugin(host));
  bridge.add_plugin("fs", fs_plugin(host));
  bridge.add_plugin("shell", shell_plugin(host));
  bridge.add_plugin("updater", updater_plugin(host));
  bridge.add_plugin("process", process_plugin(host));
  bridge.add_plugin("app", app_plugin(host));
  bridge.add_plugin("event", event_plugin(host));
}

}  // namespace kovi::shell
