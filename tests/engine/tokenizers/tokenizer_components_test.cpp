// Differential tests of single components on small hand-made definitions: each
// definition is written to a file and run through our tokenizer and the reference.
//
// Most definitions use a "probe" WordPiece model whose vocabulary holds every
// character alone and as "##c", so the ids show exactly where normalizers and
// pre-tokenizers cut and what text they leave.
#include "engine/tokenizers/tokenizer.h"
#include "engine/tokenizers/tokenizer_oracle.h"
#include "engine/tokenizers/unicode.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unicode/uchar.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>

namespace kovi {
namespace {

using json = nlohmann::ordered_json;

// The list is a function-local static handed out by reference, so each call sees the same 14 texts
// in the same order. expect_same_as_reference pairs results with texts by index, and probe_vocab
// reads the characters here, so adding a text can shift the ids of the whole probe vocabulary. The
// empty string is kept last to cover an input with no characters.
const std::vector<std::string>& probe_texts() {
  static const std::vector<std::string> texts = {
      "Hello, World! It's 2024... OK?",
      "  leading and trailing  ",
      "a  b\t\tc\n\nd \xC2\xA0" "e\xE3\x80\x80" "f",
      "caf\xC3\xA9 na\xC3\xAFve e\xCC\x81 \xE0\xA4\x95\xE0\xA4\x83",
      "\xEF\xAC\x81 \xE2\x91\xA0 \xE2\x85\xAB \xE2\x84\xAB \xC4\xB0stanbul \xCE\xA3\xCE\x91\xCE\xA3",
      "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97 and \xE6\x97\xA5\xE6\x9C\xAC",
      "x123y4567z \xD9\xA1\xD9\xA2",
      "don't stop-me_now.please",
      "\xC2\xBFQu\xC3\xA9? \xC2\xA1S\xC3\xAD!",
      "<sp>hi<sp> there <SP> x<sp>y",
      "tab\there",
      "\xEF\xBC\xA1\xEF\xAC\x81\xE2\x91\xA0 e\xCC\x81 A\xCC\x8A x\xC2\xA0y\xE3\x80\x80z so\xC2\xAD" "ft",
      " ",
      "",
  };
  return texts;
}

// Every character the probe texts can turn into, alone and as a continuation.
json probe_vocab() {
  // The set drops duplicates between the ranges and the probe texts and sorts what is left, so ids
  // come out the same on every run whatever order characters are added in.
  std::set<std::string> chars;
  auto add = [&](char32_t c) {
    std::string s;
    tok::append_utf8(s, c);
    chars.insert(s);
  };
  // This range takes in the printable characters that byte-level encoding uses for bytes, which
  // reach up to U+0143, as well as the accented letters in the Spanish and French texts.
  for (char32_t c = 0x20; c < 0x250; ++c) add(c);
  // Combining marks need entries of their own because decomposition splits an accented letter into
  // a base and a mark. WordPiece turns a whole word into [UNK] when one piece is missing, which
  // would hide the cuts the test is meant to show.
  for (char32_t c = 0x300; c < 0x370; ++c) add(c);
  for (char32_t c : {U'\t', U'\n', U'\r', U'\u2581', U'\u3000', U'\u2160'}) add(c);
  for (const auto& text : probe_texts()) {
    // The loop has no increment of its own: next_code_point moves i past the character it reads.
    // An empty text adds nothing.
    for (std::size_t i = 0; i < text.size();) add(tok::next_code_point(text, i));
  }
  json vocab = json::object();
  vocab["[UNK]"] = 0;
  // C++17 evaluates the right side of the assignment first, so size() is taken before the key is
  // inserted. With [UNK] at 0, the first character gets 1 and ids stay dense. The keys added below
  // are all new, so none of them overwrites an earlier id.
  for (const auto& c : chars) vocab[c] = vocab.size();
  for (const auto& c : chars) vocab["##" + c] = vocab.size();
  static const char* kHex = "0123456789ABCDEF";
  // Names use two uppercase hex digits: b = 0xE4 gives kHex[14] = 'E' and kHex[4] = '4', hence
  // "<0xE4>". The decoder test looks these names up in exactly this spelling.
  for (int b = 0; b < 256; ++b) vocab[std::string("<0x") + kHex[b >> 4] + kHex[b & 15] + ">"] = vocab.size();
  // These longer tokens break the one-character-per-id pattern on purpose. WordPiece takes the
  // longest match, so the word "tab" becomes "t" and "##ab" rather than three ids. The others
  // serve the decoder lists and the added-token cases.
  for (const char* token : {"\xE2\x96\x81" "a", "a</w>", "ab", "##ab", "<sp>"}) vocab[token] = vocab.size();
  return vocab;
}

// Only the parts under test vary; a null part leaves that stage out of the pipeline. With a null
// pre-tokenizer the whole text reaches WordPiece as one word, which still yields ids for its
// spaces because U+0020 is in the vocabulary. The limit of 100 characters is above the length of
// each probe text, so none turns into [UNK] for being too long.
json probe_definition(json normalizer, json pre_tokenizer, json decoder, json added = json::array()) {
  return {{"version", "1.0"},
          {"truncation", nullptr},
          {"padding", nullptr},
          {"added_tokens", added},
          {"normalizer", normalizer},
          {"pre_tokenizer", pre_tokenizer},
          {"post_processor", nullptr},
          {"decoder", decoder},
          {"model",
           {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"continuing_subword_prefix", "##"},
            {"max_input_chars_per_word", 100}, {"vocab", probe_vocab()}}}};
}

// The flags are positional and easy to swap: added_token("hi", false, false, false, false, true)
// sets single_word alone. Each entry is written with id 0, even when a definition lists several,
// so the entry itself does not tell which id the token ends up with.
json added_token(const std::string& content, bool special, bool normalized, bool lstrip = false, bool rstrip = false,
                 bool single_word = false) {
  return {{"id", 0},          {"content", content}, {"single_word", single_word}, {"lstrip", lstrip},
          {"rstrip", rstrip}, {"normalized", normalized}, {"special", special}};
}

// The ids of named tokens of `definition`'s model vocabulary.
std::vector<uint32_t> ids_of(const json& definition, std::initializer_list<const char*> tokens) {
  std::vector<uint32_t> ids;
  // at() throws for a token the vocabulary lacks, so a misspelt name stops the test instead of
  // producing a wrong id. This works only where the vocabulary is an object of token to id, not
  // for the Unigram list of pairs, and it does not look at added tokens.
  for (const char* token : tokens) ids.push_back(definition["model"]["vocab"].at(token).get<uint32_t>());
  return ids;
}

// The name is both the definition's file name and the label in failure output. It must be unique
// within one list, because a second case of the same name would overwrite the first one's file
// before the reference reads it. The extra id lists are decoded in addition to those that encoding
// the probe texts gives.
struct Case {
  std::string name;
  json definition;
  std::vector<std::vector<uint32_t>> extra_id_lists = {};
};

// The reference is asked twice, each time with all cases in one batch: first to encode the probe
// texts, then to decode the ids it returned. Our decoder is fed the reference's ids rather than
// our own, so an encoding mismatch does not also show up as a decoding failure.
void expect_same_as_reference(const std::vector<Case>& cases) {
  testing::TempDir dir;
  // jobs, cases and both result lists are matched by position, so the order set here must hold
  // through both requests.
  std::vector<testing::ReferenceJob> jobs;
  for (const auto& c : cases) {
    auto path = dir / (c.name + ".json");
    std::ofstream(path) << c.definition.dump();
    jobs.push_back({path, probe_texts(), {}});
  }
  auto encoded = testing::ask_reference(jobs);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    // The same jobs are reused with their texts cleared, so the second request only decodes.
    jobs[k].texts.clear();
    jobs[k].id_lists = encoded[k].encoded;
    // Extra lists go after the encoded ones. With 14 probe texts, "id list 14" in a failure is the
    // case's first extra list, while 0 to 13 belong to the texts of the same index.
    jobs[k].id_lists.insert(jobs[k].id_lists.end(), cases[k].extra_id_lists.begin(), cases[k].extra_id_lists.end());
  }
  auto decoded = testing::ask_reference(jobs);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    auto ours = Tokenizer::from_file(jobs[k].definition);
    EXPECT_EQ(ours->vocab_size(), encoded[k].vocab_size);
    for (std::size_t i = 0; i < probe_texts().size(); ++i) {
      // Dumping the text as JSON escapes tabs and newlines, so the trace stays on one line.
      SCOPED_TRACE("text: " + json(probe_texts()[i]).dump());
      EXPECT_EQ(ours->encode(probe_texts()[i]), encoded[k].encoded[i]);
    }
    for (std::size_t i = 0; i < jobs[k].id_lists.size(); ++i) {
      SCOPED_TRACE("id list " + std::to_string(i));
      EXPECT_EQ(ours->decode(jobs[k].id_lists[i]), decoded[k].decoded[i]);
    }
  }
}

