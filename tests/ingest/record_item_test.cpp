// record_remote_item on a real archive: exclusions across folder sources,
// folder duplicates and the move out of the old shared folder source, the
// work each kind of item gets, and what the active job keys hold back.
#include "ingest/record_item.h"

#include "search/chunk.h"
#include "search/chunker_slot.h"
#include "search/index_sweep.h"
#include "tests/ingest/ingest_fixture.h"

namespace bm::ingest {
namespace {

using store::Modality;
using store::SourceKind;
using testing::IngestArchive;
using testing::item;

class Record : public IngestArchive {
 protected:
  void SetUp() override {
    IngestArchive::SetUp();
    add_source("f1", SourceKind::LocalFolder);
    add_source("f2", SourceKind::LocalFolder);
    add_source("local-folder", SourceKind::LocalFolder);
    add_source("plaud", SourceKind::Plaud);
  }
  store::Source source(const std::string& id) {
    auto lock = db_->lock();
    auto s = store::get_source(*lock, id);
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(store::Source{});
  }
  RecordOutcome record(const std::string& source_id, const RemoteItem& it,
                       std::optional<ActiveJobKeys> keys = std::nullopt) {
    if (!keys) keys = active_job_keys(*db_).value();
    store::Source src = source(source_id);
    auto lock = db_->lock();
    auto out = record_remote_item(*lock, src, it, *keys);
    EXPECT_TRUE(out) << out.error().message();
    return out.value_or(RecordOutcome{});
  }
  int64_t jobs_of(const std::string& kind, const std::string& doc) {
    return count("SELECT count(*) FROM jobs WHERE kind = '" + kind + "' AND doc_id = '" + doc + "'");
  }
  static ItemMedia media(std::string sha, std::optional<int64_t> duration = std::nullopt) {
    return ItemMedia{duration, std::move(sha), "m4a", {}, 10};
  }
};

TEST_F(Record, FolderExclusionsAndDuplicatesSpanEveryFolderSource) {
  sql("INSERT INTO excluded_items (source_id, external_id, title, excluded_at) VALUES ('f1', 'sha256:x', 'x', 1)");
  auto skipped = record("f2", item("sha256:x"));
  EXPECT_EQ(skipped.skipped, 1);
  EXPECT_FALSE(skipped.doc_id);
  // Under another kind the exclusion belongs to its own source only.
  sql("INSERT INTO excluded_items (source_id, external_id, title, excluded_at) VALUES ('f1', 'rec-1', 'r', 1)");
  EXPECT_EQ(record("plaud", item("rec-1")).skipped, 0);

  // The same file under two watched folders: one document, owned by the
  // first; the second source records only the path.
  RemoteItem file = item("sha256:a");
  file.media = media("aa");
  file.location = "/w/f2/a.m4a";
  auto first = record("f1", file);
  EXPECT_EQ(first.doc_id, "f1:sha256:a");
  auto again = record("f2", file);
  EXPECT_EQ(again.doc_id, "f1:sha256:a");
  EXPECT_EQ(again.recorded, 0);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE external_id = 'sha256:a'"), 1);
  EXPECT_EQ(document("f1:sha256:a").source_id, "f1");

  // A note recorded under the old shared folder source moves to the folder
  // that walked it, keeping its id, status and media.
  sql("INSERT INTO documents (id, source_id, external_id, title, modality, status, captured_at, "
      "media_sha, media_ext, created_at, updated_at) VALUES ('old', 'local-folder', 'sha256:b', 'B', "
      "'audio', 'ready', 1, 'bb', 'm4a', 1, 1)");
  auto moved = record("f2", item("sha256:b"));
  EXPECT_EQ(moved.doc_id, "old");
  EXPECT_EQ(moved.recorded, 0);
  store::Document doc = document("old");
  EXPECT_EQ(doc.source_id, "f2");
  EXPECT_EQ(doc.status, store::DocumentStatus::Ready);
  EXPECT_EQ(doc.media_sha, "bb");
}

TEST_F(Record, EachKindOfItemGetsItsWork) {
  // Audio with media: queued, a transcribe job whose total is whole seconds.
  RemoteItem audio = item("a1", "Call");
  audio.duration_ms = 59999;
  audio.media = media("a1a1", 59999);
  EXPECT_EQ(record("plaud", audio).recorded, 1);
  EXPECT_EQ(document("plaud:a1").status, store::DocumentStatus::Queued);
  EXPECT_EQ(count("SELECT total FROM jobs WHERE kind = 'transcribe' AND doc_id = 'plaud:a1'"), 59);
  EXPECT_EQ(text("SELECT label FROM jobs WHERE kind = 'transcribe'"), "Transcribing “Call”");

  // A document with lines is ready at once, lines in order, no job.
  RemoteItem doc = item("d1", "Memo", Modality::Text);
  doc.media = media("d1d1");
  doc.lines = std::vector<std::string>{"first", "second"};
  record("f1", doc);
  EXPECT_EQ(document("f1:d1").status, store::DocumentStatus::Ready);
  EXPECT_EQ(text("SELECT group_concat(text || '/' || origin, '|') FROM (SELECT * FROM segments "
                 "WHERE doc_id = 'f1:d1' ORDER BY ord)"),
            "first/document-text|second/document-text");
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE doc_id = 'f1:d1'"), 0);
  // Its transcript revision moved, which is what the index sweep reads.
  EXPECT_EQ(count("SELECT revision FROM transcript_revisions WHERE doc_id = 'f1:d1'"), 1);

  // Listed again once ready with its media: nothing changes.
  sql("UPDATE documents SET status = 'ready' WHERE id = 'plaud:a1'");
  RemoteItem changed = audio;
  changed.media = media("other");
  auto complete = record("plaud", changed);
  EXPECT_EQ(complete.recorded, 0);
  EXPECT_EQ(document("plaud:a1").media_sha, "a1a1");
  EXPECT_EQ(jobs_of("transcribe", "plaud:a1"), 1);

  // Without media: a fetch job, and none again while its key is active.
  auto fetched = record("plaud", item("r2", "Standup"));
  EXPECT_EQ(fetched.fetch_queued, 1);
  EXPECT_EQ(text("SELECT label || ',' || unit || ',' || priority FROM jobs WHERE kind = 'fetch'"),
            "Fetching “Standup”,bytes,5");
  auto second = record("plaud", item("r2", "Standup"));
  EXPECT_EQ(second.fetch_queued, 0);
  EXPECT_EQ(second.recorded, 1);
  EXPECT_EQ(jobs_of("fetch", "plaud:r2"), 1);
  // Keys gathered before the first batch do not see its job: the Part's
  // accepted cost of reading them once.
  auto stale = record("plaud", item("r2", "Standup"), ActiveJobKeys{});
  EXPECT_EQ(stale.fetch_queued, 1);

  // Media already stored on a pending note: queued with its follow-up.
  sql("INSERT INTO documents (id, source_id, external_id, title, modality, status, captured_at, "
      "media_sha, media_ext, created_at, updated_at) VALUES ('plaud:p', 'plaud', 'p', 'P', 'audio', "
      "'pending', 1, 'pp', 'm4a', 1, 1)");
  record("plaud", item("p", "P"));
  EXPECT_EQ(document("plaud:p").status, store::DocumentStatus::Queued);
  EXPECT_EQ(jobs_of("transcribe", "plaud:p"), 1);
}

// A title a source sends comes in as one line without control or
// bidirectional characters, in the note and in its job's label; refusing it
// would lose the note.
TEST_F(Record, TitlesComeInCleaned) {
  struct Case {
    std::string sent;
    std::string stored;
  };
  const Case cases[] = {
      {std::string("Line1\nLine2\u0007bell\u001eRS\u0000NUL", 23), "Line1 Line2bellRSNUL"},
      {"txt\u202Eexe\u2066.pdf", "txtexe.pdf"},
      {"Tab\tand\r\nbreak", "Tab and  break"},
      {"Plain \U0001F469\u200D\U0001F4BB notes", "Plain \U0001F469\u200D\U0001F4BB notes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    std::string id = "t" + std::to_string(++n);
    record("plaud", item(id, c.sent));
    EXPECT_EQ(document("plaud:" + id).title, c.stored);
    EXPECT_EQ(text("SELECT label FROM jobs WHERE kind = 'fetch' AND doc_id = 'plaud:" + id + "'"),
              "Fetching “" + c.stored + "”");
  }
}

TEST_F(Record, InqNotebooksInPickModeWaitUntilFetchedOnce) {
  add_source("inq", SourceKind::Inq, true, R"({"pick_what_to_sync":true})");
  RemoteItem nb = item("n1", "Ideas", Modality::Ink);
  auto first = record("inq", nb);
  EXPECT_EQ(first.fetch_queued, 0);
  EXPECT_EQ(jobs_of("fetch", "inq:n1"), 0);

  // Once it has media, every listing refreshes it ...
  sql("UPDATE documents SET media_sha = 'm', media_ext = 'inqmanifest', status = 'ready' WHERE id = 'inq:n1'");
  EXPECT_EQ(record("inq", nb).fetch_queued, 1);
  EXPECT_EQ(text("SELECT unit FROM jobs WHERE kind = 'fetch'"), "stroke batches");
  // ... unless a fetch or conversion of it is live (read from the table, not
  // the keys) or it is in the trash.
  EXPECT_EQ(record("inq", nb, ActiveJobKeys{}).fetch_queued, 0);
  sql("UPDATE jobs SET state = 'done'");
  sql("INSERT INTO jobs (id, kind, state, doc_id, label, unit, created_at) VALUES "
      "('c', 'ink-convert', 'running', 'inq:n1', 'l', 'pages', 1)");
  EXPECT_EQ(record("inq", nb).fetch_queued, 0);
  sql("UPDATE jobs SET state = 'done'");
  sql("UPDATE documents SET deleted_at = 5 WHERE id = 'inq:n1'");
  EXPECT_EQ(record("inq", nb).fetch_queued, 0);
  sql("UPDATE documents SET deleted_at = NULL WHERE id = 'inq:n1'");
  EXPECT_EQ(record("inq", nb).fetch_queued, 1);
}

// The index sweep reads a note again when its lines were written anew: the
// recording step only has to write them through the lines repository.
TEST_F(Record, NewLinesOnAnExistingNoteAreIndexedAgain) {
  search::ChunkerSlot chunker;
  chunker.install(search::standard_chunker());
  auto sweep = [&] {
    for (int i = 0; i < 10; ++i) {
      auto did = search::run_index_sweep(*db_, chunker);
      ASSERT_TRUE(did) << did.error().message();
      if (!*did) return;
    }
  };
  RemoteItem doc = item("d1", "Memo", Modality::Text);
  doc.media = media("d1d1");
  doc.lines = std::vector<std::string>{"alpha harbour"};
  record("f1", doc);
  sweep();
  EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE doc_id = 'f1:d1' AND text LIKE '%alpha%'"), 1);

  // Not yet read to the end (say, its earlier text failed): listed again
  // with other lines.
  sql("UPDATE documents SET status = 'queued' WHERE id = 'f1:d1'");
  doc.lines = std::vector<std::string>{"bravo ferry"};
  record("f1", doc);
  sweep();
  EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE doc_id = 'f1:d1' AND text LIKE '%alpha%'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE doc_id = 'f1:d1' AND text LIKE '%bravo%'"), 1);
}

}  // namespace
}  // namespace bm::ingest
