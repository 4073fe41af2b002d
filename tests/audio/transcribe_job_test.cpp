// The transcription job on a real archive with real audio files in the media
// store, a fake provider behind the real interface: what reaches the provider
// piece by piece, what the note and the job row end as after success,
// failure, cancellation and silence, and that the old lines survive every
// failure.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <fstream>

#include "audio/durations.h"
#include "audio/provider_catalogue.h"
#include "audio/transcribe_job.h"
#include "search/chunk.h"
#include "search/chunker_slot.h"
#include "search/index_sweep.h"
#include "search/index_writer.h"
#include "search/search_command.h"
#include "store/documents.h"
#include "store/media_store.h"
#include "store/segments.h"
#include "store/settings_store.h"
#include "tests/audio/audio_archive.h"
#include "tests/jobs/jobs_test_util.h"

namespace bm::audio {
namespace {

// Each test makes a recording in memory, stores it as a note with two old lines, queues a job and
// runs one turn of the worker body, then reads note, job row, lines and ledger back from the
// database. The worker gets its provider from the make_provider function in services_, which as a
// rule hands out the shared FakeProvider. That fake keeps a record of each piece and leaves the
// result to its answer function, so a test steers the job by replacing answer before the turn. At
// this rate 16 samples make one millisecond, which the sizes and durations below rely on.
constexpr int kRate = 16000;

// A 16 kHz mono 16-bit PCM WAV file of the samples.
std::string wav_file(const std::vector<int16_t>& samples) {
  // Bytes are written lowest first by shifting, so the file is the same on any host: 16000 is
  // 0x3e80 and becomes 80 3e 00 00.
  auto u32 = [](std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [](std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
  };
  std::string w = "RIFF";
  // The RIFF size leaves out the 8 bytes up to and including itself: 36 for the rest of the header
  // plus the samples. Two seconds hold 64 000 bytes of samples and give 64 036.
  u32(w, 36 + 2 * static_cast<uint32_t>(samples.size()));
  w += "WAVEfmt ";
  // The format block is 16 bytes long: type 1 for PCM, one channel, the sample rate, the bytes per
  // second (32 000), the bytes per sample frame (2) and the bits per sample (16).
  u32(w, 16);
  u16(w, 1);
  u16(w, 1);
  u32(w, kRate);
  u32(w, kRate * 2);
  u16(w, 2);
  u16(w, 16);
  w += "data";
  u32(w, 2 * static_cast<uint32_t>(samples.size()));
  for (int16_t s : samples) u16(w, static_cast<uint16_t>(s));
  return w;
}

// A tone with 40 ms of silence every 26 seconds: the quietest places near
// the 27-second mark of a 30-second piece, so pieces are cut there.
std::vector<int16_t> tone(double seconds) {
  std::vector<int16_t> out(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < out.size(); ++i) {
    // The first condition keeps the start of the recording loud, as sample 0 would otherwise count
    // as a gap. 640 samples are the 40 ms; the first gap covers samples 416 000 to 416 639.
    bool gap = i >= 26 * kRate && i % (26 * kRate) < 640;
    // A 440 Hz sine with a peak of 8000, well inside the 16-bit range; the index over the rate is
    // the time in seconds.
    out[i] = gap ? 0 : static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / kRate));
  }
  return out;
}

// A copy of what the tests check in a request, kept after the request is gone. Of the audio it
// holds just the encoded size, 0 if none was sent, and whether raw samples came.
struct Call {
  std::string model;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  int64_t duration_ms = 0;
  size_t encoded_bytes = 0;
  bool had_samples = false;
};

// A provider that answers from a script and records what it was sent.
class FakeProvider final : public TranscriptionProvider {
 public:
  explicit FakeProvider(ProviderInfo info) : info_(std::move(info)) {}

