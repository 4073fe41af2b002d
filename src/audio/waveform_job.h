// The body of a waveform job: draw one document's missing waveform, or, for
// the payload "rescale", redraw every stored waveform below the drawing rule's
// resolution. Registered with the waveform worker, which closes the row and
// marks a document whose recording would not decode.
#pragma once

#include "core/app_error.h"
#include "jobs/job.h"
#include "jobs/worker_env.h"
#include "jobs/worker_loops.h"

namespace bm::audio {

// Decoding and drawing run without the archive lock; each archive step takes
// it for that step alone. The rescale pass stops between documents, with
// Cancelled, when the stop flag is set or its row is no longer running.
Result<jobs::JobOutcome> run_waveform_job(const jobs::Job& job, const jobs::WorkerEnv& env);

}  // namespace bm::audio
