// The transcription commands on a real archive: the rows they queue, their
// priorities as the worker claims them, and the all-or-nothing batch.
#include <gtest/gtest.h>

#include "audio/transcribe_commands.h"
#include "tests/audio/audio_archive.h"

namespace bm::audio {
namespace {

// The tests add notes to the archive, call the single-note or the batch command on the database,
// and read the jobs table back through job() or plain SQL. A command that succeeds hands back
// JSON: one job id for a note, an array of ids for a batch. A refusal is checked twice, by its
// message and by the rows it must not have left. The claiming test goes one step further and
// empties the queue the way a worker does.
class TranscribeCommandsTest : public testing::AudioArchive {};

TEST_F(TranscribeCommandsTest, OneNoteQueuesAJobEveryTime) {
  add_doc({.id = "d1", .title = "Standup", .duration_ms = 90'500});
  add_doc({.id = "d2", .title = "No length"});
  // Asking twice for the same note is not folded into one job: both calls succeed with different
  // ids, which is why three transcribe rows are counted below.
  auto first = transcribe_document(*db_, "d1", std::nullopt);
  auto second = transcribe_document(*db_, "d1", std::nullopt);
  auto other = transcribe_document(*db_, "d2", 100);
  ASSERT_TRUE(first && second && other);
  ASSERT_NE(*first, *second);

  jobs::Job j = job(first->get<std::string>());
  EXPECT_EQ(j.kind, jobs::JobKind::Transcribe);
  EXPECT_EQ(j.state, jobs::JobState::Queued);
  EXPECT_EQ(j.doc_id, "d1");
  EXPECT_EQ(j.source_id, "src");
  EXPECT_EQ(j.label, "Transcribing Standup");
  // The total is the length in whole seconds: 90 500 ms gives 90, and the half second is dropped.
  // The note without a length gets no total rather than 0.
  EXPECT_EQ(j.total, 90);
  EXPECT_EQ(j.unit, "seconds of audio");
  EXPECT_EQ(j.done, 0);
  EXPECT_EQ(job(other->get<std::string>()).total, std::nullopt);
  // With no priority given, the single-note command stores 10; a given one, here 100, is stored as
  // it is.
  EXPECT_EQ(number("SELECT priority FROM jobs WHERE id='" + first->get<std::string>() + "'"), 10);
  EXPECT_EQ(number("SELECT priority FROM jobs WHERE id='" + other->get<std::string>() + "'"), 100);
  EXPECT_EQ(number("SELECT count(*) FROM jobs WHERE kind='transcribe'"), 3);

  auto missing = transcribe_document(*db_, "nope", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: document nope");
}

TEST_F(TranscribeCommandsTest, ANoteWithoutARecordingIsRefusedAndLeftAlone) {
  add_doc({.id = "typed", .modality = "text"});
  add_doc({.id = "ink", .modality = "ink"});
  add_doc({.id = "rec"});
  // A known status on all three notes lets the last check show that no refusal touched a document.
  run("UPDATE documents SET status='ready'");
  struct Case {
    const char* doc;
    const char* error;
  };
  for (const Case& c : {Case{"typed", "This is a typed note. It has no recording to transcribe."},
                        Case{"ink", "This is a handwritten note. Handwriting goes through the ink cascade, not "
                                    "through transcription."}}) {
    auto refused = transcribe_document(*db_, c.doc, std::nullopt);
    ASSERT_FALSE(refused) << c.doc;
    EXPECT_EQ(refused.error().message(), c.error);
    // A selection holding such a note is refused the same way, whole.
    auto batch = transcribe_documents(*db_, {"rec", c.doc});
    ASSERT_FALSE(batch) << c.doc;
    EXPECT_EQ(batch.error().message(), c.error);
  }
  EXPECT_EQ(number("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM documents WHERE status='ready'"), 3);
}

TEST_F(TranscribeCommandsTest, ASingleNoteRunsBeforeABatchAndHigherPriorityFirst) {
  for (const char* id : {"a", "b", "c", "d"}) add_doc({.id = id});
  auto batch = transcribe_documents(*db_, {"a", "b"});
  auto single = transcribe_document(*db_, "c", std::nullopt);
  auto urgent = transcribe_document(*db_, "d", 100);
  ASSERT_TRUE(batch && single && urgent);
  std::vector<std::string> claimed;
  auto lock = db_->lock();
  const jobs::JobKind kinds[] = {jobs::JobKind::Transcribe};
  while (true) {
    auto next = jobs::claim_next_job(*lock, kinds);
    ASSERT_TRUE(next);
    // An error ends the test above; a success holding no job means the queue is empty.
    if (!*next) break;
    claimed.push_back(*(*next)->doc_id);
  }
  // Priority decides first: 100 for d, 10 for c, 0 for the batch. Within the batch a comes before
  // b, the order they were asked for.
  EXPECT_EQ(claimed, (std::vector<std::string>{"d", "c", "a", "b"}));
}

TEST_F(TranscribeCommandsTest, ABatchIsAllOrNothing) {
  add_doc({.id = "a"});
  add_doc({.id = "c"});
  auto empty = transcribe_documents(*db_, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::array());

  // The missing note stands between two good ones, so a job written for "a" before the failure
  // would show in the count.
  auto broken = transcribe_documents(*db_, {"a", "gone", "c"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "not found: document gone");
  EXPECT_EQ(number("SELECT count(*) FROM jobs"), 0);

  // Asked for in the opposite order to that in which the notes were added, to show that the ids
  // follow the request.
  auto ids = transcribe_documents(*db_, {"c", "a"});
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ(job((*ids)[0].get<std::string>()).doc_id, "c");
  EXPECT_EQ(job((*ids)[1].get<std::string>()).doc_id, "a");
  EXPECT_EQ(number("SELECT count(*) FROM jobs WHERE priority = 0"), 2);
}

}  // namespace
}  // namespace bm::audio