const json kNoDecoder = nullptr;
const json kWhitespaceSplit = {{"type", "WhitespaceSplit"}};

// The double braces matter: nlohmann reads a list of string-and-value pairs as an object, giving
// {"Regex": pattern}. Single braces would give a two-element array instead.
json regex(const char* pattern) { return {{"Regex", pattern}}; }
json literal(const char* text) { return {{"String", text}}; }

// A SentencePiece character map built for these tests: fullwidth A, the fi ligature and
// circled one to ASCII, e + combining acute and A + ring composed, no-break and ideographic
// spaces to a space, and the soft hyphen removed.
const char* const kCharsmap =
    "vAMAAAAEAAAAAAAAAAAAAAAAAAAAAACAAAAAAAIAAIAAAAAAAAAAAAUAAIAAAAAAAAAAAAcAAIAAAAAACgAAgA4AAIAAAAAAAAAA"
    "AAwAAIAAAAAAAAAAAA8AAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABBTAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABluAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAIEJAgAAAAAAAAAAAAAAAAAAAAAAAAAAAIEZAgAAAAAAAAAAAAAAAAAAAAAAAAAAAIAEAgCADQIAAAAAAAAAAAAAAAAA"
    "AAAAAJF4AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAii0CAAAAAACtvQIAAAAAAKGZAgAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AKCFAgAAAAAAAAAAAAAAAAAAAAAAoI0CAKysAgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAC89AIAAAAAAAAAAAAAAAAAAAAAAMI4AwAAAAAAAAAAAMw0AwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAADMLAMA"
    "AAAAAAAAAADjyAMA4pADAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAADvsAMAQQBmaQAxAMOpACAAIAAA"
    "w4UA";

