// Fetch jobs with a scripted adapter on a real archive: media stored with its
// follow-up, the texts of a failure, cancellation, notes whose media is
// already here, and inq notebooks that did or did not change (the old media
// stays until the refresh conversion installs the new one).
#include "ingest/ingest_job.h"

#include "ingest/inq_snapshot.h"
#include "jobs/job_helpers.h"
#include "store/media_store.h"
#include "store/pages.h"
#include "tests/ingest/ingest_fixture.h"

namespace bm::ingest {
namespace {

using namespace std::chrono_literals;
using store::DocumentStatus;
using store::SourceKind;
using testing::Hang;
using testing::IngestArchive;

// Each test adds a note, scripts what the adapter answers, queues a fetch and runs one job on the
// test's own thread. The results are then read back from the database.
class Fetch : public IngestArchive {
 protected:
  void SetUp() override {
    // The base class has to set up the archive first, because the sources below are rows in it.
    IngestArchive::SetUp();
    add_source("plaud", SourceKind::Plaud);
    add_source("inq", SourceKind::Inq);
    plaud_ = adapter(SourceKind::Plaud);
    inq_ = adapter(SourceKind::Inq);
  }
  // Writes the row directly, so a note can start in any state, even ready with media that was
  // never stored. The external id is whatever follows the colon in the id. The length is always
  // 90000 ms, which a later test relies on, and the extension is left null when there is no media.
  void add_note(const std::string& id, const std::string& source, const std::string& status,
                const std::string& modality = "audio", std::optional<std::string> media = std::nullopt,
                const std::string& ext = "m4a") {
    auto lock = db_->lock();
    store::testing::run_sql(*lock,
                            "INSERT INTO documents (id, source_id, external_id, title, modality, status, "
                            "captured_at, duration_ms, media_sha, media_ext, created_at, updated_at) VALUES "
                            "(?1, ?2, ?3, 'Call', ?4, ?5, 1, 90000, ?6, ?7, 1, 1)",
                            id, source, id.substr(id.find(':') + 1), modality, status, media,
                            media ? std::optional<std::string>(ext) : std::nullopt);
  }
  // Whether the note's download began within a minute. The cancel that
  // follows is sent either way, so a download that never began still ends.
  bool until_fetching(const std::string& doc) {
    // The limit keeps a fetch that never starts from hanging the test: the caller gets false and
    // goes on to cancel the job.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (document(doc).status != DocumentStatus::Fetching)
      if (std::chrono::steady_clock::now() > deadline) return false;
      else std::this_thread::sleep_for(5ms);
    return true;
  }
  std::string queue_fetch(const std::string& doc, const std::string& source) {
    return enqueue(jobs::new_fetch_job(doc, source, "Call", source == "inq"));
  }
  // The job is read again from the database, so the tests see the state that was saved. If nothing
  // ran, a failure is recorded and an empty job comes back, so callers need no check.
  jobs::Job run() {
    auto ran = run_ingest_job(registry());
    EXPECT_TRUE(ran && *ran);
    return (ran && *ran) ? job((*ran)->id).value() : jobs::Job{};
  }
  // Media the adapter stores as a real fetch would, before answering.
  FetchedMedia stored(const std::string& bytes, const std::string& ext) {
    auto s = store::store_media_bytes(media_, bytes, ext);
    EXPECT_TRUE(s) << s.error().message();
    // Each answer carries one processing entry, so the entries on a note show how many fetches
    // were recorded.
    return FetchedMedia{std::nullopt, s->sha, ext, {store::ProcessedBy{"inq", "sync", "audio", 9}},
                        static_cast<int64_t>(bytes.size())};
  }
  std::shared_ptr<testing::ScriptedAdapter> plaud_, inq_;
};

TEST_F(Fetch, StoresTheMediaAndQueuesTheFollowUp) {
  add_note("plaud:r1", "plaud", "pending");
  FetchedMedia media = stored("audio bytes", "m4a");
  // Differs from the row's 90000 ms, so the checks below can tell that the fetched length replaced
  // it.
  media.duration_ms = 61500;
  // The script runs inside the job, so it can check that the note is already marked as fetching
  // before the adapter is asked.
  plaud_->on_fetch([&](const SyncContext& ctx, const FetchRequest& req) -> Result<FetchedMedia> {
    EXPECT_EQ(req.doc_id, "plaud:r1");
    EXPECT_EQ(req.external_id, "r1");
    EXPECT_EQ(req.title, "Call");
    EXPECT_EQ(document("plaud:r1").status, DocumentStatus::Fetching);
    return media;
  });
  std::string id = queue_fetch("plaud:r1", "plaud");
  jobs::Job j = run();
  EXPECT_EQ(j.state, jobs::JobState::Done) << j.error.value_or("");
  store::Document doc = document("plaud:r1");
  EXPECT_EQ(doc.status, DocumentStatus::Queued);
  EXPECT_EQ(doc.media_sha, media.sha);
  EXPECT_EQ(doc.duration_ms, 61500);
  ASSERT_EQ(doc.processed_by.size(), 1u);
  EXPECT_EQ(doc.processed_by[0].vendor, "inq");
  // The follow-up's total is the length in whole seconds, rounded down: 61500 ms gives 61.
  EXPECT_EQ(count("SELECT total FROM jobs WHERE kind = 'transcribe' AND doc_id = 'plaud:r1'"), 61);
}

TEST_F(Fetch, WhatTheSourceLacksIsSaidOnTheNote) {
  add_note("plaud:r1", "plaud", "failed");
  FetchedMedia media = stored("pages", "rmdoc");
  // A shortfall is not a failure: the job ends as done and the note is queued, with this text kept
  // on it.
  media.shortfall = "page 2 was not there";
  plaud_->on_fetch([&](const SyncContext&, const FetchRequest&) -> Result<FetchedMedia> { return media; });
  queue_fetch("plaud:r1", "plaud");
  EXPECT_EQ(run().state, jobs::JobState::Done);
  store::Document doc = document("plaud:r1");
  EXPECT_EQ(doc.status, DocumentStatus::Queued);
  EXPECT_EQ(doc.error, "page 2 was not there");
}

// A fetch that did not bring its note (failed or cancelled) puts its
// source's place back where the adapter says, so the next sync lists the
// note again; one that did leaves the place alone.
TEST_F(Fetch, ANoteThatDidNotComeAcrossPutsTheSourcesPlaceBack) {
  plaud_->list_again_from("before-r1");
  auto place = [&] { return text("SELECT cursor FROM sources WHERE id = 'plaud'"); };
  Hang hang;
  // This step keeps the download waiting, so the cancel can arrive in the middle of it.
  auto hung = hang.step<FetchedMedia>();
  FetchedMedia media = stored("audio bytes", "m4a");
  struct Case {
    const char* what;
    testing::FetchScript step;
    jobs::JobState end;
    std::string place;
  };
  add_note("plaud:r1", "plaud", "pending");
  for (const Case& c : std::initializer_list<Case>{
           {"failed",
            [](const SyncContext&, const FetchRequest&) -> Result<FetchedMedia> {
              return fail(AppError::msg("the tablet went away"));
            },
            jobs::JobState::Failed, "before-r1"},
           {"cancelled", [hung](const SyncContext& ctx, const FetchRequest&) { return hung(ctx); },
            jobs::JobState::Cancelled, "before-r1"},
           {"came across", [media](const SyncContext&, const FetchRequest&) -> Result<FetchedMedia> { return media; },
            jobs::JobState::Done, "after-r1"},
       }) {
    SCOPED_TRACE(c.what);
    // The place is set again on each turn because a fetch that fails or is cancelled moves it;
    // otherwise the last case would start from "before-r1".
    sql("UPDATE sources SET cursor = 'after-r1' WHERE id = 'plaud'");
    plaud_->on_fetch(c.step);
    std::string id = queue_fetch("plaud:r1", "plaud");
    // run() holds this thread until the job ends, so the cancel has to come from a second one.
    std::thread user;
    if (c.end == jobs::JobState::Cancelled)
      user = std::thread([&] {
        EXPECT_TRUE(until_fetching("plaud:r1"));
        auto lock = db_->lock();
        ASSERT_TRUE(jobs::cancel_job_row(*lock, id));
      });
    jobs::Job j = run();
    // Destroying a thread that was not joined ends the program. Joining here also finishes its use
    // of the loop's id before that goes away.
    if (user.joinable()) user.join();
    EXPECT_EQ(j.state, c.end) << j.error.value_or("");
    EXPECT_EQ(place(), c.place);
  }
  // Three fetches but two entries: the one that came across must not ask the adapter for a place.
  EXPECT_EQ(plaud_->list_again_asked(),
            (std::vector<std::string>{"after-r1|plaud:r1", "after-r1|plaud:r1"}))
      << "asked with the stored place, only for the notes that did not come across";
}

TEST_F(Fetch, AFailureNamesTheNoteAndACancelSetsItBackToPending) {
  add_note("plaud:r1", "plaud", "pending");
  plaud_->on_fetch([](const SyncContext&, const FetchRequest&) -> Result<FetchedMedia> {
    return fail(AppError::msg("the download was refused with HTTP 403"));
  });
  queue_fetch("plaud:r1", "plaud");
  jobs::Job failed = run();
  EXPECT_EQ(failed.state, jobs::JobState::Failed);
  // The job keeps the adapter's message as it is, while the note puts its title in front so the
  // text makes sense on its own.
  EXPECT_EQ(failed.error, "the download was refused with HTTP 403");
  store::Document doc = document("plaud:r1");
  EXPECT_EQ(doc.status, DocumentStatus::Failed);
  EXPECT_EQ(doc.error, "“Call” did not come across: the download was refused with HTTP 403");

  // Cancelled from the queue window while the download waits.
  Hang hang;
  auto step = hang.step<FetchedMedia>();
  // A fresh adapter in its own registry carries the waiting step, so the refusing script on the
  // first one plays no part here.
  auto again = std::make_shared<testing::ScriptedAdapter>(SourceKind::Plaud);
  again->on_fetch([step](const SyncContext& ctx, const FetchRequest&) { return step(ctx); });
  SourceRegistry reg(db_, media_, {again});
  std::string id = queue_fetch("plaud:r1", "plaud");
  // As above, the cancel needs a second thread, and it waits for the fetching state so that it
  // hits a running download and not a queued job.
  std::thread user([&] {
    EXPECT_TRUE(until_fetching("plaud:r1"));
    auto lock = db_->lock();
    ASSERT_TRUE(jobs::cancel_job_row(*lock, id));
  });
  auto ran = run_ingest_job(reg);
  user.join();
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ(job(id)->state, jobs::JobState::Cancelled);
  EXPECT_EQ(document("plaud:r1").status, DocumentStatus::Pending);
  // The text of the earlier failure must go too, or a pending note would still show an error.
  EXPECT_EQ(document("plaud:r1").error, std::nullopt);
}

TEST_F(Fetch, ANoteWithItsMediaIsNotFetchedAgain) {
  // A ready note stays ready (and gets no second transcription); a pending
  // one with media is queued with its follow-up, never left without a job.
  add_note("plaud:ready", "plaud", "ready", "audio", std::string("aa"));
  add_note("plaud:pend", "plaud", "pending", "audio", std::string("bb"));
  queue_fetch("plaud:ready", "plaud");
  EXPECT_EQ(run().state, jobs::JobState::Done);
  queue_fetch("plaud:pend", "plaud");
  EXPECT_EQ(run().state, jobs::JobState::Done);
  // Checked after both runs: the adapter must not have been asked for either note.
  EXPECT_TRUE(plaud_->requests().empty());
  EXPECT_EQ(document("plaud:ready").status, DocumentStatus::Ready);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'transcribe' AND doc_id = 'plaud:ready'"), 0);
  EXPECT_EQ(document("plaud:pend").status, DocumentStatus::Queued);
  // 90 is the row's 90000 ms in seconds, since nothing was fetched that could change the length.
  EXPECT_EQ(count("SELECT total FROM jobs WHERE kind = 'transcribe' AND doc_id = 'plaud:pend'"), 90);
}

TEST_F(Fetch, AnInqNotebookThatChangedQueuesOneRefreshAndKeepsItsMedia) {
  FetchedMedia old_manifest = stored("{\"version\":1,\"old\":true}", "inqmanifest");
  // The notebook starts out ready on its old manifest, which must stay in use until the new
  // version is converted.
  add_note("inq:nb", "inq", "ready", "ink", old_manifest.sha, "inqmanifest");
  {
    auto lock = db_->lock();
    // One page on record, so the test can see that the fetch leaves the page count alone.
    std::vector<store::PageRecord> pages{{"", 1, "p1", "png", 1404, 1872, std::nullopt}};
    ASSERT_TRUE(store::write_document_pages(*lock, "inq:nb", pages));
  }
  std::string resume = inq_resume_folder_name("inq", "nb");
  // A resume folder left by earlier work on this notebook; the successful fetch has to remove it,
  // as checked further down.
  std::filesystem::create_directories(media_ / ".inq-resume" / resume);

  FetchedMedia new_manifest = stored("{\"version\":1,\"old\":false}", "inqmanifest");
  // The script returns this variable by reference, so assigning to it later changes what the
  // second fetch gets.
  FetchedMedia answer = new_manifest;
  inq_->on_fetch([&](const SyncContext&, const FetchRequest&) -> Result<FetchedMedia> {
    // A refreshed notebook stays readable while its new version comes in.
    EXPECT_EQ(document("inq:nb").status, DocumentStatus::Ready);
    return answer;
  });
  queue_fetch("inq:nb", "inq");
  EXPECT_EQ(run().state, jobs::JobState::Done);

  store::Document doc = document("inq:nb");
  EXPECT_EQ(doc.status, DocumentStatus::Ready);
  // The sha is still the old one even though the job is done and the processing entry was added:
  // the new version so far exists only as the queued refresh.
  EXPECT_EQ(doc.media_sha, old_manifest.sha);
  EXPECT_EQ(doc.processed_by.size(), 1u);
  EXPECT_EQ(count("SELECT page_count FROM documents WHERE id = 'inq:nb'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'ink-convert'"), 1);
  std::string payload = text("SELECT payload FROM jobs WHERE kind = 'ink-convert'");
  EXPECT_EQ(text("SELECT label || ',' || unit || ',' || priority FROM jobs WHERE kind = 'ink-convert'"),
            "Updating handwriting for “Call”,pages,0");
  auto snapshot = deserialize_pending_snapshot(payload);
  ASSERT_TRUE(snapshot && *snapshot) << payload;
  // The text is compared up to the first field, so both the marker in front and previous_sha
  // coming first are fixed by this test.
  EXPECT_TRUE(payload.starts_with("inq-refresh:{\"previous_sha\":\"" + old_manifest.sha + "\""));
  EXPECT_EQ((*snapshot)->sha, new_manifest.sha);
  EXPECT_EQ((*snapshot)->released.size(), 1u);
  // The staged manifest sits in its snapshot folder, laid out like the store.
  auto folder = inq_pending_snapshot_path(media_, new_manifest.sha);
  ASSERT_TRUE(folder);
  auto staged = store::read_media(*folder, new_manifest.sha, "inqmanifest");
  ASSERT_TRUE(staged);
  EXPECT_EQ(std::string(staged->begin(), staged->end()), "{\"version\":1,\"old\":false}");
  EXPECT_FALSE(std::filesystem::exists(media_ / ".inq-resume" / resume));

  // The same notebook unchanged: ready, the ledger grows, no second refresh.
  answer = old_manifest;
  // Ends the first conversion so it no longer counts as under way. A notebook that is still
  // converting is not fetched, as the last test shows.
  sql("UPDATE jobs SET state = 'done' WHERE kind = 'ink-convert'");
  queue_fetch("inq:nb", "inq");
  EXPECT_EQ(run().state, jobs::JobState::Done);
  // The second fetch adds its entry even though the media is the same, so the entries count
  // fetches and not versions.
  EXPECT_EQ(document("inq:nb").processed_by.size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'ink-convert'"), 1);
}

TEST_F(Fetch, AnInqSourceSwitchedOffWhileFetchingStoresNothing) {
  add_note("inq:nb", "inq", "pending", "ink");
  FetchedMedia manifest = stored("{\"version\":1}", "inqmanifest");
  inq_->on_fetch([&](const SyncContext&, const FetchRequest&) -> Result<FetchedMedia> {
    // The switch-off happens inside the fetch, after the job has started, so a check made only at
    // the start would miss it.
    sql("UPDATE sources SET enabled = 0 WHERE id = 'inq'");
    return manifest;
  });
  queue_fetch("inq:nb", "inq");
  jobs::Job j = run();
  // Ends as cancelled, not failed, even though the adapter answered with a good manifest.
  EXPECT_EQ(j.state, jobs::JobState::Cancelled);
  store::Document doc = document("inq:nb");
  EXPECT_EQ(doc.status, DocumentStatus::Pending);  // "fetching" undone by the clean-up
  // The manifest's bytes were put in the store before the answer, but the note must not point to
  // them.
  EXPECT_EQ(doc.media_sha, std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'ink-convert'"), 0);
}

TEST_F(Fetch, AnInqNotebookStillConvertingIsNotFetched) {
  add_note("inq:nb", "inq", "ready", "ink", std::string("aa"), "inqmanifest");
  // A running conversion is put straight into the table, so the fetch finds one without any
  // conversion taking place.
  sql("INSERT INTO jobs (id, kind, state, doc_id, label, unit, created_at) VALUES "
      "('c', 'ink-convert', 'running', 'inq:nb', 'l', 'pages', 1)");
  queue_fetch("inq:nb", "inq");
  jobs::Job j = run();
  EXPECT_EQ(j.state, jobs::JobState::Failed);
  EXPECT_EQ(j.error, "This notebook is still converting; sync it again when conversion finishes");
  EXPECT_TRUE(inq_->requests().empty());
  // The refusal stays on the job. The note keeps its ready state and can still be read while the
  // conversion goes on.
  EXPECT_EQ(document("inq:nb").status, DocumentStatus::Ready);
}

}  // namespace
}  // namespace bm::ingest
