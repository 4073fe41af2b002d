// Quoting transcript lines into authored notes on a real archive: what a
// selection keeps (times, text, speaker, revision), every refusal leaving no
// row, no body change and no new note, the three writing commands, the id
// rules of attach, and where a quote resolves as its source changes.
#include "library/linked_excerpt_commands.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "library/authored_note_commands.h"
#include "library/correction_commands.h"
#include "search/chunker_slot.h"
#include "store/segments.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::library {
namespace {

using store::NewSegment;
using store::testing::add_doc;
using store::testing::add_source;
using store::testing::DocSpec;
using store::testing::run_sql;

// An empty time or speaker is passed on as absent, which is how the tests build lines that are
// untimed, have only a start, or name no speaker.
struct Line {
  std::optional<int64_t> start;
  std::optional<int64_t> end;
  std::string text;
  std::optional<std::string> speaker;
};

// Each test starts with the transcript "talk" of five lines and a new, unsaved note. The helpers
// that return a value throw on failure, because gtest's ASSERT macros can only be used in
// functions returning void.
class LinkedExcerptCommands : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    {
      // The block releases this lock before write_lines takes its own below.
      auto lock = db_->lock();
      add_source(*lock, "rec", "recorder");
      add_doc(*lock, "talk", "rec", DocSpec{.title = "Standup"});
    }
    // Each line serves a case: the spaces around "first" show trimming, the change from S1 to S2
    // gives mixed speakers, "tail" has a start but no end, and the last is blank and untimed. The
    // tests pick lines by position in this list, so adding or reordering lines changes what their
    // indexes mean.
    talk_ = write_lines("talk", {{0, 1000, " first ", "S1"},
                                 {1000, 2000, "second", "S1"},
                                 {2000, 3000, "third", "S2"},
                                 {3000, std::nullopt, "tail", std::nullopt},
                                 {std::nullopt, std::nullopt, "  ", std::nullopt}});
    note_ = create();
  }

  // Writes the document's lines as a transcription does (with a revision);
  // answers their ids in order.
  std::vector<int64_t> write_lines(const std::string& doc, const std::vector<Line>& lines) {
    std::vector<NewSegment> rows;
    for (const auto& l : lines)
      rows.push_back(NewSegment{.t_start_ms = l.start, .t_end_ms = l.end, .text = l.text, .speaker = l.speaker});
    // One lock covers both the replacement and the listing, so the ids returned are those of the
    // lines just written.
    auto lock = db_->lock();
    auto n = store::segments::replace_all(*lock, doc, rows);
    if (!n) throw std::runtime_error(n.error().message());
    auto ids = store::list_segments(*lock, doc);
    std::vector<int64_t> out;
    for (const auto& s : *ids) out.push_back(s.id);
    return out;
  }
  std::string create() {
    auto made = authored_note_create(*db_);
    if (!made) throw std::runtime_error(made.error().message());
    return (*made)["docId"];
  }
  Json note(const std::string& id) {
    auto got = authored_note_get(*db_, id);
    if (!got) throw std::runtime_error(got.error().message());
    return *got;
  }
  // Success becomes the word "attached", so a case that should have been refused fails the message
  // comparison with a readable value. No id is proposed, which leaves the choice to the command.
  std::string attach_error(const std::string& dest, const std::string& source, const std::vector<int64_t>& ids) {
    auto r = linked_excerpt_attach(*db_, dest, source, ids, std::nullopt);
    return r ? "attached" : r.error().message();
  }
  // A refusal is a normal answer here, with its own status and reason in the JSON; only an error
  // of the call itself throws. Tests can therefore compare both outcomes as text.
  std::string resolve(const std::string& dest, const std::string& excerpt) {
    auto r = linked_excerpt_resolve(*db_, dest, excerpt);
    if (!r) throw std::runtime_error(r.error().message());
    return json_text(excerpt_resolution_to_json(*r));
  }

  // Ids as they were at SetUp. A test that calls write_lines on "talk" again does not refresh
  // them.
  std::vector<int64_t> talk_;
  std::string note_;
};

