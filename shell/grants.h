// The plugin operations that the page may call, and the scopes they act within.
//
// A call names an application command ("get_settings") or a plugin operation
// ("plugin:dialog|open"). Plugin operations run only when an entry grants them
// to the calling window for the calling page; application commands are not
// tested (check_app_commands() is false). The list is fixed data, built once
// with the application context and read-only afterwards, so any thread may
// query it.
#pragma once

#include "core/base/json_form.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kovi::shell {

// A pattern over window or webview labels that must match the whole label,
// letter case included: "*" matches any run, "?" one character, "[...]" one of
// a set ("[!...]" none of it). Parsing fails on an empty pattern or an
// unterminated set.
class LabelPattern {
 public:
  // Throws std::invalid_argument naming the pattern when it does not parse.
  static LabelPattern parse(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  explicit LabelPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Glob matching used by the scopes: "*" matches any run of characters, "/"
// included; everything else matches itself.
bool glob_matches(std::string_view pattern, std::string_view text);

enum class PageContext { kLocal, kRemote };

struct GrantEntry {
  PageContext context = PageContext::kLocal;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  std::optional<std::string> scope_key;
};

struct Scope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// A call of the page split into its parts: "plugin:<plugin>|<operation>" is a
// plugin call; every other name is an application command.
struct CallName {
  bool plugin_call = false;
  std::string plugin;     // empty for an application command
  std::string operation;  // the command's name for an application command
};
CallName parse_call_name(std::string_view cmd);

class GrantedCommandList {
 public:
  // The list of this application: every granted operation for the window "main"
  // and the local page, nothing denied, scopes for "fs" and "opener". Throws
  // std::invalid_argument when a window pattern does not parse.
  static GrantedCommandList build();

  // The entries granting `command` ("plugin:<plugin>|<operation>", compared
  // whole and exactly) to the window and webview labels for the page; empty
  // when nothing matches or the command is denied.
  std::vector<const GrantEntry*> resolve(std::string_view command, std::string_view window_label,
                                         std::string_view webview_label, bool local_page) const;
  bool check_app_commands() const { return check_app_commands_; }
  // The scope the plugin applies to all its operations, or nullptr.
  const Scope* plugin_scope(std::string_view plugin) const;

  // Every granted command name, in order.
  std::vector<std::string> allowed_commands() const;

  void allow(std::string command, GrantEntry entry);
  void deny(std::string command) { denied_.emplace_back(std::move(command)); }
  void set_plugin_scope(std::string plugin, Scope scope);

 private:
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed_;
  std::vector<std::string> denied_;
  std::map<std::string, Scope, std::less<>> plugin_scopes_;
  bool check_app_commands_ = false;
};

// The opener's test of an address: allowed when it matches a "url" entry of the
// scope's allow list, no entry of its deny list, and the call names no
// particular application to open it with.
bool opener_url_allowed(const Scope* scope, std::string_view url, bool names_application);

}  // namespace kovi::shell