  const ProviderInfo& provider_info() const override { return info_; }
  // Consent matters only to a provider with a vendor, that is, one that sends audio away; one
  // without a vendor accepts every source. The error names the source by its display name, which
  // the silence test expects word for word.
  std::optional<AppError> consent_error(const store::Source& source) const override {
    if (info_.vendor && !source.cloud_transcribe)
      return AppError::transcription_consent_required("Fakegram", source.display_name);
    return std::nullopt;
  }
  Status check_credential() override { return {}; }
  // The entry carries no units, so it starts open; the job fills them in once the transcript is
  // complete. Without a vendor there is nothing to record.
  std::optional<store::ProcessedBy> usage_record(const std::string& model,
                                                 std::optional<int64_t>) const override {
    if (!info_.vendor) return std::nullopt;
    store::ProcessedBy p;
    p.vendor = std::string(store::vendor_id(*info_.vendor));
    p.payload = "audio";
    p.purpose = "transcribe";
    p.at = 1;
    p.model = model;
    return p;
  }
  // The count lets a test prove that no model was asked for at all, and the request is kept to
  // show where the model name came from.
  Result<std::string> resolve_model(const std::optional<std::string>& requested, const CancelFlag&) override {
    ++resolved;
    requested_model = requested;
    return std::string("fake-model");
  }
  Status prepare_model(const std::string&, ProgressSink&, const CancelFlag&) override { return {}; }
  Result<TranscriptChunk> transcribe_chunk(const TranscribeRequest& r) override {
    // The call is recorded before the answer runs, so the number passed to answer starts at 1, and
    // a piece that fails is counted as well.
    calls.push_back({r.model, r.language, r.prompt, r.duration_ms, r.encoded ? r.encoded->size() : 0,
                     r.samples.has_value()});
    return answer(r, static_cast<int>(calls.size()));
  }

  // Must be set before the first piece arrives, since calling an empty std::function throws. SetUp
  // gives the shared provider a default; a provider made inside a test needs its own.
  std::function<Result<TranscriptChunk>(const TranscribeRequest&, int)> answer;
  std::vector<Call> calls;
  int resolved = 0;
  std::optional<std::string> requested_model;

 private:
  ProviderInfo info_;
};

// Builds the chunk's text from its lines with single spaces between them, so the text and the
// lines agree. The lines are moved only after the loop has read them.
TranscriptChunk chunk_of(std::vector<TranscriptLine> lines, std::optional<std::string> language = std::nullopt) {
  TranscriptChunk c;
  for (const auto& l : lines) c.text += (c.text.empty() ? "" : " ") + l.text;
  c.lines = std::move(lines);
  c.language = std::move(language);
  return c;
}

class TranscribeJobTest : public testing::AudioArchive {
 protected:
  void SetUp() override {
    // The base comes first: the source added next goes into the archive it sets up.
    AudioArchive::SetUp();
    add_source("cloud", "{}", true);
    info_ = provider_info_for(TranscribeProviderKind::Groq);
    // The smallest pieces there are: 30 seconds at most.
    info_.upload_limit = 0;
    // The provider takes its own copy of info_, so the limit has to be lowered before this line;
    // later changes to info_ would not reach it.
    provider_ = std::make_shared<FakeProvider>(info_);
    provider_->answer = [](const TranscribeRequest& r, int n) -> Result<TranscriptChunk> {
      // One line as long as the piece, timed from the start of the piece and not of the recording.
      // Moving it to its place in the recording is left to the job.
      return chunk_of({{fmt::format("piece {}", n), std::nullopt, std::nullopt, 0, r.duration_ms}});
    };
    // provider_ is read when the job asks for a provider, not here. The kinds asked for are
    // collected, so a test can show that a job failed before it chose one.
    services_.make_provider = [this](const ProviderChoice& c) -> Result<std::shared_ptr<TranscriptionProvider>> {
      chosen.push_back(c.kind);
      return std::static_pointer_cast<TranscriptionProvider>(provider_);
    };
  }

  // A note of the cloud source whose media is this audio, with old lines.
  void add_recording(const std::string& id, const std::string& bytes, const std::string& ext = "wav",
                     std::optional<std::string> lang = std::nullopt, const std::string& source = "cloud") {
    // The media goes in first because the note has to carry the hash under which it was stored.
    auto stored = store::store_media_bytes(media_, bytes, ext);
    ASSERT_TRUE(stored) << stored.error().message();
    add_doc({.id = id, .source_id = source, .title = "Standup", .media_sha = stored->sha, .media_ext = ext,
             .lang = lang});
    auto lock = db_->lock();
    // These two lines are the witness for failures: a job that does not complete must leave them
    // exactly as they are.
    std::vector<store::NewSegment> old = {{.t_start_ms = 0, .t_end_ms = 10, .text = "old words one"},
                                          {.t_start_ms = 10, .t_end_ms = 20, .text = "old words two"}};
    check(store::segments::replace_all(*lock, id, old));
  }

