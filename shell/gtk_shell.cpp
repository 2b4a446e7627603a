/*
 * Runs the application's single window: it creates a GTK window with a web view, serves the page's
 * files through a custom URI scheme, and carries calls and events between page and core. A page
 * message enters at on_message, passes through the bridge to a plugin or the dispatcher, and its
 * result returns to the main thread as one reply. Events go the other way, as scripts evaluated in
 * the page. The signal handlers and the posted tasks share one State, whose window and view
 * pointers turn null once the window is gone. The context must be built before run_app, which
 * blocks until the loop ends.
 */
#include "gtk_shell.h"

#include "assets.h"
#include "bridge.h"
#include "context.h"
#include "file_grants.h"
#include "gtk_desktop.h"
#include "plugins.h"
#include "scheme.h"
#include "updater/update_hook.h"
#ifdef KOVI_WINDOW_TESTING
#include "window_testing.h"
#endif

#include <gdk/gdkkeysyms.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>

namespace kovi::shell {

// Fields are destroyed in reverse order, and the order matters: the host holds raw pointers to the
// context, files, listeners and desktop, and the bridge is built from the context's authority and
// the files. Both therefore have to be declared after what they refer to.
struct GtkShell::State {
  GtkShellOptions options;
  std::optional<AppContext> context;
  FileGrants files;
  EventListeners listeners;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<DesktopServices> desktop;
  PluginHost host;
  std::shared_ptr<AppHandle> handle;
  // Only records the request; run_app reads it once the bridge and the host exist.
  bool plugins_added = false;
  std::atomic<bool> restart{false};
  // Atomic because has_window reads it without going through the main thread, where the window
  // pointer itself must stay.
  std::atomic<bool> window_open{false};
  // Main thread only.
  GtkWidget* window = nullptr;
  // Null before the view is created and again once the window is closed; evaluate then drops its
  // script.
  WebKitWebView* view = nullptr;
};

namespace {

using State = GtkShell::State;

// The page's address when it is our own page, else empty.
bool showing_our_page(const State& s) {
  // The address is looked up at each call, because the view may have moved to another page since a
  // script was queued.
  if (!s.view) return false;
  const char* uri = webkit_web_view_get_uri(s.view);
  return uri && is_local_uri(uri);
}

// Fire and forget: no callback is given, so neither the script's result nor an exception in it
// comes back here. The length is passed explicitly, so the text need not end at a NUL.
void evaluate(State& s, const std::string& script) {
  if (!showing_our_page(s)) return;
  webkit_web_view_evaluate_javascript(s.view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The events of the core reach the page on the main thread, only for listened
// names and only while our own page is shown.
class GtkAppHandle : public AppHandle {
 public:
  // Weak because State owns this handle through a shared pointer; a strong pointer back would form
  // a cycle, and neither would be freed.
  explicit GtkAppHandle(std::weak_ptr<State> state) : state_(std::move(state)) {}

  // Both views are turned into owned strings before posting, since the task may run after the
  // caller's buffers are gone. Whether the name is listened for is checked inside the task, on the
  // main thread, so a page change in between is taken into account.
  void emit(std::string_view event, std::string_view payload) override {
    std::string name(event);
    std::string script = event_script(event, payload);
    run_on_main([weak = state_, name = std::move(name), script = std::move(script)] {
      auto s = weak.lock();
      if (s && s->listeners.listened(name)) evaluate(*s, script);
    });
  }

  std::filesystem::path app_data_dir() const override { return default_app_data_dir(); }

  bool has_window(std::string_view label) const override {
    auto s = state_.lock();
    return s && label == kMainWindowLabel && s->window_open.load();
  }
  void hide_window(std::string_view label) override { on_window(label, gtk_widget_hide); }
  void show_window(std::string_view label) override { on_window(label, gtk_widget_show); }
  void focus_window(std::string_view label) override {
    on_window(label, [](GtkWidget* w) { gtk_window_present(GTK_WINDOW(w)); });
  }

 private:
  // Runs `operation` on the window on the main thread and waits for it (the
  // screen capture relies on the window being hidden before it starts).
  void on_window(std::string_view label, void (*operation)(GtkWidget*)) {
    // A label other than the main window's is ignored without waiting.
    if (label != kMainWindowLabel) return;
    // Shared between the caller and the task: if the wait below gives up first, the late task
    // still has a live promise to fulfil. It is fulfilled even when the window is gone, so the
    // caller does not sit out the timeout for nothing.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    run_on_main([weak = state_, operation, done] {
      if (auto s = weak.lock(); s && s->window) operation(s->window);
      done->set_value();
    });
    // On the main thread the task has already run and this returns at once. From another thread it
    // waits at most two seconds, so a busy main loop cannot block the caller forever; after a
    // timeout the operation may still happen later.
    finished.wait_for(std::chrono::seconds(2));
  }

  std::weak_ptr<State> state_;
};

// ---- Serving the page over kovi://localhost/.

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason,
                 const std::string& body, std::string_view mime, const std::string& csp) {
  // Copies the body, because WebKit reads the stream after this function has returned and the
  // caller's string is gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, reason);
  // A string_view need not end in a NUL, which the C calls below require.
  const std::string type(mime);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Setting headers replaces them all: the content type goes in again here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit keeps its own references for as long as it sends the response, so the ones made here
  // are released. The headers are not among them, as the response has taken them over.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Looks the requested path up among the built-in assets. A foreign or absent address leaves the
// body unset and ends in the same 404 as an unknown key, and both outcomes carry the content
// security policy. The context is known to be set, since run_app checks it before registering this
// callback.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<State*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string& csp = s->context->content_security_policy;
  std::optional<std::string> body;
  std::string key;
  if (uri && is_local_uri(uri)) {
    key = asset_key_for_path(webkit_uri_scheme_request_get_path(request));
    body = Assets::get(key);
  }
  if (!body) {
    finish_with(request, 404, "Not Found", "Not found", "text/plain; charset=utf-8", csp);
    return;
  }
  finish_with(request, 200, "OK", *body, mime_type_for(key), csp);
}

// ---- The bridge's message handler.

// One call's reply, answered once on the main thread.
struct PendingReply {
  // Takes a reference of its own, because the reply is usually sent after the signal handler has
  // returned. Copying is disabled so that each reference is released once; sharing goes through
  // the shared_ptr.
  explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
};

// Main thread only. A successful result resolves the page's promise with the value rebuilt from
// JSON; an error, or JSON that yields no value, rejects it with a text.
void answer(const std::shared_ptr<PendingReply>& pending, const CommandResult& result) {
  if (result.ok()) {
    // The reply is serialised into the page's own context, so the value may live
    // in a context of its own; the message's context ends with the signal. That
    // context lives as long as the program: the reply is sent after this returns,
    // and a context destroyed in between frees the value under it.
    static JSCContext* const context = jsc_context_new();
    const std::string text = ascii_json(result.value());
    JSCValue* value = jsc_value_new_from_json(context, text.c_str());
    if (value) {
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
      return;
    }
    webkit_script_message_reply_return_error_message(pending->reply, "the answer could not be read");
    return;
  }
  // The message must be UTF-8; the core's texts may hold bytes of a path that are not.
  gchar* valid = g_utf8_make_valid(result.error().data(), static_cast<gssize>(result.error().size()));
  webkit_script_message_reply_return_error_message(pending->reply, valid);
  g_free(valid);
}

// Turns a page message into a bridge call. The reply travels inside the responder, so the command
// may finish long after this handler returns, and on another thread.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* s = static_cast<State*>(data);
  auto pending = std::make_shared<PendingReply>(reply);
  Json message;
  gchar* text = jsc_value_to_json(value, 0);
  try {
    // A value with no JSON form, such as undefined, gives a null text and is read as JSON null.
    // Text that does not parse becomes null too, so the bridge is still called and the page's call
    // is not dropped here.
    message = Json::parse(text ? text : "null");
  } catch (const Json::exception&) {
    message = nullptr;
  }
  g_free(text);
  CallOrigin origin;
  origin.window_label = std::string(kMainWindowLabel);
  origin.webview_label = std::string(kMainWindowLabel);
  // The origin's address comes from the view and not from the message, so the page cannot state
  // its own. It is empty when there is no view.
  const char* uri = s->view ? webkit_web_view_get_uri(s->view) : nullptr;
  origin.page_uri = uri ? uri : "";
  // The responder may be called on any thread; run_on_main brings the answer to the main thread,
  // or gives it at once if already there.
  s->bridge->handle(message, origin, [pending](CommandResult result) {
    run_on_main([pending, result = std::move(result)] { answer(pending, result); });
  });
  return TRUE;
}

