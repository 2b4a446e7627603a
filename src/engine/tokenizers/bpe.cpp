// Byte-pair encoding: a word starts as its characters and adjacent symbols are
// merged, lowest merge rank first (leftmost among equal ranks), until no listed
// merge applies.
#include "engine/error.h"
#include "engine/tokenizers/models.h"
#include "engine/tokenizers/unicode.h"
#include "engine/tokenizers/vocabulary.h"
#include "engine/tokenizers/word_cache.h"

#include <array>
#include <queue>
#include <string>

namespace kovi::tok {

namespace {

// Tokenizes one word at a time: tokenize tries the whole-word shortcut and the cache, then
// merge_word turns characters into symbols and merge_all joins them in place. Apart from the
// cache, nothing changes after construction.
class Bpe final : public Model {
 public:
  struct Options {
    std::optional<std::string> unk_token;
    std::string continuing_subword_prefix;
    std::string end_of_word_suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
  };

  Bpe(Vocabulary vocab, PairMap merges, Options options)
      : vocab_(std::move(vocab)), merges_(std::move(merges)), options_(std::move(options)) {
    // Looks up the vocabulary's byte tokens once, so that fallback needs no string building per
    // character. Byte 10 gives "<0x0A>"; a missing name is stored as -1, which the 64-bit type
    // keeps distinct from any 32-bit id.
    static const char* kHex = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
      char name[7] = {'<', '0', 'x', kHex[b >> 4], kHex[b & 15], '>', 0};
      const uint32_t* id = vocab_.find_ptr(std::string_view(name, 6));
      byte_ids_[b] = id ? static_cast<int64_t>(*id) : -1;
    }
  }

  void tokenize(std::string_view word, std::vector<uint32_t>& ids) const override {
    // A word missing from the vocabulary still goes through the merges below, so this option is a
    // shortcut and does not switch merging off.
    if (options_.ignore_merges) {
      if (const uint32_t* id = vocab_.find_ptr(word)) {
        ids.push_back(*id);
        return;
      }
    }
    if (cache_.lookup(word, ids)) return;
    // ids may already hold tokens of earlier words, so just the part appended for this word is
    // cached.
    std::size_t first = ids.size();
    merge_word(word, ids);
    cache_.store(word, ids.data() + first, ids.size() - first);
  }

  std::optional<uint32_t> token_to_id(std::string_view token) const override { return vocab_.find(token); }
  std::optional<std::string_view> id_to_token(uint32_t id) const override { return vocab_.token(id); }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  // A node of a doubly linked list kept in a vector, with -1 for no neighbour. Merged symbols are
  // unlinked but not erased, so the positions held in queued candidates stay valid.
  struct Symbol {
    uint32_t id;
    int32_t prev;
    int32_t next;
    uint32_t length;  // bytes of the word it covers; 0 once merged into its left neighbour
  };
  // A possible merge of the symbol at pos with its right neighbour. The comparison puts the lowest
  // rank, then the lowest position, on top of a queue ordered by std::greater.
  struct Candidate {
    uint32_t rank;
    uint32_t pos;
    uint32_t merged_id;
    bool operator>(const Candidate& other) const {
      return rank != other.rank ? rank > other.rank : pos > other.pos;
    }
  };

  // Needs unk_token to be set. An unknown token missing from the vocabulary is reported when a
  // word first needs it, not at load.
  uint32_t unk_id() const {
    const uint32_t* id = vocab_.find_ptr(*options_.unk_token);
    if (!id) throw engine_error("unknown token \"", *options_.unk_token, "\" is not in the vocabulary");
    return *id;
  }

