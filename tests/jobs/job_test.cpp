// The job record: reading rows by column name, its forgiving kind and state
// texts, and the front end's JSON form.
#include "jobs/job.h"

#include "tests/jobs/jobs_test_util.h"

namespace bm::jobs {
namespace {

using testing::ArchiveTest;

// Checks how stored job rows turn into Job values and how a Job turns into JSON. Rows are inserted
// with plain SQL, so they can hold texts and types that the queue's own calls would not write, and
// are then read back through get_job, list_active_jobs and claim_next_job.
class JobRowTest : public ArchiveTest {};

TEST_F(JobRowTest, UnknownTextsReadForgivinglyAndReservedKindsAreNeverClaimed) {
  struct Case {
    std::string kind, state;
    JobKind want_kind;
    JobState want_state;
  };
  // A kind that is not known reads as Sync and a state that is not known reads as Queued.
  const std::vector<Case> cases = {
      {"reindex", "queued", JobKind::Reindex, JobState::Queued},
      {"import", "queued", JobKind::Import, JobState::Queued},
      {"teleport", "queued", JobKind::Sync, JobState::Queued},
      {"fetch", "paused", JobKind::Fetch, JobState::Queued},
      {"ink-convert", "cancelled", JobKind::InkConvert, JobState::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + "/" + c.state);
    // Each case reuses the id 'j', and the claim below must see that row alone.
    exec("DELETE FROM jobs");
    exec("INSERT INTO jobs(id, kind, state, label, created_at) VALUES('j', '" + c.kind + "', '" +
         c.state + "', 'x', 5)");
    auto j = job("j");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->kind, c.want_kind);
    EXPECT_EQ(j->state, c.want_state);
    auto lock = db_->lock();
    // Claims select on the stored text: every kind that can be asked for.
    std::vector<JobKind> all = {JobKind::Sync,     JobKind::Fetch,    JobKind::Transcribe,
                                JobKind::InkConvert, JobKind::Narrate, JobKind::Waveform,
                                JobKind::Embed,    JobKind::Export,   JobKind::Download};
    // The call must succeed and yet yield no job. "teleport" reads as Sync but is not claimed with
    // Sync, since its stored text differs; "paused" likewise reads as Queued without being
    // claimable.
    auto claimed = claim_next_job(*lock, all);
    ASSERT_TRUE(claimed);
    EXPECT_FALSE(*claimed) << "claimed " << c.kind;
  }
}

TEST_F(JobRowTest, ColumnOfTheWrongTypeIsADatabaseError) {
  // SQLite can keep text in a number column, so 'lots' is stored and the fault shows only on
  // reading.
  exec("INSERT INTO jobs(id, kind, state, label, done, created_at) "
       "VALUES('j', 'sync', 'queued', 'x', 'lots', 5)");
  auto lock = db_->lock();
  auto got = get_job(*lock, "j");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Db));
  EXPECT_NE(got.error().message().find("done"), std::string::npos);
  // The bad row makes listing and claiming fail as well; it is not passed over.
  EXPECT_FALSE(list_active_jobs(*lock));
  EXPECT_FALSE(claim_next_job(*lock, std::vector<JobKind>{JobKind::Sync}));
}

TEST(SerializeJob, EveryKeyIsPresentInOrderWithNullsForAbsentValues) {
  Job j;
  j.id = "j1";
  j.kind = JobKind::InkConvert;
  j.state = JobState::Running;
  j.label = "Reading";
  j.done = 3;
  j.unit = "pages";
  j.created_at = 42;
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(json_text(serialize_job(j)),
            R"({"id":"j1","kind":"ink-convert","state":"running","docId":null,"sourceId":null,)"
            R"("label":"Reading","done":3,"total":null,"unit":"pages","startedAt":null,)"
            R"("finishedAt":null,"error":null,"createdAt":42})");
  j.doc_id = "d";
  j.source_id = "s";
  j.total = 9;
  j.started_at = 50;
  j.finished_at = 60;
  j.error = "network: down";
  Json o = serialize_job(j);
  EXPECT_EQ(o["docId"], "d");
  EXPECT_EQ(o["total"], 9);
  EXPECT_EQ(o["finishedAt"], 60);
  EXPECT_EQ(o["error"], "network: down");
}

}  // namespace
}  // namespace bm::jobs
