// Citation checking, the streaming hold-back, the answer prompt's texts and
// the budget cut: pure functions checked against tables of cases.
#include <gtest/gtest.h>

#include <atomic>

#include "ask/ask_engine.h"
#include "ask/citations.h"
#include "ask/prompt.h"
#include "core/clock.h"
#include "store/local_date.h"

namespace bm::ask {
namespace {

TEST(CheckCitations, KeepsGivenIdsDropsOthersAndTidies) {
  struct Case {
    const char* text;
    std::vector<int64_t> given;
    const char* out;
    std::vector<int64_t> cited;
    std::vector<std::string> dropped;
  };
  const Case cases[] = {
      {"The budget was cut in March [[c:12]]. It moved [[c: 7 ]].", {12, 7},
       "The budget was cut in March [[c:12]]. It moved [[c:7]].", {12, 7}, {}},
      {"It moved [[c:99]].", {12}, "It moved.", {}, {"99"}},
      {"[[c:3, c:4]]", {3, 4}, "[[c:3]][[c:4]]", {3, 4}, {}},
      {"[[c:3,x,4]]", {3, 4}, "[[c:3]][[c:4]]", {3, 4}, {}},
      {"a [[c:abc]] b", {1}, "a b", {}, {"abc"}},
      {"a [[c:]] b", {1}, "a b", {}, {""}},
      {"x [[c:+007]]", {7}, "x [[c:7]]", {7}, {}},
      {"x [[c:+007]]", {8}, "x ", {}, {"7"}},
      {"x [[c:-0012]]", {}, "x ", {}, {"-12"}},
      {"[[c:1\n]] stays", {1}, "[[c:1\n]] stays", {}, {}},
      {"see ( the notes )", {}, "see (the notes)", {}, {}},
      {"[[c:1]] and [[c:2]]", {}, " and ", {}, {"1", "2"}},
      {"[[C:12]] stays", {12}, "[[C:12]] stays", {}, {}},
      {"[[note]] stays", {1}, "[[note]] stays", {}, {}},
      // The marker starts at the second bracket; the first stays.
      {"[[[c:1]]", {1}, "[[[c:1]]", {1}, {}},
      // An id cited twice is written twice and listed once; dropped twice, listed twice.
      {"[[c:5]] [[c:5,9]] [[c:9]]", {5}, "[[c:5]] [[c:5]] ", {5}, {"9", "9"}},
      // Overflow and lone signs are no ids.
      {"a [[c:9223372036854775808]] b", {}, "a b", {}, {"9223372036854775808"}},
      {"a [[c:-9223372036854775808]]", {}, "a ", {}, {"-9223372036854775808"}},
      {"a [[c:+]] b", {}, "a b", {}, {"+"}},
      {"tabs\t\tstay, two  spaces do not ; ok", {}, "tabs\t\tstay, two spaces do not; ok", {}, {}},
      {"[[c", {1}, "[[c", {}, {}},
      // Unclosed and newline-broken brackets before a marker, and a
      // no-break space inside one.
      {"[[x\n[[a]] [[b [[ c:1 ]] [[\xC2\xA0" "c:2]]", {1, 2}, "[[x\n[[a]] [[b [[c:1]] [[c:2]]", {1, 2}, {}},
  };
  for (const auto& c : cases) {
    CitationCheck got = check_citations(c.text, c.given);
    EXPECT_EQ(got.text, c.out) << c.text;
    EXPECT_EQ(got.cited_ids, c.cited) << c.text;
    EXPECT_EQ(got.dropped_ids, c.dropped) << c.text;
  }
}

std::vector<std::string> stream(const std::vector<std::string>& pieces, size_t* emitted = nullptr) {
  std::vector<std::string> out;
  StreamHoldBack hold(std::make_shared<std::atomic<bool>>(false),
                      [&out](std::string_view s) { out.emplace_back(s); });
  for (const auto& p : pieces) {
    out.emplace_back("|");  // marks each push
    hold.push(p);
  }
  if (emitted) *emitted = hold.emitted();
  return out;
}

TEST(StreamHoldBack, NeverSendsHalfAMarker) {
  EXPECT_EQ(stream({"abc [", "[c:", "5]] def"}),
            (std::vector<std::string>{"|", "abc ", "|", "|", "[[c:5]] def"}));
  EXPECT_EQ(stream({"cut in March [[c:", "12]]. Next"}),
            (std::vector<std::string>{"|", "cut in March ", "|", "[[c:12]]. Next"}));
  // A text that begins with a marker waits for its end.
  EXPECT_EQ(stream({"[[c:1", "2", "]] ok"}), (std::vector<std::string>{"|", "|", "|", "[[c:12]] ok"}));
  // A "[" that slid out of the 24-byte window no longer holds text back.
  std::string long_marker = "[[c:" + std::string(30, '1');
  size_t emitted = 0;
  auto out = stream({"x " + long_marker}, &emitted);
  EXPECT_EQ(out, (std::vector<std::string>{"|", "x " + long_marker}));
  // A finished marker in the window holds nothing back.
  EXPECT_EQ(stream({"a [[c:1]] b"}), (std::vector<std::string>{"|", "a [[c:1]] b"}));
  // The run of brackets is cut at its start, even before the window.
  EXPECT_EQ(stream({"text [[[", "c:1]]"}), (std::vector<std::string>{"|", "text ", "|", "[[[c:1]]"}));
  // A run longer than the window that grows over several pieces.
  std::string run(30, '[');
  EXPECT_EQ(stream({"text ", run, "[[", "c:1]] ok"}),
            (std::vector<std::string>{"|", "text ", "|", "|", "|", run + "[[c:1]] ok"}));
  EXPECT_EQ(stream({run, "[", "c:1]] ok"}), (std::vector<std::string>{"|", "|", "|", run + "[c:1]] ok"}));
}

// Leading blanks and markers wait for the first word and go out with it; a
// reply that never says a word sends nothing at all.
TEST(StreamHoldBack, WaitsForTheFirstWord) {
  EXPECT_EQ(stream({"  ", "[[c:1]]", "\n", " Cut", " in March."}),
            (std::vector<std::string>{"|", "|", "|", "|", "  [[c:1]]\n Cut", "|", " in March."}));
  // A marker split over pieces is still only a marker.
  EXPECT_EQ(stream({"\u00a0[[c:", "1]] [[c:2]]", "\n\n"}), (std::vector<std::string>{"|", "|", "|"}));
  // Invisible characters and punctuation wait too, and go out with the word.
  EXPECT_EQ(stream({"\u200b", "...", "\ufeff", " Cut."}),
            (std::vector<std::string>{"|", "|", "|", "|", "\u200b...\ufeff Cut."}));
  EXPECT_EQ(stream({"\u200b\u200b", "\u2060"}), (std::vector<std::string>{"|", "|"}));
  // Brackets that make no marker go out with the words inside them; a stray
  // bracket before a marker is punctuation alone, until a word follows.
  EXPECT_EQ(stream({" [[note]]"}), (std::vector<std::string>{"|", " [[note]]"}));
  EXPECT_EQ(stream({" [[[c:1]]"}), (std::vector<std::string>{"|"}));
  EXPECT_EQ(stream({" [[[c:1]]", " Cut."}), (std::vector<std::string>{"|", "|", " [[[c:1]] Cut."}));
}

TEST(HasWords, OnlyBlanksMarkersInvisiblesAndPunctuationSayNothing) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {" \t\n\u00a0\u3000", false},
      {"   [[c:2]]   ", false},
      {"[[c:1]][[c: 2, 3 ]]\n[[c:x]]", false},
      {"[[c:2]] .", false},
      {"\u200b\u200b\u200b", false},
      {"\ufeff\u2060\u00ad\u200e", false},
      {"...", false},
      {"\u2026 \u2014 -?! [[c:2]] \u200b", false},
      {"\x01\x7f", false},
      {"\u3164\u3164", false},
      {"\u115f\u1160\uffa0", false},
      {"\u2800 \u2800", false},
      {"\u0301", false},
      {"[[c:2]] \u0301\u20dd", false},
      {"\ufe0f\u034f", false},
      {"e\u0301", true},
      {"\u3164ok", true},
      {"ok [[c:2]]", true},
      {"[[C:2]]", true},
      {"[[c:1\n]]", true},
      {"\u200bok\u200b", true},
      {"42.", true},
      {"\u20ac", true},
      {"\U0001F44D", true},
      {"\u65e5\u672c", true},
      {"\xff", true},  // a stray byte is shown, as U+FFFD
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(has_words(text), words) << text;
}

TEST(StreamHoldBack, IgnoresPiecesAfterACancel) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::string sent;
  StreamHoldBack hold(flag, [&sent](std::string_view s) { sent += s; });
  hold.push("one ");
  flag->store(true);
  hold.push("two");
  EXPECT_EQ(sent, "one ");
  EXPECT_EQ(hold.received(), "one ");
}

