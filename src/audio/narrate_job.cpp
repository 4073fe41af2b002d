// The narrate job's two roads and the command that queues it.
//
// A recording's lines carry the times of the recording itself (their place
// in the audio the user plays); a reading writes its own line times only
// into notes that are not audio, so an audio note keeps its transcript times
// and only gains the narration.
#include "audio/narrate_job.h"

#include <fmt/format.h>

#include "audio/cloud_voice.h"
#include "audio/deepgram_reading.h"
#include "audio/helper_speech.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/utf8.h"
#include "jobs/job_helpers.h"
#include "jobs/queue.h"
#include "store/data_dir.h"
#include "store/document_detail.h"
#include "store/documents.h"
#include "store/segments.h"
#include "store/settings_store.h"
#include "store/text_trim.h"

namespace bm::audio {

namespace {

// Makes a note's text into stored speech, in two stages. document_narrate checks the note and
// queues a job; later a worker calls the closure from narrate_job_body, which runs
// run_narrate_job. That loads the settings, the document with its source and the lines to read,
// then takes the local or the Deepgram road, and both end in store_reading. The archive lock is
// shared by all of this and is taken in short scopes, so it is not held while speech is being
// made.
std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.audio.narrate"); }

// Length of the joined 24 kHz mono 16-bit reading.
int64_t cloud_reading_ms(size_t bytes) {
  // A 44-byte WAV header is taken off and the rest is two bytes per sample, so 48,044 bytes are
  // 24,000 samples. Anything shorter than the header counts as no sound, because the unsigned
  // subtraction would otherwise wrap to a huge length.
  int64_t samples = bytes < 44 ? 0 : static_cast<int64_t>((bytes - 44) / 2);
  // Multiplying first keeps the fraction of a second: 12,000 samples give 500 ms, where dividing
  // first would give 0.
  return samples * 1000 / 24000;
}

// Line starts, narration columns and ledger entry are written under one lock and in one
// transaction. The commit comes last, so a failing step returns before it and the note is not left
// with starts from one reading and audio from another.
Status store_reading(store::ArchiveDb& db, const store::Document& doc, std::span<const LineStart> starts,
                     std::string_view sha, int64_t ms, std::string_view voice,
                     const std::optional<store::ProcessedBy>& ledger) {
  auto lock = db.lock();
  BM_TRY(auto tx, lock->begin());
  if (doc.modality != store::Modality::Audio) BM_TRY_STATUS(set_segment_starts(*lock, doc.id, starts));
  BM_TRY_STATUS(set_document_narration(*lock, doc.id, sha, ms, voice));
  // Only the Deepgram road passes an entry; a local reading sends nothing out and hands over
  // nullopt.
  if (ledger) BM_TRY_STATUS(store::append_processed_by(*lock, doc.id, *ledger));
  return tx.commit();
}

}  // namespace

// The helper is kept as a function, not a path, so the program is looked up when a job needs it.
// The Deepgram address keeps the default from the struct.
NarrateServices narrate_services(std::shared_ptr<store::SecretStore> secrets) {
  NarrateServices s;
  s.helper = [] { return store::locate_helper_program(); };
  s.secrets = std::move(secrets);
  s.client = deepgram_reading_client_options();
  return s;
}

// A failed listing answers an empty vector and puts the reason in `error`, which is left untouched
// on success. Callers that must tell a failure from a note without text pass `error` and test it
// before testing for emptiness.
std::vector<ReadingLine> reading_lines(store::Connection& conn, std::string_view doc_id, Status* error) {
  std::vector<ReadingLine> lines;
  auto segments = store::list_segments(conn, doc_id);
  if (!segments) {
    if (error) *error = fail(segments.error());
    return lines;
  }
  for (const auto& s : *segments)
    if (!store::trim_unicode_space(s.text).empty()) lines.push_back({s.ord, s.text});
  return lines;
}

Status permit_cloud_narrate(const store::Source& source) {
  if (!source.cloud_narrate) return fail(AppError::consent_required("Deepgram", source.display_name));
  return {};
}

// Opens no transaction of its own; store_reading supplies one. A start whose ord matches no
// segment changes nothing and adds 0 to the answer.
Result<int64_t> set_segment_starts(store::Connection& conn, std::string_view doc_id, std::span<const LineStart> starts) {
  int64_t changed = 0;
  for (const auto& s : starts) {
    BM_TRY(auto st, conn.cached("UPDATE segments SET t_start_ms=?3 WHERE doc_id=?1 AND ord=?2"));
    st.bind_all(doc_id, s.ord, s.start_ms);
    BM_TRY_STATUS(st.run());
    changed += conn.changes();
  }
  return changed;
}

// The hash, length and voice are replaced in one statement, so they describe the same reading.
Status set_document_narration(store::Connection& conn, std::string_view doc_id, std::string_view sha, int64_t ms,
                              std::string_view voice) {
  BM_TRY(auto st, conn.cached(
                      "UPDATE documents SET narration_sha=?2, narration_ms=?3, narration_voice=?4, updated_at=?5\n"
                      "WHERE id=?1"));
  st.bind_all(doc_id, sha, ms, voice, unix_millis_now());
  return st.run();
}

Status run_narrate_job(const NarrateServices& services, const jobs::Job& job, const jobs::WorkerEnv& env) {
  if (!job.doc_id) return fail(jobs::app_error_msg("a narrate job with no document"));
  const std::string& doc_id = *job.doc_id;
  store::ArchiveDb& db = *env.db;
  store::Settings settings;
  store::DocumentAndSource both;
  std::vector<ReadingLine> lines;
  {
    auto lock = db.lock();
    BM_TRY(settings, store::load_settings(*lock));
  }
  {
    auto lock = db.lock();
    // Only the error matters here; the document itself is loaded with its source in the next step.
    BM_TRY_STATUS(store::get_document(*lock, doc_id));
  }
  {
    auto lock = db.lock();
    BM_TRY(both, store::get_document_with_source(*lock, doc_id));
  }
  {
    auto lock = db.lock();
    Status listed;
    lines = reading_lines(*lock, doc_id, &listed);
    BM_TRY_STATUS(listed);
  }
  if (lines.empty()) return fail(jobs::app_error_msg("that note has no text to read"));

  // Takes the archive lock itself, so it is called only where this function does not hold it. A
  // failed update is dropped, since a lost progress line is no reason to end the reading.
  auto progress = [&](int64_t done, int64_t total, const std::string& label) {
    auto lock = db.lock();
    (void)jobs::update_job_progress(*lock, job.id, done, total, label);
  };

  if (settings.narrate_provider == store::NarrateProviderKind::Local) {
    progress(0, 2, "Reading on this computer.");
    BM_TRY(MacReading reading, speak_on_mac(services.helper(), env.media_dir, settings.narration_voice, lines,
                                            kRenderLimit, &env.stop->flag()));
    progress(1, 2, "Saving the reading.");
    // With no voice chosen the helper is given the unset option, and the note records "system" as
    // the voice.
    std::string voice = settings.narration_voice.value_or("system");
    BM_TRY_STATUS(store_reading(db, both.document, reading.starts, reading.media.sha, reading.ms, voice, std::nullopt));
    logger()->info("read aloud doc={} ms={} lines={}", doc_id, reading.ms, reading.starts.size());
    return {};
  }

  // Consent is settled before the key is read or a client exists, so a refusal ends the job before
  // any text is sent.
  BM_TRY_STATUS(permit_cloud_narrate(both.source));
  if (!services.secrets) return fail(AppError::no_credential("Deepgram"));
  BM_TRY(std::string key, store::read_secret(*services.secrets, store::Vendor::Deepgram));
  std::string voice = cloud_voice_or_default(settings.narrate_voice_cloud);
  // The options are copied because the services are shared between jobs, while the cancel hook
  // added below belongs to this run's stop.
  net::ClientOptions options = services.client;
  options.cancelled = jobs::WorkerStop::asker(env.stop);
  BM_TRY(net::HttpClient client, net::HttpClient::create(std::move(options)));
  BM_TRY(CloudReading reading, speak_with_deepgram(client, services.deepgram_base, key, voice, lines, progress));
  int64_t ms = cloud_reading_ms(reading.wav.size());
  // The audio is stored before the database is touched, since the document row needs its hash.
  BM_TRY(store::StoredMedia stored, store::store_media_bytes(env.media_dir, reading.wav, "wav"));
  // Usage is counted in characters of trimmed text, not bytes: " café " adds 4, although the word
  // takes 5 bytes in UTF-8.
  int64_t characters = 0;
  for (const auto& line : lines)
    characters += static_cast<int64_t>(utf8_char_count(store::trim_unicode_space(line.text)));
  jobs::OutboundPermit permit{"text", "narrate", "deepgram"};
  auto ledger = jobs::new_processed_by(permit, voice, unix_millis_now(), jobs::Usage{"characters", characters});
  BM_TRY_STATUS(store_reading(db, both.document, reading.starts, stored.sha, ms, voice, ledger));
  logger()->info("read aloud by Deepgram doc={} ms={} lines={}", doc_id, ms, reading.starts.size());
  return {};
}

// The closure owns the services and reuses them for each job. The stop flag is looked at only
// after a failed run, so a reading that was saved as the stop arrived still counts as finished; a
// failure without a stop is passed on as the job's error.
jobs::ClaimBody narrate_job_body(NarrateServices services) {
  return [services = std::move(services)](const jobs::Job& job, const jobs::WorkerEnv& env) -> Result<jobs::JobOutcome> {
    Status ran = run_narrate_job(services, job, env);
    jobs::JobOutcome outcome;
    if (!ran && env.stop->is_set()) {
      // Ended by the program's stop (the helper killed, a request to Deepgram
      // ended), not by the reading: the row stays running and the launch's
      // recovery queues it again.
      logger()->info("reading aloud interrupted by shutdown job={}", job.id);
      outcome.interrupted = true;
      return outcome;
    }
    BM_TRY_STATUS(std::move(ran));
    outcome.changed_archive = true;
    return outcome;
  };
}

// Answers with an error when there is nothing to read or a reading exists and `replace` is off.
// These checks use separate short locks, and the worker loads the lines again when the job runs.
Result<Json> document_narrate(store::ArchiveDb& db, std::string_view doc_id, bool replace) {
  store::Document doc;
  {
    auto lock = db.lock();
    BM_TRY(doc, store::get_document(*lock, doc_id));
  }
  {
    auto lock = db.lock();
    Status listed;
    auto lines = reading_lines(*lock, doc_id, &listed);
    BM_TRY_STATUS(listed);
    if (lines.empty()) return fail(AppError::msg("there is no text on that note to read \u2014 convert it first"));
  }
  if (!replace && doc.narration_sha)
    return fail(AppError::msg("that note already has a reading \u2014 pass `replace` to make a new one"));
  // This lock is held from the search for an active job through the insert, so two callers cannot
  // both find none and queue the same note twice.
  auto lock = db.lock();
  BM_TRY(auto active, jobs::list_active_jobs(*lock));
  // Both the kind and the document must match; other work on the note does not block a reading. An
  // active reading answers null even when `replace` is set.
  for (const auto& j : active)
    if (j.kind == jobs::JobKind::Narrate && j.doc_id && *j.doc_id == doc_id) return Json(nullptr);
  jobs::NewJob job;
  job.kind = jobs::JobKind::Narrate;
  job.doc_id = std::string(doc_id);
  job.source_id = doc.source_id;
  job.label = fmt::format("Reading \u201c{}\u201d", doc.title);
  job.unit = "parts";
  job.priority = 0;
  BM_TRY(std::string id, jobs::enqueue_job(*lock, job));
  // The row is read back so that the answer shows the job as the queue stored it.
  BM_TRY(auto queued, jobs::get_job(*lock, id));
  if (!queued) return fail(AppError::not_found("job " + id));
  return jobs::serialize_job(*queued);
}

}  // namespace bm::audio
