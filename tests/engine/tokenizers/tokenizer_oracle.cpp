/*
 * Hands the jobs to a Node script as one JSON file and turns the JSON it prints into typed
 * answers. The request file lives in a temporary directory that lasts until the answers are built.
 * Answers carry no job name: they match the jobs by position, so a differing count is an error.
 */
#include "engine/tokenizers/tokenizer_oracle.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace kovi::testing {

std::filesystem::path node_dir() { return std::filesystem::path(KOVI_SOURCE_DIR) / "tests" / "node"; }

std::vector<ReferenceAnswer> ask_reference(const std::vector<ReferenceJob>& jobs) {
  if (!std::filesystem::exists(node_dir() / "node_modules" / "tokenizers")) {
    throw std::runtime_error("the reference tokenizer is not installed in tests/node (run scripts/setup)");
  }
  nlohmann::json request = nlohmann::json::array();
  for (const auto& job : jobs) {
    // Made absolute against this process's current directory, so the script finds the file
    // whatever its own directory is.
    request.push_back({{"definition", std::filesystem::absolute(job.definition).string()},
                       {"encode", job.texts},
                       {"decode", job.id_lists}});
  }
  TempDir dir;
  // The unnamed stream is closed at the end of this statement, so the request is complete on disk
  // before node starts.
  std::ofstream(dir / "request.json") << request.dump();
  std::string out = run_and_capture({"node", "tokenizer_oracle.js", (dir / "request.json").string()}, node_dir());
  auto answers = nlohmann::json::parse(out);
  std::vector<ReferenceAnswer> results;
  for (const auto& answer : answers) {
    ReferenceAnswer result;
    result.vocab_size = answer.at("vocab_size").get<std::size_t>();
    result.encoded = answer.at("encode").get<std::vector<std::vector<uint32_t>>>();
    result.decoded = answer.at("decode").get<std::vector<std::string>>();
    results.push_back(std::move(result));
  }
  if (results.size() != jobs.size()) throw std::runtime_error("the reference answered the wrong number of jobs");
  return results;
}

}  // namespace kovi::testing
