// The updater plugin's service over the real updater: answers arrive from its
// own threads in the page's shapes. The network is never reached: the addresses
// below are refused before any connection.
#include "support/deadline.h"
#include "updater/update_hook.h"
#include "updater/updater_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace kovi::shell {
namespace {

CommandResult wait_for(const std::function<void(Responder)>& call) {
  auto answer = std::make_shared<std::promise<CommandResult>>();
  call([answer](CommandResult result) { answer->set_value(std::move(result)); });
  auto future = answer->get_future();
  if (future.wait_for(kovi::testing::kDeadline) != std::future_status::ready) {
    return CommandResult::failure("no answer");
  }
  return future.get();
}

TEST(UpdateServiceTest, AnswersFromTheUpdaterWithItsMessages) {
  ::unsetenv(updater::kEndpointsVariable);
  ::unsetenv(updater::kPublicKeyVariable);
  const Json settings = {{"endpoints", {"http://127.0.0.1:9/latest.json"}},
                         {"pubkey", std::string(updater::kDefaultPublicKey)},
                         {"windows", {{"installMode", "passive"}}}};
  const auto service = make_update_service(settings, "0.1.0");

  const CommandResult checked = wait_for([&](Responder r) { service->check(r); });
  EXPECT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(),
            "The update manifest address is not https: http://127.0.0.1:9/latest.json");

  std::vector<Json> messages;
  const CommandResult installed = wait_for([&](Responder r) {
    service->download_and_install([&](Json m) { messages.push_back(m); }, r);
  });
  EXPECT_EQ(installed.error(), "No update to install: check for updates first");
  EXPECT_TRUE(messages.empty());

  // The environment wins over the configured values.
  ::setenv(updater::kEndpointsVariable, "http://127.0.0.1:9/mirror.json", 1);
  const auto mirrored = make_update_service(settings, "0.1.0");
  EXPECT_EQ(wait_for([&](Responder r) { mirrored->check(r); }).error(),
            "The update manifest address is not https: http://127.0.0.1:9/mirror.json");
  ::unsetenv(updater::kEndpointsVariable);

  // Without a usable key nothing is even fetched.
  const auto keyless = make_update_service(Json{{"endpoints", {"https://127.0.0.1:9/x"}}}, "0.1.0");
  EXPECT_TRUE(wait_for([&](Responder r) { keyless->check(r); })
                  .error()
                  .starts_with("No usable update public key is configured: "));
}

}  // namespace
}  // namespace kovi::shell
