// The transcription job: a recording becomes timed transcript lines. The
// worker claims "transcribe" rows one at a time; the body decodes the audio,
// draws its waveform, records its duration, chooses the provider, uploads the
// audio in pieces within the provider's limit, places every returned line on
// the recording's time line and replaces the note's lines in one transaction,
// so a failed or cancelled job always leaves the previous lines in place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/provider_choice.h"
#include "audio/transcription_provider.h"
#include "jobs/job.h"
#include "jobs/worker_env.h"
#include "jobs/worker_loops.h"
#include "store/archive_db.h"

namespace bm::audio {

struct TranscribeServices {
  ProviderFactory make_provider;
};

// The job body. On success the job row is already closed done; an error is
// for record_transcribe_failure. Takes the archive lock per step only.
Status run_transcribe_job(const jobs::Job& job, const jobs::WorkerEnv& env, const TranscribeServices& services,
                          const CancelFlag& cancel);

// One turn of the transcription worker: claims a row, runs it and closes it.
// The worker's cancel flag is made once and handed to every job.
jobs::RepeatBody transcribe_worker_body(TranscribeServices services);

}  // namespace bm::audio
