// Hash maps sized for vocabularies of a few hundred thousand entries.
//
// TokenMap maps token text to an id; the text is not copied, so the caller
// keeps it alive and unmoved. PairMap maps a pair of ids to a merge. Both use
// open addressing in one flat array, which keeps loading and lookups cheap.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kovi::tok {

inline uint64_t hash_text(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 32);
}

inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

class TokenMap {
 public:
  void reserve(std::size_t count);
  // Later insertions of the same text replace the id.
  void insert_or_assign(std::string_view text, uint32_t id);
  const uint32_t* find(std::string_view text) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    const char* data;
    uint32_t length;
    uint32_t id;
  };
  // A slot holds an entry index + 1 (0 when free) and the low bits of the text's hash.
  struct Slot {
    uint32_t entry = 0;
    uint32_t hash = 0;
  };
  void rehash(std::size_t slot_count);
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
};

struct MergeRule {
  uint32_t rank;
  uint32_t merged_id;
};

class PairMap {
 public:
  void reserve(std::size_t count);
  void insert_or_assign(uint32_t left, uint32_t right, MergeRule rule);
  const MergeRule* find(uint32_t left, uint32_t right) const;

 private:
  struct Slot {
    uint64_t key = kEmpty;
    MergeRule rule{};
  };
  static constexpr uint64_t kEmpty = ~0ull;
  void grow();
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace kovi::tok
