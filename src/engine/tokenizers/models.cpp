/*
 * Picks the reader that builds the model, by the "type" member or, without one, by the other
 * members, and fails when neither settles it.
 */
#include "engine/tokenizers/models.h"

namespace kovi::tok {

std::unique_ptr<Model> read_model(const Fields& f) {
  std::optional<std::string_view> type = f.optional_string("type");
  if (!type) {
    // Older definitions leave the type out; it follows from the members present.
    if (f.find("merges")) return read_bpe(f);
    // Only an array means Unigram; other vocabularies fall through, and the WordPiece members are
    // tested before a bare vocab counts as WordLevel.
    if (f.find("vocab") && f.require("vocab").is_array()) return read_unigram(f);
    if (f.find("continuing_subword_prefix") || f.find("max_input_chars_per_word")) return read_wordpiece(f);
    if (f.find("vocab")) return read_wordlevel(f);
    f.fail("missing field \"type\"");
  }
  if (*type == "BPE") return read_bpe(f);
  if (*type == "WordPiece") return read_wordpiece(f);
  if (*type == "WordLevel") return read_wordlevel(f);
  if (*type == "Unigram") return read_unigram(f);
  f.fail("unknown model type \"", *type, "\"");
}

}  // namespace kovi::tok
