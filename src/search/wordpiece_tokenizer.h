// Our reader of a tokenizer.json definition for BERT-style embedding models:
// the BERT normaliser (clean-up, Chinese characters, accents, lower case),
// the BERT pre-tokeniser (white space and punctuation), the WordPiece model
// and the template or BERT post-processor that adds [CLS] and [SEP].
// Definitions naming any other component are refused by name, so a model
// that would need them fails at loading rather than embedding garbage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app_error.h"

namespace bm::search {

class WordPieceTokenizer {
 public:
  // Reads the definition's JSON text; errors are Msg texts naming what is wrong.
  static Result<WordPieceTokenizer> parse(std::string_view json_text);

  // At most this many ids per text, the special tokens included; the content
  // is cut at the right end.
  void set_truncation(size_t max_tokens) { max_tokens_ = max_tokens; }

  // The ids of one text with the special tokens added.
  Result<std::vector<int64_t>> encode(std::string_view text) const;

  size_t vocab_size() const { return vocab_.size(); }

 private:
  struct Special {
    std::string token;
    int64_t id = 0;
  };
  std::string normalize(std::string_view text) const;
  std::vector<std::string> pre_tokenize(const std::string& text) const;
  void word_pieces(const std::string& word, std::vector<int64_t>& out) const;

  // Normaliser options.
  bool clean_text_ = true;
  bool chinese_chars_ = true;
  bool strip_accents_ = true;
  bool lowercase_ = true;
  // WordPiece.
  std::unordered_map<std::string, int64_t> vocab_;
  int64_t unk_id_ = 0;
  std::string prefix_ = "##";
  size_t max_chars_per_word_ = 100;
  // Post-processor: what goes before and after the sequence.
  std::vector<Special> before_;
  std::vector<Special> after_;
  size_t max_tokens_ = 512;
};

}  // namespace bm::search
