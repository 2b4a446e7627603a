// A desktop whose dialogs, clipboard and browser answer from queues set by the test.
#pragma once

#include "desktop_services.h"

#include <deque>

namespace kovi::shell::testing {

// Records requests and runs each callback before returning, so a test can read the outcome right
// after its call. A test must queue one answer for each dialog it expects, because front() needs a
// deque that is not empty.
class FakeDesktop : public DesktopServices {
 public:
  // An empty optional in this queue or the next means that the user cancelled.
  std::deque<std::optional<std::vector<std::string>>> open_answers;
  std::deque<std::optional<std::string>> save_answers;
  std::deque<bool> message_answers;
  std::vector<OpenDialogOptions> open_calls;
  std::vector<MessageOptions> message_calls;
  std::vector<std::string> opened, revealed;
  std::optional<std::string> clipboard;
  // When set, opening and revealing fail with this cause.
  std::optional<std::string> open_failure;
  int restarts = 0;

  void open_dialog(const OpenDialogOptions& options,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    open_calls.push_back(options);
    auto answer = open_answers.front();
    // The answer leaves the queue before done runs, so a dialog opened from inside the callback
    // would get the next one.
    open_answers.pop_front();
    done(answer);
  }
  void save_dialog(const SaveDialogOptions&,
                   std::function<void(std::optional<std::string>)> done) override {
    auto answer = save_answers.front();
    save_answers.pop_front();
    done(answer);
  }
  void message_dialog(const MessageOptions& options, std::function<void(bool)> done) override {
    message_calls.push_back(options);
    bool answer = message_answers.front();
    message_answers.pop_front();
    done(answer);
  }
  std::optional<std::string> write_clipboard_text(const std::string& text) override {
    clipboard = text;
    // Here an empty optional means no error, whereas read_clipboard_text passes one when there is
    // no text.
    return std::nullopt;
  }
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override {
    done(clipboard);
  }
  void open_uri(const std::string& uri, std::function<void(std::optional<std::string>)> done) override {
    // The address is recorded even when open_failure makes the opening fail.
    opened.push_back(uri);
    done(open_failure);
  }
  void reveal_item(const std::string& path,
                   std::function<void(std::optional<std::string>)> done) override {
    revealed.push_back(path);
    done(open_failure);
  }
  void request_restart() override { ++restarts; }
};

}  // namespace kovi::shell::testing
