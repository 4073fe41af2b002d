// The transcription worker and job body.
//
// Order matters here. Everything that can be refused without sending audio
// (modality, provider choice, consent, media present) is checked before the
// note is marked processing; the waveform, the duration and the usage entry
// (without units) are written before the first upload and stay even when the
// job fails later, unless no upload ever reached the service; the transcript itself is written only in the final
// transaction, together with the note's status and the job's close, so a
// failure on any piece keeps the previous lines. Cancellation reaches a job
// through its row's state, checked before every piece and inside the final
// transaction, and through the job's cancel flag, which a watcher sets when
// the row is cancelled or the workers stop so a running upload ends too. The archive lock is never held across decoding, the waveform,
// model preparation or an upload.
#include "audio/transcribe_job.h"

#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "audio/decode.h"
#include "audio/durations.h"
#include "audio/job_progress.h"
#include "audio/transcribe_commands.h"
#include "audio/transcribe_job_state.h"
#include "audio/upload_pieces.h"
#include "audio/waveform.h"
#include "core/log.h"
#include "jobs/cancel_watch.h"
#include "jobs/job_helpers.h"
#include "jobs/queue.h"
#include "search/index_writer.h"
#include "store/document_detail.h"
#include "store/documents.h"
#include "store/media_store.h"
#include "store/segments.h"
#include "store/settings_store.h"
#include "store/text_trim.h"

namespace bm::audio {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.audio"); }

constexpr const char* kSilentLabel = "No speech detected — audio contains only zero samples";

AppError msg(std::string text) { return AppError::msg(std::move(text)); }

store::SegmentOrigin origin_for(TranscribeProviderKind kind) {
  switch (kind) {
    case TranscribeProviderKind::Local: return store::SegmentOrigin::WhisperLocal;
    case TranscribeProviderKind::OwnServer: return store::SegmentOrigin::WhisperOwnServer;
    default: return store::SegmentOrigin::WhisperCloud;
  }
}

Status check_cancel(const CancelFlag& cancel) {
  if (is_cancelled(cancel)) return fail(AppError::cancelled());
  return {};
}

// What decoded is the recording's length, whatever its headers said.
void record_duration(store::ArchiveDb& db, const std::string& doc_id, int64_t duration_ms) {
  Result<bool> stored = false;
  {
    auto lock = db.lock();
    stored = record_decoded_duration(*lock, doc_id, duration_ms);
  }
  if (!stored)
    logger()->warn("could not record the duration doc={} error={}", doc_id, stored.error().message());
}

// The waveform file is a convenience: a failure to draw it is logged and the
// job goes on (the length is still recorded), but a drawn file whose hash
// cannot be stored stops the job. The waveform and the length the decode
// measured land in one commit.
Status draw_waveform(const jobs::WorkerEnv& env, const std::string& doc_id, std::span<const float> samples) {
  auto peaks = compute_waveform_peaks(env.media_dir, samples);
  if (!peaks) {
    logger()->warn("could not compute the waveform doc={} error={}", doc_id, peaks.error().message());
    record_duration(*env.db, doc_id, decoded_duration_ms(samples.size()));
    return {};
  }
  BM_TRY_STATUS(store_peaks_locked(*env.db, doc_id, peaks->sha, *env.clock, decoded_duration_ms(samples.size())));
  return {};
}

// The closing transaction of a recording of pure zeros: no lines, no index
// rows, the note ready and the job done with a label that says why.
Status write_silent_result(store::ArchiveDb& db, const jobs::Job& job, const std::string& doc_id,
                           int64_t duration_ms, const CancelFlag& cancel) {
  auto lock = db.lock();
  BM_TRY(store::Transaction tx, lock->begin());
  BM_TRY_STATUS(check_cancel(cancel));
  BM_TRY_STATUS(job_still_running(*lock, job.id));
  BM_TRY_STATUS(store::segments::replace_all(*lock, doc_id, {}));
  BM_TRY_STATUS(search::index_document(*lock, doc_id, {}));
  BM_TRY_STATUS(jobs::set_document_status(*lock, doc_id, store::DocumentStatus::Ready, std::nullopt));
  int64_t seconds = duration_ms / 1000;
  BM_TRY_STATUS(jobs::update_job_progress(*lock, job.id, seconds, seconds, kSilentLabel));
  BM_TRY_STATUS(jobs::finish_job(*lock, job.id, jobs::JobState::Done, std::nullopt));
  return tx.commit();
}

// The closing transaction: the new lines replace the old ones, the note is
// ready and the job done, all or nothing. A transcript with lines is indexed
// later by the index worker; one without lines loses its index rows now.
Status write_transcript(store::ArchiveDb& db, const jobs::Job& job, const std::string& doc_id,
                        const std::vector<store::NewSegment>& lines, const CancelFlag& cancel) {
  auto lock = db.lock();
  BM_TRY(store::Transaction tx, lock->begin());
  BM_TRY_STATUS(check_cancel(cancel));
  BM_TRY_STATUS(job_still_running(*lock, job.id));
  BM_TRY_STATUS(store::segments::replace_all(*lock, doc_id, lines));
  if (lines.empty()) BM_TRY_STATUS(search::index_document(*lock, doc_id, {}));
  BM_TRY_STATUS(jobs::set_document_status(*lock, doc_id, store::DocumentStatus::Ready, std::nullopt));
  BM_TRY_STATUS(jobs::finish_job(*lock, job.id, jobs::JobState::Done, std::nullopt));
  return tx.commit();
}

Result<DecodedAudio> decode_guarded(const std::filesystem::path& path) {
  try {
    return open_audio_file(path);
  } catch (...) {
    return fail(error_from_thrown(std::current_exception(), "the decoder thread failed: "));
  }
}

}  // namespace

