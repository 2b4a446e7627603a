/*
 * Sends page calls through a Bridge built on the generated context and the plugins, with fakes
 * standing in for the desktop, the updater and the application commands. A call enters handle with
 * its origin, goes on to a plugin or to the application dispatch, and is answered through the
 * responder. The dialogs leave grants that later file reads and exports need, so the order of
 * calls matters inside those tests. The last tests use no bridge: they parse generated scripts
 * back into arguments and match label patterns and globs.
 */
#include "bridge.h"
#include "context.h"
#include "fake_desktop.h"
#include "plugins.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace kovi::shell {
namespace {

namespace fs = std::filesystem;

// The origin used when a test names none: the page the shell itself serves, under the label "main"
// that the grants ask for.
const CallOrigin kMain{"main", "main", "kovi://localhost/index.html"};

// The bridge's side of the updater plugin, without the network: no release is ever found.
class NoUpdates : public UpdateService {
 public:
  // Having no update is a success with a null value, not a failure.
  void check(Responder reply) override { reply(CommandResult::success(nullptr)); }
  void download_and_install(std::function<void(Json)>, Responder reply) override {
    reply(CommandResult::failure("No update to install: check for updates first"));
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so context_ and files_ exist before bridge_ takes
  // them. The host is filled in before add_plugins receives it.
  BridgeTest() : context_(generate_context()), bridge_(context_.authority, files_) {
    host_.context = &context_;
    host_.desktop = &desktop_;
    host_.files = &files_;
    host_.listeners = &listeners_;
    host_.deliver_event = [this](std::string event, std::string payload) {
      delivered_.emplace_back(std::move(event), std::move(payload));
    };
    host_.channel = [this](uint64_t id, Json message) { channel_.emplace_back(id, message); };
    host_.updater = std::make_shared<NoUpdates>();
    add_plugins(bridge_, host_);
    // Returning false tells the bridge that the command is unknown, which it reports as "not
    // found". Commands that are handled get recorded, so app_calls_ shows which calls passed the
    // bridge's own checks.
    bridge_.set_app_dispatch([this](std::string_view cmd, const Json& args, Responder reply) {
      if (cmd != "get_settings" && cmd != "export_result") return false;
      app_calls_.emplace_back(cmd, args);
      reply(CommandResult::success("ran " + std::string(cmd)));
      return true;
    });
  }

  // Sends one message and returns its answer. The result is read as soon as handle returns, so the
  // reply must come before that; FakeDesktop makes this work by running its callbacks at once. The
  // counter catches a responder that is called twice or not at all, and in the second case the
  // caller gets a failure in place of an empty optional.
  CommandResult call(const std::string& cmd, Json args = Json::object(),
                     const CallOrigin& origin = kMain) {
    std::optional<CommandResult> result;
    int answers = 0;
    bridge_.handle(Json{{"cmd", cmd}, {"args", args}}, origin, [&](CommandResult r) {
      ++answers;
      result = std::move(r);
    });
    EXPECT_EQ(answers, 1) << cmd;
    return result ? *result : CommandResult::failure("no answer");
  }

  AppContext context_;
  FileGrants files_;
  EventListeners listeners_;
  testing::FakeDesktop desktop_;
  PluginHost host_;
  Bridge bridge_;
  std::vector<std::pair<std::string, Json>> app_calls_;
  std::vector<std::pair<std::string, std::string>> delivered_;
  std::vector<std::pair<uint64_t, Json>> channel_;
};

TEST_F(BridgeTest, GrantedListHoldsItsOperationsAndNothingElse) {
  const auto names = context_.authority.allowed_commands();
  // The exact counts make any added or dropped grant show up here. The set below holds a plugin
  // once, however many of its commands are granted.
  EXPECT_EQ(names.size(), 113u);
  std::set<std::string> plugins;
  for (const std::string& name : names) plugins.insert(parse_call_name(name).plugin);
  EXPECT_EQ(plugins.size(), 16u);
  for (const char* used : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten",
                           "plugin:dialog|open", "plugin:dialog|save", "plugin:dialog|confirm",
                           "plugin:clipboard-manager|write_text", "plugin:opener|open_url",
                           "plugin:opener|reveal_item_in_dir", "plugin:updater|check",
                           "plugin:updater|download_and_install", "plugin:process|restart"}) {
    // The grant depends on the label, its case and the last argument: changing any of them leaves
    // nothing that resolves.
    EXPECT_EQ(context_.authority.resolve(used, "main", "main", true).size(), 1u) << used;
    EXPECT_TRUE(context_.authority.resolve(used, "other", "other", true).empty()) << used;
    EXPECT_TRUE(context_.authority.resolve(used, "Main", "Main", true).empty()) << used;
    EXPECT_TRUE(context_.authority.resolve(used, "main", "main", false).empty()) << used;
  }
  EXPECT_FALSE(context_.authority.check_app_commands());
  ASSERT_NE(context_.authority.plugin_scope("opener"), nullptr);
  EXPECT_EQ(context_.authority.plugin_scope("opener")->allow.size(), 4u);
  ASSERT_NE(context_.authority.plugin_scope("fs"), nullptr);
  EXPECT_TRUE(context_.authority.plugin_scope("fs")->allow.empty());
  // A plugin without a scope gives a null pointer, whereas fs has a scope that allows nothing
  // until a dialog adds to it.
  EXPECT_EQ(context_.authority.plugin_scope("dialog"), nullptr);
}

TEST_F(BridgeTest, RefusedAndNotFoundAnswers) {
  struct Case {
    std::string cmd;
    const char* answer;  // "allowed" substring of the failure, "not found", or "" for success
  };
  // "not allowed" comes from the granted list and "not found" from the search for a handler. The
  // list is asked first, so even the unknown plugin in "plugin:nothing|here" is "not allowed",
  // while "plugin:fs|meta" passes the list and then finds no handler. "plugin:app" has no "|" and
  // ends as "not found", just like the misspelt application command "Get_settings".
  const Case cases[] = {
      {"plugin:updater|download", "not allowed"},
      {"plugin:updater|install", "not allowed"},
      {"plugin:process|exit", "not allowed"},
      {"plugin:window|set_title", "not allowed"},
      {"plugin:fs|write_file", "not allowed"},
      {"plugin:clipboard-manager|read_image", "not allowed"},
      {"plugin:dialog|Open", "not allowed"},
      {"plugin:Dialog|open", "not allowed"},
      {"plugin:nothing|here", "not allowed"},
      {"plugin:fs|meta", "not found"},
      {"plugin:fs|scope", "not found"},
      {"plugin:menu|new", "not found"},
      {"Get_settings", "not found"},
      {"plugin:app", "not found"},
      {"get_settings", ""},
      {"plugin:app|version", ""},
      {"plugin:updater|check", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    const CommandResult r = call(c.cmd);
    if (*c.answer == 0) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.answer), std::string::npos) << r.error();
      // Both kinds of failure must quote the command as the page sent it.
      EXPECT_NE(r.error().find(c.cmd), std::string::npos) << r.error();
    }
  }
  EXPECT_EQ(call("plugin:app|version").value(), "0.1.0");
  EXPECT_EQ(call("plugin:updater|check").value(), nullptr);
  EXPECT_EQ(call("Get_settings").error(), "command Get_settings not found");
}