TEST(AskPrompt, SystemTextHasItsExactShape) {
  EXPECT_EQ(ASK_SYSTEM_TEXT.size(), 1574u);
  EXPECT_EQ(char_count(ASK_SYSTEM_TEXT), 1564);
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = ASK_SYSTEM_TEXT.find('\n', start);
    lines.push_back(ASK_SYSTEM_TEXT.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "CITATION FORMAT \u2014 MANDATORY.");
  EXPECT_EQ(char_count(lines[10]), 69);
  EXPECT_TRUE(lines[10].starts_with("The budget was cut in March [[c:12]]. "));
  EXPECT_TRUE(lines[10].ends_with(" owns the rollout [[c:7]]."));
  EXPECT_EQ(lines[20], "Answer in the user's own terms. These are their notes; they know the context.");
}

search::Passage passage(int64_t id, std::string text, std::string doc = "d1") {
  search::Passage p;
  p.id = id;
  p.doc_id = std::move(doc);
  p.title = "Standup";
  p.text = std::move(text);
  p.captured_at = 1'700'000'000'000;
  p.source_kind = store::SourceKind::HiDockUsb;
  return p;
}

TEST(AskPrompt, BlocksAndUserTextAreExact) {
  capture_local_utc_offset();
  search::Passage p = passage(42, "  the budget moved \n");
  std::string date = store::format_local_date(p.captured_at);
  EXPECT_EQ(format_excerpt_block(p), "[[c:42]] Standup \u00b7 " + date + " \u00b7 HiDock over USB\nthe budget moved");
  EXPECT_EQ(format_excerpt_block(p, "Ana"), "[[c:42]] Standup \u00b7 " + date + " \u00b7 HiDock over USB\nAna: the budget moved");
  // An empty text still makes a block.
  EXPECT_EQ(format_excerpt_block(passage(1, "")), "[[c:1]] Standup \u00b7 " + date + " \u00b7 HiDock over USB\n");
  std::string joined = join_excerpt_blocks({passage(1, "a"), passage(2, "b")});
  EXPECT_EQ(joined, format_excerpt_block(passage(1, "a")) + "\n\n---\n\n" + format_excerpt_block(passage(2, "b")));
  EXPECT_EQ(join_excerpt_blocks({}), "");
  EXPECT_EQ(ask_user_text("Why?", "EX"),
            "Question: Why?\n\nExcerpts from the archive:\n\nEX\n\n---\n\nAnswer the question above, using only "
            "these excerpts.\n\nQuestion: Why?");
}

