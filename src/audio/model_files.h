// Fetching and checking pinned model files: the resumable download of one
// file (".part" beside the final name, Range resume, a cap at the pinned
// size, a full sync and the digest check before the rename), the whisper
// installation, and the embedding model's files for the download job.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "audio/model_catalogue.h"
#include "core/app_error.h"
#include "net/http_client.h"

namespace bm::audio {

// What a download reports: bytes of one file, or a stage change.
struct DownloadEvent {
  enum class Kind { Bytes, Stage };
  Kind kind = Kind::Bytes;
  std::string file;
  uint64_t done = 0;
  uint64_t size = 0;
  std::string stage;
};
using DownloadSink = std::function<void(const DownloadEvent&)>;

// Size, then SHA-256 in 1 MiB blocks, against the pin.
Status verify_model_file(const fs::path& path, const ModelPin& pin);

// Where a file comes from and how it is fetched.
struct FileSource {
  std::string host;  // base address, no trailing slash
  std::string repository;
  std::string revision;
  const net::HttpClient* client = nullptr;
};

// One whisper or detector file into `folder`: the final path, or an error.
// A final file that verifies is returned without a request.
Result<fs::path> download_model_file(const fs::path& folder, const FileSource& source, const ModelPin& pin,
                                     const DownloadSink& sink, const std::atomic<bool>& cancel);

// One embedding model file into `folder` (which is made owner-only, with the
// pin's own sub-folder). A final file at the pinned size counts as done.
// `earlier` is the bytes of the model's files already finished; progress is
// reported at most once per 512 KiB.
Status download_embed_file(const fs::path& folder, const FileSource& source, std::string_view model_id,
                           const ModelPin& pin, uint64_t earlier, const std::function<void(uint64_t)>& report,
                           const std::atomic<bool>& cancel);

// The speech detector (under the process-wide installation lock) and the
// model file of one whisper entry, then the detector verified once more.
Status install_model_files(const ModelSources& sources, const fs::path& models_dir, const WhisperModelSpec& spec,
                           const net::HttpClient& client, const DownloadSink& sink,
                           const std::atomic<bool>& cancel);

}  // namespace bm::audio
