// Chunking: the token estimate, audio turns and long-turn cuts, page packing,
// assembly of text, spans, times, page lines and the header.
#include "search/chunk.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "search/broken_words.h"
#include "search/chunk_audio.h"
#include "search/chunk_pages.h"
#include "search/dates.h"
#include "search/token_estimate.h"
#include "search/words.h"

#include <random>

namespace bm::search {
namespace {

using store::Modality;
using store::SourceKind;

TEST(TokenEstimate, CountsByCharacterClass) {
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"hello, world!", 4},
      {"abcdefghijklmnopqrst", 4},
      {"don't", 1},
      {"don\u2019t", 1},
      {"\u65E5\u672C\u8A9E", 3},  // three CJK ideographs
      {"", 0},
      {" \t\n\u00A0\u3000", 0},
      {"a-word", 3},
      {"na\u00EFve", 1},
      {"\u0661\u0662\u0663", 1},  // Arabic-Indic digits (Nd)
      {"\u216B", 1},              // roman numeral twelve (Nl)
      {"\u00BD", 1},              // vulgar fraction (No)
      {"\u20AC5", 2},             // a symbol, then a digit
      {"abcdef abcdefg", 3},
      {"\xff\xfe", 2},            // malformed bytes count like symbols
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(estimate_tokens(text), expected) << text;
}

// A text of n tokens: n six-letter words.
std::string words_of(uint64_t tokens, std::string_view last = "") {
  std::string s;
  for (uint64_t i = 0; i < tokens; ++i) s += i ? " abcdef" : "abcdef";
  s += last;
  return s;
}

ChunkSegment seg(int64_t ord, std::string text, std::optional<std::string> speaker = {},
                 std::optional<int64_t> start = {}, std::optional<int64_t> end = {}) {
  ChunkSegment s;
  s.ord = ord;
  s.text = std::move(text);
  s.speaker = std::move(speaker);
  s.t_start_ms = start;
  s.t_end_ms = end;
  return s;
}

std::vector<size_t> span_lengths(const std::vector<Span>& spans) {
  std::vector<size_t> out;
  for (const auto& s : spans) out.push_back(s.end - s.first);
  return out;
}

TEST(AudioSpans, TurnsPackByTokensAndTime) {
  // 40 alternating turns of 10 tokens and 5 seconds: the 19th would pass 90 s.
  std::vector<ChunkSegment> segments;
  for (int i = 0; i < 40; ++i)
    segments.push_back(seg(i, words_of(10), i % 2 ? "B" : "A", i * 5000, i * 5000 + 5000));
  EXPECT_EQ(span_lengths(audio_spans(segments)), (std::vector<size_t>{18, 18, 4}));

  // Turns of 100 tokens without times: the budget of 250 closes after two.
  segments.clear();
  for (int i = 0; i < 5; ++i) segments.push_back(seg(i, words_of(100), i % 2 ? "B" : "A"));
  EXPECT_EQ(span_lengths(audio_spans(segments)), (std::vector<size_t>{2, 2, 1}));

  // A turn of 251..400 tokens is a chunk of its own; a turn that alone lasts
  // more than 90 s still joins an empty chunk.
  segments = {seg(0, words_of(10), "A"), seg(1, words_of(300), "B"), seg(2, words_of(10), "A"),
              seg(3, words_of(10), "B", 0, 200000), seg(4, words_of(10), "A", 0, 1000)};
  EXPECT_EQ(span_lengths(audio_spans(segments)), (std::vector<size_t>{1, 1, 1, 1, 1}));
}

TEST(AudioSpans, LongTurnsAreCutNearTheTarget) {
  struct Case {
    std::string name;
    std::vector<uint64_t> tokens;           // one speaker throughout
    std::map<size_t, std::string> endings;  // text appended to segment i
    std::vector<size_t> expected;
  };
  const std::vector<Case> cases = {
      {"150 each: two segments a piece", std::vector<uint64_t>(5, 150), {}, {2, 2, 1}},
      {"100 each: two segments a piece", std::vector<uint64_t>(7, 100), {}, {2, 2, 3}},
      // the rest forms the last piece once it fits in 400 tokens
      {"50 each, equal scores: four", std::vector<uint64_t>(12, 50), {}, {4, 8}},
      {"50 each, sentence end after three", std::vector<uint64_t>(12, 50), {{2, "."}}, {3, 4, 5}},
      {"50 each, sentence end after five", std::vector<uint64_t>(12, 50), {{4, "!"}}, {5, 7}},
      {"equal scores at equal distance: the earlier", std::vector<uint64_t>(8, 50),
       {{2, "."}, {4, "."}}, {3, 5}},
      {"question mark then spaces still ends a sentence", std::vector<uint64_t>(8, 50),
       {{4, "?   "}}, {5, 3}},
      {"closing quotation after the full stop does not", std::vector<uint64_t>(8, 50),
       {{4, ".\""}}, {4, 4}},
      {"ideographic full stop", std::vector<uint64_t>(8, 50), {{2, "\u3002"}}, {3, 5}},
      {"one segment of 500 is a piece by itself", {10, 500, 10, 10}, {}, {1, 1, 2}},
      {"401 tokens are cut", {201, 200}, {}, {1, 1}},
  };
  for (const auto& c : cases) {
    std::vector<ChunkSegment> segments;
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      auto it = c.endings.find(i);
      segments.push_back(seg(static_cast<int64_t>(i),
                             words_of(c.tokens[i], it == c.endings.end() ? "" : it->second), "A"));
    }
    EXPECT_EQ(span_lengths(audio_spans(segments)), c.expected) << c.name;
  }
}

