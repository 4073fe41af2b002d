// run_ask over a real archive with a scripted back end: the event orders,
// the budget cut, the held-back rest, citation checking, the ledger entries
// and token shares written on the notes whose text was sent.
#include <gtest/gtest.h>

#include "ask/ask_engine.h"
#include "ask/prompt.h"
#include "store/documents.h"
#include "tests/ask/ask_test_util.h"
#include "tests/fakes/scripted_answer_provider.h"
#include "tests/search/search_archive.h"

namespace bm::ask {
namespace {

using fakes::ScriptedAnswerProvider;

// Fixture with two notes that both mention the ferry and one note without text. The ids kept in
// a1_ and b1_ are those of the passages, so tests can build [[c:id]] markers that the citation
// check will accept.
class AskEngine : public search::testing::SearchArchive {
 protected:
  void SetUp() override {
    // The base class goes first, since the notes below are written to the archive it prepares.
    SearchArchive::SetUp();
    a1_ = note({.id = "a", .title = "Harbour"}, "the ferry budget was cut in march");
    b1_ = note({.id = "b", .title = "Ferry plan"}, "ferry rollout owned by priya");
    add_note({.id = "empty", .title = "Nothing yet"});
  }

  // Runs one question from start to end and returns the events in the order they were sent. The
  // sink and run_ask get the same cancel flag, so setting it reaches both. Pass outcome when the
  // returned Status matters as well as the events.
  std::vector<Json> ask(std::string_view question, const AnswerProvider& provider, AskScope scope = {},
                        const CancelFlag& cancel = CancelFlag(), Status* outcome = nullptr) {
    std::vector<Json> events;
    AskEventSink sink([&events](const Json& e) { events.push_back(e); }, cancel, provider.vendor_label(),
                      model_label(provider), db_.get());
    ArchivePassageRetriever retriever(*db_, kQuestionPassageLimit);
    Status s = run_ask(question, scope, retriever, provider, sink, cancel, db_.get());
    if (outcome) *outcome = s;
    return events;
  }
  // Reduces events to their types, so that a test comparing the whole list also fails on an extra,
  // missing or misplaced event.
  static std::vector<std::string> types(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"].get<std::string>());
    return out;
  }
  std::vector<store::ProcessedBy> ledger(const std::string& doc) { return testing::read_ledger(*db_, doc); }

