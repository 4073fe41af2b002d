// The waveform job. A single-document job draws only what is missing and
// leaves progress alone; the rescale pass walks the survey's list, reporting
// progress and re-reading its row before each document so a cancel from the
// queue lands between documents. Only a recording that cannot be read or
// decoded is a failure of its document alone (marked and skipped); anything
// else ends the pass.
#include "audio/waveform_job.h"

#include <fmt/format.h>

#include "audio/decode.h"
#include "audio/durations.h"
#include "audio/waveform.h"
#include "core/log.h"
#include "jobs/queue.h"
#include "jobs/waveform_survey.h"
#include "store/documents.h"
#include "store/media_store.h"

namespace bm::audio {
namespace {

constexpr std::string_view kNoAudio = "that recording has no audio to measure";

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.audio"); }

// The recording of a document, decoded.
Result<DecodedAudio> decode_recording(const store::Document& doc,
                                      const std::filesystem::path& media_dir) {
  if (!doc.media_sha || !doc.media_ext) return fail(AppError::msg(std::string(kNoAudio)));
  BM_TRY(auto path, store::media_path(media_dir, *doc.media_sha, *doc.media_ext));
  return open_audio_file(path);
}

// The waveform drawn from a decode and the duration that decode measured,
// which replaces whatever the file's headers claimed. True when either changed.
Result<bool> store_drawing(const jobs::WorkerEnv& env, const std::string& doc_id, const DecodedAudio& audio) {
  BM_TRY(store::StoredMedia peaks, compute_waveform_peaks(env.media_dir, audio.samples));
  BM_TRY(int64_t changed, store_peaks_locked(*env.db, doc_id, peaks.sha, *env.clock,
                                             decoded_duration_ms(audio.samples.size())));
  return changed > 0;
}

Result<store::Document> load_document(const jobs::WorkerEnv& env, std::string_view id) {
  auto lock = env.db->lock();
  return store::get_document(*lock, id);
}

// Cancelled unless the row still runs (a row that is gone lets the pass go on).
Status check_still_running(const jobs::Job& job, const jobs::WorkerEnv& env) {
  if (env.stop->is_set()) return fail(AppError::cancelled());
  Result<std::optional<jobs::JobState>> state = std::nullopt;
  {
    auto lock = env.db->lock();
    state = jobs::read_job_state(*lock, job.id);
  }
  if (!state) return fail(state.error());
  if (*state && **state != jobs::JobState::Running) return fail(AppError::cancelled());
  return {};
}

Status write_progress(const jobs::Job& job, const jobs::WorkerEnv& env, int64_t done,
                      int64_t total, std::string_view label) {
  auto lock = env.db->lock();
  return jobs::update_job_progress(*lock, job.id, done, total, label);
}

Result<jobs::JobOutcome> rescale(const jobs::Job& job, const jobs::WorkerEnv& env) {
  BM_TRY(std::vector<std::string> stale, jobs::list_stale_waveforms(*env.db, env.media_dir));
  const auto n = static_cast<int64_t>(stale.size());
  bool redrew = false;
  for (int64_t i = 0; i < n; ++i) {
    const std::string& id = stale[static_cast<size_t>(i)];
    BM_TRY_STATUS(check_still_running(job, env));
    BM_TRY_STATUS(write_progress(job, env, i, n, fmt::format("Redrawing waveform {} of {}.", i + 1, n)));
    BM_TRY(store::Document doc, load_document(env, id));
    auto audio = decode_recording(doc, env.media_dir);
    if (!audio) {
      const std::string message = audio.error().message();
      logger()->warn("that recording will not decode doc={} error={}", id, message);
      auto lock = env.db->lock();
      (void)jobs::set_peaks_error(*lock, id, message, *env.clock);
      continue;
    }
    BM_TRY(bool changed, store_drawing(env, id, *audio));
    redrew |= changed;
  }
  BM_TRY_STATUS(check_still_running(job, env));
  BM_TRY_STATUS(write_progress(job, env, n, n, "Redrawn."));
  jobs::JobOutcome outcome;
  outcome.changed_archive = redrew;
  return outcome;
}

}  // namespace

Result<jobs::JobOutcome> run_waveform_job(const jobs::Job& job, const jobs::WorkerEnv& env) {
  Result<std::optional<std::string>> payload = std::nullopt;
  {
    auto lock = env.db->lock();
    payload = jobs::read_job_payload(*lock, job.id);
  }
  if (!payload) return fail(payload.error());
  if (*payload && **payload == "rescale") return rescale(job, env);

  if (!job.doc_id) return fail(AppError::msg("a waveform job with no document"));
  BM_TRY(store::Document doc, load_document(env, *job.doc_id));
  if (doc.peaks_sha) return jobs::JobOutcome{};
  BM_TRY(DecodedAudio audio, decode_recording(doc, env.media_dir));
  BM_TRY(bool changed, store_drawing(env, doc.id, audio));
  jobs::JobOutcome outcome;
  outcome.changed_archive = changed;
  return outcome;
}

}  // namespace bm::audio
