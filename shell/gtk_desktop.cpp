/*
 * Implements the desktop services on GTK 3 and GIO, and carries tasks from other threads to the
 * main one. Each asynchronous request moves its callback into a heap object, passes that through
 * the C interface as an untyped pointer, and frees it once the answer has come. Dialogs answer
 * through their "response" signal, clipboard reads and launches through GLib callbacks, so the
 * main loop must be running for answers to arrive. mark_main_thread has to run on the main thread
 * before run_on_main can recognise it.
 */
#include "gtk_desktop.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

namespace kovi::shell {
namespace {

namespace fs = std::filesystem;

std::thread::id& main_thread() {
  // Default-constructed, it equals no running thread, so until mark_main_thread is called
  // run_on_main queues every task.
  static std::thread::id id;
  return id;
}

// Takes ownership of the error and frees it; the text is copied first. A null error gives "unknown
// error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& filter : filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    std::string label = filter.name;
    for (const std::string& extension : filter.extensions) {
      if (extension == "*") {
        gtk_file_filter_add_pattern(f, "*");
        continue;
      }
      // GTK 3 patterns are case-sensitive; a filter for "png" should show "IMG.PNG" too.
      std::string pattern = "*.";
      for (char c : extension) {
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // A character without two cases stays as it is, the others become a set of both: "png"
        // turns into "*.[pP][nN][gG]" and "7z" into "*.7[zZ]".
        if (lower == upper) {
          pattern += c;
        } else {
          pattern += std::string("[") + lower + upper + "]";
        }
      }
      gtk_file_filter_add_pattern(f, pattern.c_str());
    }
    if (label.empty()) label = "Files";
    gtk_file_filter_set_name(f, label.c_str());
    gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
  }
}

// May return an empty list even after the user accepted, because g_file_get_path gives null for an
// item without a local path and such items are left out.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* item = files; item; item = item->next) {
    if (char* path = g_file_get_path(G_FILE(item->data))) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  // The caller owns both the list and a reference to each file in it, so both are released here.
  g_slist_free_full(files, g_object_unref);
  return paths;
}

// Keeps a callback alive until a GObject signal answers it once.
template <typename Callback>
struct Pending {
  Callback done;
};

using ChooserDone = std::function<void(std::optional<std::vector<std::string>>)>;

