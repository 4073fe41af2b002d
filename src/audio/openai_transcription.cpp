// OpenAI and Groq transcription, and what the three cloud services share.
#include <algorithm>

#include <fmt/format.h>

#include "audio/cloud_providers.h"
#include "audio/provider_catalogue.h"
#include "audio/provider_errors.h"
#include "audio/provider_requests.h"
#include "audio/upload_pieces.h"
#include "core/utf8.h"
#include "net/shared_client.h"
#include "store/text_trim.h"

namespace bm::audio {

namespace {

// Uploads encoded audio chunks to OpenAI or Groq and turns the JSON replies into transcript
// chunks. Each provider's transcribe_chunk checks the request with upload_ready, reads the key,
// then hands its own address and reply format to openai_style_transcribe, which sends the form and
// passes the reply through the shared status and JSON checks. The model is chosen beforehand by
// resolve_model: OpenAI may ask the account for its list, while Groq falls back on the catalogue.
// The base class holds the catalogue entry and the secret store that both providers use.
std::string_view display_name(store::Vendor vendor) { return store::vendor_display_name(vendor); }

// One multipart upload to an OpenAI-style /audio/transcriptions address.
Result<TranscriptChunk> openai_style_transcribe(store::Vendor vendor, const std::string& url,
                                                std::string_view response_format, const std::string& key,
                                                const TranscribeRequest& request) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.add_header("Authorization", "Bearer " + key, true);
  BM_TRY_STATUS(set_upload_form(req, transcription_form(request, response_format)));
  req.cancelled = cancel_hook(request.cancel);
  auto reply = send_provider_request(net::shared_http_client(), req, vendor, request.may_have_sent);
  if (!reply) return fail(unreachable_error(vendor, std::move(reply).error()));
  // A cancel that came in while the reply was arriving still wins: the reply is dropped unparsed
  // and the caller sees a cancel, not a transcript.
  if (is_cancelled(request.cancel)) return fail(AppError::cancelled());
  BM_TRY(Json value, successful_reply_json(vendor, *reply));
  return parse_openai_reply(vendor, value, request.duration_ms);
}

}  // namespace

// The checks before the key is read: a cancel, then the chunk to upload.
Status upload_ready(store::Vendor vendor, const TranscribeRequest& request) {
  // The cancel is tested first, so a cancelled request reports the cancel even when it has no
  // chunk either.
  if (is_cancelled(request.cancel)) return fail(AppError::cancelled());
  if (!request.encoded)
    return fail(AppError::msg(fmt::format("{} needs an encoded chunk to upload.", display_name(vendor))));
  return {};
}

namespace {

}  // namespace

// Shared by the three cloud services.

// A send that reached no reply is the service being unreachable; the reply
// readers' own sentences and a cancel pass through.
AppError unreachable_error(store::Vendor vendor, AppError error) {
  if (!error.is(ErrorKind::Http)) return error;
  return AppError::msg(fmt::format("Could not reach {}: {}", display_name(vendor), error.text()));
}

// The reply as JSON after its status was checked.
Result<Json> successful_reply_json(store::Vendor vendor, const ProviderReply& reply) {
  // The status is judged before the body is parsed, because an error reply need not be JSON. 200
  // to 299 pass; a 302 or a 401 becomes the provider's error text.
  if (reply.status < 200 || reply.status > 299) return fail(provider_error_text(vendor, reply.status, reply.body));
  // A repeated key does not make the reply unreadable; the last one counts, so
  // {"text":"a","text":"b"} reads as "b".
  auto parsed = parse_json_strict(reply.body, {.all_duplicates_keep_last = true});
  if (!parsed) return fail(unreadable_reply_error(vendor, reply.body));
  return std::move(*parsed);
}


// The kind selects the catalogue entry, which later decides the consent check and fills the usage
// record.
CloudTranscriptionProvider::CloudTranscriptionProvider(TranscribeProviderKind kind,
                                                       std::shared_ptr<store::SecretStore> secrets)
    : info_(provider_info_for(kind)), secrets_(std::move(secrets)) {}

std::optional<AppError> CloudTranscriptionProvider::consent_error(const store::Source& source) const {
  return cloud_consent_error(info_, source);
}

// Reading the key and dropping it shows that one can be read. No request is made, so whether the
// service accepts the key is not known until the first call.
Status CloudTranscriptionProvider::check_credential() {
  BM_TRY(std::string key, read_key());
  (void)key;
  return {};
}

std::optional<store::ProcessedBy> CloudTranscriptionProvider::usage_record(const std::string& model,
                                                                           std::optional<int64_t> duration_ms) const {
  return build_usage_record(info_, model, duration_ms);
}

// The model runs on the service, so there is nothing to fetch or load here and the call succeeds
// at once.
Status CloudTranscriptionProvider::prepare_model(const std::string&, ProgressSink&, const CancelFlag&) { return {}; }

// OpenAI.

