// The job's progress reporter against a real job row: every write is caught
// by a trigger, so the throttling of download reports is seen as the archive
// sees it.
#include <gtest/gtest.h>

#include "audio/job_progress.h"
#include "tests/audio/audio_archive.h"

namespace bm::audio {
namespace {

using namespace std::chrono_literals;

// A JobProgress is fed events while a clock moved by hand stands in for real time, and the
// resulting job rows are compared as text. Set-up adds the document, queues a job for it and then
// hangs a trigger on the jobs table, so each later update leaves a copy of its counts and label. A
// test takes a reporter from sink, moves now_ between reports and reads the copies back in order.
// The reporter borrows now_ through the fixture, so it must not outlive the test.
class JobProgressTest : public testing::AudioArchive {
 protected:
  void SetUp() override {
    AudioArchive::SetUp();
    add_doc({.id = "d"});
    auto lock = db_->lock();
    jobs::NewJob j;
    j.kind = jobs::JobKind::Transcribe;
    j.doc_id = "d";
    j.label = "Transcribing Meeting";
    auto id = jobs::enqueue_job(*lock, j);
    check(id);
    job_id_ = *id;
    // A TEMP trigger fires only for changes made on the connection that created it, so the capture
    // depends on the reporter writing through this same connection.
    store::testing::exec_or_throw(
        *lock,
        "CREATE TEMP TABLE writes(done INT, total INT, label TEXT);"
        "CREATE TEMP TRIGGER catch_write AFTER UPDATE ON main.jobs BEGIN "
        "INSERT INTO writes VALUES(new.done, new.total, new.label); END;");
  }

  std::vector<std::string> writes() {
    auto lock = db_->lock();
    // Joining with NULL would turn the whole row into NULL, so a missing total is shown as "-".
    // The rowid order is the order of the writes.
    auto st = lock->prepare("SELECT done || '/' || coalesce(total,'-') || ' ' || label FROM writes ORDER BY rowid");
    std::vector<std::string> out;
    while (st->step().value()) out.push_back(st->col_text(0));
    return out;
  }

  JobProgress sink(int64_t duration_ms) {
    return JobProgress("Meeting", job_id_, db_, duration_ms, [this] { return now_; });
  }

  std::string job_id_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(JobProgressTest, LabelsAndCountsOfEachEvent) {
  // Milliseconds become whole seconds by dropping the rest: 125'999 gives 125 and 61'500 gives 61.
  auto p = sink(125'999);
  p.report(Transcribing{0, 125'999});
  p.report(Transcribing{61'500, 125'999});
  p.report(Unpacking{"ggml-base-encoder.mlmodelc.zip"});
  p.report(Downloading{"ggml-base.bin", 3'670'016});
  now_ += 1s;
  // One byte under 1 GiB is still shown in MB, rounded up to 1024, while the 1.5 GiB below
  // switches to GB.
  p.report(DownloadingOf{"ggml-large-v3-turbo.bin", 1'073'741'823, 1'624'555'275});
  now_ += 1s;
  p.report(DownloadingOf{"ggml-large-v3-turbo.bin", 1'610'612'736, 1'624'555'275});
  EXPECT_EQ(writes(), (std::vector<std::string>{
                          "0/125 Transcribing Meeting",
                          "61/125 Transcribing Meeting",
                          "0/125 Unpacking ggml-base-encoder.mlmodelc.zip",
                          "0/125 Downloading ggml-base.bin — 4 MB",
                          "0/125 Downloading ggml-large-v3-turbo.bin — 1024 MB of 1.5 GB",
                          "0/125 Downloading ggml-large-v3-turbo.bin — 1.5 GB of 1.5 GB",
                      }));
}

TEST_F(JobProgressTest, DownloadsAreWrittenEvery250msAndTheFinishAlways) {
  auto p = sink(60'000);
  for (int i = 0; i < 100; ++i) {
    // Step i reports i MB at i * 10 ms. Writes land at steps 0, 25, 50 and 75, so a gap of exactly
    // 250 ms is enough. Step 99 comes 240 ms after the last write and is dropped.
    p.report(DownloadingOf{"ggml-base.bin", static_cast<uint64_t>(i) << 20, 200u << 20});
    now_ += 10ms;
  }
  p.report(DownloadingOf{"ggml-base.bin", 200u << 20, 200u << 20});
  // Transcription steps are never held back.
  p.report(Transcribing{1000, 60'000});
  // The clock has not moved since the previous step, yet both steps must appear.
  p.report(Transcribing{2000, 60'000});
  EXPECT_EQ(writes(), (std::vector<std::string>{
                          "0/60 Downloading ggml-base.bin — 0 MB of 200 MB",
                          "0/60 Downloading ggml-base.bin — 25 MB of 200 MB",
                          "0/60 Downloading ggml-base.bin — 50 MB of 200 MB",
                          "0/60 Downloading ggml-base.bin — 75 MB of 200 MB",
                          "0/60 Downloading ggml-base.bin — 200 MB of 200 MB",
                          "1/60 Transcribing Meeting",
                          "2/60 Transcribing Meeting",
                      }));
}

}  // namespace
}  // namespace bm::audio
