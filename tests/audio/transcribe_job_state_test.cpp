// The row and ledger writes of the transcription job on a real archive:
// whether a row still runs, how a failed body is closed in each state, the
// duration backfill and the completion of a usage entry.
#include <gtest/gtest.h>

#include "audio/durations.h"
#include "audio/transcribe_job_state.h"
#include "store/documents.h"
#include "tests/audio/audio_archive.h"

namespace bm::audio {
namespace {

// These tests call the state functions directly, with no worker and no provider. Job and document
// rows are first put into a chosen state, some by plain SQL, then one function runs and the rows
// are read back. The failure writer is given the database itself, while the running check, the
// duration writers and the usage writer work on a lock the test already holds. Together the cases
// fix which rows each function may change and which it must leave alone.
class TranscribeJobStateTest : public testing::AudioArchive {
 protected:
  std::string job_in_state(const std::string& doc, const std::string& state) {
    std::string id;
    {
      // The lock lasts for this block alone and is given back before run is called.
      auto lock = db_->lock();
      jobs::NewJob j;
      j.kind = jobs::JobKind::Transcribe;
      j.doc_id = doc;
      j.label = "Transcribing";
      auto made = jobs::enqueue_job(*lock, j);
      check(made);
      id = *made;
    }
    // The state is forced by SQL, so a test can start from "done" or "cancelled" without taking a
    // job through its life.
    run("UPDATE jobs SET state='" + state + "' WHERE id='" + id + "'");
    return id;
  }
  std::string row(const std::string& table, const std::string& id) {
    // The two tables name the column differently: jobs have a state, documents a status. A missing
    // error is turned into empty text, since joining with NULL would make the whole result NULL; a
    // row without an error reads "done|". The row must exist, as the result is dereferenced
    // unchecked.
    std::string state = table == "jobs" ? "state" : "status";
    return *text("SELECT " + state + " || '|' || coalesce(error,'') FROM " + table + " WHERE id='" + id + "'");
  }
};

TEST_F(TranscribeJobStateTest, OnlyARunningRowRuns) {
  add_doc({.id = "d"});
  auto lock = db_->lock();
  for (const char* state : {"queued", "running", "done", "failed", "cancelled"}) {
    // Every round inserts the same id, so the row of the round before has to go first.
    lock->exec("DELETE FROM jobs").value();
    auto st = lock->prepare("INSERT INTO jobs(id, kind, state, label, unit, created_at) VALUES('j','transcribe',?1,'','',0)");
    st->bind_all(state);
    ASSERT_TRUE(st->run());
    auto r = job_still_running(*lock, "j");
    if (std::string(state) == "running")
      EXPECT_TRUE(r) << state;
    else
      EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << state;
  }
  // A missing row is a database error, not a cancellation, so a caller can tell the two apart.
  auto gone = job_still_running(*lock, "nope");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "database: Query returned no rows");
}

TEST_F(TranscribeJobStateTest, AFailedBodyIsClosedByTheRowsState) {
  struct Case {
    std::string state;
    AppError error;
    std::string job_after, doc_after;
  };
  // While the row is running, an error fails both job and note with its full message, and a
  // cancellation closes the job and puts the note back to queued, with no error text. A row
  // already cancelled stays so whatever the error, and its note goes back to queued too. For a row
  // that is done or queued, neither table changes.
  const Case cases[] = {
      {"running", AppError::msg("Groq rejected the request (429): rate limited."),
       "failed|Groq rejected the request (429): rate limited.", "failed|Groq rejected the request (429): rate limited."},
      {"running", AppError::not_found("audio ab.wav"), "failed|not found: audio ab.wav", "failed|not found: audio ab.wav"},
      {"running", AppError::cancelled(), "cancelled|", "queued|"},
      {"cancelled", AppError::msg("too late"), "cancelled|", "queued|"},
      {"done", AppError::msg("odd"), "done|", "processing|"},
      {"queued", AppError::cancelled(), "queued|", "processing|"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string doc = "d" + std::to_string(n++);
    add_doc({.id = doc});
    // "processing" differs from both outcomes the function can write, failed and queued, so a note
    // left untouched can be recognised.
    run("UPDATE documents SET status='processing' WHERE id='" + doc + "'");
    std::string id = job_in_state(doc, c.state);
    ASSERT_TRUE(record_transcribe_failure(*db_, job(id), c.error)) << c.state;
    EXPECT_EQ(row("jobs", id), c.job_after) << c.state << " " << c.error.message();
    EXPECT_EQ(row("documents", doc), c.doc_after) << c.state << " " << c.error.message();
  }
  // Nothing is written when the row is gone.
  jobs::Job ghost;
  // The ghost job points at d0, the note of the first case, so a write made before the missing row
  // is noticed would replace the error stored there.
  ghost.id = "ghost";
  ghost.doc_id = "d0";
  EXPECT_FALSE(record_transcribe_failure(*db_, ghost, AppError::msg("x")));
  EXPECT_EQ(row("documents", "d0"), "failed|Groq rejected the request (429): rate limited.");
}

TEST_F(TranscribeJobStateTest, DurationIsFilledOnlyWhereMissing) {
  add_doc({.id = "none"});
  add_doc({.id = "zero", .duration_ms = 0});
  add_doc({.id = "known", .duration_ms = 4000});
  auto lock = db_->lock();
  // A length of 0 says nothing about the recording: it is not written, and the column stays NULL.
  EXPECT_EQ(backfill_duration_ms(*lock, "none", 0), false);
  EXPECT_EQ(lock->query_i64("SELECT duration_ms FROM documents WHERE id='none'").value(), std::nullopt);
  EXPECT_EQ(backfill_duration_ms(*lock, "none", 5000), true);
  // A stored 0 counts as missing, just like NULL, and is filled.
  EXPECT_EQ(backfill_duration_ms(*lock, "zero", 5000), true);
  EXPECT_EQ(backfill_duration_ms(*lock, "known", 5000), false);
  // An unknown document is reported as "nothing changed", not as an error.
  EXPECT_EQ(backfill_duration_ms(*lock, "missing", 5000), false);
  // 5000 for "none", 5000 for "zero" and the untouched 4000 of "known" make 14000.
  EXPECT_EQ(lock->query_i64("SELECT sum(duration_ms) FROM documents").value(), 14000);
}

TEST_F(TranscribeJobStateTest, ADecodedDurationReplacesAClaimedOne) {
  add_doc({.id = "none"});
  add_doc({.id = "claimed", .duration_ms = 11088});
  add_doc({.id = "same", .duration_ms = 5000});
  auto lock = db_->lock();
  EXPECT_EQ(record_decoded_duration(*lock, "none", 0), false);
  EXPECT_EQ(record_decoded_duration(*lock, "none", 5000), true);
  // Unlike the backfill, a decoded length overwrites one that is already there, even with a
  // smaller value.
  EXPECT_EQ(record_decoded_duration(*lock, "claimed", 5470), true);
  EXPECT_EQ(record_decoded_duration(*lock, "same", 5000), false) << "an unchanged row is not touched";
  EXPECT_EQ(record_decoded_duration(*lock, "missing", 5000), false);
  EXPECT_EQ(lock->query_i64("SELECT duration_ms FROM documents WHERE id='claimed'").value(), 5470);
  // 5000, 5470 and 5000 make 15470.
  EXPECT_EQ(lock->query_i64("SELECT sum(duration_ms) FROM documents").value(), 15470);
}

TEST_F(TranscribeJobStateTest, UsageCompletesTheNewestOpenEntryOfItsVendorAndPurpose) {
  add_doc({.id = "d"});
  auto entry = [](std::string vendor, std::string purpose, std::optional<int64_t> units, int64_t at) {
    store::ProcessedBy p;
    p.vendor = std::move(vendor);
    p.payload = "audio";
    p.purpose = std::move(purpose);
    p.at = at;
    p.units = units;
    return p;
  };
  auto lock = db_->lock();
  // An entry is open while it has no units. The match must be the second: the first is older, the
  // third already has its units, the fourth has another purpose and the fifth another vendor.
  // Times rise in the order of appending, so the newest entry is also the last matching one in the
  // list.
  for (const auto& p : {entry("groq", "transcribe", std::nullopt, 1), entry("groq", "transcribe", std::nullopt, 2),
                        entry("groq", "transcribe", 9, 3), entry("groq", "answer", std::nullopt, 4),
                        entry("deepgram", "transcribe", std::nullopt, 5)})
    ASSERT_TRUE(store::append_processed_by(*lock, "d", p));
  auto done = store::append_processed_by_tx(*lock, "d", "groq", "transcribe", 61, "audio-seconds", "whisper-large-v3");
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  auto doc = store::get_document(*lock, "d");
  ASSERT_TRUE(doc);
  const auto& list = doc->processed_by;
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].units, std::nullopt);
  EXPECT_EQ(list[1].units, 61);
  EXPECT_EQ(list[1].unit_kind, "audio-seconds");
  EXPECT_EQ(list[1].model, "whisper-large-v3");
  EXPECT_EQ(list[2].units, 9);
  EXPECT_EQ(list[3].units, std::nullopt);
  EXPECT_EQ(list[4].units, std::nullopt);

  // With no open entry to complete the answer is false and nothing is appended; a missing document
  // is an error instead.
  EXPECT_EQ(store::append_processed_by_tx(*lock, "d", "openai", "transcribe", 1, "audio-seconds", "m"), false);
  auto missing = store::append_processed_by_tx(*lock, "nope", "groq", "transcribe", 1, "audio-seconds", "m");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: document nope");
}

}  // namespace
}  // namespace bm::audio
