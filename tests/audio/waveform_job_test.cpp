// Runs the waveform job through the real waveform worker turn on a real
// archive and media folder: drawing a missing waveform, leaving a drawn one,
// marking a recording that will not decode, and the rescale pass with its
// progress, per-document failures and cancellation between documents.
#include "audio/waveform_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>

#include "audio/decode.h"
#include "audio/durations.h"
#include "audio/upload_pieces.h"
#include "audio/waveform.h"
#include "jobs/queue.h"
#include "jobs/waveform_survey.h"
#include "jobs/workers.h"
#include "tests/audio/audio_fixture.h"
#include "tests/jobs/jobs_test_util.h"

namespace bm::audio {
namespace {

using jobs::JobKind;
using jobs::JobState;

// A coarse waveform file as an older drawing rule left it: 60 s in 480 buckets.
std::string coarse_peaks() {
  std::string f(24 + 4 * 480, '\0');
  std::memcpy(f.data(), "BMPK\x01\x01\x01\x00", 8);
  const double seconds = 60;
  const uint32_t rate = 16000, buckets = 480;
  std::memcpy(f.data() + 8, &seconds, 8);
  std::memcpy(f.data() + 16, &rate, 4);
  std::memcpy(f.data() + 20, &buckets, 4);
  return f;
}

// Counts the clock's readings after it is armed and calls the hook with each.
class HookClock final : public jobs::Clock {
 public:
  int64_t now_ms() const override {
    if (armed) {
      const int n = ++reads;
      if (hook) hook(n);
    }
    return 1'700'000'000'000;
  }
  bool armed = false;
  mutable std::atomic<int> reads{0};
  std::function<void(int)> hook;
};

class WaveformJobTest : public jobs::testing::ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    add_source("src", "recorder");
  }
  // A recording in the media store: a short tone, distinct per seed.
  std::string store_recording(int seed) {
    std::vector<float> s(8000 + 160 * seed);
    for (size_t i = 0; i < s.size(); ++i) s[i] = 0.2f * float((i * (seed + 3)) % 50) / 50.0f;
    auto stored = store::store_media_bytes(media_, encode_wav_16k_mono(s), "m4a");
    if (!stored) throw std::runtime_error(stored.error().message());
    return stored->sha;
  }
  std::string store_text_as_audio() {
    return store::store_media_bytes(media_, std::string("not audio, a shopping list\n"), "m4a")
        .value()
        .sha;
  }
  std::string store_coarse() {
    return store::store_media_bytes(media_, coarse_peaks(), "bmpk").value().sha;
  }
  std::optional<std::string> peaks_of(const std::string& id) {
    return text("SELECT peaks_sha FROM documents WHERE id = '" + id + "'");
  }
  std::optional<std::string> error_of(const std::string& id) {
    return text("SELECT peaks_error FROM documents WHERE id = '" + id + "'");
  }
  std::optional<int64_t> duration_of(const std::string& id) {
    auto lock = db_->lock();
    return lock->query_i64("SELECT duration_ms FROM documents WHERE id = '" + id + "'").value();
  }
  // What the stored recording decodes to, in ms.
  int64_t decoded_ms(const std::string& media) {
    auto decoded = open_audio_file(store::media_path(media_, media, "m4a").value());
    if (!decoded) throw std::runtime_error(decoded.error().message());
    return decoded_duration_ms(decoded->samples.size());
  }
  std::string progress_of(const std::string& job_id) {
    return text("SELECT done || '/' || coalesce(total, '-') || ' ' || label FROM jobs WHERE id = '" +
                job_id + "'")
        .value_or("");
  }
  // One turn of the real waveform worker with the real body.
  bool turn() {
    return jobs::claiming_turn(jobs::waveform_worker(run_waveform_job), env());
  }
  jobs::Job claim() {
    auto lock = db_->lock();
    const std::vector<JobKind> kinds{JobKind::Waveform};
    return jobs::claim_next_job(*lock, kinds, clock_).value().value();
  }
};