TEST(AudioSpans, PausesScoreCutsAndAnHourOfOneSpeakerIsCutByTokensAlone) {
  // 50-token segments, a 3 s pause after the fifth: the cut lands there.
  std::vector<ChunkSegment> segments;
  int64_t t = 0;
  for (int i = 0; i < 9; ++i) {
    if (i == 5) t += 3000;
    segments.push_back(seg(i, words_of(50), "A", t, t + 1000));
    t += 1000;
  }
  EXPECT_EQ(span_lengths(audio_spans(segments)), (std::vector<size_t>{5, 4}));

  // An hour of one speaker in one-second lines of 10 tokens: pieces of 20
  // segments, then the last 40 (400 tokens) together; the time budget never
  // applies inside a turn.
  segments.clear();
  for (int i = 0; i < 3600; ++i) segments.push_back(seg(i, words_of(10), "A", i * 1000, i * 1000 + 1000));
  std::vector<size_t> expected(178, 20);
  expected.push_back(40);
  EXPECT_EQ(span_lengths(audio_spans(segments)), expected);
}

ChunkDocument doc(Modality modality, std::string title = "Weekly sync") {
  ChunkDocument d;
  d.id = "doc-1";
  d.title = std::move(title);
  d.modality = modality;
  d.source_kind = SourceKind::Recorder;
  // Noon local time on 14 March 2025.
  d.captured_at = (days_from_civil(2025, 3, 14) * 86400 + 12 * 3600 -
                   local_utc_offset().total_seconds()) * 1000;
  return d;
}

TEST(ChunkDocument, AudioTextTimesAndHeader) {
  SpeakerNames names = {{"S1", "Ann"}, {"S2", "Bob"}};
  std::vector<ChunkSegment> segments = {
      seg(0, "  Hello there. ", "S1", std::nullopt, 900),
      seg(1, "How are you?", "S1", 1000, 2000),
      seg(2, "Fine.", "S2", 2100, std::nullopt),
      seg(3, "   ", "S2", 3000, 3500),
      seg(4, "Unlabelled line", std::nullopt, 4000, 4500),
      seg(5, "Back again", "S1", 5000, std::nullopt),
  };
  auto chunks = chunk_document(doc(Modality::Audio), segments, names);
  ASSERT_EQ(chunks.size(), 1u);
  const Chunk& c = chunks[0];
  EXPECT_EQ(c.doc_id, "doc-1");
  EXPECT_EQ(c.seg_lo, 0);
  EXPECT_EQ(c.seg_hi, 5);
  EXPECT_EQ(c.t_start_ms, 1000);
  EXPECT_EQ(c.t_end_ms, 4500);
  EXPECT_EQ(c.text, "Hello there. How are you?\nFine.\nUnlabelled line\nBack again");
  EXPECT_TRUE(c.page_lines.empty());
  EXPECT_FALSE(c.page_lo);
  EXPECT_EQ(c.header, "Weekly sync \u00B7 2025-03-14 \u00B7 Ann, Bob \u00B7 Recorder");
}

TEST(ChunkDocument, BlankInputsGiveNoChunks) {
  EXPECT_TRUE(chunk_document(doc(Modality::Audio), {}, {}).empty());
  EXPECT_TRUE(chunk_document(doc(Modality::Ink), {seg(0, " "), seg(1, "\t")}, {}).empty());
  // A blank span yields no chunk; its segments belong to no chunk.
  std::vector<ChunkSegment> segments = {seg(0, words_of(300), "A"), seg(1, "  ", "B"),
                                        seg(2, words_of(300), "A")};
  auto chunks = chunk_document(doc(Modality::Audio), segments, {});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].seg_hi, 0);
  EXPECT_EQ(chunks[1].seg_lo, 2);
}