  int64_t a1_ = 0, b1_ = 0;
};

TEST_F(AskEngine, StreamsSourcesDeltasAndACheckedDone) {
  ScriptedAnswerProvider p;
  // The pieces break inside markers on purpose: the first ends in an open "[[c:" whose id comes
  // with the second. The second marker also has a blank before its id and lists two ids, one of
  // which, 999, belongs to no passage sent.
  p.pieces = {"Cut in March [[c:", std::to_string(a1_) + "]]. Priya owns it [[c: " + std::to_string(b1_), ", 999]] ."};
  p.label = "openai";
  p.vendor_id = store::Vendor::Openai;
  p.usage = TokenUsage{600, 400};
  Status outcome;
  auto events = ask("  who owns the ferry rollout?\n", p, {}, CancelFlag(), &outcome);
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["type"], "sources");
  EXPECT_EQ(events.front()["dropped"], 0);
  EXPECT_EQ(events.front()["citations"].size(), 2u);
  const Json& first = events.front()["citations"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"chunkId", "docId", "title", "sourceKind", "modality", "capturedAt", "text",
                                            "speaker", "tStartMs", "tEndMs", "pageLines"}));
  // The deltas add up to the answer as streamed; no delta holds half a marker.
  std::string streamed;
  // Skips the first and last events, which are checked on their own. Writing i + 1 on the left
  // avoids subtracting from an unsigned size.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["type"], "delta");
    std::string t = events[i]["text"];
    auto count = [&t](std::string_view what) {
      size_t n = 0;
      for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 2)) ++n;
      return n;
    };
    // A delta cut inside a marker would have one "[[" more than "]]".
    EXPECT_EQ(count("[["), count("]]")) << t;
    streamed += t;
  }
  // Holding text back only delays it: markers stay in the streamed text, even the one naming 999,
  // which is reported only in the done event.
  EXPECT_EQ(streamed, p.pieces[0] + p.pieces[1] + p.pieces[2]);
  const Json& done = events.back();
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["citedChunkIds"], Json::array({a1_, b1_}));
  EXPECT_EQ(done["droppedIds"], Json::array({"999"}));
  EXPECT_FALSE(done["unverified"].get<bool>());
  EXPECT_GE(done["elapsedMs"].get<int64_t>(), 0);

  // The prompt: the system text, the trimmed question twice around the blocks.
  EXPECT_EQ(p.seen_system, ASK_SYSTEM_TEXT);
  EXPECT_TRUE(p.seen_user.starts_with("Question: who owns the ferry rollout?\n\nExcerpts from the archive:\n\n[[c:"));
  EXPECT_TRUE(p.seen_user.ends_with("\n\nQuestion: who owns the ferry rollout?"));

  // One entry per note sent, settled with its share of 1000 tokens by bytes.
  auto la = ledger("a"), lb = ledger("b");
  ASSERT_EQ(la.size(), 1u);
  ASSERT_EQ(lb.size(), 1u);
  EXPECT_EQ(la[0].vendor, "openai");
  EXPECT_EQ(la[0].payload, "text");
  EXPECT_EQ(la[0].purpose, "answer");
  EXPECT_EQ(la[0].unit_kind, "tokens");
  EXPECT_EQ(la[0].model, "scripted");
  const Json& cited = events.front()["citations"];
  int64_t bytes_first = static_cast<int64_t>(cited[0]["text"].get<std::string>().size());
  int64_t bytes_second = static_cast<int64_t>(cited[1]["text"].get<std::string>().size());
  // The order of the two passages is left to the search, so the ledger entries are matched to it
  // here.
  bool a_first = cited[0]["docId"] == "a";
  const auto& first_doc = a_first ? la[0] : lb[0];
  const auto& second_doc = a_first ? lb[0] : la[0];
  // The first share is rounded down and the second takes what is left, so no token is lost. With
  // excerpts of 33 and 28 bytes, 33000 / 61 gives 540, and the other note gets 460.
  EXPECT_EQ(first_doc.units, 1000 * bytes_first / (bytes_first + bytes_second));
  ASSERT_TRUE(second_doc.units);
  EXPECT_EQ(*first_doc.units + *second_doc.units, 1000);
  EXPECT_TRUE(ledger("empty").empty());
}

TEST_F(AskEngine, NothingForABlankQuestionOrAnEmptyNote) {
  ScriptedAnswerProvider p;
  p.label = "server:127.0.0.1:1";
  // U+3000 is the ideographic space, so blank here means more than ASCII whitespace.
  EXPECT_EQ(types(ask(" \t\u3000\n", p)), std::vector<std::string>{"nothing"});
  AskScope only_empty;
  only_empty.note = "empty";
  EXPECT_EQ(types(ask("ferry", p, only_empty)), std::vector<std::string>{"nothing"});
  // No note contains this word, so a search without matches ends the same way as a blank question.
  EXPECT_EQ(types(ask("zebra", p)), std::vector<std::string>{"nothing"});
  EXPECT_TRUE(ledger("a").empty());
  EXPECT_TRUE(p.seen_user.empty());  // the back end was never asked
}

TEST_F(AskEngine, NoteScopeSearchesOneNoteAndFocusKeepsTheArchive) {
  ScriptedAnswerProvider p;
  p.pieces = {"ok"};
  AskScope note_b;
  note_b.note = "b";
  auto events = ask("ferry", p, note_b);
  ASSERT_EQ(events.front()["type"], "sources");
  ASSERT_EQ(events.front()["citations"].size(), 1u);
  EXPECT_EQ(events.front()["citations"][0]["docId"], "b");
  // Unlike the note scope, focus excludes nothing: both notes are still cited, but the focused one
  // comes first.
  AskScope focus_b;
  focus_b.focus = "b";
  events = ask("ferry", p, focus_b);
  EXPECT_EQ(events.front()["citations"].size(), 2u);
  EXPECT_EQ(events.front()["citations"][0]["docId"], "b");
}

