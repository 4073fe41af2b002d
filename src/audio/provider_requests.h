// What the cloud and own-server transcription back ends share around one
// request: the upload parts, sending and reading a reply to its size caps,
// reading an OpenAI-style transcription reply, the consent rule of the cloud
// services, the model fallback and the usage entry of the processing ledger.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/transcription_provider.h"
#include "core/json.h"
#include "net/http_client.h"

namespace bm::audio {

// A success reply past this is refused unread; an error reply is read only
// this far (its first words are all an error text shows).
inline constexpr uint64_t kReplyBytes = 16u << 20;
inline constexpr uint64_t kErrorReplyBytes = 65'536;

// The file part every upload sends first: "file", "audio.wav", "audio/wav".
net::FormPart wav_upload_part(std::string wav);
net::FormPart text_form_part(std::string name, std::string value);

// The request's cancel question for a job's flag (none without a flag): a
// set flag ends the upload or the wait for the reply within one poll.
std::function<bool()> cancel_hook(const CancelFlag& cancel);

// The parts of an OpenAI-style upload, in order: the WAV, model,
// response_format, then language and the prompt's tail when there are any.
std::vector<net::FormPart> transcription_form(const TranscribeRequest& request, std::string_view response_format);

// "----Brindlemoor" and a fresh version-4 UUID as 32 hexadecimal digits.
std::string upload_boundary();
// The request's body becomes the form under a fresh upload_boundary.
Status set_upload_form(net::Request& request, std::vector<net::FormPart> parts);

struct ProviderReply {
  int status = 0;
  std::string body;  // empty when it could not be read
};

// Sends on the client. Nothing sent or no head is the client's Http error
// (callers word it as their service being unreachable); a success body past
// 16 MiB is unreadable_reply_error "the reply was larger than 16 MB"; a body
// that broke off counts as empty. `may_have_sent`, when given, is set once a
// connection was made (and left as it was otherwise).
Result<ProviderReply> send_provider_request(const net::HttpClient& client, const net::Request& request,
                                            store::Vendor vendor, bool* may_have_sent = nullptr);

// A reply's time in seconds as whole milliseconds, halves away from zero;
// none or anything that is not a number is 0.
int64_t seconds_to_ms(const Json* seconds);

// Reads an OpenAI-style reply (json or verbose_json): none when it is not an
// object with a string "text". Segments with text become lines; without any,
// non-empty text becomes one line over the whole piece.
std::optional<TranscriptChunk> parse_transcription_json(const Json& reply, int64_t duration_ms);
// The same, with unreadable_reply_error (the reply as compact JSON) when it fails.
Result<TranscriptChunk> parse_openai_reply(store::Vendor vendor, const Json& reply, int64_t duration_ms);

// The requested model trimmed, or the default when nothing is left.
std::string model_or_default(const std::optional<std::string>& requested, std::string_view fallback);

// The cloud rule: none when the source lets its audio go to cloud
// transcription, else TranscriptionConsentRequired {vendor display name,
// source display name}. A provider without a vendor needs no consent.
std::optional<AppError> cloud_consent_error(const ProviderInfo& info, const store::Source& source);

// The ledger entry of work sent to the provider's vendor (none without one):
// purpose "transcribe", stamped now; with a duration, its whole seconds
// rounded up as "audio-seconds".
std::optional<store::ProcessedBy> build_usage_record(const ProviderInfo& info, const std::string& model,
                                                     std::optional<int64_t> duration_ms);

}  // namespace bm::audio