Status run_transcribe_job(const jobs::Job& job, const jobs::WorkerEnv& env, const TranscribeServices& services,
                          const CancelFlag& cancel) {
  BM_TRY_STATUS(check_cancel(cancel));
  const std::string doc_id = job.doc_id.value_or("");
  store::DocumentAndSource found;
  store::Settings settings;
  {
    auto lock = env.db->lock();
    BM_TRY_STATUS(store::get_document(*lock, doc_id));
    BM_TRY(found, store::get_document_with_source(*lock, doc_id));
    BM_TRY(settings, store::load_settings(*lock));
  }
  const store::Document& doc = found.document;
  if (doc.modality != store::Modality::Audio) {
    // Nothing about the note is wrong, so its status stays as it is; only
    // the job fails, with what the note is.
    auto lock = env.db->lock();
    return jobs::finish_job(*lock, job.id, jobs::JobState::Failed, std::string(not_a_recording_text(doc.modality)));
  }

  BM_TRY(ProviderChoice choice, choose_provider(found.source, settings));
  if (!services.make_provider) return fail(msg("No transcription provider can run in this build."));
  BM_TRY(std::shared_ptr<TranscriptionProvider> provider, services.make_provider(choice));
  if (auto refused = provider->consent_error(found.source)) return fail(std::move(*refused));

  if (!doc.media_sha || !doc.media_ext) return fail(msg("The audio for this note has not been downloaded yet."));
  BM_TRY(std::filesystem::path media, store::media_path(env.media_dir, *doc.media_sha, *doc.media_ext));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(media, ec))
    return fail(AppError::not_found(fmt::format("audio {}.{}", *doc.media_sha, *doc.media_ext)));

  BM_TRY_STATUS(mark_document_processing(*env.db, doc_id));
  BM_TRY(DecodedAudio audio, decode_guarded(media));
  BM_TRY_STATUS(check_cancel(cancel));

  BM_TRY_STATUS(draw_waveform(env, doc_id, audio.samples));
  const int64_t duration_ms = decoded_duration_ms(audio.samples.size());

  JobProgress progress(doc.title, job.id, env.db, duration_ms);
  progress.report(Transcribing{0, duration_ms});
  if (audio.all_zero) return write_silent_result(*env.db, job, doc_id, duration_ms, cancel);

  const ProviderInfo& info = provider->provider_info();
  std::optional<std::string> requested;
  if (info.kind == TranscribeProviderKind::Local) {
    requested = settings.whisper_model;
    if (found.source.config.is_object()) {
      auto it = found.source.config.find("whisper_model");
      if (it != found.source.config.end() && it->is_string()) requested = it->get<std::string>();
    }
  }
  BM_TRY(std::string model, provider->resolve_model(requested, cancel));
  BM_TRY_STATUS(provider->prepare_model(model, progress, cancel));
  BM_TRY_STATUS(check_cancel(cancel));

  const std::vector<Piece> pieces = cut_into_pieces(audio.samples, info.upload_limit);
  std::optional<std::string> language = doc.lang;
  std::string prompt;
  BM_TRY_STATUS(provider->check_credential());

  std::optional<store::ProcessedBy> usage = provider->usage_record(model, std::nullopt);
  if (usage) {
    auto lock = env.db->lock();
    BM_TRY_STATUS(store::append_processed_by(*lock, doc_id, *usage));
  }

  std::vector<PieceLines> transcribed;
  transcribed.reserve(pieces.size());
  bool sent = false;
  auto upload_pieces = [&]() -> Status {
    for (const Piece& piece : pieces) {
      BM_TRY_STATUS(check_cancel(cancel));
      {
        auto lock = env.db->lock();
        BM_TRY_STATUS(job_still_running(*lock, job.id));
      }
      std::span<const float> samples(audio.samples.data() + piece.start, piece.end - piece.start);
      TranscribeRequest request;
      request.model = model;
      request.cancel = cancel;
      request.progress = &progress;
      if (info.takes_samples)
        request.samples = samples;
      else
        request.encoded = encode_wav_16k_mono(samples);
      request.duration_ms = static_cast<int64_t>(piece.end / 16) - static_cast<int64_t>(piece.start / 16);
      request.language = language;
      if (!prompt.empty()) request.prompt = prompt;
      request.may_have_sent = &sent;

      BM_TRY(TranscriptChunk chunk, provider->transcribe_chunk(request));
      sent = true;  // an answer means the audio arrived, whatever the provider said
      if (!language && chunk.language) language = chunk.language;
      prompt = prompt_tail(chunk.text);
      transcribed.push_back({piece, std::move(chunk.lines)});
      progress.report(Transcribing{static_cast<int64_t>(piece.end / 16), duration_ms});
    }
    return {};
  };
  if (Status uploaded = upload_pieces(); !uploaded) {
    // An attempt that never reached the service (refused, unresolvable, or
    // cancelled before the first upload) sent no audio: its entry goes, so
    // retries against a server that is down do not fill the ledger.
    if (usage && !sent) {
      auto lock = env.db->lock();
      if (auto taken = store::remove_processed_by(*lock, doc_id, *usage); !taken)
        logger()->warn("could not take back the usage entry of an unsent upload doc={} error={}", doc_id,
                       taken.error().message());
    }
    return uploaded;
  }

  std::vector<store::NewSegment> lines;
  for (const MergedLine& m : merge_piece_lines(transcribed)) {
    store::NewSegment s;
    s.t_start_ms = m.start_ms;
    s.t_end_ms = m.end_ms;
    s.text = m.text;
    s.speaker = m.speaker;
    s.confidence = m.confidence;
    s.origin = origin_for(info.kind);
    lines.push_back(std::move(s));
  }

  // The entry names who received the audio, the user's own server included.
  if (usage) {
    auto lock = env.db->lock();
    (void)store::append_processed_by_tx(*lock, doc_id, usage->vendor, "transcribe", (duration_ms + 999) / 1000,
                                        "audio-seconds", model);
  }

  BM_TRY_STATUS(write_transcript(*env.db, job, doc_id, lines, cancel));
  progress.report(Transcribing{duration_ms, duration_ms});
  return {};
}

