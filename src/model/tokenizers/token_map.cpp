/*
 * Implements two hash tables with open addressing and linear probing, one keyed by text, the other
 * by a pair of 32-bit ids packed into 64 bits. The slot count is a power of two and at least twice
 * the number of entries, so a probe that wraps with the mask meets a free slot and ends. Growth
 * moves the old slots aside and inserts them again, which invalidates pointers that find returned.
 * The text table keeps pointers, not copies, so the key bytes must outlive it.
 */
#include "model/tokenizers/token_map.h"

#include <cstring>

namespace kovi::tok {

namespace {

// Smallest power of two from 16 up that stays at most half full: 8 entries give 16 slots, 9 give
// 32.
std::size_t table_size_for(std::size_t count) {
  std::size_t size = 16;
  while (size < count * 2) size <<= 1;
  return size;
}

}  // namespace

void TokenMap::reserve(std::size_t count) {
  if (table_size_for(count) <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(table_size_for(count), Slot{});
  size_ = 0;
  for (const auto& slot : old) {
    if (slot.data) insert_or_assign(std::string_view(slot.data, slot.length), slot.id);
  }
}

// Passing the slot count as the entry count doubles the table: 16 slots become 32.
void TokenMap::grow() { reserve(slots_.empty() ? 8 : slots_.size()); }

void TokenMap::insert_or_assign(std::string_view text, uint32_t id) {
  // Must run before the mask is taken, since growth changes the slot count. With 16 slots, the
  // ninth key triggers it.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  uint64_t hash = hash_text(text);
  std::size_t mask = slots_.size() - 1;
  // Empty text gets a non-null pointer so the slot reads as taken.
  const char* data = text.data() ? text.data() : "";
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (!slot.data) {
      slot = Slot{data, static_cast<uint32_t>(text.size()), id, hash};
      ++size_;
      return;
    }
    if (slot.hash == hash && slot.length == text.size() && std::memcmp(slot.data, text.data(), text.size()) == 0) {
      slot.id = id;
      return;
    }
  }
}

const uint32_t* TokenMap::find(std::string_view text) const {
  if (slots_.empty()) return nullptr;
  uint64_t hash = hash_text(text);
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.data) return nullptr;
    if (slot.hash == hash && slot.length == text.size() && std::memcmp(slot.data, text.data(), text.size()) == 0) {
      return &slot.id;
    }
  }
}

void PairMap::reserve(std::size_t count) {
  if (table_size_for(count) <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(table_size_for(count), Slot{});
  size_ = 0;
  for (const auto& slot : old) {
    if (slot.key != kEmpty) insert_or_assign(static_cast<uint32_t>(slot.key >> 32), static_cast<uint32_t>(slot.key), slot.rule);
  }
}

void PairMap::grow() { reserve(slots_.empty() ? 8 : slots_.size()); }

void PairMap::insert_or_assign(uint32_t left, uint32_t right, MergeRule rule) {
  if ((size_ + 1) * 2 > slots_.size()) grow();
  uint64_t key = static_cast<uint64_t>(left) << 32 | right;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = mix64(key) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    // A pair that packs to kEmpty must not be inserted, as its slot would still read as free.
    if (slot.key == kEmpty) {
      slot = Slot{key, rule};
      ++size_;
      return;
    }
    if (slot.key == key) {
      slot.rule = rule;
      return;
    }
  }
}

const MergeRule* PairMap::find(uint32_t left, uint32_t right) const {
  if (slots_.empty()) return nullptr;
  uint64_t key = static_cast<uint64_t>(left) << 32 | right;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = mix64(key) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.key == kEmpty) return nullptr;
    if (slot.key == key) return &slot.rule;
  }
}

}  // namespace kovi::tok