  // The row gets no total; the job has to work it out from the audio.
  std::string queue_job(const std::string& doc_id) {
    auto lock = db_->lock();
    jobs::NewJob j;
    j.kind = jobs::JobKind::Transcribe;
    j.doc_id = doc_id;
    j.label = "Transcribing Standup";
    j.unit = "seconds of audio";
    auto id = jobs::enqueue_job(*lock, j);
    check(id);
    return *id;
  }

  jobs::WorkerEnv env() {
    jobs::WorkerEnv e;
    e.db = db_;
    e.media_dir = media_;
    return e;
  }

  // One turn of the real worker.
  std::optional<jobs::Job> turn() {
    // The body is built again for each turn, so a change a test makes to services_ holds from its
    // next turn on. An empty result means no job was waiting. A failed job is still a successful
    // turn; an error of the body itself is thrown and ends the test.
    auto body = transcribe_worker_body(services_);
    auto ran = body(env());
    if (!ran) throw std::runtime_error(ran.error().message());
    return *ran;
  }

  std::vector<std::string> line_texts(const std::string& doc) {
    auto lock = db_->lock();
    auto rows = store::list_segments(*lock, doc);
    check(rows);
    std::vector<std::string> out;
    for (const auto& s : *rows) out.push_back(s.text);
    return out;
  }
  std::string doc_status(const std::string& doc) {
    return *text("SELECT status || '|' || coalesce(error,'') FROM documents WHERE id='" + doc + "'");
  }
  std::string job_state(const std::string& job) {
    return *text("SELECT state || '|' || coalesce(error,'') FROM jobs WHERE id='" + job + "'");
  }
  std::vector<store::ProcessedBy> ledger(const std::string& doc) {
    auto lock = db_->lock();
    auto d = store::get_document(*lock, doc);
    check(d);
    return d->processed_by;
  }

