// Unigram: the segmentation of a word into vocabulary pieces with the highest
// total score (Viterbi over byte positions). A character no piece starts with
// becomes the unknown token, scored below every piece; adjacent unknown
// characters fuse into one unknown token.
#include "engine/error.h"
#include "engine/tokenizers/models.h"
#include "engine/tokenizers/token_map.h"
#include "engine/tokenizers/unicode.h"
#include "engine/tokenizers/vocabulary.h"

#include <algorithm>
#include <limits>
#include <string>

namespace kovi::tok {

namespace {

// Taken off the lowest piece score to get the unknown score: if the worst piece has -12.5, an
// unknown character adds -22.5 to its path.
constexpr double kUnknownPenalty = 10.0;

class Unigram final : public Model {
 public:
  Unigram(Vocabulary vocab, std::vector<double> scores, std::optional<uint32_t> unk_id, bool byte_fallback)
      : vocab_(std::move(vocab)), scores_(std::move(scores)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
    min_score_ = std::numeric_limits<double>::infinity();
    for (double s : scores_) min_score_ = std::min(min_score_, s);
    // Every proper prefix of a piece, so the lattice search knows when to stop extending.
    for (uint32_t id = 0; id < scores_.size(); ++id) {
      auto token = vocab_.token(id);
      if (!token) continue;
      max_length_ = std::max(max_length_, token->size());
      // Only lengths below the full size are stored, so "abc" adds "a" and "ab" but not itself.
      // The cuts fall on bytes, not characters, because the search also grows its key byte by
      // byte.
      for (std::size_t n = 1; n < token->size(); ++n) prefixes_.insert_or_assign(token->substr(0, n), 0);
    }
  }

  void tokenize(std::string_view word, std::vector<uint32_t>& ids) const override {
    for (const auto& [begin, end] : segment(word)) {
      std::string_view piece = word.substr(begin, end - begin);
      if (const uint32_t* id = vocab_.find_ptr(piece)) {
        ids.push_back(*id);
        continue;
      }
      if (byte_fallback_ && push_bytes(piece, ids)) continue;
      if (!unk_id_) throw engine_error("the unigram model has no unknown token for \"", piece, "\"");
      ids.push_back(*unk_id_);
    }
  }

  std::optional<uint32_t> token_to_id(std::string_view token) const override { return vocab_.find(token); }
  std::optional<std::string_view> id_to_token(uint32_t id) const override { return vocab_.token(id); }
  // Counts list entries rather than distinct texts, so a piece listed twice counts twice.
  std::size_t vocab_size() const override { return scores_.size(); }

 private:
  // The best path found so far that ends at one byte offset: its total score and where its last
  // piece starts. starts_at stays -1 until a path arrives; offset 0 is the origin, with score 0.
  struct Node {
    double score = 0;
    int64_t starts_at = -1;
    uint32_t id = 0;
  };

  // Spells the piece as one vocabulary entry per byte, so "é" (C3 A9) becomes <0xC3> and <0xA9>.
  // It is all or nothing: if one byte has no entry, ids is cut back to its former length and the
  // caller turns to the unknown token.
  bool push_bytes(std::string_view piece, std::vector<uint32_t>& ids) const {
    static const char* kHex = "0123456789ABCDEF";
    std::size_t first = ids.size();
    for (unsigned char b : piece) {
      char name[6] = {'<', '0', 'x', kHex[b >> 4], kHex[b & 15], '>'};
      const uint32_t* id = vocab_.find_ptr(std::string_view(name, 6));
      if (!id) {
        ids.resize(first);
        return false;
      }
      ids.push_back(*id);
    }
    return true;
  }

