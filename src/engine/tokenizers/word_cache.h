// WordCache: ids of words already tokenized, shared by all threads of a model.
//
// Real text repeats its words, so remembering them saves most of the model's
// work. The cache stops growing at a fixed number of words and never evicts;
// long words are not kept.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kovi::tok {

class WordCache {
 public:
  static constexpr std::size_t kMaxWords = 100000;
  static constexpr std::size_t kMaxWordBytes = 256;

  // Appends the cached ids of `word` to `ids`; false when it is not cached.
  bool lookup(std::string_view word, std::vector<uint32_t>& ids) const {
    std::shared_lock lock(mutex_);
    auto it = words_.find(word);
    if (it == words_.end()) return false;
    ids.insert(ids.end(), it->second.begin(), it->second.end());
    return true;
  }

  void store(std::string_view word, const uint32_t* ids, std::size_t count) {
    if (word.size() > kMaxWordBytes) return;
    std::unique_lock lock(mutex_);
    if (words_.size() >= kMaxWords) return;
    words_.try_emplace(std::string(word), ids, ids + count);
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::vector<uint32_t>, Hash, std::equal_to<>> words_;
};

}  // namespace kovi::tok