TEST_F(LinkedExcerptCommands, SelectionGivesTimesTextAndSpeaker) {
  struct Case {
    std::vector<size_t> lines;  // indexes into talk_, in the order sent
    int64_t start, end;
    const char* text;
    std::optional<std::string> speaker;
  };
  const Case cases[] = {
      {{0, 1}, 0, 2000, "first\nsecond", "S1"},
      // Sent out of order: kept in transcript order, stored as sent.
      {{2, 1, 0}, 0, 3000, "first\nsecond\nthird", std::nullopt},
      // The last line has only a start: the end is the last end there is.
      {{2, 3}, 2000, 3000, "third\ntail", "S2"},
      // A blank line adds nothing to the text.
      {{1, 4, 2}, 1000, 3000, "second\nthird", std::nullopt},
  };
  // The cases share one note and their rows add up, which the count after the loop relies on.
  for (const auto& c : cases) {
    std::vector<int64_t> ids;
    for (size_t i : c.lines) ids.push_back(talk_[i]);
    auto r = linked_excerpt_attach(*db_, note_, "talk", ids, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["startMs"], c.start) << c.text;
    EXPECT_EQ((*r)["endMs"], c.end) << c.text;
    // Each line is trimmed before joining, so " first " and "second" become "first", a newline and
    // "second".
    EXPECT_EQ((*r)["quotedText"], c.text);
    EXPECT_EQ((*r)["speaker"], json_opt(c.speaker)) << c.text;
    // The ids keep the order they were sent in: indexes 2, 1, 0 are stored that way even though
    // the quoted text runs from first to third.
    EXPECT_EQ((*r)["segmentIds"], Json(ids)) << c.text;
    EXPECT_EQ((*r)["sourceTitle"], "Standup");
    EXPECT_EQ((*r)["destinationTitle"], "Untitled note");
    EXPECT_EQ((*r)["sourceAvailable"], true);
    EXPECT_EQ((*r)["sourceCurrent"], true);
  }
  auto lock = db_->lock();
  auto rows = store::linked_excerpts_for_destination(*lock, note_);
  ASSERT_TRUE(rows);
  // Attaching writes a row without putting the quote in the note's body. The four rows are still
  // here because nothing has saved the note in between; a save drops rows the body does not name.
  EXPECT_EQ(rows->size(), 4u);
}

TEST_F(LinkedExcerptCommands, RefusalsInOrderLeaveNothingBehind) {
  {
    auto lock = db_->lock();
    add_doc(*lock, "bare", "rec", DocSpec{.title = "No revision"});
    add_doc(*lock, "other", "rec");
    add_doc(*lock, "flat", "rec");
    // Lines written straight into the table have no transcript revision.
    store::testing::add_lines(*lock, "bare", {"x"});
    // Times from 0 to 500 give the line a playable range. Without them the case could be refused
    // for its timing and never show the refusal for a missing revision.
    run_sql(*lock, "UPDATE segments SET t_start_ms=0, t_end_ms=500 WHERE doc_id='bare'");
  }
  // The count helper returns the query's single integer, so it also serves to read the id of the
  // one line in "bare".
  int64_t bare_line = count("SELECT id FROM segments WHERE doc_id='bare'");
  auto other = write_lines("other", {{0, 10, "elsewhere", std::nullopt}});
  // The first line starts and ends at 5, so it is timed but has no length. The second has no end,
  // and selected alone there is no other line to borrow one from, unlike "third" with "tail" in
  // the test above.
  auto flat = write_lines("flat", {{5, 5, "instant", std::nullopt}, {7, std::nullopt, "start only", std::nullopt}});
  // The snapshot is the note's whole JSON, so a changed title, body or revision number would show
  // up in the comparison after the loop.
  const std::string before_note = json_text(note(note_));

  struct Case {
    std::string dest;
    std::string source;
    std::vector<int64_t> ids;
    std::string message;
  };
  // The range message covers three different faults: a line of another document, the same line
  // twice, and an id that does not exist. The last two rows select a good line, so their refusal
  // comes from the destination: "talk" exists but is not an authored note.
  const std::vector<Case> cases = {
      {note_, "talk", {}, "Select transcript text before quoting it."},
      {note_, "ghost", {1}, "not found: document ghost"},
      {note_, "talk", {talk_[0], other[0]}, "The selected transcript range changed. Select it again."},
      {note_, "talk", {talk_[0], talk_[0]}, "The selected transcript range changed. Select it again."},
      {note_, "talk", {talk_[0], 999999}, "The selected transcript range changed. Select it again."},
      {note_, "talk", {talk_[4]}, "This transcript selection has no audio timing."},
      {note_, "flat", {flat[1]}, "This transcript selection has no audio timing."},
      {note_, "flat", {flat[0]}, "This transcript selection has no playable range."},
      {note_, "bare", {bare_line}, "The source transcript has no stable revision yet."},
      {"talk", "talk", {talk_[0]}, "not found: authored note talk"},
      {"nowhere", "talk", {talk_[0]}, "not found: authored note nowhere"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attach_error(c.dest, c.source, c.ids), c.message) << c.message;
    // Insert must refuse with the same message as attach. It also edits the body, so it is the
    // call that could leave a changed note behind.
    auto inserted = linked_excerpt_insert(*db_, c.dest, c.source, c.ids);
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().message(), c.message);
  }
  EXPECT_EQ(count("SELECT count(*) FROM linked_excerpts"), 0);
  EXPECT_EQ(json_text(note(note_)), before_note);

  // A quote into a new note that fails leaves no note.
  int64_t notes = count("SELECT count(*) FROM documents WHERE source_id='authored'");
  // The selection is the blank, untimed line, so the failure comes from the quote itself, and the
  // note meant to hold it must not remain.
  auto quoted = linked_excerpt_quote_new(*db_, "talk", {talk_[4]});
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().message(), "This transcript selection has no audio timing.");
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE source_id='authored'"), notes);
  // An authored note has one row in documents and one in authored_notes, so the same number fits
  // both tables; a leftover in either would raise its count.
  EXPECT_EQ(count("SELECT count(*) FROM authored_notes"), notes);
}