TEST_F(WaveformJobTest, DrawsAMissingWaveformAndLeavesADrawnOne) {
  const std::string media = store_recording(1);
  add_doc({.id = "new", .media_sha = media});
  add_doc({.id = "drawn", .media_sha = media, .peaks_sha = "abc123"});
  const std::string a = queue(JobKind::Waveform, 0, std::nullopt, "new");
  const std::string b = queue(JobKind::Waveform, 0, std::nullopt, "drawn");
  const auto before = text("SELECT updated_at FROM documents WHERE id = 'drawn'");

  ASSERT_TRUE(turn());
  ASSERT_TRUE(turn());
  EXPECT_EQ(job(a)->state, JobState::Done);
  EXPECT_EQ(job(b)->state, JobState::Done);

  // The stored file is the one drawn from the decoded recording.
  auto path = store::media_path(media_, media, "m4a").value();
  auto decoded = open_audio_file(path).value();
  const std::string want = encode_waveform_peaks(decoded.samples);
  auto peaks = peaks_of("new");
  ASSERT_TRUE(peaks.has_value());
  EXPECT_EQ(store::testing::read_file(store::media_path(media_, *peaks, "bmpk").value()), want);
  EXPECT_EQ(peaks_of("drawn"), "abc123");
  EXPECT_EQ(text("SELECT updated_at FROM documents WHERE id = 'drawn'"), before);
}

TEST_F(WaveformJobTest, FailuresEndTheRowAndMarkTheDocument) {
  jobs::testing::JobsLog log;
  add_doc({.id = "text", .media_sha = store_text_as_audio()});
  add_doc({.id = "silent"});  // no recording at all
  const std::string bad = queue(JobKind::Waveform, 3, std::nullopt, "text");
  const std::string none = queue(JobKind::Waveform, 2, std::nullopt, "silent");
  const std::string orphan = queue(JobKind::Waveform, 1);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(turn());

  auto failed = job(bad).value();
  EXPECT_EQ(failed.state, JobState::Failed);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error, "The file is damaged or is not audio.");
  EXPECT_EQ(error_of("text"), failed.error);
  EXPECT_EQ(peaks_of("text"), std::nullopt);
  EXPECT_TRUE(log.has("waveform backfill failed")) << log.text();
  EXPECT_TRUE(log.has(bad)) << log.text();

  EXPECT_EQ(job(none)->error, "that recording has no audio to measure");
  EXPECT_EQ(error_of("silent"), "that recording has no audio to measure");
  EXPECT_EQ(job(orphan)->error, "a waveform job with no document");
}

TEST_F(WaveformJobTest, RescaleRedrawsWhatIsStaleAndSkipsWhatWillNotDecode) {
  const std::string coarse = store_coarse();
  add_doc({.id = "a", .media_sha = store_recording(1), .peaks_sha = coarse, .created_at = 1});
  add_doc({.id = "broken", .media_sha = store_text_as_audio(), .peaks_sha = coarse, .created_at = 2});
  add_doc({.id = "c", .media_sha = store_recording(2), .peaks_sha = coarse, .created_at = 3});
  const std::string id = queue(JobKind::Waveform, 0, std::string("rescale"));
  ASSERT_TRUE(turn());

  EXPECT_EQ(job(id)->state, JobState::Done);
  EXPECT_EQ(progress_of(id), "3/3 Redrawn.");
  EXPECT_NE(peaks_of("a"), coarse);
  EXPECT_NE(peaks_of("c"), coarse);
  // The coarse file said 60 s; the redraw's decode measured the recording.
  EXPECT_EQ(duration_of("a"), decoded_ms(store_recording(1)));
  EXPECT_EQ(peaks_of("broken"), coarse);
  ASSERT_TRUE(error_of("broken").has_value());
  EXPECT_EQ(error_of("broken"), "The file is damaged or is not audio.");
  // Nothing is stale any more: the broken one is marked and left alone.
  EXPECT_TRUE(jobs::list_stale_waveforms(*db_, media_).value().empty());

  // A pass with nothing stale still reports and succeeds.
  const std::string again = queue(JobKind::Waveform, 0, std::string("rescale"));
  ASSERT_TRUE(turn());
  EXPECT_EQ(job(again)->state, JobState::Done);
  EXPECT_EQ(progress_of(again), "0/0 Redrawn.");
}