// Lines of format characters alone (zero-width space, byte order mark, word
// joiner, soft hyphen), of Hangul fillers or braille blanks, or of a combining
// mark with nothing to sit on show nothing: they make no chunk and no line of
// one, while a visible line keeps the invisible characters inside it.
TEST(ChunkDocument, InvisibleLinesAreBlank) {
  for (Modality m : {Modality::Text, Modality::Ink, Modality::Audio}) {
    EXPECT_TRUE(chunk_document(doc(m), {seg(0, "​​"), seg(1, " ﻿⁠ ­")}, {}).empty())
        << static_cast<int>(m);
    EXPECT_TRUE(chunk_document(doc(m), {seg(0, "\u3164\u3164"), seg(1, "\u2800"), seg(2, "\u0301"),
                                        seg(3, "\u2003\u115f \ufe0f\u00a0")},
                               {})
                    .empty())
        << static_cast<int>(m);
    auto chunks = chunk_document(doc(m), {seg(0, "first"), seg(1, "​"), seg(2, "se​cond")}, {});
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].text, m == Modality::Audio ? "first se​cond" : "first\nse​cond");
  }
  // Punctuation shows: a line of "..." stays.
  EXPECT_EQ(chunk_document(doc(Modality::Text), {seg(0, "...")}, {}).at(0).text, "...");
}

ChunkSegment page_seg(int64_t ord, std::optional<int64_t> page, std::string text,
                      std::optional<store::BBox> box = {}) {
  ChunkSegment s = seg(ord, std::move(text));
  s.page_no = page;
  s.box = box;
  return s;
}

