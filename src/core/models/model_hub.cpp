/*
 * Builds download addresses by plain concatenation from a base address and an account, each taken
 * from the environment or from its default.
 */
#include "core/models/model_hub.h"

#include "core/models/model_files.h"

#include <cstdlib>

namespace kovi {
namespace {

std::string setting(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  return value && *value ? std::string(value) : std::string(fallback);
}

}  // namespace

ModelHub model_hub_from_environment() {
  // Trailing slashes go because the joins below add their own: "host//" becomes "host". The loop
  // stops at one character, so the text never becomes empty.
  ModelHub hub{setting(kModelHubUrlVariable, kDefaultModelHubUrl),
               setting(kModelHubAccountVariable, kDefaultModelHubAccount)};
  while (hub.base_url.size() > 1 && hub.base_url.back() == '/') hub.base_url.pop_back();
  return hub;
}

std::string model_download_url(const ModelHub& hub, ModelVariant variant) {
  return hub.base_url + "/models/" + hub.account + "/PaddleOCR-VL-1.5-GGUF/resolve/master/" +
         std::string(model_file(variant).filename);
}

std::string model_hub_referer(const ModelHub& hub) { return hub.base_url + "/"; }

}  // namespace kovi
