/*
 * Decides which plugin operations a page may call and which addresses the opener may open.
 * GrantedCommandList::build turns the fixed table into one entry per operation, keyed by the full
 * "plugin:<plugin>|<operation>" name, and adds the plugin scopes. At call time resolve looks that
 * name up and tests the entry against the page and its labels, while opener_url_allowed tests an
 * address against a scope. Labels and addresses use two different matchers: label patterns know
 * "*", "?" and sets, scope globs only "*".
 */
#include "grants.h"

namespace kovi::shell {
namespace {

// The granted operations, by plugin. The nine built-in groups are granted whole;
// of the other plugins only what is listed. Two names of the file-system group
// name no operation of that plugin: they pass the test and then end as not found.
struct PluginGrants {
  // Both fields view string literals, which live as long as the program, so the table owns no
  // text.
  std::string_view plugin;
  std::vector<std::string_view> operations;
};

const std::vector<PluginGrants>& granted_operations() {
  // Built on the first call and kept, so the reference handed out stays valid.
  static const std::vector<PluginGrants> table = {
      {"app", {"name", "version", "identifier", "bundle_type", "shell_version", "register_listener",
               "remove_listener"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu", {"new", "create_default", "items", "get", "append", "prepend", "insert", "remove",
                "remove_at", "popup", "set_as_app_menu", "set_as_window_menu",
                "set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp", "text", "set_text",
                "is_enabled", "set_enabled", "is_checked", "set_checked", "set_accelerator",
                "set_icon"}},
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname",
                "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size",
                   "internal_toggle_devtools"}},
      {"window", {"get_all_windows", "available_monitors", "current_monitor", "primary_monitor",
                  "monitor_from_point", "cursor_position", "inner_position", "outer_position",
                  "inner_size", "outer_size", "scale_factor", "title", "theme", "is_always_on_top",
                  "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                  "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                  "is_resizable", "is_visible", "internal_toggle_maximize"}},
      {"clipboard-manager", {"read_text", "write_text"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"fs", {"exists", "mkdir", "read_dir", "read_file", "read", "read_text_file",
              "read_text_file_lines", "read_text_file_lines_next", "write_text_file", "meta",
              "scope"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"shell", {"open", "execute"}},
      {"updater", {"check", "download_and_install"}},
      {"process", {"restart"}},
  };
  return table;
}

// The position of the "]" that closes the set opened at `open`, or npos when the
// set is unterminated or empty.
size_t set_end(std::string_view p, size_t open) {
  size_t first = open + 1;
  if (first < p.size() && p[first] == '!') ++first;
  // The search starts at the first member, after any "!", so a "]" found right there means an
  // empty set: "[]" and "[!]" both give npos.
  const size_t close = p.find(']', first);
  return close == first ? std::string_view::npos : close;
}

// Takes the text between the brackets, such as "a-c" or "!a-c". Without members nothing is found,
// so a lone "!" would match every character; set_end keeps that form from getting here.
bool class_matches(std::string_view set, char c) {
  bool negate = !set.empty() && set.front() == '!';
  if (negate) set.remove_prefix(1);
  bool found = false;
  for (size_t i = 0; i < set.size(); ++i) {
    // A hyphen makes a range only with a character on both sides. "a-c" covers a, b and c, whereas
    // in "a-" the hyphen stands for itself.
    if (i + 2 < set.size() && set[i + 1] == '-') {
      found = found || (set[i] <= c && c <= set[i + 2]);
      i += 2;
    } else {
      found = found || set[i] == c;
    }
  }
  // Inequality of the two flags flips the result for a negated set.
  return found != negate;
}

// Matches label patterns: "*", "?" and "[...]" (already checked to be closed).
bool label_match(std::string_view p, std::string_view s) {
  if (p.empty()) return s.empty();
  if (p.front() == '*') {
    // Tries every length for the star, from nothing to the whole rest, so "*" also matches an
    // empty label.
    for (size_t skip = 0; skip <= s.size(); ++skip) {
      if (label_match(p.substr(1), s.substr(skip))) return true;
    }
    return false;
  }
  if (s.empty()) return false;
  if (p.front() == '?') return label_match(p.substr(1), s.substr(1));
  if (p.front() == '[') {
    // Relies on LabelPattern::parse having refused unclosed sets; the private constructor leaves
    // parse as the way to make a pattern from text. For "[a-c]x" close is 4, the set is "a-c" and
    // matching goes on at "x".
    const size_t close = set_end(p, 0);
    if (!class_matches(p.substr(1, close - 1), s.front())) return false;
    return label_match(p.substr(close + 1), s.substr(1));
  }
  return p.front() == s.front() && label_match(p.substr(1), s.substr(1));
}

}  // namespace

LabelPattern LabelPattern::parse(std::string_view text) {
  if (text.empty()) throw std::invalid_argument("empty window pattern");
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '[') continue;
    const size_t close = set_end(text, i);
    if (close == std::string_view::npos) {
      throw std::invalid_argument("unterminated set in window pattern \"" + std::string(text) + "\"");
    }
    // Continues behind the set, so a "[" inside it is an ordinary member and opens no second set.
    i = close;
  }
  return LabelPattern(std::string(text));
}