  void merge_word(std::string_view word, std::vector<uint32_t>& ids) const {
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    auto add = [&](uint32_t id, std::size_t length) {
      auto count = static_cast<int32_t>(symbols.size());
      if (!symbols.empty()) symbols.back().next = count;
      symbols.push_back({id, count - 1, -1, static_cast<uint32_t>(length)});
    };
    bool have_unk = false;
    uint32_t pending_unk = 0;
    std::size_t pending_length = 0;
    std::string decorated;
    for (std::size_t i = 0; i < word.size();) {
      std::size_t n = utf8_sequence_length(static_cast<unsigned char>(word[i]));
      bool is_first = i == 0, is_last = i + n >= word.size();
      std::string_view s = word.substr(i, n);
      // With prefix "##" and suffix "</w>", the word "ab" is looked up as "a" and "##b</w>". A
      // one-character word is both first and last, so it gets the suffix alone.
      if ((!is_first && !options_.continuing_subword_prefix.empty()) ||
          (is_last && !options_.end_of_word_suffix.empty())) {
        decorated.clear();
        if (!is_first) decorated += options_.continuing_subword_prefix;
        decorated += s;
        if (is_last) decorated += options_.end_of_word_suffix;
        s = decorated;
      }
      i += n;
      if (const uint32_t* id = vocab_.find_ptr(s)) {
        // The waiting unknown token stands for earlier text, so it goes in before the known
        // symbol.
        if (have_unk) {
          add(pending_unk, pending_length);
          have_unk = false;
        }
        add(*id, n);
        continue;
      }
      if (options_.byte_fallback) {
        bool all = true;
        // All or nothing: if one byte has no token, no byte symbols are added and the unknown
        // token is tried instead. The bytes tested include any prefix or suffix put on above.
        for (unsigned char b : s) all = all && byte_ids_[b] >= 0;
        if (all) {
          // A pending unknown token stays pending across byte tokens.
          for (unsigned char b : s) add(static_cast<uint32_t>(byte_ids_[b]), 1);
          continue;
        }
      }
      if (options_.unk_token) {
        // Three unknown characters in a row become one token with fuse_unk. Without it, each new
        // one pushes out the one waiting, giving three.
        if (have_unk && options_.fuse_unk) {
          pending_length += n;
        } else {
          if (have_unk) add(pending_unk, pending_length);
          pending_unk = unk_id();
          pending_length = n;
          have_unk = true;
        }
      }
    }
    // An unknown token at the end of the word has no later symbol to push it out.
    if (have_unk) add(pending_unk, pending_length);
    merge_all(symbols);
    for (const auto& symbol : symbols) {
      if (symbol.length != 0) ids.push_back(symbol.id);
    }
  }

  // Queues the adjacent pairs that have a rule, then applies the best until none is left. For a,
  // b, c with rules ab (rank 0), bc (1) and ab+c (2), ab is formed at position 0 and queues ab+c;
  // the bc entry finds position 1 emptied and is skipped; then ab+c gives one symbol.
  void merge_all(std::vector<Symbol>& symbols) const {
    if (symbols.size() < 2) return;
    std::vector<Candidate> heap_storage;
    heap_storage.reserve(symbols.size() * 2);
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue(std::greater<>(),
                                                                                 std::move(heap_storage));
    for (std::size_t k = 0; k + 1 < symbols.size(); ++k) {
      if (const MergeRule* rule = merges_.find(symbols[k].id, symbols[k + 1].id)) {
        queue.push({rule->rank, static_cast<uint32_t>(k), rule->merged_id});
      }
    }
    while (!queue.empty()) {
      Candidate top = queue.top();
      queue.pop();
      Symbol& current = symbols[top.pos];
      // The symbol was absorbed by its left neighbour, or is now the last and has nothing to merge
      // with.
      if (current.length == 0 || current.next == -1) continue;
      Symbol right = symbols[current.next];
      // Either side may have changed since the entry was queued, so the pair is looked up again
      // and must still give the same result.
      const MergeRule* rule = merges_.find(current.id, right.id);
      if (!rule || rule->merged_id != top.merged_id) continue;  // stale entry
      // Saved because current.next is overwritten before the absorbed symbol is marked.
      int32_t right_pos = current.next;
      current.id = top.merged_id;
      current.length += right.length;
      current.next = right.next;
      symbols[right_pos].length = 0;
      if (right.next >= 0 && static_cast<std::size_t>(right.next) < symbols.size()) {
        symbols[right.next].prev = static_cast<int32_t>(top.pos);
      }
      // A merge creates at most two new pairs, one on each side of the joined symbol. Older
      // entries for these positions stay queued and are weeded out by the checks above.
      if (current.prev >= 0) {
        if (const MergeRule* left = merges_.find(symbols[current.prev].id, current.id)) {
          queue.push({left->rank, static_cast<uint32_t>(current.prev), left->merged_id});
        }
      }
      if (current.next >= 0 && static_cast<std::size_t>(current.next) < symbols.size()) {
        if (const MergeRule* next = merges_.find(current.id, symbols[current.next].id)) {
          queue.push({next->rank, top.pos, next->merged_id});
        }
      }
    }
  }