TEST_F(WaveformJobTest, RescaleStopsBetweenDocuments) {
  const std::string coarse = store_coarse();
  for (int i = 0; i < 10; ++i)
    add_doc({.id = fmt::format("d{}", i), .media_sha = store_recording(i), .peaks_sha = coarse,
             .created_at = i});
  const std::string id = queue(JobKind::Waveform, 0, std::string("rescale"));
  jobs::Job claimed = claim();

  // The stop flag goes up while document 3 is stored (its write reads the
  // clock): document 3 keeps its new waveform, document 4 is never started.
  HookClock hook;
  jobs::WorkerEnv e = env();
  e.clock = &hook;
  hook.hook = [&](int n) {
    if (n == 3) e.stop->set();
  };
  hook.armed = true;
  auto result = run_waveform_job(claimed, e);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(progress_of(id), "2/10 Redrawing waveform 3 of 10.");
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(peaks_of(fmt::format("d{}", i)) != coarse, i < 3) << i;
  EXPECT_EQ(jobs::list_stale_waveforms(*db_, media_).value().size(), 7u);

  // A row cancelled in the queue window (or put back to queued) ends the
  // pass before its next document.
  for (const char* state : {"cancelled", "queued"}) {
    SCOPED_TRACE(state);
    {
      auto lock = db_->lock();
      auto st = lock->prepare("UPDATE jobs SET state = ?2 WHERE id = ?1").value();
      st.bind_all(id, state);
      ASSERT_TRUE(st.run().has_value());
    }
    auto cancelled = run_waveform_job(claimed, env());
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(cancelled.error().is(ErrorKind::Cancelled));
    EXPECT_EQ(jobs::list_stale_waveforms(*db_, media_).value().size(), 7u);
  }
}

// Files whose headers claim other than they hold get the waveform and the
// duration of what is really there: a cut MP3 whose Xing frame still counts
// the whole 11 s, WAVs whose sizes say 4 GB (as a recorder writing to a
// pipe leaves them) or more than the file has, and an RF64 whose sizes were
// never filled in (its ds64 chunk still says no data).
TEST_F(WaveformJobTest, TheDrawingMeasuresWhatTheRecordingHolds) {
  testing::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(testing::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=c=pink:r=44100:a=0.2:d=11.088:seed=7",
                                           "-c:a", "libmp3lame", (dir / "full.mp3").string()}));
  const std::string mp3 = testing::read_file(dir / "full.mp3");
  ASSERT_NO_FATAL_FAILURE(testing::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=c=pink:r=16000:a=0.2:d=10:seed=7",
                                           "-c:a", "pcm_s16le", (dir / "ten.wav").string()}));
  const std::string wav = testing::read_file(dir / "ten.wav");
  const size_t data = wav.find("data");
  ASSERT_NE(data, std::string::npos);
  ASSERT_NO_FATAL_FAILURE(testing::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=c=pink:r=16000:a=0.2:d=10:seed=7",
                                           "-c:a", "pcm_s16le", "-rf64", "always", (dir / "ten.rf64.wav").string()}));
  std::string rf64 = testing::read_file(dir / "ten.rf64.wav");
  ASSERT_EQ(rf64.substr(12, 4), "ds64");
  std::memset(rf64.data() + 20, 0, 24);  // the RIFF size, data size and sample count
  const size_t rf64_data = rf64.find("data");
  ASSERT_NE(rf64_data, std::string::npos);
  std::memset(rf64.data() + rf64_data + 4, 0xFF, 4);
  auto claiming = [&](uint32_t riff, uint32_t size) {
    std::string w = wav;
    std::memcpy(w.data() + 4, &riff, 4);
    std::memcpy(w.data() + data + 4, &size, 4);
    return w;
  };
  struct Case {
    std::string id;
    std::string bytes;
    int64_t claimed_ms;  // what the headers say
    double holds_s;      // what is there
  };
  const std::vector<Case> cases{
      {"cut-mp3", mp3.substr(0, mp3.size() / 2 + 17), 11'088, 5.5},
      {"pipe-wav", claiming(0xFFFFFFFF, 0xFFFFFFFF), 134'217'728, 10},
      {"long-wav", claiming(0x7FFFFFF0, 0x7FFFFFC0), 67'108'862, 10},
      {"unfinished-rf64", rf64, 10'000, 10},
  };
  std::map<std::string, std::string> media;
  for (const Case& c : cases) {
    const auto stored = store::store_media_bytes(media_, c.bytes, "m4a");
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    media[c.id] = stored->sha;
    add_doc({.id = c.id, .media_sha = stored->sha});
    {
      auto lock = db_->lock();
      ASSERT_TRUE(lock->exec(fmt::format("UPDATE documents SET duration_ms = {} WHERE id = '{}'", c.claimed_ms, c.id))
                      .has_value());
    }
    queue(JobKind::Waveform, 0, std::nullopt, c.id);
  }
  for (size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(turn());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(error_of(c.id), std::nullopt);
    EXPECT_TRUE(peaks_of(c.id).has_value());
    const std::optional<int64_t> ms = duration_of(c.id);
    ASSERT_TRUE(ms.has_value());
    EXPECT_NEAR(double(*ms), c.holds_s * 1000, 600);
    EXPECT_EQ(*ms, decoded_ms(media[c.id]));
  }
}

}  // namespace
}  // namespace bm::audio
