// The helpers job bodies share: ledger entries, the free-text error and the
// document status update.
#include "jobs/job_helpers.h"

#include "tests/jobs/jobs_test_util.h"

namespace bm::jobs {
namespace {

using testing::ArchiveTest;

// Checks three helpers: one builds a ledger entry from a permit and optional usage, one wraps free
// text as an error, and one writes a document's status. The status test needs an archive with a
// source and a document; the other two need no database.
TEST(NewProcessedBy, CopiesThePermitAndTheUsageWhenGiven) {
  OutboundPermit permit{"text", "narrate", "deepgram"};
  auto bare = new_processed_by(permit, std::nullopt, 0, std::nullopt);
  EXPECT_EQ(bare.vendor, "deepgram");
  EXPECT_EQ(bare.payload, "text");
  EXPECT_EQ(bare.purpose, "narrate");
  EXPECT_EQ(bare.at, 0);
  EXPECT_EQ(bare.model, std::nullopt);
  EXPECT_EQ(bare.units, std::nullopt);
  EXPECT_EQ(bare.unit_kind, std::nullopt);

  // A usage count of 0 must stay 0 and not turn into an absent value.
  auto counted = new_processed_by(permit, "aura-2-arcas-en", 1234, Usage{"characters", 0});
  EXPECT_EQ(counted.model, "aura-2-arcas-en");
  EXPECT_EQ(counted.at, 1234);
  EXPECT_EQ(counted.units, 0);
  EXPECT_EQ(counted.unit_kind, "characters");
}

TEST(AppErrorMsg, KeepsTheTextUnchangedEvenWhenEmpty) {
  EXPECT_EQ(app_error_msg("").message(), "");
  AppError e = app_error_msg("that note has no text to read");
  EXPECT_TRUE(e.is(ErrorKind::Msg));
  EXPECT_EQ(e.message(), "that note has no text to read");
}

class DocumentStatusTest : public ArchiveTest {};

TEST_F(DocumentStatusTest, SetsStatusErrorAndTimeAndIgnoresUnknownIds) {
  add_source("src", "plaud");
  add_doc({.id = "d", .status = "processing"});
  clock_.set(777);
  // Taken after the rows are added, because add_source and add_doc take the lock themselves.
  auto lock = db_->lock();
  ASSERT_TRUE(set_document_status(*lock, "d", store::DocumentStatus::Failed, "no pages", clock_));
  EXPECT_EQ(lock->query_text("SELECT status || '/' || error || '/' || updated_at FROM documents")
                .value(),
            "failed/no pages/777");
  ASSERT_TRUE(set_document_status(*lock, "d", store::DocumentStatus::Queued, std::nullopt, clock_));
  // Passing no error must clear the old one. In SQL, joining text with NULL gives NULL, so
  // COALESCE keeps the status readable.
  EXPECT_EQ(lock->query_text("SELECT status || '/' || COALESCE(error, '-') FROM documents").value(),
            "queued/-");
  // An update that matches no row still counts as success.
  EXPECT_TRUE(set_document_status(*lock, "gone", store::DocumentStatus::Ready, std::nullopt));
}

}  // namespace
}  // namespace bm::jobs