// ---- Where the page may go.

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* s = static_cast<State*>(data);
  // Only these two types carry a navigation action, so the cast below is valid for them alone.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own handling
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  switch (navigation_verdict(uri, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    case NavigationVerdict::kAllow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::kOpenInBrowser:
      // The decision is settled before the address goes to the desktop, so the view stays on its
      // current page whether or not the browser opens. The callback holds a copy of the address,
      // as it may run later.
      webkit_policy_decision_ignore(decision);
      s->desktop->open_uri(uri, [uri](std::optional<std::string> error) {
        if (error) std::fprintf(stderr, "kovi: %s\n", error->c_str());
      });
      break;
    case NavigationVerdict::kRefuse:
      webkit_policy_decision_ignore(decision);
#ifdef KOVI_WINDOW_TESTING
      testing_log("refused " + uri);
#endif
      break;
  }
  // TRUE tells WebKit that the decision was made here; each verdict above has used or ignored it.
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* s = static_cast<State*>(data);
  // A new document starts without listeners; the old page's are gone with it.
  if (event == WEBKIT_LOAD_COMMITTED) s->listeners.clear();
#ifdef KOVI_WINDOW_TESTING
  if (event == WEBKIT_LOAD_FINISHED) {
    const char* uri = webkit_web_view_get_uri(view);
    testing_log(std::string("loaded ") + (uri ? uri : ""));
  }
#else
  (void)view;
#endif
}

