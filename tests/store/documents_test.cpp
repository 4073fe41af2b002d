/*
 * Checks how document rows are written and read back. get_document turns a row into a Document
 * with its preview, tags and source kind, while documents::upsert, set_document_media and
 * append_processed_by change the row; after a change the tests mostly read it again through
 * get_document. Plain SQL sets up states the tests do not reach through those calls, such as
 * unknown texts or a recording already drawn. Much of what is pinned here is precedence: which
 * duration, title or capture time survives when a later call brings another.
 */
#include "store/documents.h"

#include <tuple>

#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::add_doc;
using testing::add_lines;
using testing::add_source;
using testing::add_tag;
using testing::count_rows;
using testing::DocSpec;
using testing::run_sql;

class Documents : public testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    add_source(*lock, "hi-dock", "hi-dock");
  }
};

TEST_F(Documents, PreviewIsFirstFourLinesCutTo140Characters) {
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  std::string long_line;
  for (int i = 0; i < 75; ++i) long_line += e_acute;
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> preview;
  };
  // The joined text is cut at 140 characters: 75 letters, one blank and 64 letters of the second
  // line. Counting bytes instead would stop after 70 of the two-byte letters.
  std::string cut = long_line + " ";
  for (int i = 0; i < 64; ++i) cut += e_acute;
  // No lines give no preview at all, which is not the same as an empty one. The lines are joined
  // with a blank and not trimmed, so " x " and an empty line become " x  ".
  const std::vector<Case> cases = {
      {"five", {"a", "b", "c", "d", "e"}, "a b c d"},
      {"none", {}, std::nullopt},
      {"multibyte", {long_line, long_line, long_line, long_line}, cut},
      {"untrimmed", {" x ", ""}, " x  "},
  };
  auto lock = db_->lock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the document id, which lets the check after the loop fetch
    // "multibyte" again.
    add_doc(*lock, c.name, "hi-dock");
    add_lines(*lock, c.name, c.lines);
    auto d = get_document(*lock, c.name);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->preview, c.preview);
  }
  auto d = get_document(*lock, "multibyte");
  EXPECT_EQ(d->preview->size(), 140u + 139u);  // 139 two-byte letters and one blank
}

TEST_F(Documents, ReadsEveryColumnAndForgivesUnknownTexts) {
  auto lock = db_->lock();
  add_source(*lock, "weird", "Plaud");
  // The source kind, modality and status used here are not known texts. They must read as
  // LocalFolder, Audio and Pending rather than make the document unreadable.
  add_doc(*lock, "d1", "weird", DocSpec{.title = "T", .modality = "video", .status = "done",
                                        .captured_at = 11, .created_at = 12, .duration_ms = 13,
                                        .starred = true, .deleted_at = 14});
  // "[]x" starts as a valid empty list and then goes on, so it also shows that trailing text
  // spoils the whole ledger.
  run_sql(*lock,
          "UPDATE documents SET processed_by = '[]x', external_id = 'e', page_count = 2, "
          "media_sha = 'ms', media_ext = 'm4a', peaks_sha = 'ps', narration_sha = 'ns', "
          "narration_ms = 5, narration_voice = 'v', byte_size = 99, lang = 'en', error = 'err', "
          "updated_at = 15 WHERE id = 'd1'");
  add_tag(*lock, "d1", "work");
  add_tag(*lock, "d1", "idea");

  auto d = get_document(*lock, "d1");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->source_kind, SourceKind::LocalFolder);
  EXPECT_EQ(d->modality, Modality::Audio);
  EXPECT_EQ(d->status, DocumentStatus::Pending);
  EXPECT_TRUE(d->processed_by.empty());
  // The parser itself reports the failure; it is get_document that turns it into an empty ledger.
  EXPECT_FALSE(parse_processed_by("[]x"));
  std::vector<std::string> tags = d->tags;
  // Sorted because the order of tags is not part of what is tested. The JSON below is compared
  // with the tags in the order they were read.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"idea", "work"}));
  // Compared as text, so the names and order of the keys are fixed, and a missing preview must
  // appear as null. Modality and status show the fallback values, not the texts stored in the row.
  EXPECT_EQ(json_text(document_to_json(*d)),
            R"({"id":"d1","sourceId":"weird","sourceKind":"local-folder","externalId":"e",)"
            R"("title":"T","preview":null,"modality":"audio","status":"pending","capturedAt":11,)"
            R"("durationMs":13,"pageCount":2,"processedBy":[],"mediaSha":"ms","mediaExt":"m4a",)"
            R"("peaksSha":"ps","narrationSha":"ns","narrationMs":5,"narrationVoice":"v",)"
            R"("byteSize":99,"lang":"en","starred":true,"tags":)" +
                json_text(Json(d->tags)) +
                R"(,"error":"err","createdAt":12,"updatedAt":15,"deletedAt":14})");

  add_doc(*lock, "bare", "hi-dock");
  auto bare = get_document(*lock, "bare");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->tags.empty());
  EXPECT_FALSE(bare->starred);
  EXPECT_EQ(bare->source_kind, SourceKind::HiDock);

  auto missing = get_document(*lock, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: document nope");

  // A required integer holding text fails the row with the database error.
  run_sql(*lock, "UPDATE documents SET captured_at = 'soon' WHERE id = 'bare'");
  // Forgiveness ends at the numbers: unlike an unknown status, a capture time that is not an
  // integer has no fallback.
  auto broken = get_document(*lock, "bare");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Db);
}