TEST(PageSpans, PagesPackByTokensAndAreNeverSplit) {
  struct Case {
    std::string name;
    std::vector<uint64_t> page_tokens;  // one segment per page
    std::vector<size_t> expected;
  };
  const std::vector<Case> cases = {
      {"120 + 90 > 200", {120, 90}, {1, 1}},
      {"120 + 80 = 200", {120, 80}, {2}},
      {"a page of 500 alone", {10, 500, 10}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    std::vector<ChunkSegment> segments;
    for (size_t i = 0; i < c.page_tokens.size(); ++i)
      segments.push_back(page_seg(static_cast<int64_t>(i), static_cast<int64_t>(i + 1), words_of(c.page_tokens[i])));
    EXPECT_EQ(span_lengths(page_spans(segments)), c.expected) << c.name;
  }
  EXPECT_EQ(carried_page_numbers({page_seg(0, 3, "a"), page_seg(1, {}, "b"), page_seg(2, {}, "c"),
                                  page_seg(3, 4, "d")}),
            (std::vector<int64_t>{3, 3, 3, 4}));
  EXPECT_EQ(carried_page_numbers({page_seg(0, {}, "a"), page_seg(1, 2, "b")}),
            (std::vector<int64_t>{1, 2}));
  // A page number that comes back after another page starts a new run.
  EXPECT_EQ(span_lengths(page_spans({page_seg(0, 1, words_of(150)), page_seg(1, 2, words_of(10)),
                                     page_seg(2, 1, words_of(100))})),
            (std::vector<size_t>{2, 1}));
}

TEST(ChunkDocument, InkPageLinesAndText) {
  store::BBox b1{0.1f, 0.2f, 0.5f, 0.03f}, b2{0.1f, 0.3f, 0.5f, 0.03f}, b3{0.2f, 0.1f, 0.4f, 0.05f};
  std::vector<ChunkSegment> segments = {
      page_seg(10, 2, "first line", b1), page_seg(11, std::nullopt, "second line"),
      page_seg(12, 2, " ", b2),          page_seg(13, 3, "next page", b3),
  };
  auto chunks = chunk_document(doc(Modality::Ink), segments, {});
  ASSERT_EQ(chunks.size(), 1u);
  const Chunk& c = chunks[0];
  EXPECT_EQ(c.text, "first line\nsecond line\n\nnext page");
  EXPECT_EQ(c.page_lo, 2);
  EXPECT_EQ(c.page_hi, 3);
  EXPECT_EQ(c.page_lines, (std::vector<store::PageLines>{{2, 10, 12, {b1, b2}}, {3, 13, 13, {b3}}}));
  EXPECT_EQ(c.header, "Weekly sync \u00B7 2025-03-14 \u00B7 Recorder");

  // Text documents: the same packing, joined by single newlines, no pages.
  auto text_chunks = chunk_document(doc(Modality::Text), segments, {});
  ASSERT_EQ(text_chunks.size(), 1u);
  EXPECT_EQ(text_chunks[0].text, "first line\nsecond line\nnext page");
  EXPECT_TRUE(text_chunks[0].page_lines.empty());
  EXPECT_FALSE(text_chunks[0].page_hi);
}

TEST(BrokenWords, WordHyphenatedAtALinesEnd) {
  struct Case {
    std::string line, next;
    std::optional<std::string> joined;
  };
  const Case cases[] = {
      {"of the declara-", "tions of rights", "declarations"},
      {"see (declara-", "tions).", "(declarations)."},  // whole words, as printed
      {"Each \\luabridge_-", "now:n block", "\\luabridge_now:n"},   // a name's underscore
      {"well-", "known", "wellknown"},                    // a compound's own hyphen: its pieces stay too
      {"die Straß-", "enbahn fährt", "Straßenbahn"},
      {"hyphen‐", "ation", "hyphenation"},           // U+2010 HYPHEN
      {"soft­", "ware", "software"},                 // a soft hyphen kept at the break
      {"מי-", "לה", "מילה"},
      {"pages 3-", "7 of the book", std::nullopt},        // a range, not a word
      {"see above -", "below", std::nullopt},             // a dash standing alone
      {"end of a sentence.", "next", std::nullopt},
      {"co-", "(ordinated)", std::nullopt},
      {"-", "word", std::nullopt},
      {"dangling-", "", std::nullopt},
      {"", "word", std::nullopt},
      {"en–", "dash", std::nullopt},                 // an en dash joins nothing
  };
  for (const Case& c : cases) EXPECT_EQ(word_broken_at_line_end(c.line, c.next), c.joined) << c.line;
}

// The joined word is indexed beside the printed pieces, within a chunk and
// at the end of the chunk whose next line begins the next chunk; a
// transcript's lines are spoken, not hyphenated, and stay as they are.
TEST(ChunkDocument, WordsBrokenAtALinesEndAreIndexedWhole) {
  std::vector<ChunkSegment> segments = {
      page_seg(0, 1, "the declara-"), page_seg(1, 1, "tions of the institu-"), page_seg(2, 1, "  "),
      page_seg(3, 1, "tions and " + words_of(200) + " adjusts to techni-"), page_seg(4, 2, "cal limits"),
  };
  auto chunks = chunk_document(doc(Modality::Ink), segments, {});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_TRUE(
      chunks[0].text.starts_with("the declara- declarations\ntions of the institu- institutions\ntions and abcdef"))
      << chunks[0].text;
  EXPECT_TRUE(chunks[0].text.ends_with("adjusts to techni- technical")) << chunks[0].text;
  EXPECT_EQ(chunks[1].text, "cal limits");

  // A word broken at a page's end goes on after the page's number, in its
  // footer or the next page's header.
  for (const char* number : {"1", "- 12 -", "Page 3", "4 of 20", "xiv"}) {
    auto paged = chunk_document(
        doc(Modality::Ink),
        {page_seg(0, 1, "done meticu-"), page_seg(1, 1, number), page_seg(2, 2, number), page_seg(3, 2, "lously")},
        {});
    ASSERT_FALSE(paged.empty());
    EXPECT_NE(paged[0].text.find("meticu- meticulously"), std::string::npos) << number << ": " << paged[0].text;
  }
  auto not_a_number = chunk_document(
      doc(Modality::Ink), {page_seg(0, 1, "done meticu-"), page_seg(1, 1, "Figure 1"), page_seg(2, 2, "lously")}, {});
  EXPECT_EQ(not_a_number[0].text.find("meticulously"), std::string::npos) << not_a_number[0].text;

  auto text_chunks = chunk_document(doc(Modality::Text), {seg(0, "a declara-"), seg(1, "tions")}, {});
  ASSERT_EQ(text_chunks.size(), 1u);
  EXPECT_EQ(text_chunks[0].text, "a declara- declarations\ntions");

  auto spoken = chunk_document(doc(Modality::Audio), {seg(0, "a declara-"), seg(1, "tions")}, {});
  ASSERT_EQ(spoken.size(), 1u);
  EXPECT_EQ(spoken[0].text, "a declara- tions");
}

TEST(ChunkHeader, TitleAndSpeakerRules) {
  auto header_of = [](std::string title, std::vector<ChunkSegment> segments, SpeakerNames names) {
    ChunkDocument d = doc(Modality::Audio, std::move(title));
    d.source_kind = SourceKind::Sample;
    return chunk_header(d, segments, Span{0, segments.size()}, names);
  };
  const std::string date = " \u00B7 2025-03-14 \u00B7 ";
  std::string t120(120, 'x'), t121 = std::string(119, 'x') + " y";
  EXPECT_EQ(header_of(t120, {}, {}), t120 + date + "Sample notes");
  EXPECT_EQ(header_of(t121, {}, {}), std::string(119, 'x') + "\u2026" + date + "Sample notes");
  EXPECT_EQ(header_of(std::string(121, '\u0041'), {}, {}),
            std::string(120, 'A') + "\u2026" + date + "Sample notes");
  EXPECT_EQ(header_of("   ", {}, {}), "2025-03-14 \u00B7 Sample notes");
  EXPECT_EQ(header_of(" Weekly \n\t sync ", {}, {}), "Weekly sync" + date + "Sample notes");

  std::vector<ChunkSegment> four = {seg(0, "a", "A"), seg(1, "b", "B"), seg(2, "c", "C"),
                                    seg(3, "a", "A"), seg(4, "d", "D")};
  EXPECT_EQ(header_of("T", four, {}), "T" + date + "A, B, C, \u2026 \u00B7 Sample notes");
  // An empty given name contributes nothing; a name of spaces is dropped after trimming.
  EXPECT_EQ(header_of("T", four, {{"A", ""}, {"B", "  "}, {"C", " Cy "}}),
            "T" + date + "Cy, D \u00B7 Sample notes");
}

TEST(SpeakerDisplayName, NameLabelOrNothing) {
  SpeakerNames names = {{"S1", "Ann"}, {"S2", ""}};
  EXPECT_EQ(speaker_display_name(names, "S1"), "Ann");
  EXPECT_EQ(speaker_display_name(names, "S2"), "");
  EXPECT_EQ(speaker_display_name(names, "S3"), "S3");
  EXPECT_EQ(speaker_display_name(names, std::nullopt), "");
}

}  // namespace
}  // namespace bm::search

