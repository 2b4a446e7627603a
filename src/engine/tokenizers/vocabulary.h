// Vocabulary: token text <-> id, as a model of a definition holds it.
//
// Holds its own copy of every token text. Ids need not be contiguous; an id
// without a token reads as absent. Immutable once built.
#pragma once

#include "engine/tokenizers/json.h"
#include "engine/tokenizers/token_map.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovi::tok {

class Vocabulary {
 public:
  Vocabulary() = default;
  // From (token, id) entries; a later entry for the same token wins.
  // Throws EngineError naming `path` for ids too large to index.
  Vocabulary(const std::vector<std::pair<std::string_view, uint32_t>>& entries, const std::string& path);
  // From a {"token": id, ...} object.
  static Vocabulary from_object(Json object, const std::string& path);

  std::optional<uint32_t> find(std::string_view token) const {
    const uint32_t* id = map_.find(token);
    return id ? std::optional<uint32_t>(*id) : std::nullopt;
  }
  const uint32_t* find_ptr(std::string_view token) const { return map_.find(token); }
  std::optional<std::string_view> token(uint32_t id) const {
    if (id >= by_id_.size() || !by_id_[id].data()) return std::nullopt;
    return by_id_[id];
  }
  // Number of distinct tokens.
  std::size_t size() const { return map_.size(); }

 private:
  std::unique_ptr<char[]> storage_;
  TokenMap map_;
  std::vector<std::string_view> by_id_;
};

}  // namespace kovi::tok