TEST_F(BridgeTest, OnlyOurOwnPageIsAnswered) {
  for (const char* page : {"https://blocked.invalid/", "http://localhost/index.html",
                           "kovi://localhost.evil/", "about:blank", ""}) {
    SCOPED_TRACE(page);
    for (const char* cmd : {"get_settings", "plugin:dialog|open"}) {
      const CommandResult r = call(cmd, Json::object(), {"main", "main", page});
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find("not allowed"), std::string::npos);
    }
  }
  // The refusal has to come before any dispatch, so neither the application nor the desktop may
  // have seen a call.
  EXPECT_TRUE(app_calls_.empty());
  EXPECT_TRUE(desktop_.open_calls.empty());
  // The page is ours here but the window label is not, and a plugin command needs both.
  const CommandResult other_window = call("plugin:dialog|open", {}, {"other", "other", kMain.page_uri});
  EXPECT_FALSE(other_window.ok());
  // Application commands are not tested against the list.
  EXPECT_TRUE(call("get_settings", {}, {"other", "other", kMain.page_uri}).ok());
}

TEST_F(BridgeTest, MalformedMessagesFailPlainly) {
  // These go straight to handle because call() can only build well-formed messages. They are not
  // an object, lack cmd, or hold a cmd that is no string. Each must still be answered, since a
  // page waiting for the reply would otherwise wait forever.
  for (const Json& message : {Json(nullptr), Json("get_settings"), Json::array({1}),
                              Json{{"args", Json::object()}}, Json{{"cmd", 3}}}) {
    std::optional<CommandResult> result;
    bridge_.handle(message, kMain, [&](CommandResult r) { result = r; });
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->ok());
    EXPECT_NE(result->error().find("invalid call"), std::string::npos);
  }
  // A missing or null args object reads as an empty one.
  std::optional<CommandResult> result;
  bridge_.handle(Json{{"cmd", "plugin:app|version"}, {"args", nullptr}}, kMain,
                 [&](CommandResult r) { result = r; });
  EXPECT_TRUE(result->ok());
}

