// Hooks of the window-test build (KOVI_WINDOW_TESTING), never in the shipped
// program: dialogs answered from a queue file, the browser and file manager
// replaced by a log, a page script injected for a test, and WebDriver sessions.
//
// Environment:
//   KOVI_TEST_LOG             file that receives one line per observed action
//                             ("loaded <uri>", "refused <uri>", "opened <uri>",
//                             "revealed <path>", "dialog <kind>")
//   KOVI_TEST_DIALOG_ANSWERS  file of JSON lines {"dialog": "open"|"save"|"message",
//                             "answer": <value>}; each dialog takes the first line
//                             (answer null: cancelled). An empty or missing file
//                             shows the real dialog.
//   KOVI_TEST_PAGE_SCRIPT     a script file run in our page after each load
#pragma once

#include "context.h"
#include "core/base/app_handle.h"
#include "core/commands/dispatcher.h"
#include "desktop_services.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

namespace kovi::shell {

void testing_log(const std::string& line);

// The test-only commands of the page; true when `cmd` was one:
//   kovi_test_emit {event, payload | raw}: emits through `app` from a new thread,
//     as the core's workers do; "raw" is sent as the payload text, "<FF>" standing
//     for the byte 0xFF and "<FE>" for 0xFE.
//   kovi_test_mark {name}: logs "mark <name>".
bool testing_command(const std::shared_ptr<AppHandle>& app, std::string_view cmd, const Json& args,
                     const Responder& reply);
std::unique_ptr<DesktopServices> wrap_for_testing(std::unique_ptr<DesktopServices> real);
void testing_setup(WebKitWebContext* context, WebKitUserContentManager* content);
void testing_attach_view(WebKitWebContext* context, WebKitWebView* view, const AppContext& app);

}  // namespace kovi::shell