TEST_F(LinkedExcerptCommands, QuoteIntoANewNote) {
  auto r = linked_excerpt_quote_new(*db_, "talk", {talk_[0], talk_[1]});
  ASSERT_TRUE(r) << r.error().message();
  std::string id = (*r)["destinationDocId"];
  const Json& excerpt = (*r)["excerpt"];
  EXPECT_EQ(excerpt["destinationDocId"], id);
  EXPECT_EQ(excerpt["destinationTitle"], "Quoted excerpt");
  EXPECT_EQ(excerpt["quotedText"], "first\nsecond");

  Json n = note(id);
  EXPECT_EQ(n["title"], "Quoted excerpt");
  // A new note is at revision 1, and inserting the quote makes it 2.
  EXPECT_EQ(n["revision"], 2);
  EXPECT_EQ(n["plainText"], "first\nsecond");
  // The body is a string that itself holds JSON, hence the second parse. The quote is the first
  // node, with no empty paragraph ahead of it.
  Json node = Json::parse(n["bodyJson"].get<std::string>())["content"][0];
  // Both sides are parsed and written out again, so spacing in the literal does not matter. The
  // doubled braces are fmt escapes, and the \n stays a JSON escape until it is parsed. The range 0
  // to 2000 joins 0 to 1000 and 1000 to 2000.
  EXPECT_EQ(json_text(node),
            json_text(Json::parse(fmt::format(R"({{"attrs":{{"endMs":2000,"excerptId":"{}","quotedText":"first\nsecond",)"
                                              R"("sourceDocId":"talk","sourceTitle":"Standup","startMs":0}},)"
                                              R"("type":"linkedExcerpt"}})",
                                              excerpt["id"].get<std::string>()))));
  // Indexed with the quoted text.
  EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE doc_id='" + id + "' AND text='first\nsecond'"), 1);
  // The body saved again as it is keeps the quote.
  ASSERT_TRUE(authored_note_save(*db_, id, "Quoted excerpt", n["bodyJson"]));
  // The row survives because the saved body still names its excerpt id.
  EXPECT_EQ(count("SELECT count(*) FROM linked_excerpts WHERE destination_doc_id='" + id + "'"), 1);
}

TEST_F(LinkedExcerptCommands, InsertAppendsToTheEndOfTheNote) {
  ASSERT_TRUE(authored_note_save(*db_, note_, "Plan",
                                 R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Intro"}]}]})"));
  auto first = linked_excerpt_insert(*db_, note_, "talk", {talk_[0]});
  ASSERT_TRUE(first) << first.error().message();
  auto second = linked_excerpt_insert(*db_, note_, "talk", {talk_[2]});
  ASSERT_TRUE(second) << second.error().message();
  Json n = note(note_);
  EXPECT_EQ(n["title"], "Plan");
  // Creation gives revision 1, the save 2, and each of the two inserts adds one more.
  EXPECT_EQ(n["revision"], 4);
  EXPECT_EQ(n["plainText"], "Intro\nfirst\nthird");
  Json content = Json::parse(n["bodyJson"].get<std::string>())["content"];
  // This has to be an ASSERT, since the next lines index the second and third nodes.
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[1]["attrs"]["excerptId"], (*first)["id"]);
  EXPECT_EQ(content[2]["attrs"]["excerptId"], (*second)["id"]);

  // An older note, and a body without a content list: refused, nothing kept.
  std::string old = create();
  // Both unusual bodies are set straight in the table, bypassing the commands. This one has the
  // older format version as well as a body that is not a document tree.
  exec("UPDATE authored_notes SET format_version=1, body_json='{\"version\":1,\"markdown\":\"m\"}' WHERE doc_id='" +
       old + "'");
  std::string bare = create();
  exec("UPDATE authored_notes SET body_json='{\"type\":\"doc\"}' WHERE doc_id='" + bare + "'");
  const std::pair<std::string, std::string> refusals[] = {
      {old, "Open and save this older authored note once before inserting an excerpt."},
      {bare, "The destination note has no document content."},
  };
  for (const auto& [id, message] : refusals) {
    std::string before = json_text(note(id));
    // The selected line is a valid one, so the refusal can only come from the state of the
    // destination note.
    auto r = linked_excerpt_insert(*db_, id, "talk", {talk_[0]});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(json_text(note(id)), before);
    EXPECT_EQ(count("SELECT count(*) FROM linked_excerpts WHERE destination_doc_id='" + id + "'"), 0);
  }
}