std::optional<int> model_rank(std::string_view id) {
  // A higher rank is preferred and case is ignored: "gpt-4o-transcribe" gives 3,
  // "gpt-4o-mini-transcribe" 2 and "whisper-1" 1. An id such as "gpt-4o" has no rank and is never
  // chosen.
  std::string lower = ascii_lower(id);
  if (lower.find("transcribe") != std::string::npos) return lower.find("mini") != std::string::npos ? 2 : 3;
  if (lower.starts_with("whisper")) return 1;
  return std::nullopt;
}

// Scans the list once and keeps the best id so far. A reply without a "data" array is an error,
// but single entries that are not objects or lack a text id are skipped, so one odd entry does not
// spoil the choice.
Result<std::string> best_openai_model(const Json& reply) {
  if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array())
    return fail(unreadable_reply_error(store::Vendor::Openai, json_text(reply)));
  std::optional<std::string> best;
  int best_rank = 0;
  for (const Json& model : reply["data"]) {
    if (!model.is_object()) continue;
    auto id = model.find("id");
    if (id == model.end() || !id->is_string()) continue;
    const auto& text = id->get_ref<const std::string&>();
    auto rank = model_rank(text);
    if (!rank) continue;
    // Equal ranks go to the id that sorts first, which makes the choice independent of the order
    // of the list: of "gpt-4o-transcribe" and "gpt-4o-transcribe-diarize", both rank 3, the
    // shorter wins. best_rank is compared only once `best` is set, so its starting 0 has no
    // effect.
    if (!best || *rank > best_rank || (*rank == best_rank && text < *best)) {
      best = text;
      best_rank = *rank;
    }
  }
  // Reached for an empty list as well as for one where no id has a rank.
  if (!best)
    return fail(AppError::msg(
        "This OpenAI account exposes no transcription model. Check the key's project permissions, or choose "
        "another provider."));
  return *best;
}

OpenAiTranscriptionProvider::OpenAiTranscriptionProvider(std::shared_ptr<store::SecretStore> secrets,
                                                         std::string base_url)
    : CloudTranscriptionProvider(TranscribeProviderKind::Openai, std::move(secrets)), base_url_(std::move(base_url)) {}

// A requested model is trimmed and returned as it is, without a key, a request or a check that the
// account offers it. A blank one counts as not requested, and only then is the account's list
// fetched and ranked.
Result<std::string> OpenAiTranscriptionProvider::resolve_model(const std::optional<std::string>& requested,
                                                               const CancelFlag& cancel) {
  if (requested) {
    auto trimmed = store::trim_unicode_space(*requested);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (is_cancelled(cancel)) return fail(AppError::cancelled());
  BM_TRY(std::string key, read_key());
  net::Request req = net::Request::get(base_url_ + "/v1/models");
  req.add_header("Authorization", "Bearer " + key, true);
  req.cancelled = cancel_hook(cancel);
  auto reply = send_provider_request(net::shared_http_client(), req, vendor());
  if (!reply) return fail(unreachable_error(vendor(), std::move(reply).error()));
  BM_TRY(Json value, successful_reply_json(vendor(), *reply));
  return best_openai_model(value);
}

// The request is checked before the key is read, so a cancelled or chunkless request does not
// touch the secret store.
Result<TranscriptChunk> OpenAiTranscriptionProvider::transcribe_chunk(const TranscribeRequest& request) {
  BM_TRY_STATUS(upload_ready(vendor(), request));
  BM_TRY(std::string key, read_key());
  // Only the whisper models give timed segments; the newer ones answer text alone.
  bool whisper = ascii_lower(request.model).find("whisper") != std::string::npos;
  // "whisper-1" is sent with verbose_json, "gpt-4o-transcribe" with plain json. For the latter the
  // parser has no segment times to work from, only the text and the request's duration.
  return openai_style_transcribe(vendor(), base_url_ + "/v1/audio/transcriptions", whisper ? "verbose_json" : "json",
                                 key, request);
}

// Groq.

GroqTranscriptionProvider::GroqTranscriptionProvider(std::shared_ptr<store::SecretStore> secrets,
                                                     std::string base_url)
    : CloudTranscriptionProvider(TranscribeProviderKind::Groq, std::move(secrets)), base_url_(std::move(base_url)) {}

// Makes no request, which is why the cancel flag is unused: the requested model is taken, else the
// catalogue's default.
Result<std::string> GroqTranscriptionProvider::resolve_model(const std::optional<std::string>& requested,
                                                             const CancelFlag&) {
  return model_or_default(requested, provider_info().default_model);
}

Result<TranscriptChunk> GroqTranscriptionProvider::transcribe_chunk(const TranscribeRequest& request) {
  BM_TRY_STATUS(upload_ready(vendor(), request));
  BM_TRY(std::string key, read_key());
  // The reply format is fixed here, with no choice by model name as for OpenAI, and the route sits
  // under an extra /openai prefix.
  return openai_style_transcribe(vendor(), base_url_ + "/openai/v1/audio/transcriptions", "verbose_json", key,
                                 request);
}

}  // namespace bm::audio