TEST_F(BridgeTest, OpenerAndShellScopes) {
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://example.invalid/agents.md"}}).ok());
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "mailto:a@b.invalid"}}).ok());
  // The file and javascript schemes are outside the scope. The second-to-last address would be
  // fine by itself and is refused for naming a program to open it with, and "httpx" only shares
  // its first letters with an allowed scheme.
  for (const Json& args : {Json{{"url", "file:///etc/passwd"}}, Json{{"url", "javascript:x"}},
                           Json{{"url", "https://x.invalid"}, {"with", "firefox"}},
                           Json{{"url", "httpx://x.invalid"}}}) {
    const CommandResult r = call("plugin:opener|open_url", args);
    EXPECT_FALSE(r.ok()) << args.dump();
    EXPECT_NE(r.error().find("Not allowed"), std::string::npos) << r.error();
  }
  // Refused addresses must not reach the desktop, so just the two accepted ones are recorded, in
  // call order. The shell opening below is made after this comparison because it reaches the same
  // desktop and would add an entry.
  EXPECT_EQ(desktop_.opened, (std::vector<std::string>{"https://example.invalid/agents.md",
                                                       "mailto:a@b.invalid"}));
  EXPECT_FALSE(call("plugin:shell|execute", {{"program", "sh"}, {"args", {"-c", "true"}}}).ok());
  EXPECT_FALSE(call("plugin:shell|open", {{"path", "/usr/bin/xterm"}}).ok());
  EXPECT_TRUE(call("plugin:shell|open", {{"path", "https://example.invalid/"}}).ok());
  EXPECT_FALSE(call("plugin:opener|open_url", Json::object()).ok());  // missing url
}