// ---- Pasting an image: the page's paste event carries no image data in
// WebKitGTK, so on the user's paste gesture the shell reads the clipboard
// itself and hands the image to the page. Text pastes go on as usual.

void deliver_clipboard_image(std::weak_ptr<State> weak) {
  // The C callback can carry only a plain pointer, so the weak pointer moves to the heap. The
  // callback takes it back into a unique_ptr, which frees it on every return path.
  auto* holder = new std::weak_ptr<State>(std::move(weak));
  gtk_clipboard_request_image(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      +[](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
        std::unique_ptr<std::weak_ptr<State>> weak(static_cast<std::weak_ptr<State>*>(data));
        auto s = weak->lock();
        // A clipboard without an image gives a null pixbuf, the normal case for a text paste. The
        // shell may also have gone while the request was pending.
        if (!s || !pixbuf) return;
        gchar* png = nullptr;
        gsize size = 0;
        GError* error = nullptr;
        if (!gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr)) {
          std::fprintf(stderr, "kovi: the pasted image could not be encoded: %s\n",
                       error ? error->message : "unknown error");
          g_clear_error(&error);
          return;
        }
        gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(png), size);
        // The image travels inside the script as a data URL; evaluate drops it if the view has
        // left our own page meanwhile.
        evaluate(*s, paste_image_script(std::string("data:image/png;base64,") + base64));
        g_free(base64);
        g_free(png);
      },
      holder);
}