// A passage whose block has exactly `chars` characters (the text holds
// two-byte characters, so bytes would count differently).
search::Passage passage_of_block_chars(int64_t id, int64_t chars) {
  search::Passage p = passage(id, "");
  int64_t header = char_count(format_excerpt_block(p));
  std::string text;
  for (int64_t i = 0; i < chars - header; ++i) text += "\u00e9";
  p.text = text;
  return p;
}

TEST(AskPrompt, CountsFittingExcerptsInCharacters) {
  std::vector<search::Passage> three = {passage_of_block_chars(1, 700), passage_of_block_chars(2, 400),
                                        passage_of_block_chars(3, 200)};
  ASSERT_EQ(char_count(format_excerpt_block(three[0])), 700);
  EXPECT_EQ(count_fitting_excerpts(three, 1200), 2u);  // 700, 1107, then 1314 > 1200
  EXPECT_EQ(count_fitting_excerpts(three, 1314), 3u);
  EXPECT_EQ(count_fitting_excerpts(three, 10), 1u);  // the first always goes
  EXPECT_EQ(count_fitting_excerpts(three, std::nullopt), 3u);
  EXPECT_EQ(count_fitting_excerpts({}, 10), 0u);
  // A speaker name counts against the budget.
  EXPECT_EQ(count_fitting_excerpts(three, 1107, {"", "Bo"}), 1u);
}

TEST(AskTokens, SharesFollowExcerptBytesAndAddUp) {
  auto shares = token_shares({passage(1, std::string(300, 'a'), "a"), passage(2, std::string(100, 'b'), "b")}, 1000);
  EXPECT_EQ(shares, (std::vector<std::pair<std::string, uint64_t>>{{"a", 750}, {"b", 250}}));
  shares = token_shares({passage(1, "x", "a"), passage(2, "y", "b"), passage(3, "z", "c")}, 10);
  EXPECT_EQ(shares, (std::vector<std::pair<std::string, uint64_t>>{{"a", 3}, {"b", 3}, {"c", 4}}));
  // Passages of one note are summed in order of first appearance.
  shares = token_shares({passage(1, "xx", "b"), passage(2, "y", "a"), passage(3, "zz", "b")}, 5);
  EXPECT_EQ(shares, (std::vector<std::pair<std::string, uint64_t>>{{"b", 4}, {"a", 1}}));
  // No overflow with the largest counts.
  shares = token_shares({passage(1, "xx", "a"), passage(2, "y", "b")}, UINT64_MAX);
  EXPECT_EQ(shares[0].second, UINT64_MAX / 3 * 2);
  EXPECT_EQ(shares[0].second + shares[1].second, UINT64_MAX);
  EXPECT_TRUE(token_shares({passage(1, "", "a")}, 10).empty());
  EXPECT_TRUE(token_shares({passage(1, "x", "a")}, 0).empty());
}

}  // namespace
}  // namespace bm::ask
