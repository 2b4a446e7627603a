// Baseline of the window benchmark: a bare GTK window with one WebKit view and
// no application behind it, showing a page of the same shape (one document, one
// script, one style sheet) from a custom scheme. The program under test adds
// everything else: the core, the agent server, the embedded files, the bridge.
//
// Prints "painted" on standard output once the page has painted its first
// frame, then runs until SIGTERM.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

const char kPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>baseline</title>"
    "<link rel=stylesheet href=/style.css><script type=module src=/main.js></script></head>"
    "<body><div id=root></div></body></html>";
const char kStyle[] = "body{background:#0b0b16;color:#e0e0ff;font:15px sans-serif}";
const char kScript[] =
    "document.getElementById('root').textContent='baseline';"
    "requestAnimationFrame(()=>requestAnimationFrame(()=>"
    "window.webkit.messageHandlers.bench.postMessage('painted')));";

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* body = kPage;
  const char* type = "text/html";
  if (!std::strcmp(path, "/style.css")) {
    body = kStyle;
    type = "text/css";
  } else if (!std::strcmp(path, "/main.js")) {
    body = kScript;
    type = "text/javascript";
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(body, std::strlen(body), nullptr);
  webkit_uri_scheme_request_finish(request, stream, std::strlen(body), type);
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        "bench");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                     std::printf("painted\n");
                     std::fflush(stdout);
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 800);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_widget_show_all(window);
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_main();
  return 0;
}
