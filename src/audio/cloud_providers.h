// The cloud transcription back ends: OpenAI and Groq (one OpenAI-style
// multipart upload, differing in address, key, model choice and reply
// format) and Deepgram (the WAV as the raw body, options in the query, the
// only service that labels speakers). They hold no state of their own: the
// key is read from the keyring for every request and dropped after it, and
// every request goes through the process's shared client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/cloud_addresses.h"
#include "audio/provider_requests.h"
#include "audio/transcription_provider.h"
#include "core/json.h"
#include "store/secrets.h"

namespace bm::audio {

// What the three services share: the cloud consent switch, the vendor's key,
// the ledger entry with audio seconds, and nothing to prepare.
class CloudTranscriptionProvider : public TranscriptionProvider {
 public:
  CloudTranscriptionProvider(TranscribeProviderKind kind, std::shared_ptr<store::SecretStore> secrets);
  const ProviderInfo& provider_info() const override { return info_; }
  std::optional<AppError> consent_error(const store::Source& source) const override;
  Status check_credential() override;
  std::optional<store::ProcessedBy> usage_record(const std::string& model,
                                                 std::optional<int64_t> duration_ms) const override;
  Status prepare_model(const std::string& model, ProgressSink& progress, const CancelFlag& cancel) override;

 protected:
  store::Vendor vendor() const { return *info_.vendor; }
  Result<std::string> read_key() const { return store::read_secret(*secrets_, vendor()); }

 private:
  const ProviderInfo& info_;
  std::shared_ptr<store::SecretStore> secrets_;
};

class OpenAiTranscriptionProvider final : public CloudTranscriptionProvider {
 public:
  OpenAiTranscriptionProvider(std::shared_ptr<store::SecretStore> secrets, std::string base_url);
  // The requested model trimmed; without one, the best transcription model
  // the account lists at /v1/models.
  Result<std::string> resolve_model(const std::optional<std::string>& requested, const CancelFlag& cancel) override;
  Result<TranscriptChunk> transcribe_chunk(const TranscribeRequest& request) override;

 private:
  std::string base_url_;
};

class GroqTranscriptionProvider final : public CloudTranscriptionProvider {
 public:
  GroqTranscriptionProvider(std::shared_ptr<store::SecretStore> secrets, std::string base_url);
  Result<std::string> resolve_model(const std::optional<std::string>& requested, const CancelFlag& cancel) override;
  Result<TranscriptChunk> transcribe_chunk(const TranscribeRequest& request) override;

 private:
  std::string base_url_;
};

class DeepgramTranscriptionProvider final : public CloudTranscriptionProvider {
 public:
  DeepgramTranscriptionProvider(std::shared_ptr<store::SecretStore> secrets, std::string base_url);
  Result<std::string> resolve_model(const std::optional<std::string>& requested, const CancelFlag& cancel) override;
  Result<TranscriptChunk> transcribe_chunk(const TranscribeRequest& request) override;

 private:
  std::string base_url_;
};

// How well an OpenAI model id suits transcription (ASCII case ignored):
// 3 for "transcribe", 2 for "transcribe" with "mini", 1 for ids starting
// with "whisper"; none for any other model.
std::optional<int> model_rank(std::string_view id);

// The account's best transcription model from a /v1/models reply: the
// highest rank, ties to the byte-wise first id, returned as listed.
Result<std::string> best_openai_model(const Json& reply);

// Before a cloud upload reads its key: Cancelled when the flag is set, Msg
// "{service} needs an encoded chunk to upload." without a chunk.
Status upload_ready(store::Vendor vendor, const TranscribeRequest& request);

// A send that reached no reply (Http) becomes Msg "Could not reach
// {service}: {the client's text}"; the reply readers' sentences and a cancel
// pass through.
AppError unreachable_error(store::Vendor vendor, AppError error);
// The reply's JSON once its status is a success: provider_error_text for a
// rejected request, unreadable_reply_error for a body that is not JSON.
Result<Json> successful_reply_json(store::Vendor vendor, const ProviderReply& reply);

// A Deepgram /v1/listen reply as transcript lines: its utterances, else its
// words grouped by speaker, else the whole transcript as one line.
Result<TranscriptChunk> parse_deepgram_reply(const Json& reply, int64_t duration_ms);

}  // namespace bm::audio
