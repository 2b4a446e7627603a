#include "update_hook.h"

namespace kovi::shell {
namespace {

// No update source is wired into this build: every check finds nothing, and an
// install without a found update fails plainly.
class NoUpdateService : public UpdateService {
 public:
  void check(Responder reply) override { reply(CommandResult::success(nullptr)); }
  void download_and_install(std::function<void(Json)>, Responder reply) override {
    reply(CommandResult::failure("No update available"));
  }
};

}  // namespace

std::shared_ptr<UpdateService> make_update_service(const Json&, const std::string&) {
  return std::make_shared<NoUpdateService>();
}

}  // namespace kovi::shell
