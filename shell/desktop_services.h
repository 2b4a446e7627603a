// What the plugins need of the desktop: dialogs, the clipboard, the user's
// browser and file manager, and the relaunch of the program. The GTK shell
// implements it on its main thread; tests use a fake. Every function is called
// on the main thread and answers through its callback exactly once, possibly
// later (dialogs are asynchronous).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovi::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for all files
};

struct OpenDialogOptions {
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::string default_path;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::string title;
  std::string default_path;  // a suggested name, or a path whose folder and name are suggested
  std::vector<FileFilter> filters;
};

enum class MessageKind { kInfo, kWarning, kError };

struct MessageOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::kInfo;
  // "ok": one OK button; "ok_cancel": OK and Cancel; "yes_no": Yes and No.
  std::string buttons = "ok";
  std::string ok_label, cancel_label;
};

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // The chosen paths (one unless multiple), or nullopt when cancelled.
  virtual void open_dialog(const OpenDialogOptions& options,
                           std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void save_dialog(const SaveDialogOptions& options,
                           std::function<void(std::optional<std::string>)> done) = 0;
  // True for OK or Yes.
  virtual void message_dialog(const MessageOptions& options, std::function<void(bool)> done) = 0;
  // The error text on failure.
  virtual std::optional<std::string> write_clipboard_text(const std::string& text) = 0;
  // The text, or nullopt when the clipboard holds none.
  virtual void read_clipboard_text(std::function<void(std::optional<std::string>)> done) = 0;
  // Opens an address with the user's default handler; on failure the cause's
  // own text (the plugins put their phrase before it).
  virtual void open_uri(const std::string& uri,
                        std::function<void(std::optional<std::string>)> done) = 0;
  // Shows the item selected in the file manager, or opens its folder; on
  // failure the cause's own text, as open_uri.
  virtual void reveal_item(const std::string& path,
                           std::function<void(std::optional<std::string>)> done) = 0;
  // Ends the event loop so that the program starts itself again after its
  // orderly shutdown.
  virtual void request_restart() = 0;
};

}  // namespace kovi::shell
