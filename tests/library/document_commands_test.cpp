// Per-document commands on a real archive: the detail record, field and tag
// batches (all or nothing), the tag list, lines with fillers hidden, the
// cost table and refetching.
#include "library/document_commands.h"

#include <string>

#include "store/fillers.h"
#include "store/settings_store.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::library {
namespace {

using store::testing::add_doc;
using store::testing::add_lines;
using store::testing::add_source;
using store::testing::add_tag;
using store::testing::count_rows;
using store::testing::DocSpec;
using store::testing::run_sql;

class DocumentCommands : public store::testing::FreshArchive {
 protected:
  // Two live notes and one in the Trash are the common ground; the "inq" source is there for the
  // fetch test.
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    add_source(*lock, "rec", "recorder");
    add_source(*lock, "inq", "inq");
    add_doc(*lock, "a", "rec", {.title = "Alpha"});
    add_doc(*lock, "b", "rec", {.title = "Beta"});
    add_doc(*lock, "gone", "rec", {.title = "Gone", .deleted_at = 77});
  }
  int64_t rows(const std::string& sql) {
    auto lock = db_->lock();
    return count_rows(*lock, sql);
  }
  std::string text(const std::string& sql) {
    auto lock = db_->lock();
    return lock->query_text(sql).value().value_or("<none>");
  }
  // Success becomes "ok", so one comparison checks both that a command failed and why.
  std::string error_of(const Result<Json>& r) { return r ? "ok" : r.error().message(); }
};

TEST_F(DocumentCommands, DetailHasEveryKeyAndMissingIdsAreNotFound) {
  // A note in the Trash can still be fetched by id, with its deletion time filled in.
  auto trashed = document_get(*db_, "gone");
  ASSERT_TRUE(trashed);
  std::vector<std::string> keys;
  for (const auto& [k, v] : trashed->items()) keys.push_back(k);
  // The comparison covers order as well as names, so moving a key in the record breaks this test.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "sourceId", "sourceKind", "externalId", "title", "preview", "modality",
                      "status", "capturedAt", "durationMs", "pageCount", "processedBy", "mediaSha",
                      "mediaExt", "peaksSha", "narrationSha", "narrationMs", "narrationVoice",
                      "byteSize", "lang", "starred", "tags", "error", "createdAt", "updatedAt",
                      "deletedAt"}));
  EXPECT_EQ((*trashed)["deletedAt"], 77);
  // Absent values stay in the record as null, and empty lists as [], so a reader can rely on the
  // key being there.
  EXPECT_TRUE((*trashed)["preview"].is_null());
  EXPECT_EQ((*trashed)["tags"], Json::array());
  EXPECT_EQ((*trashed)["processedBy"], Json::array());
  EXPECT_EQ(error_of(document_get(*db_, "missing")), "not found: document missing");
  EXPECT_EQ(error_of(document_get(*db_, "")), "not found: document ");
}

TEST_F(DocumentCommands, RenameTrimsAndUnknownIdsChangeNothing) {
  // The last argument is the time written to updated_at, which lets the checks tell which call
  // touched the row.
  ASSERT_TRUE(document_rename(*db_, "a", "\u00a0 Harbour walk \n", 555));
  EXPECT_EQ(text("SELECT title || '|' || updated_at FROM documents WHERE id = 'a'"),
            "Harbour walk|555");
  // A blank title is allowed and stored as an empty string.
  ASSERT_TRUE(document_rename(*db_, "a", "   ", 556));
  EXPECT_EQ(text("SELECT title FROM documents WHERE id = 'a'"), "");
  // Renaming an unknown id succeeds without writing; the unused time 557 proves that no row was
  // touched.
  ASSERT_TRUE(document_rename(*db_, "nope", "X", 557));
  EXPECT_EQ(rows("SELECT count(*) FROM documents WHERE updated_at = 557"), 0);

  // A title stays one line and cannot hide what it says: control characters
  // and bidirectional controls are refused (the title is unchanged), line
  // breaks inside are blanks, and what people type (joiners, flags, soft
  // hyphens) is kept.
  const std::string refused = "Titles cannot contain control or formatting characters.";
  // The explicit length 3 keeps the NUL inside the first string; without it the text would end
  // after "a".
  for (const std::string& bad : {std::string("a\0b", 3), std::string("red\x1b[31m"), std::string("del\x7f"),
                                 std::string("txt.\u202Eexe"), std::string("a\u2066b")}) {
    EXPECT_EQ(error_of(document_rename(*db_, "a", bad, 558)), refused) << bad;
  }
  // The time is still 556 from the blank rename, so the refusals wrote nothing at all.
  EXPECT_EQ(text("SELECT title || '|' || updated_at FROM documents WHERE id = 'a'"), "|556");
  // Each break or tab becomes one blank and runs are not collapsed: \r\n gives two blanks, and
  // U+2028 with its neighbours gives three. The joiner inside the emoji must survive, or it would
  // fall apart into two pictures.
  ASSERT_TRUE(document_rename(*db_, "a", " Harbour\r\nwalk\tat  dawn \u2028 \U0001F469\u200D\U0001F4BB", 559));
  EXPECT_EQ(text("SELECT title FROM documents WHERE id = 'a'"),
            "Harbour  walk at  dawn   \U0001F469\u200D\U0001F4BB");
  ASSERT_TRUE(document_rename(*db_, "a", "sea\u00adside \U0001F3F4\U000E0067\U000E0062\U000E007F", 560));
  EXPECT_EQ(text("SELECT title FROM documents WHERE id = 'a'"), "sea\u00adside \U0001F3F4\U000E0067\U000E0062\U000E007F");
}

