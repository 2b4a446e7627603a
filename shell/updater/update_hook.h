// The updater plugin's back end: where the self-update plugs in.
//
// The plugin turns the page's calls into these two functions. The service gets
// the updater settings of the application context ({endpoints, pubkey,
// windows}); the environment may override the first two (see updater/updater_settings.h).
#pragma once

#include "core/base/json_form.h"
#include "core/commands/dispatcher.h"  // CommandResult, Responder

#include <functional>
#include <memory>

namespace kovi::shell {

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // Answers null (no update) or {version, currentVersion, date, body,
  // packageManaged}. May answer from any thread.
  virtual void check(Responder reply) = 0;
  // Downloads and installs the update found by the last check, sending
  // {event:"Connecting"}, {event:"Started",data:{contentLength}},
  // {event:"Progress",data:{chunkLength}} and {event:"Finished"} through
  // `progress` (any thread) before answering null.
  virtual void download_and_install(std::function<void(Json)> progress, Responder reply) = 0;
};

// The self-update service, given the updater settings and the running version.
// Its calls run on threads of their own; destroying it cancels what still runs.
std::shared_ptr<UpdateService> make_update_service(const Json& settings,
                                                   const std::string& current_version);

}  // namespace kovi::shell