TEST_F(Documents, UpsertRefreshesByExternalIdAndKeepsTheRest) {
  auto lock = db_->lock();
  NewDocument first{.id = "hi-dock:f1", .source_id = "hi-dock", .external_id = "f1",
                    .title = "First title", .modality = Modality::Audio, .captured_at = 100,
                    .duration_ms = 5000, .page_count = std::nullopt};
  auto id = documents::upsert(*lock, first);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "hi-dock:f1");
  // Puts the row into a state that the next upsert must leave alone. Setting updated_at to 0 makes
  // a fresh stamp show as greater than 0.
  run_sql(*lock, "UPDATE documents SET status = 'ready', deleted_at = 77, updated_at = 0 WHERE id = ?1", *id);

  NewDocument again = first;
  // The row is found by its external id, so the new id is ignored and the call returns the old
  // one.
  again.id = "other-id";
  again.title = "Renamed upstream";
  again.captured_at = 200;
  // An absent duration must not wipe the stored 5000, while the page count fills a field that was
  // empty. The capture time is simply replaced, from 100 to 200.
  again.duration_ms = std::nullopt;
  again.page_count = 3;
  auto id2 = documents::upsert(*lock, again);
  ASSERT_TRUE(id2);
  EXPECT_EQ(*id2, "hi-dock:f1");
  EXPECT_EQ(count_rows(*lock, "SELECT COUNT(*) FROM documents"), 1);
  auto d = get_document(*lock, "hi-dock:f1");
  EXPECT_EQ(d->title, "First title");
  EXPECT_EQ(d->captured_at, 200);
  EXPECT_EQ(d->duration_ms, 5000);
  EXPECT_EQ(d->page_count, 3);
  EXPECT_EQ(d->status, DocumentStatus::Ready);
  EXPECT_EQ(d->deleted_at, 77) << "a trashed item stays in the Trash";
  EXPECT_GT(d->updated_at, 0);

  // A listed duration replaces one nothing measured; once the recording is
  // drawn (the decode that drew it wrote its duration) a claim no longer does.
  again.duration_ms = 11088;
  ASSERT_TRUE(documents::upsert(*lock, again));
  EXPECT_EQ(get_document(*lock, "hi-dock:f1")->duration_ms, 11088);
  run_sql(*lock, "UPDATE documents SET peaks_sha = 'abc', duration_ms = 5539 WHERE id = ?1", *id);
  ASSERT_TRUE(documents::upsert(*lock, again));
  EXPECT_EQ(get_document(*lock, "hi-dock:f1")->duration_ms, 5539);

  // A time read off a copy keeps the earliest known one; 0 is no time.
  const std::tuple<int64_t, int64_t, int64_t> copies[] = {
      {300, 200, 200}, {200, 300, 200}, {0, 300, 300}, {300, 0, 300}};
  // Each entry holds the stored time, the given time and the one kept. A plain minimum would pass
  // the first two but give 0 for the last two, where 300 must win.
  for (auto [stored, given, kept] : copies) {
    run_sql(*lock, "UPDATE documents SET captured_at = ?2 WHERE id = ?1", *id, stored);
    NewDocument copy = again;
    copy.captured_at = given;
    // Without this flag the given time replaces the stored one, as it did above when 200 replaced
    // 100.
    copy.earliest_capture = true;
    ASSERT_TRUE(documents::upsert(*lock, copy));
    EXPECT_EQ(get_document(*lock, "hi-dock:f1")->captured_at, kept) << stored << " " << given;
  }

  // Without an external id every call inserts its own row.
  NewDocument loose{.id = "a", .source_id = "hi-dock", .title = "Loose",
                    .modality = Modality::Text, .captured_at = 1};
  EXPECT_EQ(*documents::upsert(*lock, loose), "a");
  loose.id = "b";
  EXPECT_EQ(*documents::upsert(*lock, loose), "b");
  auto b = get_document(*lock, "b");
  EXPECT_EQ(b->status, DocumentStatus::Pending);
  EXPECT_EQ(b->modality, Modality::Text);
  // A new row gets one time for both stamps.
  EXPECT_EQ(b->created_at, b->updated_at);

  // The insert reports what is wrong: a taken id.
  auto clash = documents::upsert(*lock, loose);
  // The document still has the id "b" and carries no external id to match a row by, so this is a
  // plain insert that meets a taken id and not a refresh.
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), ErrorKind::Db);
}

