/*
 * Replaces parts of the desktop with scripted behaviour so that a test can drive the program
 * without a user. A wrapper around the real services logs dialogs, opened addresses, revealed
 * files and restarts, takes dialog answers from a queue file, and falls back to the real dialog
 * when there is none. Page commands let a test emit events and mark the log, while the last two
 * functions prepare the web view for an injected script and WebDriver. The environment variables
 * are read at each use, and an unset or empty one turns its feature off.
 */
#include "window_testing.h"

#include "core/base/json_form.h"
#include "core/store/file_io.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace kovi::shell {
namespace {

// Keeps lines whole when several threads log at once, since each call opens the file anew.
std::mutex log_mutex;

// The first answer of the queue for `kind`, removed from the file; nullopt
// when the queue is empty (the real dialog then shows).
std::optional<Json> take_answer(const std::string& kind) {
  const char* path = std::getenv("KOVI_TEST_DIALOG_ANSWERS");
  if (!path || !*path) return std::nullopt;
  std::error_code error;
  auto text = read_whole_file(path, error);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string first, rest, line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (first.empty()) {
      first = line;
    } else {
      rest += line + "\n";
    }
  }
  if (first.empty()) return std::nullopt;
  // The line is removed before it is examined, so a malformed or mismatched answer is used up too
  // and cannot block the dialogs after it.
  replace_file_atomically(path, rest);
  Json entry = Json::parse(first, nullptr, false);
  if (!entry.is_object() || entry.value("dialog", "") != kind) {
    std::fprintf(stderr, "kovi test: dialog %s got the queued answer %s\n", kind.c_str(),
                 first.c_str());
    // A JSON null is not the same as nullopt: it reads as a cancelled dialog, so a wrong queue
    // entry does not open a real dialog that nobody would answer.
    return Json(nullptr);
  }
  return entry.contains("answer") ? entry["answer"] : Json(nullptr);
}

// Owns the real services and forwards to them. Queued answers reach `done` before the dialog
// method returns, so callers must cope with a callback that runs inside their own call.
class TestingDesktop : public DesktopServices {
 public:
  explicit TestingDesktop(std::unique_ptr<DesktopServices> real) : real_(std::move(real)) {}

  void open_dialog(const OpenDialogOptions& options,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    testing_log("dialog open");
    auto answer = take_answer("open");
    if (!answer) return real_->open_dialog(options, std::move(done));
    if (answer->is_null()) return done(std::nullopt);
    std::vector<std::string> paths;
    // A string stands for one chosen path and an array for several; a value of another type, such
    // as a number, yields an empty list rather than a cancellation.
    if (answer->is_string()) paths.push_back(answer->get<std::string>());
    if (answer->is_array()) {
      for (const Json& p : *answer) paths.push_back(p.get<std::string>());
    }
    done(paths);
  }
  void save_dialog(const SaveDialogOptions& options,
                   std::function<void(std::optional<std::string>)> done) override {
    testing_log("dialog save " + options.default_path);
    auto answer = take_answer("save");
    if (!answer) return real_->save_dialog(options, std::move(done));
    done(answer->is_string() ? std::optional<std::string>(answer->get<std::string>()) : std::nullopt);
  }
  void message_dialog(const MessageOptions& options, std::function<void(bool)> done) override {
    testing_log("dialog message " + options.message);
    auto answer = take_answer("message");
    if (!answer) return real_->message_dialog(options, std::move(done));
    // Only a literal true confirms; null, false and values of other types all count as a refusal.
    done(answer->is_boolean() && answer->get<bool>());
  }
  std::optional<std::string> write_clipboard_text(const std::string& text) override {
    return real_->write_clipboard_text(text);
  }
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override {
    real_->read_clipboard_text(std::move(done));
  }
  void open_uri(const std::string& uri, std::function<void(std::optional<std::string>)> done) override {
    // The address is logged instead of being handed to the real services, so no browser starts,
    // and the caller gets nullopt at once.
    testing_log("opened " + uri);
    done(std::nullopt);
  }
  void reveal_item(const std::string& path,
                   std::function<void(std::optional<std::string>)> done) override {
    testing_log("revealed " + path);
    done(std::nullopt);
  }
  void request_restart() override {
    testing_log("restart");
    real_->request_restart();
  }