  // Byte ranges of the best segmentation, in order.
  std::vector<std::pair<std::size_t, std::size_t>> segment(std::string_view word) const {
    std::size_t size = word.size();
    std::vector<Node> best(size + 1);
    double unk_score = min_score_ - kUnknownPenalty;
    // Pieces only lead forward and starts are taken in ascending order, so best[start] is final by
    // the time it is read.
    for (std::size_t start = 0; start < size;) {
      double here = best[start].score;
      std::size_t char_length = utf8_sequence_length(static_cast<unsigned char>(word[start]));
      bool single_char = false;
      for (std::size_t length = 1; length <= max_length_ && start + length <= size; ++length) {
        std::string_view key = word.substr(start, length);
        if (const uint32_t* id = vocab_.find_ptr(key)) {
          Node& target = best[start + length];
          double candidate = scores_[*id] + here;
          // Strictly greater, so on a tie the path found first stays, the one whose last piece
          // starts earlier.
          if (target.starts_at < 0 || candidate > target.score) {
            target = {candidate, static_cast<int64_t>(start), *id};
          }
          if (length == char_length) single_char = true;
        }
        // Checked after the lookup, so a piece ending here is recorded before the search stops.
        // With pieces "a" and "abc", "ab" is no piece but is a prefix, so the search goes on.
        if (!prefixes_.find(key)) break;
      }
      // This edge keeps the next character reachable when no piece covers exactly this one. A
      // character without a piece of its own therefore needs unk_id_, even where a longer piece
      // spans it.
      if (!single_char) {
        if (!unk_id_) throw engine_error("the unigram model has no unknown token");
        Node& target = best[start + char_length];
        double candidate = unk_score + here;
        if (target.starts_at < 0 || candidate > target.score) {
          target = {candidate, static_cast<int64_t>(start), *unk_id_};
        }
      }
      start += char_length;
    }
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    std::size_t unknown_end = 0;
    bool in_unknown = false;
    // Walks back from the end, so ranges come out last first and a run of unknowns is closed by
    // the known piece before it. For "aXYb" with only "a" and "b" known, it emits (3,4), then
    // (1,3) for the run, then (0,1).
    for (std::size_t end = size; end > 0;) {
      const Node& node = best[end];
      auto start = static_cast<std::size_t>(node.starts_at);
      if (unk_id_ && node.id == *unk_id_) {
        if (!in_unknown) unknown_end = end;
        in_unknown = true;
      } else {
        if (in_unknown) pieces.emplace_back(end, unknown_end);
        in_unknown = false;
        pieces.emplace_back(start, end);
      }
      end = start;
    }
    if (in_unknown) pieces.emplace_back(0, unknown_end);
    std::reverse(pieces.begin(), pieces.end());
    return pieces;
  }

  Vocabulary vocab_;
  std::vector<double> scores_;
  std::optional<uint32_t> unk_id_;
  bool byte_fallback_;
  double min_score_ = 0;
  std::size_t max_length_ = 0;
  TokenMap prefixes_;
};

}  // namespace

std::unique_ptr<Model> read_unigram(const Fields& f) {
  Json list = f.array("vocab");
  std::string path = f.member_path("vocab");
  std::vector<std::pair<std::string_view, uint32_t>> entries;
  std::vector<double> scores;
  entries.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    Json entry = list.element(i);
    std::string entry_path = path + "[" + std::to_string(i) + "]";
    if (!entry.is_array() || entry.size() != 2) throw engine_error(entry_path, ": expected [piece, score]");
    // The position in the list becomes the id, which is what lets scores_ be indexed by id.
    entries.emplace_back(json_string(entry.element(0), entry_path), static_cast<uint32_t>(i));
    scores.push_back(json_number(entry.element(1), entry_path));
  }
  if (entries.empty()) f.fail("the unigram vocabulary is empty");
  std::optional<uint32_t> unk_id;
  if (auto unk = f.optional_unsigned("unk_id")) {
    if (*unk >= entries.size()) f.fail("unk_id ", *unk, " is outside the vocabulary");
    unk_id = static_cast<uint32_t>(*unk);
  }
  return std::make_unique<Unigram>(Vocabulary(entries, path), std::move(scores), unk_id, f.boolean("byte_fallback", false));
}

}  // namespace kovi::tok
