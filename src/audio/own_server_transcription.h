// Transcription on a speech server the user runs (any server with an
// OpenAI-compatible /audio/transcriptions route): a fresh client per request
// that follows no redirect, the key bound to the server's address (optional),
// consent by where the server lives, and a reply read to at most 8 MiB.
// Every message names the server by its host and port, never by its key.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "audio/transcription_provider.h"
#include "store/endpoints.h"
#include "store/secrets.h"
#include "store/settings.h"

namespace bm::audio {

class OwnServerTranscriptionProvider final : public TranscriptionProvider {
 public:
  OwnServerTranscriptionProvider(store::ModelEndpoint endpoint, store::endpoints::EndpointAddress address,
                                 std::shared_ptr<store::SecretStore> secrets);

  const ProviderInfo& provider_info() const override;
  // A server on this machine takes the source's own_server_transcribe
  // switch; one on the network or the internet its cloud_transcribe switch.
  std::optional<AppError> consent_error(const store::Source& source) const override;
  // A stored key must be readable for this address; none stored is fine.
  Status check_credential() override;
  // "server:{authority}", "audio", "transcribe", no units.
  std::optional<store::ProcessedBy> usage_record(const std::string& model,
                                                 std::optional<int64_t> duration_ms) const override;
  // The requested model, else the server's speech model, trimmed.
  Result<std::string> resolve_model(const std::optional<std::string>& requested, const CancelFlag& cancel) override;
  Status prepare_model(const std::string& model, ProgressSink& progress, const CancelFlag& cancel) override;
  Result<TranscriptChunk> transcribe_chunk(const TranscribeRequest& request) override;

 private:
  store::ModelEndpoint endpoint_;
  store::endpoints::EndpointAddress address_;
  std::shared_ptr<store::SecretStore> secrets_;
  std::string label_;  // "Your server at {authority}"
};

}  // namespace bm::audio
