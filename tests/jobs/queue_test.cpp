// The queue operations on a real archive: claim order and kind filtering,
// claiming from many threads, progress, closing, cancellation, the pending
// lookup and the queue lists.
#include "jobs/queue.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "tests/jobs/jobs_test_util.h"

namespace bm::jobs {
namespace {

using testing::ArchiveTest;

// The fixture for these tests; its one helper hides the lock and the error handling of a claim.
class QueueTest : public ArchiveTest {
 protected:
  // Holds the lock only for the call, so the tests claim first and take a lock of their own
  // afterwards. A database error fails the test and then reads as an empty queue, which lets a
  // loop over claims end.
  std::optional<Job> claim(std::vector<JobKind> kinds) {
    auto lock = db_->lock();
    auto got = claim_next_job(*lock, kinds, clock_);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::nullopt;
  }
};

TEST_F(QueueTest, EnqueueWritesAQueuedRowWithAVersion4Id) {
  NewJob nj;
  nj.kind = JobKind::Waveform;
  nj.doc_id = std::nullopt;
  nj.label = "Redrawing 2 waveforms";
  nj.total = 2;
  nj.unit = "recordings";
  nj.priority = 100;
  nj.payload = "rescale";
  // Read before queueing, so that created_at can be compared with the exact time given by the
  // test's clock.
  int64_t at = clock_.now_ms();
  std::string id = queue(nj);
  EXPECT_EQ(id.size(), 36u);
  // In the text form of a UUID the character at index 14 is the version, and the one at index 19
  // carries the variant, which leaves only 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  auto j = job(id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->state, JobState::Queued);
  EXPECT_EQ(j->done, 0);
  EXPECT_EQ(j->total, 2);
  EXPECT_EQ(j->created_at, at);
  EXPECT_EQ(j->started_at, std::nullopt);
  // Read from the row itself and joined into one string, so a single comparison covers all three
  // columns. The attempts stay at 0 until a claim.
  EXPECT_EQ(text("SELECT payload || '/' || priority || '/' || attempts FROM jobs"),
            "rescale/100/0");
}

// The Transcribe row has the highest priority of all, 1000, yet must stay queued because its kind
// is not asked for. Among the others 100 goes before 5, and the two rows at 5 go by age.
TEST_F(QueueTest, ClaimTakesHighestPriorityThenOldestAndOnlyRequestedKinds) {
  std::string old_low = queue(JobKind::Sync, 5);
  std::string transcribe = queue(JobKind::Transcribe, 1000);
  std::string young_high = queue(JobKind::Fetch, 100);
  std::string young_low = queue(JobKind::Sync, 5);

  std::vector<std::string> order;
  while (auto j = claim({JobKind::Sync, JobKind::Fetch})) {
    EXPECT_NE(j->kind, JobKind::Transcribe);
    EXPECT_EQ(j->state, JobState::Running);
    order.push_back(j->id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{young_high, old_low, young_low}));
  EXPECT_EQ(job(transcribe)->state, JobState::Queued);
}

TEST_F(QueueTest, AClaimedRowIsNotClaimedAgain) {
  std::string id = queue(JobKind::Export);
  // Moved between queueing and claiming, so started_at can only match if it is the time of the
  // claim.
  clock_.set(5000);
  auto first = claim({JobKind::Export});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->started_at, 5000);
  EXPECT_FALSE(claim({JobKind::Export}));
  // The claim raises attempts from 0 to 1; the second call, which found nothing, must not raise it
  // again.
  EXPECT_EQ(count("SELECT attempts FROM jobs"), 1);
  EXPECT_EQ(job(id)->started_at, 5000);
}

TEST_F(QueueTest, EightThreadsClaimAThousandRowsEachExactlyOnce) {
  {
    auto lock = db_->lock();
    // One transaction holds all the inserts. It is committed, and the lock released by the end of
    // this block, before the threads start to claim.
    auto tx = lock->begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 1000; ++i) {
      NewJob nj;
      nj.kind = JobKind::Embed;
      nj.label = "n";
      // Mixed priorities, 334 rows at 0 and 333 each at 1 and 2, so the claims also have to sort
      // while the threads compete.
      nj.priority = i % 3;
      ASSERT_TRUE(enqueue_job(*lock, nj, clock_));
    }
    ASSERT_TRUE(tx->commit());
  }
  // Each thread appends only to its own element, and the outer vector keeps its size, so the lists
  // need no lock of their own.
  std::vector<std::vector<std::string>> claimed(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<JobKind> kinds{JobKind::Embed};
      for (;;) {
        // Taken anew for each claim and released at the end of the turn, so the threads can
        // alternate between rows.
        auto lock = db_->lock();
        auto j = claim_next_job(*lock, kinds);
        // An error ends the thread just as an empty queue does; rows left behind by it would show
        // in the counts below.
        if (!j || !*j) return;
        claimed[t].push_back((*j)->id);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Both sizes are needed: 999 different rows with one claimed twice would still give 1000 here,
  // but only 999 in the set.
  std::multiset<std::string> all;
  for (const auto& c : claimed) all.insert(c.begin(), c.end());
  EXPECT_EQ(all.size(), 1000u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 1000u);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE state = 'running' AND attempts = 1"), 1000);
}

// An absent total or label means "leave as it is", while a given one replaces the stored value.
// The done count is written in both cases.
TEST_F(QueueTest, ProgressKeepsTheStoredTotalAndLabelWhenAbsent) {
  NewJob nj;
  nj.kind = JobKind::InkConvert;
  nj.label = "Reading 3 pages";
  nj.total = 3;
  nj.unit = "pages";
  std::string id = queue(nj);
  auto lock = db_->lock();
  ASSERT_TRUE(update_job_progress(*lock, id, 2, std::nullopt, std::nullopt));
  auto j = get_job(*lock, id).value();
  EXPECT_EQ(j->done, 2);
  EXPECT_EQ(j->total, 3);
  EXPECT_EQ(j->label, "Reading 3 pages");
  // Progress may go backwards, here from 2 to 0, as when a job starts on a new stage with a total
  // of its own.
  ASSERT_TRUE(update_job_progress(*lock, id, 0, 7, "Page 1 of 7"));
  j = get_job(*lock, id).value();
  EXPECT_EQ(j->done, 0);
  EXPECT_EQ(j->total, 7);
  EXPECT_EQ(j->label, "Page 1 of 7");
  // A row that is gone changes nothing and is no error.
  EXPECT_TRUE(update_job_progress(*lock, "gone", 1, std::nullopt, std::nullopt));
  EXPECT_TRUE(finish_job(*lock, "gone", JobState::Done, std::nullopt));
}

// Cancelling closes queued and running rows, leaves a finished one as it was, and succeeds for an
// id that has no row.
TEST_F(QueueTest, FinishAndCancelCloseRows) {
  std::string queued = queue(JobKind::Export);
  std::string running = queue(JobKind::Narrate);
  std::string done = queue(JobKind::Embed);
  ASSERT_TRUE(claim({JobKind::Narrate}));
  ASSERT_TRUE(claim({JobKind::Embed}));
  clock_.set(9000);
  auto lock = db_->lock();
  ASSERT_TRUE(finish_job(*lock, done, JobState::Done, std::nullopt, clock_));
  ASSERT_TRUE(update_job_progress(*lock, running, 1, std::nullopt, std::nullopt));
  // A later time than the finish at 9000, so a cancellation that touched the done row would show
  // in its finished_at.
  clock_.set(9500);
  for (const auto& id : {queued, running, done, std::string("unknown")})
    ASSERT_TRUE(cancel_job_row(*lock, id, clock_)) << id;

  auto q = get_job(*lock, queued).value();
  EXPECT_EQ(q->state, JobState::Cancelled);
  EXPECT_EQ(q->finished_at, 9500);
  EXPECT_EQ(q->error, std::nullopt);
  EXPECT_EQ(get_job(*lock, running).value()->state, JobState::Cancelled);
  auto d = get_job(*lock, done).value();
  EXPECT_EQ(d->state, JobState::Done);
  EXPECT_EQ(d->finished_at, 9000);

  // finish_job does not look at the state it replaces: the cancelled row becomes failed. A caller
  // that must respect a cancellation has to check for it first.
  ASSERT_TRUE(finish_job(*lock, queued, JobState::Failed, "network: timed out", clock_));
  auto f = get_job(*lock, queued).value();
  EXPECT_EQ(f->state, JobState::Failed);
  EXPECT_EQ(f->error, "network: timed out");
}

TEST_F(QueueTest, StateAndPayloadOfRowsThatAreGoneOrOdd) {
  add_source("src", "plaud");
  add_doc({.id = "d1"});
  std::string id = queue(JobKind::Fetch, 0, "p", "d1");
  auto lock = db_->lock();
  EXPECT_EQ(read_job_state(*lock, id).value(), JobState::Queued);
  EXPECT_EQ(read_job_payload(*lock, id).value(), "p");
  // No JobState matches this text; such a row reads as queued instead of giving an error.
  ASSERT_TRUE(lock->exec("UPDATE jobs SET state = 'paused'"));
  EXPECT_EQ(read_job_state(*lock, id).value(), JobState::Queued);
  // The document's deletion cascades to its jobs.
  ASSERT_TRUE(lock->exec("DELETE FROM documents WHERE id = 'd1'"));
  // A missing row is a successful read with no value, so callers can tell it from a database
  // error.
  EXPECT_EQ(read_job_state(*lock, id).value(), std::nullopt);
  EXPECT_EQ(read_job_payload(*lock, id).value(), std::nullopt);
  EXPECT_EQ(get_job(*lock, id).value(), std::nullopt);
}

TEST_F(QueueTest, FindPendingJobMatchesLiveRowsOfTheKindAndExactPayload) {
  queue_in_state(JobKind::Waveform, "failed");
  // Has no WHERE clause, so it must run while the failed row is the only one.
  exec("UPDATE jobs SET payload = 'rescale'");
  std::string no_payload = queue(JobKind::Waveform);
  std::string other_kind = queue(JobKind::Embed, 0, "rescale");
  {
    auto lock = db_->lock();
    // Each of the three rows misses on one point: the first has failed, the second has no payload,
    // the third is of another kind.
    EXPECT_EQ(find_pending_job(*lock, JobKind::Waveform, "rescale").value(), std::nullopt);
  }
  std::string older = queue(JobKind::Waveform, 0, "rescale");
  std::string newer = queue(JobKind::Waveform, 0, "rescale");
  ASSERT_TRUE(claim({JobKind::Waveform}));  // the no-payload row, oldest
  auto lock = db_->lock();
  auto found = find_pending_job(*lock, JobKind::Waveform, "rescale").value();
  ASSERT_TRUE(found);
  // Of several live matches the newest is returned; once that one is done, the older one is found.
  EXPECT_EQ(found->id, newer);
  ASSERT_TRUE(finish_job(*lock, newer, JobState::Done, std::nullopt));
  EXPECT_EQ(find_pending_job(*lock, JobKind::Waveform, "rescale").value()->id, older);
  // The payload is compared whole, so a prefix does not match.
  EXPECT_EQ(find_pending_job(*lock, JobKind::Waveform, "resc").value(), std::nullopt);
  (void)no_payload;
  (void)other_kind;
}

TEST_F(QueueTest, QueueListShowsLiveRowsThenTheFiftyLatestFailures) {
  std::vector<std::string> failed;
  for (int i = 0; i < 60; ++i)
    failed.push_back(queue_in_state(JobKind::Fetch, "failed", {}, {}, 1000 + i));
  // Later than every failure, yet it must not appear: finished work is not part of this list.
  queue_in_state(JobKind::Fetch, "done", {}, {}, 5000);
  std::string queued_low = queue(JobKind::Sync, 0);
  std::string queued_high = queue(JobKind::Sync, 10);
  std::string running = queue(JobKind::Export, 0);
  ASSERT_TRUE(claim({JobKind::Export}));

  auto lock = db_->lock();
  auto list = select_queue_jobs(*lock).value();
  // Three live rows and the 50 latest of the 60 failures. The ten oldest, at 1000 to 1009, drop
  // out.
  ASSERT_EQ(list.size(), 53u);
  // The running row comes first although its priority is 0; the queued ones follow by priority.
  EXPECT_EQ(list[0].id, running);
  EXPECT_EQ(list[1].id, queued_high);
  EXPECT_EQ(list[2].id, queued_low);
  // Collected in a set because only which failures are shown is checked, not their order.
  std::set<std::string> shown;
  for (size_t i = 3; i < list.size(); ++i) {
    EXPECT_EQ(list[i].state, JobState::Failed);
    shown.insert(list[i].id);
  }
  EXPECT_EQ(shown, std::set<std::string>(failed.begin() + 10, failed.end()));

  // The same live rows, but in the order they were queued, without regard to state or priority.
  auto active = list_active_jobs(*lock).value();
  ASSERT_EQ(active.size(), 3u);
  EXPECT_EQ(active[0].id, queued_low);
  EXPECT_EQ(active[2].id, running);

  // Newest first by creation and cut at the limit; a limit of 0 gives an empty list.
  auto recent = list_recent_jobs(*lock, 2).value();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].id, running);
  EXPECT_EQ(recent[1].id, queued_high);
  EXPECT_TRUE(list_recent_jobs(*lock, 0).value().empty());
  // Two rows queued within the same millisecond: the later one first.
  NewJob same;
  same.kind = JobKind::Sync;
  same.label = "work";
  std::string first = enqueue_job(*lock, same, clock_).value();
  std::string second = enqueue_job(*lock, same, clock_).value();
  recent = list_recent_jobs(*lock, 2).value();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].id, second);
  EXPECT_EQ(recent[1].id, first);
}

}  // namespace
}  // namespace bm::jobs
