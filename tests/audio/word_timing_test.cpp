// Word timings of a reading and the alignment of a note's lines to them, the
// cloud voice choice and the shape of a Deepgram request.
#include "audio/word_timing.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/cloud_voice.h"

namespace bm::audio {
namespace {

std::vector<TimedWord> words_of(const char* json) {
  Json array = Json::parse(json);
  return parse_deepgram_words(array.get_ref<const Json::array_t&>());
}

TEST(ParseDeepgramWordsTest, SkipsWhatCannotBeAWord) {
  auto got = words_of(R"([
      {"word":"hello","punctuated_word":"Hello,","start":1.2345,"end":2},
      {"word":"there","start":0.5},
      {"word":"skipped","punctuated_word":null,"start":1},
      {"word":"skipped","start":"3"},
      "bare",
      {"word":"nostart"},
      {"word":7,"start":1},
      {"word":"neg","start":-0.0019},
      {"word":"int","start":2},
      {"word":"huge","start":1e300}])");
  std::vector<TimedWord> want = {{"Hello,", 1234}, {"there", 500}, {"neg", -1}, {"int", 2000},
                                 {"huge", INT64_MAX}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(words_of("[]").empty());
}

TEST(WordMatchKeyTest, AlphanumericCharactersLowerCased) {
  struct Case {
    const char* text;
    const char* key;
  };
  const Case cases[] = {
      {"Don't,", "dont"},
      {"—", ""},
      {"…", ""},
      {"(3)", "3"},
      {"ŞEHİR", "şehi\u0307r"},   // U+0130 lowers to i + U+0307
      {"café", "café"},           // diacritics stay
      {"ΟΔΟΣ", "οδοσ"},           // no final-sigma context: each letter on its own
      {"Ⅻ½", "ⅻ½"},               // Nl and No count
      {"x\xff" "y", "xy"},        // a stray byte is dropped
      {"well-known_id", "wellknownid"},
  };
  for (const auto& c : cases) EXPECT_EQ(word_match_key(c.text), c.key) << c.text;
  EXPECT_NE(word_match_key("cafe"), word_match_key("café"));
  // The combining dot a lower-cased U+0130 brings is kept; on its own it is not alphanumeric.
  EXPECT_NE(word_match_key("İstanbul"), word_match_key("istanbul"));
  EXPECT_EQ(word_match_key("i\u0307"), "i");
}

std::vector<TimedWord> words(std::initializer_list<std::pair<const char*, int64_t>> list) {
  std::vector<TimedWord> out;
  for (auto [t, ms] : list) out.push_back({t, ms});
  return out;
}

TEST(AlignLinesTest, TheCursorMovesPastEachMatch) {
  auto w = words({{"one", 0}, {"two", 400}, {"three", 900}});
  std::vector<ReadingLine> lines = {{10, "One, two"}, {11, "three."}};
  EXPECT_EQ(align_lines_to_words(lines, w), (std::vector<LineStart>{{10, 0}, {11, 900}}));
  // After the first line the cursor stands at 2: a second "one" line finds nothing.
  std::vector<ReadingLine> again = {{1, "one two"}, {2, "one"}, {3, "three"}};
  EXPECT_EQ(align_lines_to_words(again, w), (std::vector<LineStart>{{1, 0}, {3, 900}}));
}

TEST(AlignLinesTest, KeysWindowsAndMisses) {
  // "Hello" with its punctuation and a leading em dash; an ellipsis line has no keys.
  auto w = words({{"Hello,", 100}, {"world!", 300}, {"[2]", 500}, {"hello", 700}});
  std::vector<ReadingLine> lines = {{1, "— Hello, world!"}, {2, "…"}, {3, "(2)\u00a0…"}, {4, "hello"}};
  EXPECT_EQ(align_lines_to_words(lines, w), (std::vector<LineStart>{{1, 100}, {3, 500}, {4, 700}}));

  // A first word beyond n + 24 words is missed and costs nothing: the next
  // line searches from the same cursor.
  std::vector<TimedWord> many;
  for (int i = 0; i < 30; ++i) many.push_back({"filler", i * 10});
  many.push_back({"far", 1000});
  std::vector<ReadingLine> far = {{1, "far away"}, {2, "filler"}};
  EXPECT_EQ(align_lines_to_words(far, many), (std::vector<LineStart>{{2, 0}}));
  // Inside the window (n = 5: 30 < 0 + 5 + 24 is false, 30 < 0 + 7 + 24 true).
  std::vector<ReadingLine> near = {{1, "far a b c d e f"}};
  EXPECT_EQ(align_lines_to_words(near, many), (std::vector<LineStart>{{1, 1000}}));

  // A word twice in the window matches its first occurrence after the cursor.
  auto twice = words({{"x", 0}, {"go", 10}, {"go", 20}});
  std::vector<ReadingLine> go = {{5, "go"}, {6, "go"}};
  EXPECT_EQ(align_lines_to_words(go, twice), (std::vector<LineStart>{{5, 10}, {6, 20}}));

  // U+0130 compares as i + U+0307 on either side, and not as a bare i.
  auto turkish = words({{"İstanbul,", 42}, {"istanbul", 50}});
  std::vector<ReadingLine> city = {{9, "İSTANBUL"}, {10, "Istanbul"}};
  EXPECT_EQ(align_lines_to_words(city, turkish), (std::vector<LineStart>{{9, 42}, {10, 50}}));

  // A match that takes the cursor to the end leaves every later line without a time.
  std::vector<ReadingLine> to_end = {{1, "hello world and more"}, {2, "hello"}};
  EXPECT_EQ(align_lines_to_words(to_end, w), (std::vector<LineStart>{{1, 100}}));
  EXPECT_TRUE(align_lines_to_words(lines, {}).empty());
}

TEST(CloudVoiceTest, TheSettingUnchangedOrTheDefault) {
  EXPECT_EQ(cloud_voice_or_default(std::nullopt), "aura-2-arcas-en");
  EXPECT_EQ(cloud_voice_or_default(std::string("aura-2-thalia-en")), "aura-2-thalia-en");
  EXPECT_EQ(cloud_voice_or_default(std::string("")), "");
}

TEST(DeepgramEndpointTest, PrivacyPairFirstAndTheTokenHeader) {
  auto req = deepgram_endpoint("http://127.0.0.1:9", "/v1/speak", "dg-key");
  req.add_query("model", "aura 2/x").add_query("encoding", "linear16");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://127.0.0.1:9/v1/speak?mip_opt_out=true&model=aura%202%2Fx&encoding=linear16");
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].name, "Authorization");
  EXPECT_EQ(req.headers[0].value, "Token dg-key");
  EXPECT_TRUE(req.headers[0].secret);
}

}  // namespace
}  // namespace bm::audio
