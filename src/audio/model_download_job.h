// The model download job and the model commands: model_download queues (or
// joins) one "download" job per model, the download worker runs it with a
// throttled progress reporter that also notices a cancel made in the queue,
// every channel that asked for the job gets each event, and models_list shows
// each downloadable model with its state and any job in flight.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/model_catalogue.h"
#include "core/app_error.h"
#include "core/json.h"
#include "jobs/job.h"
#include "jobs/worker_env.h"
#include "net/http_client.h"
#include "store/archive_db.h"

namespace bm::audio {

// One front-end channel for ModelDownloadProgress messages.
using DownloadChannel = std::function<void(const Json&)>;

struct ModelDownloadServices {
  ModelSources sources = built_model_sources();
  std::function<Result<std::filesystem::path>()> models_dir;
  // Model files of both kinds go through this one (the program's download
  // client, which ends a stalled transfer rather than a long one).
  const net::HttpClient* download_client = nullptr;
  // Run after an embedding model is in place; its failure never fails the job.
  std::function<Status(store::ArchiveDb&)> install_embedder;
};

// The job id of the queued or running download of that model (a new one when
// there is none); the channel then receives every event of that job.
Result<std::string> queue_model_download(store::ArchiveDb& archive, const ModelDownloadServices& services,
                                         ModelKind kind, std::string_view model_id, DownloadChannel channel);

// Every whisper model, then every embedding model, with its state and job.
Result<Json> models_list(store::ArchiveDb& archive, const ModelDownloadServices& services);

// Claims the next "download" job and runs it to its end; none when the queue
// had none.
Result<std::optional<jobs::Job>> run_model_download(const jobs::WorkerEnv& env,
                                                    const ModelDownloadServices& services);

}  // namespace bm::audio
