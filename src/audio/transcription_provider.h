// The one interface every transcription back end sits behind (on-device
// whisper, Groq, OpenAI, Deepgram, the user's own server), the records that
// cross it, and the progress reporter a transcription job lends its provider.
// The job never knows which service answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/transcript_line.h"
#include "core/app_error.h"
#include "store/records.h"
#include "store/secrets.h"
#include "store/settings.h"
#include "store/sources.h"

namespace bm::audio {

using store::TranscribeProviderKind;

// The job's cancellation flag, shared with every provider call.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline bool is_cancelled(const CancelFlag& flag) { return flag && flag->load(); }

// What a progress reporter receives.
struct Downloading {  // a file is downloading, size unknown
  std::string name;
  uint64_t done = 0;
};
struct DownloadingOf {  // a file is downloading, size known
  std::string name;
  uint64_t done = 0;
  uint64_t total = 0;
};
struct Transcribing {  // the job has transcribed up to done_ms of total_ms
  int64_t done_ms = 0;
  int64_t total_ms = 0;
};
struct Unpacking {  // an archive is being unpacked
  std::string name;
};
using ProgressEvent = std::variant<Downloading, DownloadingOf, Transcribing, Unpacking>;

// One operation, callable any number of times from any thread.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void report(const ProgressEvent& event) = 0;
};

// The download of an on-device model on this platform: the model file only
// (there is no encoder archive to fetch here).
struct ModelDownload {
  std::string file;
  uint64_t bytes = 0;
};

struct SpeechModelInfo {
  std::string id;
  std::string label;
  std::optional<ModelDownload> download;  // on-device models only
  float usd_per_hour = 0.0f;
};

// A constant record per provider, never built at run time.
struct ProviderInfo {
  std::optional<std::string> payload;  // what is sent out ("audio"); none for local
  std::optional<std::string> key_url;
  TranscribeProviderKind kind = TranscribeProviderKind::Local;
  std::string label;
  std::string note;
  std::string default_model;  // empty: the model must come from elsewhere
  std::vector<SpeechModelInfo> models;
  uint64_t upload_limit = 0;  // largest upload body in bytes
  std::optional<store::Vendor> vendor;  // the holder of the key
  bool needs_key = false;
  bool takes_samples = false;  // raw 16 kHz samples instead of an encoded file
  bool diarizes = false;
};

// The provider's id text ("local", ..., "own-server").
std::string_view provider_id(const ProviderInfo& info);

// What the job hands transcribe_chunk for one piece of audio; borrowed for
// the call.
struct TranscribeRequest {
  std::string model;
  CancelFlag cancel;
  ProgressSink* progress = nullptr;  // only the local provider reports through it
  std::optional<std::string> encoded;  // a 16 kHz mono 16-bit PCM WAV file
  // For providers that take samples: the job's own decoded 16 kHz samples,
  // lent without a copy (an hour is 230 MB).
  std::optional<std::span<const float>> samples;
  int64_t duration_ms = 0;
  std::optional<std::string> language;
  std::optional<std::string> prompt;  // none when empty
  // Set when the upload may have reached the service (a connection was
  // made), so the job knows whether its usage entry stands for anything.
  bool* may_have_sent = nullptr;
};

struct TranscriptChunk {
  std::string text;  // the whole transcript of the piece, trimmed
  std::vector<TranscriptLine> lines;
  std::optional<std::string> language;
  bool operator==(const TranscriptChunk&) const = default;
};

// The job calls consent_error before anything is sent, resolve_model before
// every operation that takes a model, prepare_model once before the first
// piece, then transcribe_chunk once per piece in order. Providers hold no
// locks and may be called from any thread.
class TranscriptionProvider {
 public:
  virtual ~TranscriptionProvider() = default;
  virtual const ProviderInfo& provider_info() const = 0;
  // The error that forbids sending this source's audio, or none.
  virtual std::optional<AppError> consent_error(const store::Source& source) const = 0;
  virtual Status check_credential() = 0;
  virtual std::optional<store::ProcessedBy> usage_record(const std::string& model,
                                                         std::optional<int64_t> duration_ms) const = 0;
  virtual Result<std::string> resolve_model(const std::optional<std::string>& requested,
                                            const CancelFlag& cancel) = 0;
  virtual Status prepare_model(const std::string& model, ProgressSink& progress,
                               const CancelFlag& cancel) = 0;
  virtual Result<TranscriptChunk> transcribe_chunk(const TranscribeRequest& request) = 0;
};

}  // namespace bm::audio