struct KeyContext {
  std::weak_ptr<State> state;
};

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  const auto* keys = static_cast<KeyContext*>(data);
  // Keeps only the modifiers that matter for shortcuts, so Caps Lock or Num Lock does not defeat
  // the comparisons below.
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  // Shift is masked out for the V key: Ctrl+Shift+V leaves just Control and matches, while
  // Ctrl+Alt+V keeps Alt and does not. Both key values are needed because Shift or Caps Lock
  // yields the capital. Insert counts with Shift alone.
  const bool paste = ((mods & ~GDK_SHIFT_MASK) == GDK_CONTROL_MASK &&
                      (event->keyval == GDK_KEY_v || event->keyval == GDK_KEY_V)) ||
                     (mods == GDK_SHIFT_MASK && event->keyval == GDK_KEY_Insert);
  if (paste) deliver_clipboard_image(keys->state);
  return FALSE;  // the web view still gets the key, for text
}

// Does the two halves of a paste in turn: WebKit's editing command handles the text, then the
// clipboard is asked for an image. With a keyboard paste the key itself does the first half.
void on_paste_action(GSimpleAction*, GVariant*, gpointer data) {
  const auto* keys = static_cast<KeyContext*>(data);
  if (auto s = keys->state.lock(); s && s->view) {
    webkit_web_view_execute_editing_command(s->view, WEBKIT_EDITING_COMMAND_PASTE);
  }
  deliver_clipboard_image(keys->state);
}

// The context menu's Paste item does what Ctrl+V does.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
  GList* items = webkit_context_menu_get_items(menu);
  guint position = 0;
  // The position is counted along with the items so that the replacement lands in the same place.
  // With Paste at index 2, removing it moves the next item to 2, and inserting at 2 pushes that
  // item back to 3. The loop stops there, since the list it walks has been changed.
  for (GList* item = items; item; item = item->next, ++position) {
    auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
    if (webkit_context_menu_item_get_stock_action(entry) != WEBKIT_CONTEXT_MENU_ACTION_PASTE) continue;
    GSimpleAction* action = g_simple_action_new("kovi-paste", nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(on_paste_action), data);
    webkit_context_menu_remove(menu, entry);
    webkit_context_menu_insert(menu,
                               webkit_context_menu_item_new_from_gaction(G_ACTION(action), "_Paste", nullptr),
                               static_cast<gint>(position));
    // The menu item holds its own reference to the action, which keeps it alive until the menu is
    // done.
    g_object_unref(action);
    break;
  }
  // FALSE lets the menu appear; TRUE would suppress it.
  return FALSE;
}