TEST_F(BridgeTest, AFailedOpeningNamesItsCauseAfterTheFixedPhrase) {
  kovi::testing::TempDir dir;
  // The quotation marks are outside ASCII, so the comparison below also shows that the cause
  // passes through unchanged.
  desktop_.open_failure = "Failed to find default application for content type \u2018inode/directory\u2019";
  const struct {
    const char* cmd;
    Json args;
  } cases[] = {
      {"plugin:opener|open_url", {{"url", "https://example.invalid/"}}},
      {"plugin:opener|reveal_item_in_dir", {{"paths", {dir.path().string()}}}},
      {"plugin:shell|open", {{"path", "https://example.invalid/"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    const CommandResult r = call(c.cmd, c.args);
    EXPECT_FALSE(r.ok());
    // Comparing the whole text, not a part of it, holds the three commands to the same wording.
    EXPECT_EQ(r.error(), "Failed to open: " + *desktop_.open_failure);
  }
}

TEST_F(BridgeTest, DialogPathsOpenTheFileScopeAndSaveGrantsOneExport) {
  kovi::testing::TempDir dir;
  const fs::path picked = dir.path() / "picked.txt";
  const fs::path other = dir.path() / "other.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before a call
  // reads it.
  std::ofstream(picked) << "picked text";
  std::ofstream(other) << "other text";

  // The same read succeeds after the dialog, which proves that the user's choice is what opens the
  // path.
  EXPECT_FALSE(call("plugin:fs|read_text_file", {{"path", picked.string()}}).ok());
  desktop_.open_answers.push_back(std::vector<std::string>{picked.string()});
  const CommandResult opened = call("plugin:dialog|open",
                                    {{"multiple", false},
                                     {"filters", {{{"name", "Images"}, {"extensions", {"png", "pdf"}}}}}});
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value(), picked.string());
  ASSERT_EQ(desktop_.open_calls.size(), 1u);
  EXPECT_EQ(desktop_.open_calls[0].filters[0].extensions, (std::vector<std::string>{"png", "pdf"}));
  EXPECT_EQ(call("plugin:fs|read_text_file", {{"path", picked.string()}}).value(), "picked text");
  // The folder "sub" is never created. The path has to be reduced to picked.txt before it can
  // match the grant.
  const std::string dotted = (dir.path() / "sub" / ".." / "picked.txt").string();
  EXPECT_TRUE(call("plugin:fs|read_text_file", {{"path", dotted}}).ok());
  // Picking a file opens that file alone, not its neighbours in the same folder.
  const CommandResult refused = call("plugin:fs|read_text_file", {{"path", other.string()}});
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("forbidden path"), std::string::npos);

  // Multiple selection answers a list; cancelling answers null.
  desktop_.open_answers.push_back(std::vector<std::string>{picked.string(), other.string()});
  EXPECT_EQ(call("plugin:dialog|open", {{"multiple", true}}).value(),
            Json::array({picked.string(), other.string()}));
  desktop_.open_answers.push_back(std::nullopt);
  EXPECT_EQ(call("plugin:dialog|open", {{"multiple", true}}).value(), nullptr);
  // No answer is queued at this point, so the wrong type of filters must be refused before a
  // dialog opens.
  EXPECT_FALSE(call("plugin:dialog|open", {{"filters", "png"}}).ok());

  // export_result writes only where the save dialog pointed, once.
  const fs::path chosen = dir.path() / "out.md";
  const Json export_args{{"text", "t"}, {"format", "markdown"}, {"filePath", chosen.string()}};
  // Without a grant the shell refuses the export itself, and the application never sees it.
  EXPECT_FALSE(call("export_result", export_args).ok());
  desktop_.save_answers.push_back(chosen.string());
  EXPECT_EQ(call("plugin:dialog|save", {{"defaultPath", "out.md"}}).value(), chosen.string());
  EXPECT_TRUE(call("export_result", export_args).ok());
  const CommandResult again = call("export_result", export_args);
  EXPECT_FALSE(again.ok());
  EXPECT_NE(again.error().find("was not chosen in the save dialog"), std::string::npos);
  // Of the three exports one reached the application: the first had no grant yet, and the last
  // found the grant already used up.
  EXPECT_EQ(app_calls_.size(), 1u);
  desktop_.save_answers.push_back(std::nullopt);
  EXPECT_EQ(call("plugin:dialog|save").value(), nullptr);
  // A missing filePath is the core's argument error, not the shell's refusal.
  call("export_result", {{"text", "t"}, {"format", "txt"}});
  EXPECT_EQ(app_calls_.size(), 2u);
}

TEST_F(BridgeTest, MessageBoxesClipboardProcessAndUpdater) {
  // Answers are taken in order, so the first confirmation is accepted and the second declined. The
  // third call has no message and must fail before it asks, as the queue is empty by then.
  desktop_.message_answers = {true, false};
  EXPECT_EQ(call("plugin:dialog|confirm", {{"message", "Delete?"}, {"title", "QV"}, {"kind", "warning"}})
                .value(),
            true);
  EXPECT_EQ(call("plugin:dialog|confirm", {{"message", "Delete?"}}).value(), false);
  EXPECT_EQ(desktop_.message_calls[0].kind, MessageKind::kWarning);
  EXPECT_EQ(desktop_.message_calls[0].buttons, "ok_cancel");
  EXPECT_FALSE(call("plugin:dialog|confirm", Json::object()).ok());

  // Nothing has been written yet, and an empty clipboard is a failure, not an empty string. The
  // same read succeeds after the write.
  EXPECT_FALSE(call("plugin:clipboard-manager|read_text").ok());
  EXPECT_TRUE(call("plugin:clipboard-manager|write_text", {{"text", "127.0.0.1:18182"}}).ok());
  EXPECT_EQ(call("plugin:clipboard-manager|read_text").value(), "127.0.0.1:18182");

  EXPECT_TRUE(call("plugin:process|restart").ok());
  EXPECT_EQ(desktop_.restarts, 1);

  EXPECT_FALSE(call("plugin:updater|download_and_install", Json::object()).ok());
  EXPECT_FALSE(call("plugin:updater|download_and_install", {{"onEvent", 7}}).ok());
}

TEST_F(BridgeTest, EventListenersAndPageEmits) {
  const Json first = call("plugin:event|listen", {{"event", "ocr-progress"}}).value();
  const Json second = call("plugin:event|listen", {{"event", "ocr-progress"}}).value();
  ASSERT_TRUE(first.is_number_unsigned());
  // Each listen gets a higher id than the one before, even for the same event, so the two
  // listeners can be removed one by one.
  EXPECT_LT(first.get<uint64_t>(), second.get<uint64_t>());
  EXPECT_TRUE(listeners_.listened("ocr-progress"));
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "ocr-progress"}, {"id", first}}).ok());
  // An event counts as listened to until its last id is gone; removing the first leaves the second
  // in place.
  EXPECT_TRUE(listeners_.listened("ocr-progress"));
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "ocr-progress"}, {"id", second}}).ok());
  EXPECT_FALSE(listeners_.listened("ocr-progress"));
  EXPECT_FALSE(call("plugin:event|listen", Json::object()).ok());

  EXPECT_TRUE(call("plugin:event|emit", {{"event", "mine"}, {"payload", {{"a", 1}}}}).ok());
  ASSERT_EQ(delivered_.size(), 1u);
  // The payload arrives as compact JSON text, not as a Json value, because deliver_event takes two
  // strings.
  EXPECT_EQ(delivered_[0], (std::pair<std::string, std::string>{"mine", "{\"a\":1}"}));
}

