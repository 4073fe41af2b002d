// The "local" transcription provider: whisper on this machine behind the
// common provider interface. It resolves the model id, installs the model
// files through the pinned downloader before the first piece, and hands each
// piece's samples to a LocalEngine with the files from the models folder.
// Nothing leaves the machine except the one-time model download.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/model_catalogue.h"
#include "audio/transcription_provider.h"
#include "audio/whisper_engine.h"
#include "net/http_client.h"

namespace bm::audio {

// The id to use: the requested one trimmed, "large-v3-turbo" when none or
// blank; anything but the three catalogue ids (exactly) is refused.
Result<std::string> resolve_whisper_model(const std::optional<std::string>& requested);

// Online processors less two for the rest of the program, at least 1; 4 when
// the count cannot be read.
unsigned whisper_thread_count();
unsigned whisper_thread_count_for(long online_processors);

struct LocalWhisperServices {
  ModelSources sources;
  std::function<Result<std::filesystem::path>()> models_dir;
  const net::HttpClient* client = nullptr;  // for model downloads
  std::function<unsigned()> thread_count = [] { return whisper_thread_count(); };
};

class LocalWhisperProvider final : public TranscriptionProvider {
 public:
  LocalWhisperProvider(std::shared_ptr<LocalEngine> engine, LocalWhisperServices services);

  const ProviderInfo& provider_info() const override;
  std::optional<AppError> consent_error(const store::Source& source) const override;
  Status check_credential() override;
  std::optional<store::ProcessedBy> usage_record(const std::string& model,
                                                 std::optional<int64_t> duration_ms) const override;
  Result<std::string> resolve_model(const std::optional<std::string>& requested, const CancelFlag& cancel) override;
  Status prepare_model(const std::string& model, ProgressSink& progress, const CancelFlag& cancel) override;
  Result<TranscriptChunk> transcribe_chunk(const TranscribeRequest& request) override;

 private:
  std::shared_ptr<LocalEngine> engine_;
  LocalWhisperServices services_;
};

// The provider the program uses: whisper.cpp, the built pins, the data
// directory's models folder and the shared download client. Fails with the
// "not part of this build" text when whisper.cpp was left out.
Result<std::shared_ptr<TranscriptionProvider>> program_local_whisper_provider();

}  // namespace bm::audio