// Expects tightly packed RGBA with 8 bits a channel, so a row takes width * 4 bytes: 128 for a
// 32-pixel icon. The bytes are copied and then kept by the pixbuf, so the icon may go away first.
// The caller owns the result.
GdkPixbuf* icon_pixbuf(const RawIcon& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Stays installed after firing because run_app removes both signal sources by id after the loop; a
// source that had removed itself would make that removal fail.
gboolean quit_loop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

GtkShell::GtkShell(GtkShellOptions options) : state_(std::make_shared<State>()) {
  state_->options = options;
  // The handle refers to the state weakly: events that arrive after the shell
  // is gone are dropped.
  state_->handle = std::make_shared<GtkAppHandle>(state_);
  // Makes the constructing thread the one run_on_main posts to, so the shell has to be constructed
  // on the GTK main thread.
  mark_main_thread();
}

GtkShell::~GtkShell() = default;

void GtkShell::add_plugins() {
  // The plugins need the context, which is built later: they are instantiated
  // by run_app, in the order of add_plugins() in plugins.cpp.
  state_->plugins_added = true;
}

std::shared_ptr<AppHandle> GtkShell::app_handle() { return state_->handle; }

// Has to come before run_app, which throws if no context is set.
void GtkShell::build_context() { state_->context = generate_context(); }

bool GtkShell::restart_requested() const { return state_->restart.load(); }

// Builds everything in dependency order, runs the main loop, then takes the window down. The page
// is loaded last, so its first request and first message find the scheme, the bridge and the
// plugins in place.
void GtkShell::run_app(CommandDispatcher& dispatcher) {
  State& s = *state_;
  if (!s.context) throw std::runtime_error("the application context was not built");
  const AppContext& context = *s.context;
  // The configuration must list at least one window; only the first is used.
  const WindowConfig& config = context.config.windows.front();

  // ---- The window.
  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s.window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(s.window), config.width, config.height);
  gtk_window_set_resizable(GTK_WINDOW(s.window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(s.window), config.decorations);
  if (GdkPixbuf* icon = icon_pixbuf(context.default_window_icon)) {
    gtk_window_set_icon(GTK_WINDOW(s.window), icon);
    g_object_unref(icon);
  }

  // ---- The web context: its own data under the application data directory.
  std::filesystem::path data_dir;
  try {
    data_dir = default_app_data_dir() / "webview";
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("no application data directory: ") + e.what());
  }
  // The joined paths are temporaries that live until the end of this call, which is long enough
  // because the manager copies the strings. The final null ends the property list.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (data_dir / "data").c_str(), "base-cache-directory",
      (data_dir / "cache").c_str(), nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web_context, std::string(kSchemeName).c_str(), serve_request,
                                         &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kSchemeName).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kSchemeName).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the name is registered, so no message can arrive without a handler. The
  // detail after the colons must equal the registered name.
  g_signal_connect(content, "script-message-with-reply-received::kovi", G_CALLBACK(on_message), &s);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kovi", nullptr);

  // ---- The bridge and its plugins.
  s.desktop = make_gtk_desktop(GTK_WINDOW(s.window), [this] {
    // Set before the loop is stopped, so that restart_requested gives the right answer as soon as
    // run_app returns.
    state_->restart = true;
    gtk_main_quit();
  });
#ifdef KOVI_WINDOW_TESTING
  // The wrapper replaces the desktop before the host below takes its raw pointer; wrapping later
  // would leave the plugins with the inner object.
  s.desktop = wrap_for_testing(std::move(s.desktop));
  testing_setup(web_context, content);
#endif
  s.bridge = std::make_unique<Bridge>(context.authority, s.files);
  // The dispatcher is held by reference and belongs to the caller, which is why this function is
  // replaced by an empty one before run_app returns.
  s.bridge->set_app_dispatch([&dispatcher, handle = s.handle](std::string_view cmd, const Json& args,
                                                                Responder reply) {
#ifdef KOVI_WINDOW_TESTING
    if (testing_command(handle, cmd, args, reply)) return true;
#endif
    return dispatcher.dispatch(cmd, args, std::move(reply));
  });
  // The host borrows these objects from State and owns none of them. They must be filled in before
  // add_plugins receives the host.
  s.host.context = &context;
  s.host.desktop = s.desktop.get();
  s.host.files = &s.files;
  s.host.listeners = &s.listeners;
  // The callbacks below are stored in the host, which State owns, so a strong pointer in them
  // would keep State alive forever.
  std::weak_ptr<State> weak = state_;
  s.host.deliver_event = [weak](std::string event, std::string payload) {
    std::string script = event_script(event, payload);
    run_on_main([weak, event = std::move(event), script = std::move(script)] {
      auto s = weak.lock();
      if (s && s->listeners.listened(event)) evaluate(*s, script);
    });
  };
  // Unlike an event, a channel message is addressed by id, so there is no listener check; it is
  // dropped only if the shell is gone or our page is not shown.
  s.host.channel = [weak](uint64_t id, Json message) {
    std::string script = channel_script(id, message);
    run_on_main([weak, script = std::move(script)] {
      if (auto s = weak.lock()) evaluate(*s, script);
    });
  };
  s.host.updater = make_update_service(context.config.plugins["updater"],
                                       context.package.version.text());
  if (s.plugins_added) kovi::shell::add_plugins(*s.bridge, s.host);

  // ---- The view.
  s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", content,
                                        "is-controlled-by-automation", s.options.automation, nullptr));
  // The view holds its own reference to the content manager from here on.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(s.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef KOVI_WINDOW_TESTING
  testing_attach_view(web_context, s.view, context);