// Shows the chooser and answers with the chosen paths, or nullopt when it was
// cancelled or closed; the chooser is released after its answer.
void run_chooser(GtkFileChooserNative* dialog, ChooserDone done) {
  using P = Pending<ChooserDone>;
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        // The callback is moved out first, because disconnecting below gives up the closure whose
        // notifier deletes this object.
        auto done = std::move(static_cast<P*>(data)->done);
        std::optional<std::vector<std::string>> answer;
        // The paths have to be read before the dialog is released; any response other than accept
        // leaves the answer as nullopt.
        if (response == GTK_RESPONSE_ACCEPT) answer = chosen_paths(GTK_FILE_CHOOSER(d));
        g_signal_handlers_disconnect_matched(d, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
        // Drops the reference from gtk_file_chooser_native_new, which kept the dialog alive while
        // it was shown. The callback runs after this, when nothing here needs the dialog any more.
        g_object_unref(d);
        done(std::move(answer));
      }),
      new P{std::move(done)}, +[](gpointer data, GClosure*) { delete static_cast<P*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Translates each request into GTK or GIO calls and holds no state about requests in flight. The
// object must outlive a pending reveal_item, whose callback comes back to it through a stored
// pointer.
class GtkDesktop : public DesktopServices {
 public:
  GtkDesktop(GtkWindow* parent, std::function<void()> restart)
      : parent_(parent), restart_(std::move(restart)) {}

  void open_dialog(const OpenDialogOptions& options,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    const GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? (options.directory ? "Open Folder" : "Open File") : options.title.c_str(),
        parent_, action, "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    if (!options.default_path.empty()) {
      std::error_code error;
      // A folder is opened as the starting place, while any other path is handed over as a file to
      // select. The error_code form keeps an unreadable path from throwing.
      if (fs::is_directory(options.default_path, error)) {
        gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, options.default_path.c_str());
      }
    }
    add_filters(chooser, options.filters);
    run_chooser(dialog, std::move(done));
  }

  void save_dialog(const SaveDialogOptions& options,
                   std::function<void(std::optional<std::string>)> done) override {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.empty() ? "Save File" : options.title.c_str(), parent_,
        GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.default_path.empty()) {
      // The folder and the name are suggested separately, since the target need not exist yet.
      // "/tmp/out.txt" gives the folder "/tmp" and the name "out.txt", "out.txt" only a name, and
      // "/tmp/" only a folder.
      const fs::path suggested(options.default_path);
      std::error_code error;
      if (suggested.is_absolute() && fs::is_directory(suggested.parent_path(), error)) {
        gtk_file_chooser_set_current_folder(chooser, suggested.parent_path().c_str());
      }
      if (suggested.has_filename()) {
        gtk_file_chooser_set_current_name(chooser, suggested.filename().c_str());
      }
    }
    add_filters(chooser, options.filters);
    run_chooser(dialog, [done = std::move(done)](std::optional<std::vector<std::string>> paths) {
      // An accepted dialog without a local path answers like a cancelled one, so the caller never
      // gets an empty path list to deal with.
      if (paths && !paths->empty()) return done(paths->front());
      done(std::nullopt);
    });
  }

  void message_dialog(const MessageOptions& options, std::function<void(bool)> done) override {
    // The kind decides first; a plain information message becomes a question as soon as it offers
    // a choice of buttons.
    const GtkMessageType type = options.kind == MessageKind::kError     ? GTK_MESSAGE_ERROR
                                : options.kind == MessageKind::kWarning ? GTK_MESSAGE_WARNING
                                : options.buttons == "ok"               ? GTK_MESSAGE_INFO
                                                                        : GTK_MESSAGE_QUESTION;
    // The message goes in as an argument to "%s", so a percent sign in it is shown and not read as
    // a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                               "%s", options.message.c_str());
    if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    // Returns a pointer into the options or to a literal, good only while options lives; the
    // buttons are added before this method returns.
    auto label = [](const std::string& own, const char* fallback) {
      return own.empty() ? fallback : own.c_str();
    };
    if (options.buttons == "yes_no") {
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), label(options.cancel_label, "_No"), GTK_RESPONSE_NO,
                             label(options.ok_label, "_Yes"), GTK_RESPONSE_YES, nullptr);
    } else if (options.buttons == "ok_cancel") {
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), label(options.cancel_label, "_Cancel"),
                             GTK_RESPONSE_CANCEL, label(options.ok_label, "_OK"), GTK_RESPONSE_OK,
                             nullptr);
    } else {
      // Any other value of buttons also ends here, so a dialog always has at least one button.
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), label(options.ok_label, "_OK"), GTK_RESPONSE_OK,
                             nullptr);
    }
    using P = Pending<std::function<void(bool)>>;
    auto* pending = new P{std::move(done)};
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* p = static_cast<P*>(data);
          auto done = std::move(p->done);
          // Disconnected before the dialog is destroyed, so that no second response can reach a
          // callback that has already been moved away.
          g_signal_handlers_disconnect_matched(d, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
          gtk_widget_destroy(GTK_WIDGET(d));
          // Cancel, No and closing the window all answer false, since only the two agreeing
          // responses count.
          done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
        }),
        pending, +[](gpointer data, GClosure*) { delete static_cast<P*>(data); }, GConnectFlags(0));
    gtk_widget_show_all(dialog);
  }

  std::optional<std::string> write_clipboard_text(const std::string& text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Leave the text with a clipboard manager, if one runs, so it outlives the program.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    // GTK reports no failure for setting the text, so there is no error to pass on.
    return std::nullopt;
  }

  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override {
    using P = Pending<std::function<void(std::optional<std::string>)>>;
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        +[](GtkClipboard*, const gchar* text, gpointer data) {
          // Owns the callback from here on, so it is freed after the answer. The text belongs to
          // GTK and is copied into the string before this function returns.
          std::unique_ptr<P> p(static_cast<P*>(data));
          p->done(text ? std::optional<std::string>(text) : std::nullopt);
        },
        new P{std::move(done)});
  }

  void open_uri(const std::string& uri, std::function<void(std::optional<std::string>)> done) override {
    using P = Pending<std::function<void(std::optional<std::string>)>>;
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<P> p(static_cast<P*>(data));
          GError* error = nullptr;
          // The finish call fills error only on failure, and take_error then frees it.
          if (g_app_info_launch_default_for_uri_finish(result, &error)) {
            p->done(std::nullopt);
          } else {
            p->done(take_error(error));
          }
        },
        new P{std::move(done)});
  }

  // The file manager's ShowItems selects the item in its folder; without a file
  // manager on the session bus the folder itself is opened.
  void reveal_item(const std::string& path,
                   std::function<void(std::optional<std::string>)> done) override {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    GFile* parent = g_file_get_parent(file);
    // The root folder has no parent, so it stands in for its own folder.
    char* folder_uri = g_file_get_uri(parent ? parent : file);
    struct Reveal {
      std::function<void(std::optional<std::string>)> done;
      std::string folder_uri;
      DesktopServices* desktop;
    };
    // Ownership travels as a raw pointer to exactly one finisher: the fallback when there is no
    // bus, or the reply callback below. Each wraps it in a unique_ptr.
    auto* reveal = new Reveal{std::move(done), folder_uri, this};
    g_free(folder_uri);
    if (parent) g_object_unref(parent);
    g_object_unref(file);
    const char* uris[] = {uri, nullptr};
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    auto fall_back = [](Reveal* r) {
      std::unique_ptr<Reveal> owned(r);
      owned->desktop->open_uri(owned->folder_uri, std::move(owned->done));
    };
    if (!bus) {
      g_clear_error(&error);
      g_free(uri);
      fall_back(reveal);
      return;
    }
    // The call returns at once and waits at most 5000 ms for a reply; running out of time counts
    // as a failure and leads to the folder being opened. The "^as" format copies the null-ended
    // uris array, which is why uri can be freed right after.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* r = static_cast<Reveal*>(data);
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            g_variant_unref(reply);
            std::unique_ptr<Reveal> owned(r);
            owned->done(std::nullopt);
            return;
          }
          // The file manager's error is dropped, since opening the folder is the second attempt
          // and its outcome is what the caller hears.
          g_clear_error(&error);
          std::unique_ptr<Reveal> owned(r);
          owned->desktop->open_uri(owned->folder_uri, std::move(owned->done));
        },
        reveal);
    // Gives back only this method's reference; the pending call keeps the connection alive until
    // its callback has run.
    g_object_unref(bus);
    g_free(uri);
  }

  void request_restart() override { restart_(); }

 private:
  // Borrowed, not owned: the window must stay alive as long as dialogs may be opened over it.
  GtkWindow* parent_;
  // Must hold a callable, as calling an empty std::function throws.
  std::function<void()> restart_;
};

}  // namespace

std::unique_ptr<DesktopServices> make_gtk_desktop(GtkWindow* parent, std::function<void()> restart) {
  return std::make_unique<GtkDesktop>(parent, std::move(restart));
}

// Writes the shared id without a lock, so it has to be done before other threads start calling
// run_on_main.
void mark_main_thread() { main_thread() = std::this_thread::get_id(); }

// Queued with g_idle_add rather than g_main_context_invoke: before the loop runs,
// invoke would acquire the idle context and run the task on the calling thread.
void run_on_main(std::function<void()> task) {
  // On the main thread the task has finished when this function returns; from any other thread the
  // function returns without waiting for it.
  if (std::this_thread::get_id() == main_thread()) {
    task();
    return;
  }
  auto* heap = new std::function<void()>(std::move(task));
  // The default priority replaces the lower one idle sources usually get, so queued tasks do not
  // wait until the loop has nothing else to do.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removes the source after one run, upon which GLib calls the notifier that deletes the
        // task.
        return G_SOURCE_REMOVE;
      },
      heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace kovi::shell