// The arguments of a bridge script, read back as the page's JSON parser would.
Json script_arguments(const std::string& script, std::string_view function) {
  const std::string call = "b." + std::string(function) + "(";
  const size_t start = script.find(call);
  // Searching from the end finds the script's own tail even if a payload contains the same
  // characters.
  const size_t end = script.rfind(");})();");
  EXPECT_NE(start, std::string::npos) << script;
  // Square brackets turn the argument list into one JSON array: a call with "e",{"t":1} between
  // its parentheses is read as ["e",{"t":1}].
  return Json::parse("[" + script.substr(start + call.size(), end - start - call.size()) + "]");
}

TEST(BridgeScripts, HostileTextsArriveIntactAndPureAscii) {
  // Each text holds something that could end or change the surrounding script if it were pasted in
  // raw: quotes, backslashes, a closing script tag, the line terminators U+2028 and U+2029,
  // template marks or comment marks.
  const std::string hostile[] = {
      "quote \" and 'single'", "back\\slash \\\" \\u0041", "</script><script>alert(1)</script>",
      "line\u2028separator\u2029paragraph", "nul\0byte", "中文 emoji 🙂", "\n\r\t",
      "`${template}`", "*/ //",
  };
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text);
    Json payload{{"progress", 5}, {"stage", text}, {"detail", text}};
    const std::string script = event_script("ocr-progress", to_compact_json(payload));
    for (unsigned char c : script) ASSERT_LT(c, 0x80) << script;
    EXPECT_EQ(script.find("</script"), std::string::npos);
    EXPECT_EQ(script.find('\n'), std::string::npos);
    const Json args = script_arguments(script, "emit");
    EXPECT_EQ(args[0], "ocr-progress");
    EXPECT_EQ(args[1], payload);
  }
  // Invalid UTF-8 arrives as U+FFFD; a payload that is no JSON arrives as text.
  const Json broken = script_arguments(event_script("e", "{\"t\":\"\xff\xfe\"}"), "emit");
  // The two invalid bytes give two replacement characters, each EF BF BD in UTF-8.
  EXPECT_EQ(broken[1], (Json{{"t", "\xEF\xBF\xBD\xEF\xBF\xBD"}}));
  EXPECT_EQ(script_arguments(event_script("e\xff", "not json"), "emit"),
            Json::array({"e\xEF\xBF\xBD", "not json"}));
  // Integers the page cannot hold exactly travel as text.
  const Json big = script_arguments(
      event_script("e", "{\"a\":9007199254740993,\"b\":-9007199254740993,\"c\":9007199254740991}"),
      "emit")[1];
  // JavaScript numbers are doubles, and 2^53 - 1 = 9007199254740991 is the last integer before
  // exactness is lost. So c stays a number, while a and b lie two beyond the limit on either side
  // and become strings.
  EXPECT_EQ(big, (Json{{"a", "9007199254740993"}, {"b", "-9007199254740993"}, {"c", 9007199254740991}}));

  EXPECT_EQ(script_arguments(channel_script(4, Json{{"event", "Progress"}, {"data", {{"chunkLength", 10}}}}),
                             "channel"),
            (Json::array({4, {{"event", "Progress"}, {"data", {{"chunkLength", 10}}}}})));
  // The characters +, / and = of base64 text must survive the script unchanged.
  EXPECT_EQ(script_arguments(paste_image_script("data:image/png;base64,iVBO+/="), "pasteImage"),
            Json::array({"data:image/png;base64,iVBO+/="}));
}