TEST_F(DocumentCommands, BatchesAreAllOrNothing) {
  // The unknown id sits in the middle so that "b" shows the batch carries on past it.
  const std::vector<std::string> ids = {"a", "nope", "b"};
  ASSERT_TRUE(document_set_starred(*db_, ids, true, 9));
  EXPECT_EQ(rows("SELECT count(*) FROM documents WHERE starred = 1 AND updated_at = 9"), 2);
  ASSERT_TRUE(document_tag_add(*db_, ids, "  Work "));
  ASSERT_TRUE(document_tag_add(*db_, ids, "Work"));
  EXPECT_EQ(rows("SELECT count(*) FROM document_tags WHERE tag = 'Work'"), 2)
      << "trimmed, twice is once, unknown ids skipped";
  ASSERT_TRUE(document_tag_add(*db_, ids, " \t "));
  EXPECT_EQ(rows("SELECT count(*) FROM tags"), 1) << "a blank tag does nothing";
  // With no known note in the batch, not even the row in tags is created.
  const std::vector<std::string> unknown = {"nope"};
  ASSERT_TRUE(document_tag_add(*db_, unknown, "Ghost"));
  EXPECT_EQ(rows("SELECT count(*) FROM tags"), 1) << "an unknown note changes nothing";

  // A statement failing on the last note rolls the earlier ones back.
  {
    auto lock = db_->lock();
    // "b" comes last, so "a" has already been changed when the trigger fires. ABORT undoes just
    // the failing statement, so restoring "a" takes a rollback of the whole batch. TEMP triggers
    // exist only on the connection that made them, so the commands must run on this one.
    run_sql(*lock, "CREATE TEMP TRIGGER refuse_b BEFORE UPDATE ON documents WHEN NEW.id = 'b' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    run_sql(*lock, "CREATE TEMP TRIGGER refuse_tag_b BEFORE DELETE ON document_tags "
                   "WHEN OLD.doc_id = 'b' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  EXPECT_EQ(error_of(document_set_starred(*db_, ids, false, 10)), "database: refused");
  EXPECT_EQ(rows("SELECT count(*) FROM documents WHERE starred = 1"), 2);
  EXPECT_EQ(error_of(document_tag_remove(*db_, ids, "Work")), "database: refused");
  EXPECT_EQ(rows("SELECT count(*) FROM document_tags"), 2);
  {
    // The trigger on documents stays, so the removals below also show that taking a tag off "b"
    // does not update its documents row.
    auto lock = db_->lock();
    run_sql(*lock, "DROP TRIGGER refuse_tag_b");
  }
  // Adding trims the tag but removing compares it exactly, so " Work" matches nothing and still
  // succeeds.
  ASSERT_TRUE(document_tag_remove(*db_, ids, " Work"));
  EXPECT_EQ(rows("SELECT count(*) FROM document_tags"), 2) << "the text is not trimmed";
  ASSERT_TRUE(document_tag_remove(*db_, ids, "Work"));
  EXPECT_EQ(rows("SELECT count(*) FROM document_tags"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM tags WHERE name = 'Work'"), 1) << "the tag row stays";
}

TEST_F(DocumentCommands, TagListCountsLiveNotesInCaseBlindOrder) {
  {
    auto lock = db_->lock();
    add_tag(*lock, "a", "beta");
    add_tag(*lock, "b", "beta");
    // The one note with this tag is in the Trash, so the tag is listed with a count of 0, as is
    // "alone", which has no notes.
    add_tag(*lock, "gone", "Alpha");
    add_tag(*lock, "a", "Gamma");
    run_sql(*lock, "INSERT INTO tags (name, created_at) VALUES ('alone', 0)");
  }
  auto list = tags_list(*db_);
  ASSERT_TRUE(list);
  // By byte value "Alpha" and "Gamma" would come first. Ignoring case, "alone" precedes "Alpha"
  // because o sorts before p.
  EXPECT_EQ(json_text(*list),
            R"([{"name":"alone","count":0},{"name":"Alpha","count":0},)"
            R"({"name":"beta","count":2},{"name":"Gamma","count":1}])");
}

TEST_F(DocumentCommands, SegmentsHideFillersOnlyInTheAnswer) {
  {
    auto lock = db_->lock();
    add_lines(*lock, "a", {"Um, so the ferry uh leaves at noon.", "hmm"});
  }
  auto plain = document_segments(*db_, "a");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[0]["text"], "Um, so the ferry uh leaves at noon.");
  EXPECT_EQ((*plain)[0].size(), 12u);
  {
    auto lock = db_->lock();
    // Settings are loaded, changed and saved whole so the other settings keep their values.
    store::Settings s = store::load_settings(*lock).value();
    s.hide_fillers = true;
    ASSERT_TRUE(store::save_settings(*lock, s));
  }
  auto hidden = document_segments(*db_, "a");
  ASSERT_TRUE(hidden);
  // The answer must equal what the shared filler function returns. The search for "uh" below
  // guards against that function changing nothing, which would make this check pass emptily.
  EXPECT_EQ((*hidden)[0]["text"], store::strip_fillers("Um, so the ferry uh leaves at noon."));
  EXPECT_EQ((*hidden)[0]["text"].get<std::string>().find("uh"), std::string::npos);
  // Fillers are removed on the way out; the stored line keeps them, so turning the setting off can
  // bring them back.
  EXPECT_EQ(text("SELECT text FROM segments WHERE doc_id = 'a' AND ord = 0"),
            "Um, so the ferry uh leaves at noon.");
  // An unknown note gives an empty list here, while document_get reports it as not found.
  EXPECT_EQ(document_segments(*db_, "nope").value(), Json::array());
}

TEST_F(DocumentCommands, PagesInPageOrder) {
  {
    auto lock = db_->lock();
    // Page 2 is inserted first, so returning rows in insertion order would fail.
    run_sql(*lock, "INSERT INTO pages (doc_id, page_no, image_sha, image_ext, width, height, "
                   "strokes_sha) VALUES ('a', 2, 'b2', 'png', 1404, 1872, NULL), "
                   "('a', 1, 'b1', 'png', 1404, 1872, 's1')");
  }
  auto pages = document_pages(*db_, "a");
  ASSERT_TRUE(pages);
  EXPECT_EQ(json_text(*pages),
            R"([{"docId":"a","pageNo":1,"imageSha":"b1","imageExt":"png","width":1404,)"
            R"("height":1872,"strokesSha":"s1"},{"docId":"a","pageNo":2,"imageSha":"b2",)"
            R"("imageExt":"png","width":1404,"height":1872,"strokesSha":null}])");
  EXPECT_EQ(document_pages(*db_, "nope").value(), Json::array());
}

TEST_F(DocumentCommands, CostPerVendorWithThePriceTable) {
  // Builds one ledger entry; missing units become JSON null, so the key is present but there is no
  // quantity to price.
  auto entry = [](const char* vendor, std::optional<int64_t> units, const char* kind) {
    Json e = {{"vendor", vendor}, {"payload", "text"}, {"purpose", "answer"}, {"at", 1},
              {"model", nullptr}, {"units", units ? Json(*units) : Json(nullptr)},
              {"unitKind", kind ? Json(kind) : Json(nullptr)}};
    return e;
  };
  // The entries cover the pricing cases: a known price, an unknown vendor, a price of zero,
  // missing units, and one vendor with a priced and an unpriced trip. They are not in vendor
  // order, so the result has to be sorted.
  Json ledger = Json::array({entry("openai", 1000, "tokens"), entry("acme", 5, "tokens"),
                             entry("remarkable", 4096, "bytes"), entry("groq", std::nullopt, "tokens"),
                             entry("deepgram", 10, "characters"), entry("deepgram", 2, "pages")});
  {
    auto lock = db_->lock();
    run_sql(*lock, "UPDATE documents SET processed_by = ?1 WHERE id = 'a'", json_text(ledger));
  }
  auto cost = document_cost(*db_, "a");
  ASSERT_TRUE(cost) << cost.error().message();
  // For openai, 1000 tokens cost 0.003. For deepgram the 10 characters are priced and the 2 pages
  // are not, so the sum stands but is marked partial. Where nothing could be priced usd is null,
  // which differs from remarkable's 0.0, a real price of zero. The long deepgram figure is the
  // exact double, so reordering the arithmetic may change its last digits.
  EXPECT_EQ(json_text(*cost),
            R"([{"vendor":"acme","trips":1,"usd":null,"partial":true},)"
            R"({"vendor":"deepgram","trips":2,"usd":0.00030000000000000003,"partial":true},)"
            R"({"vendor":"groq","trips":1,"usd":null,"partial":true},)"
            R"({"vendor":"openai","trips":1,"usd":0.003,"partial":false},)"
            R"({"vendor":"remarkable","trips":1,"usd":0.0,"partial":false}])");
  EXPECT_EQ(unit_price("OpenAI", "tokens"), std::nullopt) << "exact comparison";
  // A note without trips has an empty table, but an unknown id is an error.
  EXPECT_EQ(document_cost(*db_, "b").value(), Json::array());
  EXPECT_EQ(error_of(document_cost(*db_, "nope")), "not found: document nope");
}

TEST_F(DocumentCommands, FetchReplacesAFailedJobOnce) {
  {
    auto lock = db_->lock();
    // The note and its job are both marked failed, the state from which a refetch may start.
    add_doc(*lock, "failed", "inq", {.title = "Notebook", .status = "failed"});
    run_sql(*lock, "UPDATE documents SET error = 'timed out' WHERE id = 'failed'");
    run_sql(*lock, "INSERT INTO jobs (id, kind, state, priority, doc_id, source_id, label, "
                   "created_at, error) VALUES ('old', 'fetch', 'failed', 5, 'failed', 'inq', 'x', 1, "
                   "'timed out')");
  }
  const std::vector<std::string> ready = {"a"};
  EXPECT_EQ(document_fetch(*db_, ready).value(), 0) << "a ready note is left alone";
  EXPECT_EQ(document_fetch(*db_, {}).value(), 0);

  // The good id comes first, so the checks below show that a later unknown id leaves its job and
  // status as they were.
  const std::vector<std::string> with_missing = {"failed", "nope"};
  EXPECT_EQ(error_of(document_fetch(*db_, with_missing)), "not found: document nope");
  EXPECT_EQ(rows("SELECT count(*) FROM jobs"), 1);
  EXPECT_EQ(text("SELECT status FROM documents WHERE id = 'failed'"), "failed");

  const std::vector<std::string> ids = {"failed"};
  // The answer is the number of notes queued, not the number asked for.
  EXPECT_EQ(document_fetch(*db_, ids).value(), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM jobs WHERE id = 'old'"), 0);
  // There is no WHERE because the new job must be the only row left. Its label is built from the
  // note's title and its source comes from the note.
  EXPECT_EQ(text("SELECT kind || '|' || state || '|' || priority || '|' || label || '|' || unit || "
                 "'|' || source_id FROM jobs"),
            "fetch|queued|5|Fetching “Notebook”|stroke batches|inq");
  // Queuing also clears the old error, so "timed out" does not linger on a note that is waiting
  // again.
  EXPECT_EQ(text("SELECT status || '|' || coalesce(error, 'none') FROM documents WHERE id = "
                 "'failed'"),
            "pending|none");
  // The note is now pending, so asking again adds no second job.
  EXPECT_EQ(document_fetch(*db_, ids).value(), 0) << "its job is queued now";
}

}  // namespace
}  // namespace bm::library