  Vocabulary vocab_;
  PairMap merges_;
  Options options_;
  std::array<int64_t, 256> byte_ids_{};
  // Mutable because tokenize is const yet stores its results here.
  mutable WordCache cache_;
};

}  // namespace

std::unique_ptr<Model> read_bpe(const Fields& f) {
  Bpe::Options options;
  if (auto unk = f.optional_string("unk_token")) options.unk_token = std::string(*unk);
  options.continuing_subword_prefix = std::string(f.optional_string("continuing_subword_prefix").value_or(""));
  options.end_of_word_suffix = std::string(f.optional_string("end_of_word_suffix").value_or(""));
  options.fuse_unk = f.boolean("fuse_unk", false);
  options.byte_fallback = f.boolean("byte_fallback", false);
  options.ignore_merges = f.boolean("ignore_merges", false);
  // "dropout" only randomises training-time segmentation; encoding here is always
  // the deterministic segmentation (the one dropout 0 gives).
  if (auto dropout = f.optional_number("dropout"); dropout && (*dropout < 0 || *dropout > 1)) {
    f.fail("dropout must be between 0 and 1");
  }

  // Read before the merges, whose tokens are resolved to ids as they are parsed.
  Vocabulary vocab = Vocabulary::from_object(f.require("vocab"), f.member_path("vocab"));
  Json merges = f.array("merges");
  std::string merges_path = f.member_path("merges");
  PairMap map;
  map.reserve(merges.size());
  std::string merged;
  std::size_t prefix_length = options.continuing_subword_prefix.size();
  auto id_of = [&](std::string_view token, std::size_t index) {
    const uint32_t* id = vocab.find_ptr(token);
    if (!id) {
      throw engine_error(merges_path, "[", index, "]: token \"", token, "\" is not in the vocabulary");
    }
    return *id;
  };
  for (std::size_t i = 0; i < merges.size(); ++i) {
    Json merge = merges.element(i);
    std::string_view left, right;
    if (merge.is_string()) {
      std::string_view text = merge.as_string();
      // Splits at the first space, so any later space stays in the right token. The array form
      // below can also express a left token containing a space.
      std::size_t space = text.find(' ');
      if (space == std::string_view::npos) {
        throw engine_error(merges_path, "[", i, "]: expected two tokens separated by a space");
      }
      left = text.substr(0, space);
      right = text.substr(space + 1);
    } else if (merge.is_array() && merge.size() == 2) {
      std::string path = merges_path + "[" + std::to_string(i) + "]";
      left = json_string(merge.element(0), path);
      right = json_string(merge.element(1), path);
    } else {
      throw engine_error(merges_path, "[", i, "]: expected \"a b\" or [\"a\", \"b\"]");
    }
    merged.assign(left);
    // The right token loses its prefix when joined: with "##", "a" and "##b" give "ab". The min
    // keeps substr from throwing when the token is shorter than the prefix.
    merged.append(right.substr(std::min(prefix_length, right.size())));
    uint32_t left_id = id_of(left, i);
    uint32_t right_id = id_of(right, i);
    // The position in the list is the rank, so earlier rules are applied first. The joined token
    // must be in the vocabulary too, or loading fails.
    map.insert_or_assign(left_id, right_id, MergeRule{static_cast<uint32_t>(i), id_of(merged, i)});
  }
  return std::make_unique<Bpe>(std::move(vocab), std::move(map), std::move(options));
}

}  // namespace kovi::tok
