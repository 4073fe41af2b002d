// Own-server transcription.
#include "audio/own_server_transcription.h"

#include <fmt/format.h>

#include "audio/provider_catalogue.h"
#include "audio/provider_requests.h"
#include "audio/upload_pieces.h"
#include "core/clock.h"
#include "core/utf8.h"
#include "search/own_server_embedder.h"
#include "store/text_trim.h"

namespace bm::audio {

namespace {

// Transcribes audio chunks on the speech server set up by the user. consent_error and
// resolve_model settle permission and model from the source and the endpoint; transcribe_chunk
// then builds the form, makes a client for that one request, adds a stored key if there is one and
// reads the reply. The endpoint id and the address origin together find the key, and the label
// built at construction names the server in the request and reply errors.
constexpr std::string_view kUndone = "Nothing was transcribed.";

// A client is made for each request because its cancel hook holds that request's own flag.
// Redirects are refused, so the audio and key are not carried on to another address. Connecting
// may take 30 seconds and the whole request 1800, half an hour, as a long chunk can be slow to
// transcribe. A failure to build the client keeps only its text.
Result<net::HttpClient> request_client(const CancelFlag& cancel) {
  net::ClientOptions o;
  o.redirects = net::RedirectPolicy::None;
  o.connect_timeout = std::chrono::seconds(30);
  o.timeout = std::chrono::seconds(1800);
  o.user_agent = "Brindlemoor/0.1";
  o.cancelled = [cancel] { return is_cancelled(cancel); };
  auto client = net::HttpClient::create(std::move(o));
  if (!client) return fail(AppError::msg(client.error().text()));
  return client;
}

}  // namespace

// The label must be built from the member address_, since the parameter has been moved from by
// then. This relies on address_ being declared before label_ in the class.
OwnServerTranscriptionProvider::OwnServerTranscriptionProvider(store::ModelEndpoint endpoint,
                                                               store::endpoints::EndpointAddress address,
                                                               std::shared_ptr<store::SecretStore> secrets)
    : endpoint_(std::move(endpoint)),
      address_(std::move(address)),
      secrets_(std::move(secrets)),
      label_(search::own_server_label(address_)) {}

const ProviderInfo& OwnServerTranscriptionProvider::provider_info() const {
  return provider_info_for(TranscribeProviderKind::OwnServer);
}

// The two switches do not stand in for each other: a loopback server with only cloud_transcribe on
// still answers that consent is required.
std::optional<AppError> OwnServerTranscriptionProvider::consent_error(const store::Source& source) const {
  std::string vendor = fmt::format("your server at {}", address_.authority);
  if (address_.klass == store::endpoints::EndpointClass::Loopback) {
    if (source.own_server_transcribe) return std::nullopt;
    return AppError::own_server_transcription_consent_required(std::move(vendor), source.display_name);
  }
  if (source.cloud_transcribe) return std::nullopt;
  return AppError::transcription_consent_required(std::move(vendor), source.display_name);
}

// An absent key is a success; only a failed read is an error. The value is dropped because
// transcribe_chunk reads it again.
Status OwnServerTranscriptionProvider::check_credential() {
  BM_TRY(std::optional<std::string> key, store::read_endpoint_key(*secrets_, endpoint_.id, address_.origin));
  (void)key;
  return {};
}

// The duration is ignored, so the entry carries no amount. Its time is that of this call.
std::optional<store::ProcessedBy> OwnServerTranscriptionProvider::usage_record(const std::string& model,
                                                                               std::optional<int64_t>) const {
  store::ProcessedBy entry;
  entry.vendor = "server:" + address_.authority;
  entry.payload = "audio";
  entry.purpose = "transcribe";
  entry.at = unix_millis_now();
  entry.model = model;
  return entry;
}

// A blank endpoint model with nothing requested leaves the name empty, and that is refused here,
// before any upload.
Result<std::string> OwnServerTranscriptionProvider::resolve_model(const std::optional<std::string>& requested,
                                                                  const CancelFlag&) {
  std::string model = model_or_default(requested, store::trim_unicode_space(endpoint_.stt_model));
  if (model.empty())
    return fail(AppError::msg(
        "No speech model is set for this server. Type the one it serves in Settings → Transcription."));
  return model;
}

Status OwnServerTranscriptionProvider::prepare_model(const std::string&, ProgressSink&, const CancelFlag&) {
  return {};
}

Result<TranscriptChunk> OwnServerTranscriptionProvider::transcribe_chunk(const TranscribeRequest& request) {
  if (is_cancelled(request.cancel)) return fail(AppError::cancelled());
  if (!request.encoded) return fail(AppError::msg("This server needs an encoded chunk to upload."));
  net::Request req;
  req.method = "POST";
  req.url = address_.connect_url + "/audio/transcriptions";
  BM_TRY_STATUS(set_upload_form(req, transcription_form(request, "verbose_json")));
  BM_TRY(net::HttpClient client, request_client(request.cancel));
  // The key is released only for the address it was saved for.
  BM_TRY(std::optional<std::string> key, store::read_endpoint_key(*secrets_, endpoint_.id, address_.origin));
  // Without a stored key the request goes out with no authorization, which suits a server that
  // asks for none.
  if (key) search::add_bearer_key(req, *key);
  net::SendReport report;
  // The result is held unopened so that the two checks below also run when the read failed.
  // Returning its error at once would skip the sent mark and report a cancel as a transfer error.
  auto read = search::read_reply_body(client, req, label_, kUndone, &report);
  // The mark is only ever raised, so a true left by an earlier attempt stays.
  if (request.may_have_sent && report.request_may_have_left) *request.may_have_sent = true;
  // A transfer ended by the cancel flag is a cancel, whatever the reader made of it.
  if (is_cancelled(request.cancel)) return fail(AppError::cancelled());
  BM_TRY(net::Reply reply, std::move(read));
  if (reply.status() < 200 || reply.status() > 299) return fail(search::server_status_error(label_, reply.head));

  // One message serves three failures: bytes that are not UTF-8, text that is not JSON, and JSON
  // that is not a transcript.
  auto unreadable = [&] {
    return AppError::msg(fmt::format(
        "{}: it answered with something this app could not read as a transcript. Nothing was transcribed. Check "
        "that the speech model id is one this server has.",
        label_));
  };
  if (!utf8_valid(reply.body)) return fail(unreadable());
  // Tested before parsing, so that an empty body, such as that of a 204, gets its own message with
  // the status instead of the unreadable one.
  if (store::trim_unicode_space(reply.body).empty())
    return fail(AppError::msg(
        fmt::format("{}: it answered {} with an empty reply. Nothing was transcribed.", label_, reply.status())));
  auto parsed = parse_json_strict(reply.body, {.all_duplicates_keep_last = true});
  if (!parsed) return fail(unreadable());
  auto chunk = parse_transcription_json(*parsed, request.duration_ms);
  if (!chunk) return fail(unreadable());
  return std::move(*chunk);
}

}  // namespace bm::audio
