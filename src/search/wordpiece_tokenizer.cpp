// WordPiece tokenising as BERT models were trained with it: normalise, split
// on white space and punctuation, then the greedy longest-match of each word
// against the vocabulary, a word with any unmatched rest becoming [UNK].
#include "search/wordpiece_tokenizer.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "core/json.h"

namespace bm::search {

namespace {

// Tab, newline and carriage return count as control characters by category, so normalize asks this
// before is_other; the other way round "a\tb" would lose its tab and become the one word "ab".
bool is_bert_space(UChar32 c) { return c == '\t' || c == '\n' || c == '\r' || u_isUWhiteSpace(c); }

bool is_other(UChar32 c) {
  auto t = u_charType(c);
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_SURROGATE || t == U_PRIVATE_USE_CHAR ||
         t == U_UNASSIGNED;
}

// Ideograph blocks only: kana and Hangul lie outside these ranges, so they stay joined in words as
// letters do.
bool is_chinese(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The ASCII ranges are spelled out because Unicode files characters such as $, +, < and ~ under
// symbols, for which u_ispunct answers false; here they split words too.
bool is_punctuation(UChar32 c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  return u_ispunct(c);
}

// Four bytes hold any code point in UTF-8. A value that has no encoding, such as a lone surrogate,
// sets error and appends nothing.
void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, error);
  if (!error) out.append(buf, static_cast<size_t>(n));
}

// Calls f for each code point; invalid bytes read as U+FFFD.
template <typename F>
void each_code_point(std::string_view s, F f) {
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    // Moves i past at least one byte even when the input is malformed, so the loop ends; c is then
    // negative.
    U8_NEXT(p, i, n, c);
    f(c < 0 ? 0xFFFD : c);
  }
}

AppError bad(std::string text) { return AppError::msg(std::move(text)); }

Result<int64_t> vocab_id(const std::unordered_map<std::string, int64_t>& vocab, const std::string& token) {
  auto it = vocab.find(token);
  if (it == vocab.end()) return fail(bad(fmt::format("the token {} is not in the vocabulary", token)));
  return it->second;
}

}  // namespace