#endif
  g_object_unref(web_context);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
  g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
  // Returning null means no second web view is ever made; on_decide_policy settles where
  // new-window requests go.
  g_signal_connect(s.view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                                    gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  // One object serves both signals, but only the window's connection below gets a delete function.
  // Giving one to each would free it twice.
  auto* keys = new KeyContext{weak};
  g_signal_connect_data(s.view, "context-menu", G_CALLBACK(on_context_menu), keys, nullptr,
                        GConnectFlags(0));
  g_signal_connect_data(s.window, "key-press-event", G_CALLBACK(on_key_press), keys,
                        +[](gpointer data, GClosure*) { delete static_cast<KeyContext*>(data); },
                        GConnectFlags(0));
  // Runs when the user closes the window. The pointers are cleared so that tasks still queued find
  // no window or view, and then the loop is stopped.
  g_signal_connect(s.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* st = static_cast<State*>(data);
                     st->window_open = false;
                     st->window = nullptr;
                     st->view = nullptr;
                     gtk_main_quit();
                   }),
                   &s);
  // The new view starts with a floating reference, which the container takes over: the window owns
  // the view, and s.view is only a borrowed pointer.
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));

  // GLib delivers these signals from the main loop and not inside a signal handler, so quit_loop
  // may call GTK.
  const guint sigint = g_unix_signal_add(SIGINT, quit_loop, nullptr);
  const guint sigterm = g_unix_signal_add(SIGTERM, quit_loop, nullptr);

  webkit_web_view_load_uri(s.view, page_uri(config.url).c_str());
  gtk_widget_show_all(s.window);
  if (config.focus) gtk_window_present(GTK_WINDOW(s.window));
  s.window_open = true;

  // Blocks until the window is destroyed, SIGINT or SIGTERM arrives, or a relaunch is requested.
  gtk_main();

  g_source_remove(sigint);
  g_source_remove(sigterm);
  s.window_open = false;
  // Still set when a signal or a relaunch ended the loop; after the user closed the window it is
  // already null.
  if (s.window) {
    GtkWidget* window = s.window;
    s.view = nullptr;
    s.window = nullptr;
    // Removes the destroy handler, which would otherwise call gtk_main_quit with no loop running.
    // The key handler was connected with other data, so it stays and frees its KeyContext when the
    // window goes.
    g_signal_handlers_disconnect_matched(window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &s);
    gtk_widget_destroy(window);
  }
  // Answers that still arrive find no page; the dispatcher must not be called
  // again once the start routine shuts it down.
  s.bridge->set_app_dispatch({});
}

void relaunch_self(const std::string& program, char** argv) {
  // exec discards unwritten stdio buffers, so pending output has to be flushed first.
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing the old process opened may leak into the new one.
  if (DIR* fds = opendir("/proc/self/fd")) {
    // The directory listing has a descriptor of its own, which is skipped here and closed by
    // closedir.
    const int own = dirfd(fds);
    while (dirent* entry = readdir(fds)) {
      // The entries "." and ".." convert to 0 and fall out through the test for descriptors above
      // 2. Descriptors are only marked, not closed, so they remain usable if the exec fails.
      const int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != own) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    closedir(fds);
  } else {
    // Without /proc the open descriptors are unknown, so a whole range is tried; on an unused
    // number fcntl just fails.
    for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  execv(program.c_str(), argv);
  std::fprintf(stderr, "kovi: the relaunch failed: %s\n", std::strerror(errno));
}

}  // namespace kovi::shell