// Passing the whole label matters: label_match succeeds only when pattern and label run out
// together, so "main" does not match "main2".
bool LabelPattern::matches(std::string_view label) const { return label_match(text_, label); }

bool glob_matches(std::string_view p, std::string_view s) {
  // Iterative "*"-only glob with backtracking to the last star.
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    // The star is tested before equality; otherwise a "*" in the text would use up the pattern's
    // star as a plain character.
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it. With
      // "*ab" and "aab", "b" fails against the second "a", mark moves from 0 to 1, and "ab" then
      // matches to the end.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

CallName parse_call_name(std::string_view cmd) {
  constexpr std::string_view kPrefix = "plugin:";
  if (cmd.starts_with(kPrefix)) {
    const std::string_view rest = cmd.substr(kPrefix.size());
    const size_t bar = rest.find('|');
    if (bar != std::string_view::npos) {
      // Only the first bar splits: "plugin:a|b|c" gives the plugin "a" and the operation "b|c".
      // Without a bar the whole text, prefix included, falls through as an application command.
      return {true, std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
    }
  }
  return {false, {}, std::string(cmd)};
}

GrantedCommandList GrantedCommandList::build() {
  GrantedCommandList list;
  for (const PluginGrants& group : granted_operations()) {
    for (std::string_view operation : group.operations) {
      GrantEntry entry;
      entry.context = PageContext::kLocal;
      // Parsed once per entry, as the list is built.
      entry.window_patterns.push_back(LabelPattern::parse("main"));
      list.allow("plugin:" + std::string(group.plugin) + "|" + std::string(operation),
                 std::move(entry));
    }
  }
  // An empty scope is still a scope: plugin_scope returns a pointer to it, whereas a plugin that
  // was never given one yields nullptr.
  list.set_plugin_scope("fs", Scope{});
  Scope opener;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    opener.allow.push_back(Json{{"url", url}});
  }
  list.set_plugin_scope("opener", std::move(opener));
  return list;
}

void GrantedCommandList::allow(std::string command, GrantEntry entry) {
  // Adds to the entries the command already has, unlike set_plugin_scope, which replaces the
  // earlier scope.
  allowed_[std::move(command)].push_back(std::move(entry));
}

void GrantedCommandList::set_plugin_scope(std::string plugin, Scope scope) {
  plugin_scopes_[std::move(plugin)] = std::move(scope);
}

std::vector<const GrantEntry*> GrantedCommandList::resolve(std::string_view command,
                                                           std::string_view window_label,
                                                           std::string_view webview_label,
                                                           bool local_page) const {
  std::vector<const GrantEntry*> matches;
  // Denial is tested first and wins over any number of granting entries.
  for (const std::string& denied : denied_) {
    if (denied == command) return matches;
  }
  const auto found = allowed_.find(command);
  if (found == allowed_.end()) return matches;
  for (const GrantEntry& entry : found->second) {
    // Only local entries exist; a remote entry would need an address pattern.
    if (entry.context != PageContext::kLocal || !local_page) continue;
    bool window = false;
    // One matching window or webview pattern is enough; an entry with neither kind of pattern
    // grants nothing.
    for (const LabelPattern& p : entry.window_patterns) window = window || p.matches(window_label);
    for (const LabelPattern& p : entry.webview_patterns) window = window || p.matches(webview_label);
    // The pointers lead into the list itself, so they hold only while the list lives and no
    // further entry is added for that command.
    if (window) matches.push_back(&entry);
  }
  return matches;
}

const Scope* GrantedCommandList::plugin_scope(std::string_view plugin) const {
  const auto found = plugin_scopes_.find(plugin);
  return found == plugin_scopes_.end() ? nullptr : &found->second;
}

std::vector<std::string> GrantedCommandList::allowed_commands() const {
  std::vector<std::string> names;
  for (const auto& [name, entries] : allowed_) names.push_back(name);
  return names;
}

bool opener_url_allowed(const Scope* scope, std::string_view url, bool names_application) {
  // Without a scope everything is refused, so a plugin missing from the list cannot open any
  // address.
  if (!scope || names_application) return false;
  auto matches_any = [url](const std::vector<Json>& entries) {
    for (const Json& entry : entries) {
      // The order of tests matters: the key is read only after it is known to exist and to hold
      // text. Entries of another shape are skipped.
      if (entry.is_object() && entry.contains("url") && entry["url"].is_string() &&
          glob_matches(entry["url"].get<std::string>(), url)) {
        return true;
      }
    }
    return false;
  };
  // Deny entries win over allow entries. Under the scope from build, "tel:123" matches "tel:*" and
  // passes, while "file:x" matches nothing and is refused.
  return !matches_any(scope->deny) && matches_any(scope->allow);
}

}  // namespace kovi::shell