// Builds a tokenizer only from parts encode can reproduce: an unsupported model, normaliser,
// pre-tokeniser or post-processor fails the whole parse, since ids made by other rules would mean
// other tokens to the model.
Result<WordPieceTokenizer> WordPieceTokenizer::parse(std::string_view json_text) {
  auto parsed = parse_json_strict(json_text, {.all_duplicates_keep_last = true});
  if (!parsed) return fail(bad(parsed.error().text()));
  const Json& doc = *parsed;
  if (!doc.is_object()) return fail(bad("the definition is not a JSON object"));
  WordPieceTokenizer t;

  // An empty answer for a missing, null or untyped part matches no supported name, so the
  // comparisons below refuse it without a check of their own.
  auto type_of = [](const Json& part) -> std::string {
    if (!part.is_object()) return "";
    auto it = part.find("type");
    return it != part.end() && it->is_string() ? it->get<std::string>() : "";
  };

  // Model.
  auto model = doc.find("model");
  if (model == doc.end() || type_of(*model) != "WordPiece")
    return fail(bad(fmt::format("the model {} is not supported (only WordPiece)",
                                model == doc.end() ? "(none)" : type_of(*model))));
  auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_object() || vocab->empty()) return fail(bad("the WordPiece model has no vocabulary"));
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    if (!it.value().is_number_integer()) return fail(bad("a vocabulary id is not an integer"));
    t.vocab_[it.key()] = it.value().get<int64_t>();
  }
  // Resolved once here, so a definition whose unknown token is not in the vocabulary is refused at
  // load and word_pieces can emit unk_id_ without a failure path.
  std::string unk = model->value("unk_token", "[UNK]");
  BM_TRY(t.unk_id_, vocab_id(t.vocab_, unk));
  if (auto p = model->find("continuing_subword_prefix"); p != model->end() && p->is_string()) t.prefix_ = p->get<std::string>();
  // A negative or fractional limit is not an unsigned number, so it is passed over and the
  // member's initial value stands.
  if (auto m = model->find("max_input_chars_per_word"); m != model->end() && m->is_number_unsigned())
    t.max_chars_per_word_ = m->get<size_t>();

  // Normaliser.
  auto norm = doc.find("normalizer");
  if (norm != doc.end() && !norm->is_null()) {
    if (type_of(*norm) != "BertNormalizer")
      return fail(bad(fmt::format("the normalizer {} is not supported", type_of(*norm))));
    auto flag = [&](const char* key, bool fallback) {
      auto it = norm->find(key);
      return it != norm->end() && it->is_boolean() ? it->get<bool>() : fallback;
    };
    t.clean_text_ = flag("clean_text", true);
    t.chinese_chars_ = flag("handle_chinese_chars", true);
    // Must be set before strip_accents_, which falls back to it: with lowercase true and
    // strip_accents null accents are stripped, with lowercase false and no strip_accents key they
    // are kept.
    t.lowercase_ = flag("lowercase", true);
    t.strip_accents_ = flag("strip_accents", t.lowercase_);  // null follows lowercase
  } else {
    // Without a normaliser the text goes through normalize unchanged, save that malformed bytes
    // become U+FFFD.
    t.clean_text_ = t.chinese_chars_ = t.strip_accents_ = t.lowercase_ = false;
  }

  // Pre-tokeniser.
  auto pre = doc.find("pre_tokenizer");
  if (pre == doc.end() || type_of(*pre) != "BertPreTokenizer")
    return fail(bad(fmt::format("the pre-tokenizer {} is not supported",
                                pre == doc.end() || pre->is_null() ? "(none)" : type_of(*pre))));

  // Post-processor.
  auto post = doc.find("post_processor");
  // The post-processor may be absent, unlike the pre-tokeniser: before_ and after_ then stay empty
  // and encode adds no special tokens.
  if (post != doc.end() && !post->is_null()) {
    std::string type = type_of(*post);
    if (type == "TemplateProcessing") {
      auto single = post->find("single");
      if (single == post->end() || !single->is_array()) return fail(bad("the template has no single sequence"));
      // Decides the side a special token goes to: for [CLS], sequence, [SEP] the first lands in
      // before_ and the last in after_.
      bool seen_sequence = false;
      for (const auto& piece : *single) {
        if (piece.contains("Sequence")) {
          seen_sequence = true;
        } else if (auto sp = piece.find("SpecialToken"); sp != piece.end() && sp->is_object()) {
          std::string name = sp->value("id", "");
          // The template's special_tokens map names the id; the vocabulary is the fallback.
          int64_t id = 0;
          auto specials = post->find("special_tokens");
          const Json* entry = nullptr;
          if (specials != post->end() && specials->is_object())
            if (auto e = specials->find(name); e != specials->end()) entry = &*e;
          // Only an entry with exactly one integer id is taken; with several ids or none the name
          // is looked up in the vocabulary, and parse fails if it is not there.
          if (entry && entry->contains("ids") && (*entry)["ids"].is_array() && (*entry)["ids"].size() == 1 &&
              (*entry)["ids"][0].is_number_integer()) {
            id = (*entry)["ids"][0].get<int64_t>();
          } else {
            BM_TRY(id, vocab_id(t.vocab_, name));
          }
          (seen_sequence ? t.after_ : t.before_).push_back({name, id});
        } else {
          return fail(bad("a template piece is neither a sequence nor a special token"));
        }
      }
      if (!seen_sequence) return fail(bad("the template has no sequence"));
    } else if (type == "BertProcessing") {
      // Reads a two-element array of token and id, such as ["[SEP]", 102]; the id is taken as
      // given, not compared with the vocabulary.
      auto pair = [&](const char* key) -> Result<Special> {
        auto it = post->find(key);
        if (it == post->end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string() ||
            !(*it)[1].is_number_integer())
          return fail(bad(fmt::format("the BERT post-processor has no {} token", key)));
        return Special{(*it)[0].get<std::string>(), (*it)[1].get<int64_t>()};
      };
      BM_TRY(Special cls, pair("cls"));
      BM_TRY(Special sep, pair("sep"));
      t.before_ = {cls};
      t.after_ = {sep};
    } else {
      return fail(bad(fmt::format("the post-processor {} is not supported", type)));
    }
  }
  return t;
}

