#include "updater/update_hook.h"

#include "updater/updater.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kovi::shell {
namespace {

namespace up = kovi::updater;

// The self-update behind the page's updater plugin. Each call runs on a thread
// of its own, since a check or a download blocks for as long as the network
// takes. Closing the program cancels what still runs, so a download in flight
// removes its new file instead of leaving it beside the program.
class SelfUpdateService : public UpdateService {
 public:
  explicit SelfUpdateService(up::UpdaterSettings settings)
      : shared_(std::make_shared<Shared>(std::move(settings))) {}

  ~SelfUpdateService() override {
    shared_->updater.cancel();
    // A cancelled transfer ends within about a second; do not hold up the exit longer.
    std::unique_lock lock(shared_->mutex);
    shared_->idle.wait_for(lock, std::chrono::seconds(3), [&] { return shared_->running == 0; });
  }

  void check(Responder reply) override {
    run([reply](up::Updater& updater) {
      reply(CommandResult::success(up::check_answer(updater.check())));
    }, reply);
  }

  void download_and_install(std::function<void(Json)> progress, Responder reply) override {
    run([progress, reply](up::Updater& updater) {
      updater.download_and_install(
          [&](const up::DownloadEvent& event) { progress(up::channel_message(event)); });
      reply(CommandResult::success(nullptr));
    }, reply);
  }

 private:
  struct Shared {
    explicit Shared(up::UpdaterSettings settings) : updater(std::move(settings)) {}
    up::Updater updater;
    std::mutex mutex;
    std::condition_variable idle;
    int running = 0;
  };

  // Runs `work` on a new thread; its UpdateError (or any other failure) becomes the answer.
  void run(std::function<void(up::Updater&)> work, Responder reply) {
    {
      std::lock_guard lock(shared_->mutex);
      ++shared_->running;
    }
    std::thread([shared = shared_, work = std::move(work), reply = std::move(reply)] {
      try {
        work(shared->updater);
      } catch (const std::exception& error) {
        reply(CommandResult::failure(error.what()));
      }
      std::lock_guard lock(shared->mutex);
      --shared->running;
      shared->idle.notify_all();
    }).detach();
  }

  std::shared_ptr<Shared> shared_;
};

std::vector<std::string> endpoints_of(const Json& settings) {
  std::vector<std::string> endpoints;
  const auto list = settings.find("endpoints");
  if (list != settings.end() && list->is_array()) {
    for (const Json& item : *list) {
      if (item.is_string()) endpoints.push_back(item.get<std::string>());
    }
  }
  return endpoints;
}

}  // namespace

std::shared_ptr<UpdateService> make_update_service(const Json& settings,
                                                   const std::string& current_version) {
  const Json object = settings.is_object() ? settings : Json::object();
  const auto key = object.find("pubkey");
  std::string pubkey = key != object.end() && key->is_string() ? key->get<std::string>() : "";
  return std::make_shared<SelfUpdateService>(
      up::updater_settings(endpoints_of(object), std::move(pubkey), current_version));
}

}  // namespace kovi::shell