 private:
  std::unique_ptr<DesktopServices> real_;
};

}  // namespace

bool testing_command(const std::shared_ptr<AppHandle>& app, std::string_view cmd, const Json& args,
                     const Responder& reply) {
  if (cmd == "kovi_test_mark") {
    testing_log("mark " + args.value("name", std::string()));
    reply(CommandResult::success(nullptr));
    return true;
  }
  // Returning false leaves `reply` untouched, so the caller can still pass the command on. The two
  // commands handled here reply once and return true.
  if (cmd != "kovi_test_emit") return false;
  const std::string event = args.value("event", std::string());
  std::string payload;
  if (args.contains("raw") && args["raw"].is_string()) {
    payload = args["raw"].get<std::string>();
    // Neither byte can occur in valid UTF-8, so the marks let a test send a payload that JSON
    // arguments could not carry. Each four-character mark shrinks to one byte: "a<FF>b" goes from
    // 6 characters to 3 bytes.
    for (const auto& [mark, byte] : {std::pair<const char*, char>{"<FF>", '\xff'}, {"<FE>", '\xfe'}}) {
      for (size_t at = payload.find(mark); at != std::string::npos; at = payload.find(mark, at)) {
        payload.replace(at, 4, 1, byte);
      }
    }
  } else {
    payload = to_compact_json(args.contains("payload") ? args["payload"] : Json(nullptr));
  }
  // The thread gets its own copies and is joined at once, so the reply follows only after the emit
  // call has returned.
  std::thread([app, event, payload] { app->emit(event, payload); }).join();
  reply(CommandResult::success(nullptr));
  return true;
}

void testing_log(const std::string& line) {
  const char* path = std::getenv("KOVI_TEST_LOG");
  if (!path || !*path) return;
  std::lock_guard lock(log_mutex);
  // The stream is a temporary that closes at the end of the statement, so a test reading the file
  // sees the line as soon as the call is over.
  std::ofstream(path, std::ios::app) << line << "\n" << std::flush;
}

std::unique_ptr<DesktopServices> wrap_for_testing(std::unique_ptr<DesktopServices> real) {
  return std::make_unique<TestingDesktop>(std::move(real));
}

void testing_setup(WebKitWebContext*, WebKitUserContentManager* content) {
  const char* path = std::getenv("KOVI_TEST_PAGE_SCRIPT");
  if (!path || !*path) return;
  std::error_code error;
  auto source = read_whole_file(path, error);
  if (!source) return;
  // The list ends with a null pointer, as WebKit expects, and limits the script to our own pages;
  // other addresses loaded in the view do not get it.
  const char* allow[] = {"kovi://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      source->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
      allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager holds its own reference, so ours is released here.
  webkit_user_script_unref(script);
}

void testing_attach_view(WebKitWebContext* context, WebKitWebView* view, const AppContext& app) {
  // A view has this property from its creation, so an ordinary view leaves automation switched
  // off.
  if (!webkit_web_view_is_controlled_by_automation(view)) return;
  webkit_web_context_set_automation_allowed(context, TRUE);
  struct Session {
    WebKitWebView* view;
    std::string name, version;
  };
  // Allocated on the heap because both signal handlers receive this pointer and run after the
  // function has returned.
  auto* session = new Session{view, app.package.name, app.package.version.text()};
  g_signal_connect(
      context, "automation-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* automation, gpointer data) {
        auto* s = static_cast<Session*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, s->name.c_str());
        webkit_application_info_set_version(info, 0, 1, 0);
        webkit_automation_session_set_application_info(automation, info);
        webkit_application_info_unref(info);
        // The WebDriver session asks for a view through this signal; it is given the existing one,
        // so the test drives the program's own window rather than a new one.
        g_signal_connect(automation, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                           return static_cast<Session*>(data)->view;
                         }),
                         data);
      }),
      session);
}

}  // namespace kovi::shell