jobs::RepeatBody transcribe_worker_body(TranscribeServices services) {
  return [services = std::move(services)](const jobs::WorkerEnv& env) -> Result<std::optional<jobs::Job>> {
    std::optional<jobs::Job> claimed;
    {
      auto lock = env.db->lock();
      const jobs::JobKind kinds[] = {jobs::JobKind::Transcribe};
      BM_TRY(claimed, jobs::claim_next_job(*lock, kinds, *env.clock));
    }
    if (!claimed) return std::nullopt;
    const jobs::Job& job = *claimed;
    if (!job.doc_id) {
      auto lock = env.db->lock();
      BM_TRY_STATUS(jobs::finish_job(*lock, job.id, jobs::JobState::Failed, "This job names no document.", *env.clock));
      return claimed;
    }
    // A flag of this job's own: one set by a cancel must not stop the next job.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    Status ran;
    {
      jobs::CancelWatch watch(env, job.id, cancel);
      ran = run_transcribe_job(job, env, services, cancel);
    }
    if (!ran && env.stop->is_set()) {
      // Ended by the program's stop, not by the user: the row stays running,
      // and the launch's recovery queues it again.
      logger()->info("transcription interrupted by shutdown job={} doc={}", job.id, *job.doc_id);
      return claimed;
    }
    if (!ran) {
      logger()->warn("transcription failed job={} doc={} error={}", job.id, *job.doc_id, ran.error().message());
      if (auto recorded = record_transcribe_failure(*env.db, job, ran.error()); !recorded)
        return fail(AppError::msg(fmt::format("could not record the failed transcription {}: {}", job.id,
                                              recorded.error().message())));
    }
    env.notify();
    return claimed;
  };
}

}  // namespace bm::audio