TEST_F(LinkedExcerptCommands, AttachKeepsAUuidOnlyOnce) {
  const std::string uuid = "0b9e4f5c-2d1a-4c3b-9a8f-7e6d5c4b3a21";
  struct Case {
    std::optional<std::string> given;
    // True when the id comes back exactly as given, with its braces, prefix and letter case. False
    // means a fresh id was made; an unusable or taken id is not an error.
    bool kept;
  };
  // The accepted ids differ in their last digit, 21 to 24, so the second row is the only one that
  // collides.
  const Case cases[] = {
      {uuid, true},
      {uuid, false},  // taken by the first
      {"{0B9E4F5C-2D1A-4C3B-9A8F-7E6D5C4B3A22}", true},
      {"urn:uuid:0b9e4f5c-2d1a-4c3b-9a8f-7e6d5c4b3a23", true},
      {"0b9e4f5c2d1a4c3b9a8f7e6d5c4b3a24", true},
      {"quote-1", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = linked_excerpt_attach(*db_, note_, "talk", {talk_[0]}, c.given);
    ASSERT_TRUE(r) << r.error().message();
    std::string id = (*r)["id"];
    if (c.kept) {
      EXPECT_EQ(id, *c.given);
    } else {
      EXPECT_NE(id, c.given.value_or(""));
      // In the 36-character form, index 14 is the version digit: eight digits, a hyphen, four
      // digits and another hyphen come before it. A 4 there marks a random UUID.
      EXPECT_TRUE(is_uuid_text(id) && id.size() == 36 && id[14] == '4') << id;
    }
  }
  // The body never named them, so the next save drops every row.
  EXPECT_EQ(count("SELECT count(*) FROM linked_excerpts"), 8);
  ASSERT_TRUE(authored_note_save(*db_, note_, "T", R"({"type":"doc"})"));
  EXPECT_EQ(count("SELECT count(*) FROM linked_excerpts"), 0);

  // Accepted are hyphenated or bare digits, braces and the full URN prefix, in either letter case.
  // Refused are a digit too few, a letter that is not hex, a misplaced hyphen, an unclosed brace
  // and a prefix without "uuid:".
  const std::pair<const char*, bool> forms[] = {
      {"0b9e4f5c-2d1a-4c3b-9a8f-7e6d5c4b3a21", true}, {"0B9E4F5C2D1A4C3B9A8F7E6D5C4B3A21", true},
      {"{0b9e4f5c-2d1a-4c3b-9a8f-7e6d5c4b3a21}", true}, {"URN:UUID:0b9e4f5c-2d1a-4c3b-9a8f-7e6d5c4b3a21", true},
      {"0b9e4f5c-2d1a-4c3b-9a8f-7e6d5c4b3a2", false},   {"0b9e4f5c-2d1a-4c3b-9a8f-7e6d5c4b3a2g", false},
      {"0b9e4f5c2-d1a-4c3b-9a8f-7e6d5c4b3a21", false},  {"{0b9e4f5c-2d1a-4c3b-9a8f-7e6d5c4b3a21", false},
      {"urn:0b9e4f5c-2d1a-4c3b-9a8f-7e6d5c4b3a21", false}, {"0b9e4f5c2d1a4c3b9a8f7e6d5c4b3a2", false},
  };
  for (const auto& [text, ok] : forms) EXPECT_EQ(is_uuid_text(text), ok) << text;
}

// The steps build on one another: each changes the source further and then asks again about the
// same excerpt.
TEST_F(LinkedExcerptCommands, ResolveAndListingsFollowTheSource) {
  auto r = linked_excerpt_insert(*db_, note_, "talk", {talk_[1], talk_[2]});
  ASSERT_TRUE(r) << r.error().message();
  std::string id = (*r)["id"];
  std::string other = create();
  EXPECT_EQ(resolve(note_, id), R"({"status":"ready","target":{"sourceDocId":"talk","startMs":1000,"endMs":3000}})");
  // The other note exists but does not hold this excerpt, and it gets the same reason as an
  // excerpt id that does not exist.
  EXPECT_EQ(resolve(other, id), R"({"status":"refused","reason":"missingRelationship"})");
  EXPECT_EQ(resolve(note_, "nope"), R"({"status":"refused","reason":"missingRelationship"})");

  // Returns whether the source is available and whether it is current, in that order. It throws
  // unless exactly one row is listed, so a lost or doubled row cannot pass unnoticed.
  auto listed = [&](const std::string& which) {
    auto lock = db_->lock();
    auto rows = which == "destination" ? store::linked_excerpts_for_destination(*lock, note_)
                                       : store::linked_excerpts_for_source(*lock, "talk");
    if (!rows || rows->size() != 1) throw std::runtime_error("expected one excerpt");
    return std::pair{rows->front().source_available, rows->front().source_current};
  };
  // Re-transcribed: still plays, no longer the quoted lines.
  write_lines("talk", {{0, 4000, "new words", std::nullopt}});
  EXPECT_EQ(listed("destination"), std::pair(true, false));
  EXPECT_EQ(listed("source"), std::pair(true, false));
  // The target is still the quoted range, 1000 to 3000, although the transcript now has a single
  // line from 0 to 4000.
  EXPECT_EQ(resolve(note_, id), R"({"status":"ready","target":{"sourceDocId":"talk","startMs":1000,"endMs":3000}})");

  exec("UPDATE documents SET deleted_at=1 WHERE id='talk'");
  EXPECT_EQ(resolve(note_, id), R"({"status":"refused","reason":"trashed"})");
  EXPECT_EQ(listed("destination"), std::pair(false, false));
  // The source leaves the trash again, so the next refusal is due to the missing revision and not
  // to the deletion mark.
  exec("UPDATE documents SET deleted_at=NULL WHERE id='talk'");
  exec("DELETE FROM transcript_revisions WHERE doc_id='talk'");
  EXPECT_EQ(resolve(note_, id), R"({"status":"refused","reason":"missingTranscript"})");
  exec("DELETE FROM documents WHERE id='talk'");
  EXPECT_EQ(resolve(note_, id), R"({"status":"refused","reason":"missingSource"})");
  // The row outlives its source, and the quote still saves.
  EXPECT_EQ(listed("destination"), std::pair(false, false));
  ASSERT_TRUE(authored_note_save(*db_, note_, "T", note(note_)["bodyJson"]));
}

// A correction rewrites a quoted line as surely as a new transcription: the
// source's revision moves on, and so does a revert of it.
TEST_F(LinkedExcerptCommands, ACorrectionOrItsRevertMovesTheSourceOn) {
  search::ChunkerSlot no_index;
  auto current = [&] {  // how many quotes are of the lines as they are
    auto lock = db_->lock();
    auto rows = store::linked_excerpts_for_source(*lock, "talk");
    if (!rows) throw std::runtime_error(rows.error().message());
    return std::count_if(rows->begin(), rows->end(), [](const auto& e) { return e.source_current; });
  };
  ASSERT_TRUE(linked_excerpt_insert(*db_, note_, "talk", {talk_[1]}));
  ASSERT_EQ(current(), 1);
  // The 1 is the line's position in the transcript, whereas the quote was made with the line's id,
  // talk_[1]. Both mean "second".
  ASSERT_TRUE(segment_edit(*db_, no_index, "talk", 1, "second, corrected"));
  EXPECT_EQ(current(), 0);

  // The old id still selects the line after the edit. There are now two quotes of it, and only
  // this newer one matches the current revision.
  ASSERT_TRUE(linked_excerpt_insert(*db_, note_, "talk", {talk_[1]}));
  ASSERT_EQ(current(), 1);
  ASSERT_TRUE(segment_revert(*db_, no_index, "talk", 1).value());
  // The revert restores the words but not the earlier revision. If it did, the first quote would
  // count as current again and the result would be 1.
  EXPECT_EQ(current(), 0);
}

}  // namespace
}  // namespace bm::library