  ProviderInfo info_;
  std::shared_ptr<FakeProvider> provider_;
  TranscribeServices services_;
  std::vector<TranscribeProviderKind> chosen;
};

TEST_F(TranscribeJobTest, ARecordingBecomesReadyWithItsLinesInPlace) {
  add_recording("d1", wav_file(tone(100)));
  // Its headers claimed more than it holds: the decode's length replaces it.
  check(db_->lock()->exec("UPDATE documents SET duration_ms = 200000 WHERE id = 'd1'"));
  std::string job = queue_job("d1");
  ASSERT_TRUE(turn());

  EXPECT_EQ(job_state(job), "done|");
  EXPECT_EQ(doc_status("d1"), "ready|");
  // Cut at the silences at 26, 52 and 78 seconds.
  ASSERT_EQ(provider_->calls.size(), 4u);
  std::vector<std::string> want;
  for (size_t i = 1; i <= provider_->calls.size(); ++i) want.push_back(fmt::format("piece {}", i));
  EXPECT_EQ(line_texts("d1"), want);

  // Every piece within 30 s, uploaded as a WAV, the prompt carried on.
  int64_t total = 0;
  for (size_t i = 0; i < provider_->calls.size(); ++i) {
    const Call& c = provider_->calls[i];
    EXPECT_EQ(c.model, "fake-model");
    // 100 seconds are three pieces of 26 and a rest of 22.
    EXPECT_EQ(c.duration_ms, i < 3 ? 26'000 : 22'000);
    // A 44-byte header and 2 bytes for each of the 16 samples in a millisecond: 26 000 ms make 832
    // 044 bytes.
    EXPECT_EQ(c.encoded_bytes, 44 + 2 * static_cast<size_t>(c.duration_ms) * 16) << i;
    EXPECT_FALSE(c.had_samples);
    // Each piece is prompted with the text of the one before: the second call, at index 1, carries
    // "piece 1". The first has nothing to carry.
    EXPECT_EQ(c.prompt, i == 0 ? std::nullopt : std::optional<std::string>(fmt::format("piece {}", i)));
    total += c.duration_ms;
  }
  EXPECT_EQ(total, 100'000);
  EXPECT_EQ(provider_->requested_model, std::nullopt);

  // Lines sit on the recording's time line, one after another.
  auto lock = db_->lock();
  auto lines = store::list_segments(*lock, "d1");
  ASSERT_TRUE(lines);
  int64_t at = 0;
  for (const auto& l : *lines) {
    // The provider timed every line from 0, so this holds only if the job adds the start of the
    // piece: the second line, sent as 0 to 26 000, is stored as 26 000 to 52 000.
    EXPECT_EQ(l.t_start_ms, at);
    at = *l.t_end_ms;
    EXPECT_EQ(l.origin, store::SegmentOrigin::WhisperCloud);
    EXPECT_EQ(l.page_no, std::nullopt);
  }
  EXPECT_EQ(at, 100'000);
  EXPECT_EQ(lock->query_i64("SELECT duration_ms FROM documents WHERE id='d1'").value(), 100'000);
  EXPECT_TRUE(lock->query_text("SELECT peaks_sha FROM documents WHERE id='d1'").value().has_value());
  auto row = jobs::get_job(*lock, job);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->label, "Transcribing Standup");
  // The job was queued without a total, so both figures come from the decoded audio, not from the
  // 200 seconds the note claimed.
  EXPECT_EQ((*row)->done, 100);
  EXPECT_EQ((*row)->total, 100);
}

TEST_F(TranscribeJobTest, TheLocalProviderGetsSamplesInOnePieceAndItsModelFromTheSource) {
  auto local = std::make_shared<FakeProvider>(provider_info_for(TranscribeProviderKind::Local));
  local->answer = [](const TranscribeRequest& r, int) -> Result<TranscriptChunk> {
    return chunk_of({{"spoken", std::nullopt, std::nullopt, 0, r.duration_ms}});
  };
  // Replaces the shared factory for this test, so neither provider_ nor the list of chosen kinds
  // takes part.
  services_.make_provider = [&](const ProviderChoice&) -> Result<std::shared_ptr<TranscriptionProvider>> {
    return std::static_pointer_cast<TranscriptionProvider>(local);
  };
  add_source("own", R"j({"whisper_model":"base"})j");
  // This note's source has empty settings, so the model expected for it is the general one; the
  // note below belongs to a source that names its own.
  add_recording("setting", wav_file(tone(40)));
  add_recording("sourced", wav_file(tone(2)), "wav", std::nullopt, "own");
  queue_job("setting");
  turn();
  EXPECT_EQ(local->requested_model, "large-v3-turbo");
  // 40 seconds go out whole, although the shared provider would get them in two pieces, cut at 26
  // seconds.
  ASSERT_EQ(local->calls.size(), 1u);
  EXPECT_TRUE(local->calls[0].had_samples);
  EXPECT_EQ(local->calls[0].encoded_bytes, 0u);
  EXPECT_EQ(local->calls[0].duration_ms, 40'000);
  // No vendor means no usage entry, as the audio stayed here.
  EXPECT_TRUE(ledger("setting").empty());
  EXPECT_EQ(text("SELECT group_concat(DISTINCT origin) FROM segments WHERE doc_id='setting'"), "whisper-local");

  queue_job("sourced");
  turn();
  EXPECT_EQ(local->requested_model, "base");
}

TEST_F(TranscribeJobTest, UsageIsRecordedBeforeUploadAndCompletedAfter) {
  add_recording("d1", wav_file(tone(2.5)));
  std::vector<store::ProcessedBy> during;
  provider_->answer = [&](const TranscribeRequest& r, int) -> Result<TranscriptChunk> {
    // Reads the ledger in the middle of the upload, the one moment at which an entry written
    // beforehand can be told from one written afterwards.
    during = ledger("d1");
    return chunk_of({{"hello", std::nullopt, std::nullopt, 0, r.duration_ms}});
  };
  queue_job("d1");
  turn();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].vendor, "groq");
  EXPECT_EQ(during[0].units, std::nullopt);
  auto after = ledger("d1");
  ASSERT_EQ(after.size(), 1u);
  // 2.5 seconds are entered as 3 whole units. They go into the entry made before the upload; the
  // ledger still has one.
  EXPECT_EQ(after[0].units, 3);
  EXPECT_EQ(after[0].unit_kind, "audio-seconds");
  EXPECT_EQ(after[0].model, "fake-model");
  EXPECT_EQ(after[0].purpose, "transcribe");
}

TEST_F(TranscribeJobTest, AFailureOnPieceTwoKeepsTheOldLinesAndAnOpenLedgerEntry) {
  add_recording("d1", wav_file(tone(100)));
  provider_->answer = [](const TranscribeRequest& r, int n) -> Result<TranscriptChunk> {
    // The first piece has already succeeded, so its "new" line would be in the note if lines were
    // stored piece by piece.
    if (n == 2) return fail(AppError::msg("Groq rejected the request (500): the provider had a server error."));
    return chunk_of({{"new", std::nullopt, std::nullopt, 0, r.duration_ms}});
  };
  std::string job = queue_job("d1");
  turn();
  const std::string error = "Groq rejected the request (500): the provider had a server error.";
  EXPECT_EQ(job_state(job), "failed|" + error);
  EXPECT_EQ(doc_status("d1"), "failed|" + error);
  EXPECT_EQ(provider_->calls.size(), 2u);
  EXPECT_EQ(line_texts("d1"), (std::vector<std::string>{"old words one", "old words two"}));
  auto entries = ledger("d1");
  ASSERT_EQ(entries.size(), 1u);
  // The entry stays although the job failed, because audio did go out; without units it remains
  // open.
  EXPECT_EQ(entries[0].units, std::nullopt);
}

TEST_F(TranscribeJobTest, ACancelDuringPieceThreeStopsBeforePieceFour) {
  add_recording("d1", wav_file(tone(120)));
  // Queued before answer is set, since the function needs the job's id to cancel it.
  std::string job = queue_job("d1");
  provider_->answer = [&](const TranscribeRequest& r, int n) -> Result<TranscriptChunk> {
    if (n == 3) {
      // The user cancels while the third piece uploads.
      auto lock = db_->lock();
      check(jobs::cancel_job_row(*lock, job));
    }
    return chunk_of({{"new", std::nullopt, std::nullopt, 0, r.duration_ms}});
  };
  turn();
  // 120 seconds would make five pieces, cut at 26, 52, 78 and 104 seconds. The third answer still
  // succeeds, so what stops the job is the cancelled row, not a failed call.
  EXPECT_EQ(provider_->calls.size(), 3u);
  EXPECT_EQ(job_state(job), "cancelled|");
  // A cancelled note goes back to queued without an error, and the three finished pieces leave no
  // lines.
  EXPECT_EQ(doc_status("d1"), "queued|");
  EXPECT_EQ(line_texts("d1"), (std::vector<std::string>{"old words one", "old words two"}));
}

TEST_F(TranscribeJobTest, TheLanguageHintComesFromTheNoteOrTheFirstPieceThatReportsOne) {
  add_recording("plain", wav_file(tone(70)));
  add_recording("french", wav_file(tone(70)), "wav", "fr");
  provider_->answer = [](const TranscribeRequest& r, int n) -> Result<TranscriptChunk> {
    std::optional<std::string> lang;
    // The first two pieces report different languages, to show that the first report is kept and
    // the second ignored. 70 seconds make three pieces, so the third call shows which one won.
    if (n == 1) lang = "de";
    if (n == 2) lang = "nl";
    return chunk_of({{"x", std::nullopt, std::nullopt, 0, r.duration_ms}}, lang);
  };
  queue_job("plain");
  turn();
  ASSERT_EQ(provider_->calls.size(), 3u);
  EXPECT_EQ(provider_->calls[0].language, std::nullopt);
  EXPECT_EQ(provider_->calls[1].language, "de");
  EXPECT_EQ(provider_->calls[2].language, "de");
  // The reported language is a hint for the later pieces of this job; it is not written to the
  // note.
  EXPECT_EQ(text("SELECT lang FROM documents WHERE id='plain'"), std::nullopt);

  // The record is shared by both turns. Clearing it also makes the piece numbers start at 1 again,
  // so "de" is reported here too, and the note's own language has to win over it.
  provider_->calls.clear();
  queue_job("french");
  turn();
  ASSERT_EQ(provider_->calls.size(), 3u);
  for (const auto& c : provider_->calls) EXPECT_EQ(c.language, "fr");
}

TEST_F(TranscribeJobTest, SilenceAsksNoProviderButStillChecksConsent) {
  // Five seconds of zeros in a source that has not allowed cloud transcription. A job that looked
  // for silence before consent would finish here instead of being refused.
  add_recording("quiet", wav_file(std::vector<int16_t>(5 * kRate, 0)), "wav", std::nullopt, "src");
  std::string refused = queue_job("quiet");
  turn();
  EXPECT_EQ(job_state(refused),
            "failed|Cloud transcription is off for Source src. Allow its audio to be sent to Fakegram in Settings → "
            "Transcription, or choose Local transcription.");
  EXPECT_EQ(line_texts("quiet").size(), 2u);

  run("UPDATE sources SET cloud_transcribe = 1 WHERE id = 'src'");
  std::string job = queue_job("quiet");
  turn();
  EXPECT_EQ(job_state(job), "done|");
  EXPECT_EQ(doc_status("quiet"), "ready|");
  // Silence is a valid result, not a failure: the old lines are replaced by none.
  EXPECT_TRUE(line_texts("quiet").empty());
  EXPECT_EQ(provider_->resolved, 0);
  EXPECT_TRUE(provider_->calls.empty());
  // The local job hides the fixture's method of that name, hence the explicit this.
  jobs::Job row = this->job(job);
  EXPECT_EQ(row.label, "No speech detected — audio contains only zero samples");
  EXPECT_EQ(row.done, 5);
  EXPECT_EQ(row.total, 5);
}

TEST_F(TranscribeJobTest, OnlyBlankLinesLeaveNoLinesAndNoIndexRows) {
  add_recording("d1", wav_file(tone(3)));
  {
    auto lock = db_->lock();
    search::Chunk c;
    c.doc_id = "d1";
    c.seg_lo = 0;
    c.seg_hi = 1;
    c.text = "old words one old words two";
    check(search::index_document(*lock, "d1", {c}));
  }
  ASSERT_EQ(count("SELECT count(*) FROM chunks WHERE doc_id='d1'"), 1);
  provider_->answer = [](const TranscribeRequest&, int) -> Result<TranscriptChunk> {
    // Both lines hold nothing but white space. They are dropped, and the job still ends as done
    // with an empty transcript.
    return chunk_of({{"  ", std::nullopt, std::nullopt, 0, 5}, {"\n", std::nullopt, std::nullopt, 5, 9}});
  };
  std::string job = queue_job("d1");
  turn();
  EXPECT_EQ(job_state(job), "done|");
  EXPECT_EQ(doc_status("d1"), "ready|");
  EXPECT_TRUE(line_texts("d1").empty());
  EXPECT_EQ(count("SELECT count(*) FROM chunks WHERE doc_id='d1'"), 0);
}

TEST_F(TranscribeJobTest, NotesThatCannotBeTranscribedFailWithTheirReason) {
  add_recording("text-as-wav", "this is not audio at all, just words in a file\n");
  // 30 bytes end inside the 44-byte header, so the file begins like a WAV but holds no samples.
  add_recording("cut", wav_file(tone(2)).substr(0, 30));
  add_doc({.id = "ink", .source_id = "cloud", .modality = "ink"});
  add_doc({.id = "typed", .source_id = "cloud", .modality = "text"});
  add_doc({.id = "bare", .source_id = "cloud"});
  // The hash has the right length, but no such file was stored: the note claims media that the
  // store does not have.
  add_doc({.id = "gone", .source_id = "cloud", .media_sha = std::string(64, 'a'), .media_ext = "wav"});
  struct Case {
    std::string doc, error;
  };
  // A note that is no recording fails the job alone: the note is fine as it is.
  run("UPDATE documents SET status='ready' WHERE id IN ('ink','typed')");
  const Case notes[] = {
      {"ink", "This is a handwritten note. Handwriting goes through the ink cascade, not through transcription."},
      {"typed", "This is a typed note. It has no recording to transcribe."},
  };
  for (const auto& c : notes) {
    std::string job = queue_job(c.doc);
    turn();
    EXPECT_EQ(job_state(job), "failed|" + c.error) << c.doc;
    EXPECT_EQ(doc_status(c.doc), "ready|") << c.doc;
  }
  // Here the note should have had a recording, so job and note both fail with the same message.
  const Case cases[] = {
      {"bare", "The audio for this note has not been downloaded yet."},
      {"gone", "not found: audio " + std::string(64, 'a') + ".wav"},
  };
  for (const auto& c : cases) {
    std::string job = queue_job(c.doc);
    turn();
    EXPECT_EQ(job_state(job), "failed|" + c.error) << c.doc;
    EXPECT_EQ(doc_status(c.doc), "failed|" + c.error);
  }
  // Audio that will not decode fails job and note with the decoder's words;
  // the old lines stay.
  for (const char* doc : {"text-as-wav", "cut"}) {
    std::string job = queue_job(doc);
    turn();
    const std::string failed = "failed|The file is damaged or is not audio.";
    EXPECT_EQ(job_state(job), failed) << doc;
    EXPECT_EQ(doc_status(doc), failed) << doc;
    EXPECT_EQ(line_texts(doc), (std::vector<std::string>{"old words one", "old words two"})) << doc;
  }
  EXPECT_TRUE(provider_->calls.empty());
}

// Re-transcribing into as many lines as before: the index worker's sweep
// still notices the new transcript, and search finds only the new words.
TEST_F(TranscribeJobTest, SearchFindsOnlyTheNewWordsAfterATranscriptOfAsManyLines) {
  add_recording("d1", wav_file(tone(3)));
  // The sweep and the search run for real here, so the job has to leave the note in a state the
  // sweep recognises as changed.
  search::ChunkerSlot chunker;
  chunker.install(search::standard_chunker());
  auto hits = [&](const std::string& query) {
    auto found = search::search_command(*db_, query, std::nullopt, std::nullopt);
    check(found);
    std::vector<std::string> docs;
    for (const auto& item : *found) docs.push_back(item["docId"].get<std::string>());
    return docs;
  };
  // True means the sweep found work. An error is read as false and fails the test as well.
  ASSERT_TRUE(search::run_index_sweep(*db_, chunker).value_or(false));
  EXPECT_EQ(hits("old"), std::vector<std::string>{"d1"});

  provider_->answer = [](const TranscribeRequest&, int) -> Result<TranscriptChunk> {
    // Two lines replace two lines, so a sweep that compared only the number of lines would miss
    // the change.
    return chunk_of({{"ferry leaves at dawn", std::nullopt, std::nullopt, 0, 1500},
                     {"harbour master waves", std::nullopt, std::nullopt, 1500, 3000}});
  };
  queue_job("d1");
  turn();
  ASSERT_EQ(line_texts("d1"), (std::vector<std::string>{"ferry leaves at dawn", "harbour master waves"}));
  ASSERT_TRUE(search::run_index_sweep(*db_, chunker).value_or(false));
  EXPECT_TRUE(hits("old").empty());
  EXPECT_EQ(hits("harbour"), std::vector<std::string>{"d1"});
  // Nothing is left to index, so the sweep answers false. The fallback is true this time, so that
  // an error cannot pass for a quiet sweep.
  EXPECT_FALSE(search::run_index_sweep(*db_, chunker).value_or(true));
}

TEST_F(TranscribeJobTest, AJobWithoutANoteFailsAndAnEmptyQueueRunsNothing) {
  // With nothing queued the turn succeeds and reports no job.
  EXPECT_FALSE(turn());
  std::string id;
  {
    auto lock = db_->lock();
    jobs::NewJob j;
    // The document id is left unset, which the queue accepts; the job finds out when it runs.
    j.kind = jobs::JobKind::Transcribe;
    j.label = "orphan";
    auto made = jobs::enqueue_job(*lock, j);
    check(made);
    id = *made;
  }
  auto ran = turn();
  ASSERT_TRUE(ran);
  // The turn still returns the job it took, although that job failed.
  EXPECT_EQ(ran->id, id);
  EXPECT_EQ(job_state(id), "failed|This job names no document.");
  // The job fails before a provider is chosen, so a job without a note never reaches the factory.
  EXPECT_TRUE(chosen.empty());
}

}  // namespace
}  // namespace bm::audio
