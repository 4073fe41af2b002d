// The inq adapter inside the real ingest jobs, against the https stand-in
// and a real archive: the check's order of refusals, a sync that records the
// listed notebooks and a fetch that stores the manifest and queues its
// conversion, a changed notebook queued as a refresh, and a bad answer that
// changes nothing in the archive.
#include <gtest/gtest.h>

#include "sources/inq/inq_adapter.h"
#include "ingest/ingest_job.h"
#include "jobs/job_helpers.h"
#include "tests/sources/inq/inq_fake.h"
#include "tests/ingest/ingest_fixture.h"

namespace bm::ingest::testing {
namespace {

const std::string kList = "/inq/notebooks";
const std::string kStrokes = "/inq/stroke/notebook/nb-1";

// The test's calls to check and the job runner share one adapter, one secret store and one
// settable clock, so signing in or changing the lists takes effect without building the adapter
// again.
class InqThroughTheJobs : public IngestArchive {
 protected:
  void SetUp() override {
    IngestArchive::SetUp();
    // The handler looks answers up in lists_ at request time, so later calls to set change what
    // the jobs see without installing a new handler.
    service_.on_data(lists_.handler());
    add_source("inq", store::SourceKind::Inq, true);
    adapter_ = std::make_shared<InqAdapter>(
        InqConnection{session_env(service_, secrets_, &lock_, clock_),
                      InqClient::build(service_.trust(source_client_options(SourceClient::C)))});
    adapters_.push_back(adapter_);
    lists_.set(kList, "", page_json(Json::array({notebook_json("nb-1")}), std::nullopt));
    lists_.set(kStrokes, "", page_json(Json::array({group_json("g1", "nb-1", 1)}), std::nullopt));
  }
  // Runs one queued job and returns it as looked up by id afterwards. An error and an empty queue
  // both count as test failures and yield a default Job, so the caller's own checks on state or
  // kind still run. It uses EXPECT because ASSERT only works in functions that return void.
  jobs::Job run() {
    auto ran = run_ingest_job(registry());
    EXPECT_TRUE(ran && *ran) << (ran ? "nothing ran" : ran.error().message());
    return (ran && *ran) ? job((*ran)->id).value() : jobs::Job{};
  }
  void sign_in() { ASSERT_TRUE(store::store_secret(*secrets_, store::Vendor::Inq, id_token())); }

