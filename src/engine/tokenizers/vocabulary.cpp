/*
 * Builds a two-way token table: text to id through a map, id to text through an array indexed by
 * id. The constructor goes over the entries twice, first to check the ids and add up the bytes,
 * then to copy each text into one buffer that both directions view. from_object turns a JSON
 * object into entries and hands them to that constructor.
 */
#include "engine/tokenizers/vocabulary.h"

#include "engine/error.h"
#include "engine/tokenizers/fields.h"

#include <cstring>

namespace kovi::tok {

namespace {
// Ids index a table; a definition with ids far beyond its size is not a vocabulary.
constexpr uint32_t kMaxId = 1u << 26;
}  // namespace

Vocabulary::Vocabulary(const std::vector<std::pair<std::string_view, uint32_t>>& entries, const std::string& path) {
  std::size_t total = 0;
  uint32_t max_id = 0;
  for (const auto& [token, id] : entries) {
    if (id >= kMaxId) throw engine_error(path, ": token id ", id, " is too large");
    total += token.size();
    max_id = std::max(max_id, id);
  }
  // Sized in full up front, because the map and the table keep views into it and a later
  // reallocation would leave them dangling.
  storage_ = std::make_unique<char[]>(total + 1);
  map_.reserve(entries.size());
  // Slots not filled below keep a null data pointer, which token() reads as absent; ids 0 and 5
  // alone make six slots.
  by_id_.assign(entries.empty() ? 0 : max_id + 1, std::string_view());
  std::size_t at = 0;
  for (const auto& [token, id] : entries) {
    std::memcpy(storage_.get() + at, token.data(), token.size());
    std::string_view copy(storage_.get() + at, token.size());
    at += token.size();
    map_.insert_or_assign(copy, id);
    by_id_[id] = copy;
  }
}

Vocabulary Vocabulary::from_object(Json object, const std::string& path) {
  if (!object.is_object()) throw engine_error(path, ": expected an object of token ids");
  std::vector<std::pair<std::string_view, uint32_t>> entries;
  entries.reserve(object.size());
  for (std::size_t i = 0; i < object.size(); ++i) {
    uint64_t id = json_unsigned(object.value(i), path);
    if (id > UINT32_MAX) throw engine_error(path, ": token id ", id, " is too large");
    entries.emplace_back(object.key(i), static_cast<uint32_t>(id));
  }
  return Vocabulary(entries, path);
}

}  // namespace kovi::tok
