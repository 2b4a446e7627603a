/*
 * Implements two open-addressing hash tables with linear probing and power-of-two sizes. TokenMap
 * keeps its entries in insertion order and lets slots refer to them by index, while PairMap stores
 * keys and rules in the slots themselves. Both grow before probing for an insertion, so a free
 * slot exists and ends each probe loop.
 */
#include "engine/tokenizers/token_map.h"

#include <cstring>

namespace kovi::tok {

namespace {

// Tables stay at most three quarters full.
std::size_t table_size_for(std::size_t count) {
  // A power of two lets hash & mask replace a modulo. A count of 12 fits in 16 slots, while 13
  // needs 32.
  std::size_t size = 16;
  while (size * 3 < count * 4) size <<= 1;
  return size;
}

}  // namespace

void TokenMap::reserve(std::size_t count) {
  entries_.reserve(count);
  if (table_size_for(count) > slots_.size()) rehash(table_size_for(count));
}

// Slots are rebuilt from entries_ alone. The entries are distinct, so no text is compared;
// slot_count must be a power of two larger than their number.
void TokenMap::rehash(std::size_t slot_count) {
  slots_.assign(slot_count, Slot{});
  std::size_t mask = slot_count - 1;
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    uint64_t hash = hash_text(std::string_view(entries_[k].data, entries_[k].length));
    std::size_t i = hash & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = Slot{static_cast<uint32_t>(k + 1), static_cast<uint32_t>(hash >> 32)};
  }
}

void TokenMap::insert_or_assign(std::string_view text, uint32_t id) {
  // Asks for twice the needed size to make rehashing rarer: a map grown from empty starts with 32
  // slots, and its 25th entry takes it to 128.
  if (table_size_for(entries_.size() + 1) > slots_.size()) rehash(table_size_for(entries_.size() + 1) * 2);
  uint64_t hash = hash_text(text);
  auto tag = static_cast<uint32_t>(hash >> 32);
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.entry == 0) {
      entries_.push_back(Entry{text.data() ? text.data() : "", static_cast<uint32_t>(text.size()), id});
      slot = Slot{static_cast<uint32_t>(entries_.size()), tag};
      return;
    }
    Entry& entry = entries_[slot.entry - 1];
    // The tag holds the upper 32 hash bits while the position comes from the low ones, so most
    // mismatches are rejected without reading the text. On a match only the id changes; the entry
    // keeps pointing at the text first inserted.
    if (slot.hash == tag && entry.length == text.size() && std::memcmp(entry.data, text.data(), text.size()) == 0) {
      entry.id = id;
      return;
    }
  }
}

const uint32_t* TokenMap::find(std::string_view text) const {
  if (slots_.empty()) return nullptr;
  uint64_t hash = hash_text(text);
  auto tag = static_cast<uint32_t>(hash >> 32);
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == 0) return nullptr;
    const Entry& entry = entries_[slot.entry - 1];
    if (slot.hash == tag && entry.length == text.size() && std::memcmp(entry.data, text.data(), text.size()) == 0) {
      // Points into entries_, so a later insertion may invalidate it.
      return &entry.id;
    }
  }
}

void PairMap::reserve(std::size_t count) {
  if (table_size_for(count) <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(table_size_for(count), Slot{});
  // Reset because the insertions below count each pair again. The new table is larger than the old
  // one, so they cannot trigger another grow.
  size_ = 0;
  for (const auto& slot : old) {
    if (slot.key != kEmpty) insert_or_assign(static_cast<uint32_t>(slot.key >> 32), static_cast<uint32_t>(slot.key), slot.rule);
  }
}

// Asking for one and a half times the slots as a count doubles the table: 16 slots ask for 24
// pairs, which need 32.
void PairMap::grow() { reserve(slots_.empty() ? 8 : slots_.size() * 3 / 2); }

void PairMap::insert_or_assign(uint32_t left, uint32_t right, MergeRule rule) {
  if (table_size_for(size_ + 1) > slots_.size()) grow();
  // The left id fills the upper half, so (1, 2) and (2, 1) differ. Two ids of 0xFFFFFFFF would
  // form kEmpty and cannot serve as a key.
  uint64_t key = static_cast<uint64_t>(left) << 32 | right;
  std::size_t mask = slots_.size() - 1;
  for (std::size_t i = mix64(key) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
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