  // Declared before service_ so that it is destroyed after the server, whose handler points into
  // it.
  Lists lists_;
  InqService service_;
  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  InqSessionLock lock_;
  std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(kTestNow);
  std::shared_ptr<InqAdapter> adapter_;
};

TEST_F(InqThroughTheJobs, TheCheckRefusesASwitchedOffSourceFirstThenOneWithoutSession) {
  store::Source source;
  source.id = "inq";
  source.kind = store::SourceKind::Inq;
  source.enabled = false;
  // Both reasons to refuse hold here, since no secret is stored yet, so getting the consent error
  // shows that the enabled flag is looked at before the session.
  EXPECT_EQ(adapter_->check(source).error(), AppError::consent_required("inq", "this source"));
  source.enabled = true;
  EXPECT_EQ(adapter_->check(source).error(), AppError::no_credential("inq"));
  sign_in();
  EXPECT_TRUE(adapter_->check(source));

  // A build without inq's addresses says so, signed in or not: a sign-in
  // could not help.
  InqConnection bare{session_env(service_, secrets_, &lock_, clock_),
                     InqClient::build(source_client_options(SourceClient::C))};
  // The environment is complete except for these emptied addresses, so they alone explain the
  // refusal.
  bare.session.addresses = InqAddresses{};
  InqAdapter unconfigured(std::move(bare));
  EXPECT_EQ(unconfigured.check(source).error().message(), kInqNotConfigured);
  // Asking again without a session gives the same text, which shows the addresses are checked
  // before the stored secret.
  ASSERT_TRUE(store::delete_secret(*secrets_, store::Vendor::Inq));
  EXPECT_EQ(unconfigured.check(source).error().message(), kInqNotConfigured);
}

TEST_F(InqThroughTheJobs, ASyncAndAFetchBringTheNotebookAndAChangeQueuesARefresh) {
  sign_in();
  ASSERT_TRUE(enqueue_source_sync(registry(), "inq"));
  // Each call to run takes one job: this one is the sync, and the next run gets the fetch that
  // followed from it.
  jobs::Job sync = run();
  ASSERT_EQ(sync.state, jobs::JobState::Done) << sync.error.value_or("");
  ASSERT_EQ(count("SELECT COUNT(*) FROM documents WHERE source_id = 'inq' AND external_id = 'nb-1'"), 1);
  std::string doc = text("SELECT id FROM documents WHERE external_id = 'nb-1'");
  EXPECT_EQ(text("SELECT modality FROM documents WHERE id = '" + doc + "'"), "ink");

  jobs::Job fetch = run();
  ASSERT_EQ(fetch.kind, jobs::JobKind::Fetch);
  ASSERT_EQ(fetch.state, jobs::JobState::Done) << fetch.error.value_or("");
  store::Document first = document(doc);
  EXPECT_EQ(first.media_ext, "inqmanifest");
  // Must hold before going on, because the hash is dereferenced below to build the expected
  // refresh payload.
  ASSERT_TRUE(first.media_sha);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'ink-convert' AND doc_id = '" + doc + "'"), 1);
  ASSERT_EQ(first.processed_by.size(), 1u);
  EXPECT_EQ(first.processed_by[0].purpose, "notebook requests");

  // The conversion ran; the notebook changes at the service and is fetched again.
  sql("UPDATE jobs SET state = 'done' WHERE kind = 'ink-convert'");
  // No conversion runs in this test, so its outcome is written straight into the archive: the job
  // is done and the document is ready. That puts the document in the state in which a new fetch
  // becomes a refresh.
  sql("UPDATE documents SET status = 'ready' WHERE id = '" + doc + "'");
  lists_.set(kList, "", page_json(Json::array({notebook_json("nb-1", "2026-03-01T00:00:00Z")}), std::nullopt));
  // The batch goes from version 1 to 2 and the notebook gets a later update time, so the new
  // manifest differs in its bytes and therefore in its hash.
  lists_.set(kStrokes, "", page_json(Json::array({group_json("g1", "nb-1", 1, 2)}), std::nullopt));
  enqueue(jobs::new_fetch_job(doc, "inq", "Notebook nb-1", true));
  jobs::Job refetch = run();
  ASSERT_EQ(refetch.state, jobs::JobState::Done) << refetch.error.value_or("");
  EXPECT_EQ(document(doc).media_sha, first.media_sha);  // kept until the refresh installs the new one
  // The payload must name the hash being replaced, which ties the refresh to the media the
  // document still holds. The trailing wildcard leaves the rest of the payload open.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'ink-convert' AND state = 'queued' AND payload LIKE "
                  "'inq-refresh:{\"previous_sha\":\"" +
                  *first.media_sha + "\"%'"),
            1);
}

TEST_F(InqThroughTheJobs, ABadAnswerFailsTheSyncWithItsOneTextAndRecordsNothing) {
  sign_in();
  // One good notebook sits beside one with an empty id. The zero documents expected below show
  // that the good one is not recorded on its own: the page is taken whole or refused whole.
  lists_.set(kList, "", page_json(Json::array({notebook_json("nb-1"), notebook_json("")}), "k1"));
  ASSERT_TRUE(enqueue_source_sync(registry(), "inq"));
  jobs::Job sync = run();
  EXPECT_EQ(sync.state, jobs::JobState::Failed);
  EXPECT_NE(sync.error.value_or("").find(tablets::inq::kInvalidInqResponse), std::string::npos)
      << sync.error.value_or("");
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE source_id = 'inq'"), 0);
  // The page did offer the key "k1", but a failed sync must not move the source's cursor, or the
  // next sync would start past notebooks that were never recorded.
  EXPECT_EQ(text("SELECT cursor FROM sources WHERE id = 'inq'"), "<null>");
}

}  // namespace
}  // namespace bm::ingest::testing