TEST(Patterns, LabelsAndScopes) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // A pattern must cover the whole label, with case: "main" matches neither "main2" nor "mai". "*"
  // also matches nothing at all, as the empty label shows, "?" takes one character, and "!"
  // inverts a bracket set.
  const Case labels[] = {
      {"main", "main", true},     {"main", "Main", false},    {"main", "main2", false},
      {"main", "mai", false},     {"ma*", "main", true},      {"*", "", true},
      {"m?in", "main", true},     {"[mn]ain", "nain", true},  {"[!m]ain", "main", false},
      {"[a-z]*", "x1", true},     {"main*", "main", true},
  };
  for (const Case& c : labels) {
    EXPECT_EQ(LabelPattern::parse(c.pattern).matches(c.label), c.match) << c.pattern << " " << c.label;
  }
  // An empty pattern, an unclosed bracket and a set without members are errors when parsed, not
  // patterns that match nothing.
  for (const char* bad : {"", "[main", "ma[", "[]", "[!]"}) {
    EXPECT_THROW(LabelPattern::parse(bad), std::invalid_argument) << bad;
  }
  // Here the label field holds the text to match. "*" runs across "/" and "?" in an address and
  // may be empty, as in "tel:". "a-b-b-" fails because the text after the last star, "c", must
  // still be found at the end.
  const Case globs[] = {
      {"https://*", "https://a.invalid/x/y?z", true}, {"https://*", "https:/", false},
      {"tel:*", "tel:", true},                        {"http://*", "HTTP://a", false},
      {"a*b*c", "a-b-b-c", true},                     {"a*b*c", "a-b-b-", false},
  };
  for (const Case& c : globs) EXPECT_EQ(glob_matches(c.pattern, c.label), c.match) << c.pattern;
}

}  // namespace
}  // namespace kovi::shell