// Cleaning and spacing run per code point first, then accents, then case. With every flag on,
// "Café中" becomes "Café 中 ", é decomposes into e and a combining mark, the mark is dropped, and
// the result is "cafe 中 ".
std::string WordPieceTokenizer::normalize(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  each_code_point(text, [&](UChar32 c) {
    if (clean_text_) {
      if (c == 0 || c == 0xFFFD || (!is_bert_space(c) && is_other(c))) return;
      if (is_bert_space(c)) c = ' ';
    }
    // The spaces on both sides make pre_tokenize see each ideograph as a word of its own.
    if (chinese_chars_ && is_chinese(c)) {
      out += ' ';
      append_utf8(out, c);
      out += ' ';
      return;
    }
    append_utf8(out, c);
  });
  if (!strip_accents_ && !lowercase_) return out;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(out);
  if (strip_accents_) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    // If ICU cannot normalise, u is left as it was: accents stay, and lowercasing still runs.
    if (U_SUCCESS(status)) {
      icu::UnicodeString decomposed = nfd->normalize(u, status);
      if (U_SUCCESS(status)) {
        icu::UnicodeString kept;
        for (int32_t i = 0; i < decomposed.length();) {
          UChar32 c = decomposed.char32At(i);
          // The kept text is not composed again, so a Hangul syllable, for one, leaves here as its
          // separate jamo.
          if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
          i += U16_LENGTH(c);
        }
        u = kept;
      }
    }
  }
  // The root locale keeps the result the same on every machine; under Turkish rules "I" would
  // become a dotless i and miss the vocabulary.
  if (lowercase_) u.toLower(icu::Locale::getRoot());
  std::string result;
  u.toUTF8String(result);
  return result;
}

// White space separates words and is dropped, while each punctuation mark is kept as a word:
// "don't stop" gives don, ', t, stop.
std::vector<std::string> WordPieceTokenizer::pre_tokenize(const std::string& text) const {
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    // A moved-from string has unspecified content, so it is cleared before the next word is
    // gathered.
    current.clear();
  };
  each_code_point(text, [&](UChar32 c) {
    if (is_bert_space(c)) {
      flush();
    } else if (is_punctuation(c)) {
      flush();
      append_utf8(current, c);
      flush();
    } else {
      append_utf8(current, c);
    }
  });
  flush();
  return words;
}

// Takes the longest vocabulary entry at start, then goes on after it, with prefix_ before every
// piece but the first. With prefix "##" and entries "ab" and "##cd", "abcd" tries abcd, abc, ab,
// then ##cd, and gives two ids.
void WordPieceTokenizer::word_pieces(const std::string& word, std::vector<int64_t>& out) const {
  // Code point boundaries of the word.
  std::vector<size_t> bounds;
  {
    int32_t i = 0, n = static_cast<int32_t>(word.size());
    const auto* p = reinterpret_cast<const uint8_t*>(word.data());
    while (i < n) {
      bounds.push_back(static_cast<size_t>(i));
      U8_FWD_1(p, i, n);
    }
    // The closing entry lets bounds[end] stand for the word's end: "né" gives 0, 1, 3, so two
    // characters over three bytes.
    bounds.push_back(word.size());
  }
  size_t chars = bounds.size() - 1;
  if (chars > max_chars_per_word_) {
    out.push_back(unk_id_);
    return;
  }
  // Held apart from out until the whole word has matched, so a word that fails half way leaves one
  // unknown id and none of its earlier pieces.
  std::vector<int64_t> pieces;
  size_t start = 0;
  std::string candidate;
  while (start < chars) {
    size_t end = chars;
    int64_t found = -1;
    while (end > start) {
      candidate = start > 0 ? prefix_ : std::string();
      candidate.append(word, bounds[start], bounds[end] - bounds[start]);
      if (auto it = vocab_.find(candidate); it != vocab_.end()) {
        found = it->second;
        break;
      }
      // Shortens by a whole code point, so a candidate never ends inside a UTF-8 sequence.
      --end;
    }
    if (found < 0) {
      out.push_back(unk_id_);
      return;
    }
    pieces.push_back(found);
    start = end;
  }
  out.insert(out.end(), pieces.begin(), pieces.end());
}

// Only the content is cut to fit, at its end and possibly inside a word; the special tokens are
// kept. With max_tokens_ 8 and one special on each side, ten content ids are cut to six.
Result<std::vector<int64_t>> WordPieceTokenizer::encode(std::string_view text) const {
  std::vector<int64_t> content;
  for (const auto& word : pre_tokenize(normalize(text))) word_pieces(word, content);
  size_t specials = before_.size() + after_.size();
  // The comparison keeps the unsigned subtraction from wrapping round to a huge room when the
  // specials alone reach the limit.
  size_t room = max_tokens_ > specials ? max_tokens_ - specials : 0;
  if (content.size() > room) content.resize(room);
  std::vector<int64_t> ids;
  ids.reserve(content.size() + specials);
  for (const auto& s : before_) ids.push_back(s.id);
  ids.insert(ids.end(), content.begin(), content.end());
  for (const auto& s : after_) ids.push_back(s.id);
  return ids;
}

}  // namespace bm::search