TEST_F(AskEngine, BudgetCutsPassagesButKeepsTheFirst) {
  ScriptedAnswerProvider p;
  p.pieces = {"Nothing cited."};
  // Too small for both matching passages. The first is kept regardless, so the model has something
  // to answer from, and the other is counted in "dropped".
  p.budget = 5;
  // The answer contains no marker, and with this set the done event must flag it as unverified.
  p.unverified_when_uncited = true;
  auto events = ask("ferry", p);
  ASSERT_EQ(types(events), (std::vector<std::string>{"sources", "delta", "done"}));
  EXPECT_EQ(events[0]["citations"].size(), 1u);
  EXPECT_EQ(events[0]["dropped"], 1);
  EXPECT_TRUE(events[2]["unverified"].get<bool>());
  // The prompt holds only the kept passage.
  EXPECT_EQ(p.seen_user.find("---\n\n[[c:"), std::string::npos);
}

TEST_F(AskEngine, HeldBackRestArrivesAsTheLastDelta) {
  ScriptedAnswerProvider p;
  // The marker is never closed. Its text is held from "[[" until the stream ends, then sent
  // unchanged as a delta of its own; it counts neither as cited nor as dropped.
  p.pieces = {"Cut [[c:", std::to_string(a1_)};
  auto events = ask("ferry budget", p);
  ASSERT_EQ(types(events), (std::vector<std::string>{"sources", "delta", "delta", "done"}));
  EXPECT_EQ(events[1]["text"], "Cut ");
  EXPECT_EQ(events[2]["text"], "[[c:" + std::to_string(a1_));
  EXPECT_EQ(events[3]["citedChunkIds"], Json::array());
  EXPECT_EQ(events[3]["droppedIds"], Json::array());
}

TEST_F(AskEngine, BackEndFailureAfterSourcesIsOneError) {
  ScriptedAnswerProvider p;
  p.pieces = {"Partial "};
  p.fail_with = AppError::msg("Your server at 127.0.0.1:9: the service is having trouble");
  Status outcome;
  auto events = ask("ferry", p, {}, CancelFlag(), &outcome);
  // Text already delivered stays delivered, and the error takes the place of "done". The failure
  // is also returned as the Status.
  ASSERT_EQ(types(events), (std::vector<std::string>{"sources", "delta", "error"}));
  EXPECT_EQ(events[2]["message"], "Your server at 127.0.0.1:9: the service is having trouble");
  ASSERT_FALSE(outcome);
}

TEST_F(AskEngine, CancelMidStreamDropsEverythingAfter) {
  ScriptedAnswerProvider p;
  p.pieces = {"one ", "two ", "three"};
  p.usage = TokenUsage{10, 10};
  p.vendor_id = store::Vendor::Openai;
  p.label = "openai";
  CancelFlag cancel;
  // Sets the flag right after the first piece, so "one " is delivered and the two later pieces are
  // not.
  p.after_piece = [&cancel](size_t i) {
    if (i == 0) cancel.set();
  };
  Status outcome;
  auto events = ask("ferry", p, {}, cancel, &outcome);
  // The sink sends no closing event after a cancel, neither "done" nor "error"; the caller learns
  // of it from the Cancelled status.
  EXPECT_EQ(types(events), (std::vector<std::string>{"sources", "delta"}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::Cancelled);
  // The text was sent, so the entries stay; no tokens were settled.
  EXPECT_EQ(ledger("a").size(), 1u);
  EXPECT_EQ(ledger("a")[0].units, std::nullopt);
}

}  // namespace
}  // namespace bm::ask