TEST(TokenizerComponentTest, NormalizersMatchTheReference) {
  // Splitting on whitespace shows which spaces a normalizer made or removed between words. The
  // Strip and Prepend cases pass a null pre-tokenizer instead: a whitespace split would drop the
  // outer spaces by itself and hide what Strip did, and the prepended mark is to be seen once, at
  // the front of the whole text.
  auto plain = [](json normalizer) { return probe_definition(normalizer, kWhitespaceSplit, kNoDecoder); };
  // StripAccents drops combining marks, so it follows NFD or NFKD here; a precomposed letter such
  // as U+00E9 has no separate mark to drop until it is decomposed. In bert_defaults the null
  // strip_accents means the setting follows lowercase.
  expect_same_as_reference({
      {"nfc", plain({{"type", "NFC"}})},
      {"nfd", plain({{"type", "NFD"}})},
      {"nfkc", plain({{"type", "NFKC"}})},
      {"nfkd", plain({{"type", "NFKD"}})},
      {"lowercase", plain({{"type", "Lowercase"}})},
      {"strip_both", probe_definition({{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}, nullptr, kNoDecoder)},
      {"strip_left", probe_definition({{"type", "Strip"}, {"strip_left", true}, {"strip_right", false}}, nullptr, kNoDecoder)},
      {"strip_accents", plain({{"type", "Sequence"}, {"normalizers", {{{"type", "NFD"}}, {{"type", "StripAccents"}}}}})},
      {"replace_string", plain({{"type", "Replace"}, {"pattern", literal("a")}, {"content", "xy"}})},
      {"replace_regex", plain({{"type", "Replace"}, {"pattern", regex("\\s+")}, {"content", "_"}})},
      {"replace_empty", plain({{"type", "Replace"}, {"pattern", literal("")}, {"content", "."}})},
      {"prepend", probe_definition({{"type", "Prepend"}, {"prepend", "\xE2\x96\x81"}}, nullptr, kNoDecoder)},
      {"bert_defaults", plain({{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", true},
                               {"strip_accents", nullptr}, {"lowercase", true}})},
      {"bert_cased", plain({{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", false},
                            {"strip_accents", false}, {"lowercase", false}})},
      {"sequence", plain({{"type", "Sequence"},
                          {"normalizers", {{{"type", "NFKD"}}, {{"type", "Lowercase"}}, {{"type", "StripAccents"}}}}})},
      {"precompiled", plain({{"type", "Precompiled"}, {"precompiled_charsmap", kCharsmap}})},
  });
}

TEST(TokenizerComponentTest, PreTokenizersMatchTheReference) {
  // The normalizer is null, so a difference in ids points to the pre-tokenizer or to the model
  // behind it.
  auto pre = [](json pre_tokenizer) { return probe_definition(nullptr, pre_tokenizer, kNoDecoder); };
  auto metaspace = [](const char* scheme, bool split) {
    return json{{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", scheme}, {"split", split}};
  };
  auto split = [](json pattern, const char* behavior, bool invert) {
    return json{{"type", "Split"}, {"pattern", pattern}, {"behavior", behavior}, {"invert", invert}};
  };
  std::vector<Case> cases = {
      {"byte_level", pre({{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}})},
      {"byte_level_prefix", pre({{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", false}, {"use_regex", true}})},
      {"byte_level_no_regex", pre({{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", false}})},
      {"whitespace", pre({{"type", "Whitespace"}})},
      {"whitespace_split", pre(kWhitespaceSplit)},
      {"punctuation", pre({{"type", "Punctuation"}, {"behavior", "Isolated"}})},
      {"punctuation_next", pre({{"type", "Punctuation"}, {"behavior", "MergedWithNext"}})},
      {"digits", pre({{"type", "Digits"}, {"individual_digits", false}})},
      {"digits_individual", pre({{"type", "Digits"}, {"individual_digits", true}})},
      {"bert", pre({{"type", "BertPreTokenizer"}})},
      {"sequence", pre({{"type", "Sequence"}, {"pretokenizers", {kWhitespaceSplit, {{"type", "Digits"}, {"individual_digits", true}}}}})},
      {"split_string", pre(split(literal(" "), "Removed", false))},
      {"split_empty_string", pre(split(literal(""), "Isolated", false))},
      {"metaspace_legacy", pre({{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"add_prefix_space", true}})},
      // Metaspace marks only the start of the input: after a split, after an added
      // token, and after a normalizer removed the leading characters.
      {"metaspace_first_after_split",
       pre({{"type", "Sequence"}, {"pretokenizers", {split(regex("\\d+"), "Isolated", false), metaspace("first", true)}}})},
      {"metaspace_first_after_added", probe_definition(nullptr, metaspace("first", false), kNoDecoder,
                                                       {added_token("<sp>", true, false)})},
      {"metaspace_first_after_strip",
       probe_definition({{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}, metaspace("first", true),
                        kNoDecoder)},
  };
  for (const char* scheme : {"first", "always", "never"}) {
    for (bool split_words : {true, false}) {
      cases.push_back({std::string("metaspace_") + scheme + (split_words ? "_split" : ""), pre(metaspace(scheme, split_words))});
    }
  }
  // The five behaviors differ in what becomes of the matched text. For "Hello, World" the pattern
  // matches the comma and the space separately: Isolated gives four pieces, "Hello", ",", " " and
  // "World", while Contiguous joins neighbouring matches into ", " and gives three.
  for (const char* behavior : {"Removed", "Isolated", "MergedWithPrevious", "MergedWithNext", "Contiguous"}) {
    cases.push_back({std::string("split_") + behavior, pre(split(regex("\\s+|[,.!?]"), behavior, false))});
    // Inverting swaps the roles, so runs of letters are the kept text and whatever lies between
    // them is the delimiter. With Removed, "x123y4567z" leaves "x", "y" and "z".
    cases.push_back({std::string("split_inverted_") + behavior, pre(split(regex("\\p{L}+"), behavior, true))});
  }
  // This pattern needs backtracking and ordered alternatives. In "a  b" the first branch gives
  // back one space to satisfy the lookahead and matches the other, then the plain \s+ branch takes
  // the space before "b", so the two spaces become two pieces. \p{N}{1,3} cuts "4567" into "456"
  // and "7".
  cases.push_back({"split_lookahead", pre(split(regex("\\s+(?!\\S)|\\s+|(?i:'s|'t)|\\p{N}{1,3}"), "Isolated", false))});
  expect_same_as_reference(cases);
}

TEST(TokenizerComponentTest, AddedTokensMatchTheReference) {
  // Lowercasing makes the normalized flag visible: a token with the flag off is searched for in
  // the raw text, one with it on in the lowercased text. The probe text holding both "<sp>" and
  // "<SP>" tells the two apart.
  json lowercase = {{"type", "Lowercase"}};
  auto with = [&](json added) { return probe_definition(lowercase, kWhitespaceSplit, kNoDecoder, added); };
  expect_same_as_reference({
      {"raw", with({added_token("<sp>", true, false), added_token("there", false, false)})},
      {"normalized", with({added_token("<SP>", false, true), added_token("hi", false, true)})},
      {"lstrip_rstrip", with({added_token("<sp>", true, false, true, true)})},
      {"single_word", with({added_token("hi", false, false, false, false, true), added_token("e", false, true, false, false, true)})},
      {"overlapping", with({added_token("<s", false, false), added_token("<sp>", true, false), added_token("p> t", false, false)})},
      // The model already has "<sp>"; a token it lacks takes the next free id.
      {"ids", with({added_token("zz", false, false), added_token("<sp>", true, false), added_token("yy", true, false)})},
  });
}

// Unlike probe_definition, the normalizer comes last here and defaults to none, and the model is
// passed in whole.
json small_model_definition(json model, json pre_tokenizer, json decoder, json normalizer = nullptr) {
  return {{"version", "1.0"},  {"added_tokens", json::array()}, {"normalizer", normalizer},
          {"pre_tokenizer", pre_tokenizer}, {"post_processor", nullptr}, {"decoder", decoder}, {"model", model}};
}

TEST(TokenizerComponentTest, ModelsMatchTheReference) {
  json letters = json::object();
  // The size is read before the insert, so "a" to "z" get ids 0 to 25, and the BPE vocabulary
  // built from this copy continues with "<unk>" at 26.
  for (char c = 'a'; c <= 'z'; ++c) letters[std::string(1, c)] = letters.size();
  json bpe_vocab = letters;
  // A merge needs both of its parts and its result in the vocabulary. When a continuing prefix is
  // set, the right part loses it on merging: "h" and "##e" make "he", and "##l" with "##o</w>"
  // makes "##lo</w>".
  for (const char* token : {"<unk>", "he", "ll", "hell", "hello", "o</w>", "lo</w>", "##e", "##l", "##o", "##o</w>",
                            "##lo</w>", "##ll", "##d</w>", "##r", "##w"}) {
    bpe_vocab[token] = bpe_vocab.size();
  }
  // The Whitespace pre-tokenizer separates words from punctuation, so "Hello, World! It's" becomes
  // 1, 3, 2, 0, 4, 5, 6 after lowercasing, with "!" falling to the unknown id.
  json word_level = {{"type", "WordLevel"}, {"unk_token", "<unk>"},
                     {"vocab", {{"<unk>", 0}, {"hello", 1}, {"world", 2}, {",", 3}, {"it", 4}, {"'", 5}, {"s", 6}}}};
  json unigram = {{"type", "Unigram"},
                  {"unk_id", 0},
                  {"byte_fallback", false},
                  {"vocab", json::array()}};
  // A piece's id is its position in this list, which is why "<unk>" comes first to agree with
  // unk_id 0. Unigram picks the split with the highest score sum: for "▁hello", "▁" plus "hello"
  // gives -7.5 and beats "▁he", "ll", "o" at -11.
  for (auto [piece, score] : std::initializer_list<std::pair<const char*, double>>{
           {"<unk>", 0.0}, {"\xE2\x96\x81", -2.0}, {"h", -3.0}, {"e", -3.0}, {"l", -3.0}, {"o", -3.0}, {"he", -4.0},
           {"ll", -3.5}, {"hell", -5.0}, {"hello", -5.5}, {"\xE2\x96\x81he", -4.5}, {"lo", -4.0}, {"w", -3.0},
           {"r", -3.0}, {"d", -3.0}, {"wor", -5.0}, {"ld", -4.0}}) {
    unigram["vocab"].push_back(json::array({piece, score}));
  }
  json unigram_bytes = unigram;
  unigram_bytes["byte_fallback"] = true;
  static const char* kHex = "0123456789ABCDEF";
  // Byte fallback spells an unknown character as its UTF-8 bytes, so all 256 byte pieces are
  // present. They follow the 17 pieces above, so byte b has id 17 + b: U+00E9 is C3 A9 and becomes
  // 212, 186.
  for (int b = 0; b < 256; ++b) unigram_bytes["vocab"].push_back(json::array({std::string("<0x") + kHex[b >> 4] + kHex[b & 15] + ">", -10.0}));
  json metaspace = {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "always"}, {"split", true}};
  json metaspace_decoder = {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "always"}, {"split", true}};
  // The base merges build "hello" step by step: "he", "ll", "hell", "hello". update() replaces
  // whole keys, so an option holding "merges" discards this list instead of adding to it.
  auto bpe = [&](json options) {
    json model = {{"type", "BPE"}, {"vocab", bpe_vocab}, {"merges", {"h e", "l l", "he ll", "hell o"}}};
    model.update(options);
    return model;
  };
  expect_same_as_reference({
      {"wordlevel", small_model_definition(word_level, {{"type", "Whitespace"}}, nullptr, {{"type", "Lowercase"}})},
      {"wordpiece_long_words", [&] {
         json d = probe_definition(nullptr, kWhitespaceSplit, {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}});
         // The limit counts the characters of a split word: "Hello," has six and becomes [UNK] as
         // a whole, while "It's" has four and is still cut into pieces.
         d["model"]["max_input_chars_per_word"] = 5;
         return d;
       }()},
      {"unigram", small_model_definition(unigram, metaspace, metaspace_decoder, {{"type", "Lowercase"}})},
      {"unigram_byte_fallback", small_model_definition(unigram_bytes, metaspace, metaspace_decoder)},
      {"bpe_unk", small_model_definition(bpe({{"unk_token", "<unk>"}}), kWhitespaceSplit, nullptr, {{"type", "Lowercase"}})},
      {"bpe_fuse_unk", small_model_definition(bpe({{"unk_token", "<unk>"}, {"fuse_unk", true}}), kWhitespaceSplit, nullptr)},
      {"bpe_no_unk", small_model_definition(bpe(json::object()), kWhitespaceSplit, nullptr, {{"type", "Lowercase"}})},
      {"bpe_prefix_suffix",
       small_model_definition(bpe({{"continuing_subword_prefix", "##"}, {"end_of_word_suffix", "</w>"}, {"unk_token", "<unk>"},
                                   {"merges", {"h ##e", "##l ##l", "##l ##o</w>"}}}),
                              kWhitespaceSplit, {{"type", "BPEDecoder"}, {"suffix", "</w>"}}, {{"type", "Lowercase"}})},
      {"bpe_ignore_merges", small_model_definition(bpe({{"ignore_merges", true}, {"merges", {"h e", "l l"}}}),
                                                   kWhitespaceSplit, nullptr, {{"type", "Lowercase"}})},
      {"bpe_pairs", small_model_definition(bpe({{"merges", json::array({json::array({"h", "e"}), json::array({"l", "l"}), json::array({"he", "ll"})})}}), kWhitespaceSplit,
                                           {{"type", "Fuse"}}, {{"type", "Lowercase"}})},
  });
}

TEST(TokenizerComponentTest, DecodersMatchTheReference) {
  json vocab = probe_vocab();
  auto with = [&](json decoder) { return probe_definition(nullptr, kWhitespaceSplit, decoder); };
  // The vocabulary does not depend on the decoder, so ids looked up in this definition hold for
  // every case below.
  json def = with(nullptr);
  // The lists target different decoders. The first holds a complete three-byte character, then a
  // lone lead byte and an invalid 0xFF. The fifth mixes characters of the byte-level alphabet,
  // such as U+010A for a newline, with U+00A0 and U+2581, which are outside it. The last is empty.
  std::vector<std::vector<uint32_t>> lists = {
      ids_of(def, {"<0xE4>", "<0xBD>", "<0xA0>", "a", "<0xE4>", "b", "<0xFF>"}),
      ids_of(def, {"\xE2\x96\x81", "\xE2\x96\x81" "a", "##b", "\xE2\x96\x81", "c", " ", " "}),
      ids_of(def, {"a</w>", "b", "a</w>", "ab", "##ab"}),
      ids_of(def, {"a", ".", "b", "?", "'", "s", "<sp>", "\xC3\xA9", "\xC4\xA0", "x"}),
      ids_of(def, {"\xC3\xA4", "\xC2\xBD", "\xC2\xA0", "\xC4\x8A", "\xE2\x96\x81"}),
      {},
  };
  // The order matters. ByteFallback has to see byte tokens one by one, so it runs before Fuse
  // joins everything, and Strip runs after Fuse so that it takes one space off the start of the
  // whole text and not off each token.
  json llama = {{"type", "Sequence"},
                {"decoders", {{{"type", "Replace"}, {"pattern", literal("\xE2\x96\x81")}, {"content", " "}},
                              {{"type", "ByteFallback"}},
                              {{"type", "Fuse"}},
                              {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}};
  expect_same_as_reference({
      {"none", def, lists},
      {"byte_level", with({{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}), lists},
      {"metaspace", with({{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "always"}, {"split", true}}), lists},
      {"metaspace_never", with({{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "never"}, {"split", true}}), lists},
      {"replace_regex", with({{"type", "Replace"}, {"pattern", regex("[ab]+")}, {"content", "-"}}), lists},
      {"byte_fallback", with({{"type", "ByteFallback"}}), lists},
      {"fuse", with({{"type", "Fuse"}}), lists},
      // (Only the start: the reference fails on short tokens when it strips their end.)
      {"strip", with({{"type", "Strip"}, {"content", "a"}, {"start", 2}, {"stop", 0}}), lists},
      {"wordpiece", with({{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}), lists},
      {"wordpiece_raw", with({{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", false}}), lists},
      {"bpe_decoder", with({{"type", "BPEDecoder"}, {"suffix", "</w>"}}), lists},
      {"sequence", with(llama), lists},
  });
}

// What BERT's cleaning removes and where its pre-tokenizer cuts, against the
// reference for code points of every general category, assigned by Unicode 8.0
// or later (the reference's character tables are those of Unicode 8.0), plus
// noncharacters and the code points whose category changed since.
TEST(TokenizerComponentTest, BertCleaningAndSplittingMatchTheReferenceInEveryCategory) {
  std::vector<char32_t> points = {0x0,    0x9,    0xA,    0xD,    0x7F,    0xAD,    0xFFFD,  0xFFFE,
                                  0xFFFF, 0xFDD0, 0x10FFFF, 0x1FFFE, 0x166D, 0x111C9, 0x2E43, 0x08E2};
  // Counts the code points already picked for each pair of general category and whether the
  // character is newer than Unicode 8.0.
  std::map<std::pair<int, bool>, int> taken;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not characters and have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(c), age);
    // Version 8.0 itself counts as old and 9.0 as recent. ICU reports age 0.0 for unassigned code
    // points, so they land in the old group.
    const bool recent = age[0] > 8 || (age[0] == 8 && age[1] > 0);
    // The count is compared before it is raised, so the first three code points of each pair are
    // kept. A fixed point from the list above may be picked again, which only repeats a check.
    if (taken[{u_charType(static_cast<UChar32>(c)), recent}]++ < 3) points.push_back(c);
  }
  std::vector<std::string> texts;
  for (char32_t c : points) {
    // The two letters around the character make each outcome distinct in the ids: removed gives
    // "aa" (1), turned into a space gives 2, 2, cut out as punctuation gives 2, 0, 2, and kept
    // inside the word gives a single 0. A tab, for example, is cleaned to a space and yields 2, 2.
    std::string text = "a";
    tok::append_utf8(text, c);
    texts.push_back(text + "a");
  }
  // Chinese handling, accent stripping and lowercasing are off, so cleaning is the only normalizer
  // step that can change the text.
  const json definition = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", json::array()},
      {"post_processor", nullptr},
      {"decoder", nullptr},
      {"normalizer",
       {{"type", "BertNormalizer"}, {"clean_text", true}, {"handle_chinese_chars", false}, {"strip_accents", false},
        {"lowercase", false}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"model", {{"type", "WordLevel"}, {"vocab", {{"[UNK]", 0}, {"aa", 1}, {"a", 2}}}, {"unk_token", "[UNK]"}}},
  };
  testing::TempDir dir;
  std::ofstream(dir / "bert.json") << definition.dump();
  // All texts go to the reference in one job, so there is one result, and its encodings are
  // matched to texts and points by index.
  const auto reference = testing::ask_reference({{dir / "bert.json", texts, {}}}).at(0);
  auto ours = Tokenizer::from_file(dir / "bert.json");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Names the code point in hex because many of these characters do not print. The longest
    // value, 10FFFF, fits the buffer easily.
    SCOPED_TRACE("U+" + [&] {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%04X", unsigned(points[i]));
      return std::string(hex);
    }());
    EXPECT_EQ(ours->encode(texts[i]), reference.encoded[i]);
  }
}

}  // namespace
}  // namespace kovi
