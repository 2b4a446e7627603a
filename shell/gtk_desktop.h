// DesktopServices on GTK: native file choosers, message dialogs, the CLIPBOARD
// selection, the user's default handlers, and the file manager over D-Bus.
// Main thread only.
#pragma once

#include "desktop_services.h"

#include <functional>
#include <memory>

typedef struct _GtkWindow GtkWindow;

namespace kovi::shell {

// `parent` is the window the dialogs belong to (may be null); `restart` is
// called for a relaunch request.
std::unique_ptr<DesktopServices> make_gtk_desktop(GtkWindow* parent, std::function<void()> restart);

// Records the calling thread as the GTK main thread.
void mark_main_thread();

// Posts `task` to the GTK main loop; runs it at once when called on the main
// thread itself. Safe from any thread.
void run_on_main(std::function<void()> task);

}  // namespace kovi::shell