TEST_F(Documents, MediaAndTheProcessingLedger) {
  auto lock = db_->lock();
  add_doc(*lock, "d", "hi-dock", DocSpec{.duration_ms = 42});
  // No duration is given with the file, so the 42 already stored stays.
  ASSERT_TRUE(set_document_media(*lock, "d", "abc", "m4a", 1234, std::nullopt));
  auto d = get_document(*lock, "d");
  EXPECT_EQ(d->media_sha, "abc");
  EXPECT_EQ(d->media_ext, "m4a");
  EXPECT_EQ(d->byte_size, 1234);
  EXPECT_EQ(d->duration_ms, 42);
  ASSERT_TRUE(set_document_media(*lock, "d", "def", "mp3", 1, 9));
  EXPECT_EQ(get_document(*lock, "d")->duration_ms, 9);
  // Drawn, the same file keeps its measured duration; another file brings its own.
  run_sql(*lock, "UPDATE documents SET peaks_sha = 'p', duration_ms = 7 WHERE id = 'd'");
  // The row is drawn and the hash "def" is the one already stored, so the measured 7 outranks the
  // given 9. The next call brings the hash "ghi", a different recording, and there the 9 is taken.
  ASSERT_TRUE(set_document_media(*lock, "d", "def", "mp3", 1, 9));
  EXPECT_EQ(get_document(*lock, "d")->duration_ms, 7);
  ASSERT_TRUE(set_document_media(*lock, "d", "ghi", "mp3", 1, 9));
  EXPECT_EQ(get_document(*lock, "d")->duration_ms, 9);
  // An unknown document is not an error here and no row is created for it. append_processed_by
  // differs: it answers "not found".
  EXPECT_TRUE(set_document_media(*lock, "nope", "x", "y", 1, 2));
  EXPECT_EQ(count_rows(*lock, "SELECT COUNT(*) FROM documents"), 1);

  // This entry leaves the optional fields unset and the next one fills them, so both forms must
  // come back equal and in the order they were added.
  ProcessedBy one{.vendor = "anthropic", .payload = "page-images", .purpose = "ink-convert", .at = 1};
  ProcessedBy two{.vendor = "openai", .payload = "text", .purpose = "answer", .at = 2,
                  .model = "m", .units = 10, .unit_kind = "tokens"};
  ASSERT_TRUE(append_processed_by(*lock, "d", one));
  ASSERT_TRUE(append_processed_by(*lock, "d", two));
  EXPECT_EQ(get_document(*lock, "d")->processed_by, (std::vector<ProcessedBy>{one, two}));

  run_sql(*lock, "UPDATE documents SET processed_by = 'not json' WHERE id = 'd'");
  // A ledger that cannot be read does not block the append: the stored text is replaced by a list
  // holding just the new entry.
  ASSERT_TRUE(append_processed_by(*lock, "d", two));
  // Reads the column itself, because get_document would show an unreadable ledger as empty and
  // hide what was stored.
  EXPECT_EQ(*lock->query_text("SELECT processed_by FROM documents WHERE id = 'd'"),
            R"([{"vendor":"openai","payload":"text","purpose":"answer","at":2,"model":"m",)"
            R"("units":10,"unitKind":"tokens"}])");

  auto missing = append_processed_by(*lock, "nope", one);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: document nope");
}

}  // namespace
}  // namespace bm::store