namespace bm::search {
namespace {

// Random documents (seeded): spans cover every segment once, in order; audio
// spans stay within the piece limit unless one segment alone exceeds it; page
// spans end only where the page changes; chunks are ordered and trimmed.
TEST(ChunkInvariants, RandomDocuments) {
  std::mt19937 rng(7);
  const std::vector<std::string> texts = {"", "  ", "ok.", "a question?", words_of(30), words_of(120),
                                          words_of(260), words_of(450), "\u65E5\u672C\u8A9E\u3002"};
  for (int round = 0; round < 300; ++round) {
    std::vector<ChunkSegment> segments;
    int n = static_cast<int>(rng() % 60);
    int64_t t = static_cast<int64_t>(rng() % 5000) - 2500;
    for (int i = 0; i < n; ++i) {
      ChunkSegment s = seg(i * 2, texts[rng() % texts.size()]);
      if (rng() % 4) s.speaker = std::string(1, static_cast<char>('A' + rng() % 3));
      if (rng() % 5) s.t_start_ms = t;
      t += static_cast<int64_t>(rng() % 20000) - 3000;  // sometimes runs backwards
      if (rng() % 5) s.t_end_ms = t;
      if (rng() % 3 == 0) s.page_no = static_cast<int64_t>(rng() % 4);
      segments.push_back(std::move(s));
    }
    auto pages = carried_page_numbers(segments);
    for (bool audio : {true, false}) {
      auto spans = audio ? audio_spans(segments) : page_spans(segments);
      size_t next = 0;
      for (const auto& s : spans) {
        ASSERT_EQ(s.first, next);
        ASSERT_LT(s.first, s.end);
        uint64_t tokens = 0;
        for (size_t i = s.first; i < s.end; ++i) tokens += estimate_tokens(segments[i].text);
        if (audio) {
          EXPECT_TRUE(tokens <= 400 || s.end - s.first == 1) << round;
        }
        if (!audio && s.end < segments.size()) {
          EXPECT_NE(pages[s.end - 1], pages[s.end]) << round;
        }
        next = s.end;
      }
      EXPECT_EQ(next, segments.size());

      auto chunks = chunk_document(doc(audio ? Modality::Audio : Modality::Ink), segments, {});
      int64_t last_hi = -1;
      for (const auto& c : chunks) {
        EXPECT_GT(c.seg_lo, last_hi);
        EXPECT_LE(c.seg_lo, c.seg_hi);
        EXPECT_FALSE(c.text.empty());
        EXPECT_EQ(trim_white_space(c.text), c.text);
        last_hi = c.seg_hi;
      }
    }
  }
}

}  // namespace
}  // namespace bm::search
