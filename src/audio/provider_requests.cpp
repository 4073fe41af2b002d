// Request plumbing shared by the transcription back ends.
#include "audio/provider_requests.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "audio/language_codes.h"
#include "audio/provider_errors.h"
#include "audio/upload_pieces.h"
#include "core/clock.h"
#include "core/ids.h"
#include "net/multipart.h"
#include "store/text_trim.h"

namespace bm::audio {

// Holds the steps that surround one upload: building the form, sending it, and turning the reply
// into lines with times. transcription_form makes the parts, set_upload_form puts them into the
// request, send_provider_request returns status and body, and parse_openai_reply reads the parsed
// JSON. Consent and usage are separate functions driven by the provider's record; both do nothing
// when it has no vendor.
int64_t seconds_to_ms(const Json* v) {
  if (!v || !v->is_number()) return 0;
  double ms = v->get<double>() * 1000.0;
  // NaN would slip past both range checks below, and converting it to an integer is undefined.
  if (std::isnan(ms)) return 0;
  constexpr double kMax = 9.2e18;  // inside int64 either way
  if (ms >= kMax) return static_cast<int64_t>(kMax);
  if (ms <= -kMax) return -static_cast<int64_t>(kMax);
  // Rounds halves away from zero: 0.0625 s is 62.5 ms and becomes 63, and -0.0625 s becomes -63.
  return static_cast<int64_t>(std::round(ms));
}

net::FormPart wav_upload_part(std::string wav) {
  net::FormPart part;
  part.name = "file";
  part.data = std::move(wav);
  part.filename = "audio.wav";
  part.content_type = "audio/wav";
  return part;
}

net::FormPart text_form_part(std::string name, std::string value) {
  net::FormPart part;
  part.name = std::move(name);
  part.data = std::move(value);
  return part;
}

std::vector<net::FormPart> transcription_form(const TranscribeRequest& request, std::string_view response_format) {
  std::vector<net::FormPart> form;
  // The request must already hold its encoded WAV, since it is dereferenced unchecked. The audio
  // is copied, so the request can be used again for another attempt.
  form.push_back(wav_upload_part(*request.encoded));
  form.push_back(text_form_part("model", request.model));
  form.push_back(text_form_part("response_format", std::string(response_format)));
  if (request.language && !request.language->empty()) form.push_back(text_form_part("language", *request.language));
  if (request.prompt) {
    std::string tail = prompt_tail(*request.prompt);
    if (!tail.empty()) form.push_back(text_form_part("prompt", std::move(tail)));
  }
  return form;
}

// Gives 15 + 32 = 47 characters, within the 70 that multipart boundaries may have.
std::string upload_boundary() {
  // A version-4 UUID's 32 hexadecimal digits, without its hyphens.
  std::string out = "----Brindlemoor";
  for (char c : uuid_v4())
    if (c != '-') out += c;
  return out;
}

Status set_upload_form(net::Request& request, std::vector<net::FormPart> parts) {
  // A boundary that happens to occur in the audio is drawn again.
  for (int attempt = 0;; ++attempt) {
    const std::string boundary = upload_boundary();
    bool inside = false;
    for (const auto& p : parts) inside |= p.data.find(boundary) != std::string::npos;
    // At most four boundaries are drawn. The fourth is used whatever the search said, so the loop
    // always ends.
    if (!inside || attempt == 3) return net::set_multipart_body(request, std::move(parts), boundary);
  }
}

// Without a flag the result is an empty function, not one that answers false, so it must be tested
// before it is called directly.
std::function<bool()> cancel_hook(const CancelFlag& cancel) {
  if (!cancel) return {};
  return [cancel] { return cancel->load(); };
}

Result<ProviderReply> send_provider_request(const net::HttpClient& client, const net::Request& request,
                                            store::Vendor vendor, bool* may_have_sent) {
  net::SendReport report;
  auto fetched = client.fetch_capped(request, kReplyBytes, kErrorReplyBytes, &report);
  // Noted before the next line can return early, because a failed send is exactly when the caller
  // needs to know whether the request may have gone out.
  if (may_have_sent && report.request_may_have_left) *may_have_sent = true;
  BM_TRY(net::CappedReply reply, std::move(fetched));
  bool success = reply.status() >= 200 && reply.status() <= 299;
  // Only a success reply is refused for its size. An error reply that hits its smaller cap goes on
  // with the part that was read, as that is enough for an error text.
  if (success && reply.over_limit)
    return fail(unreadable_reply_error(vendor, "the reply was larger than 16 MiB"));
  ProviderReply out;
  out.status = reply.status();
  if (!reply.body_error) out.body = std::move(reply.body);
  // Statuses outside 200 to 299 are returned as ordinary replies, so the caller has to check the
  // status before parsing the body.
  return out;
}

std::optional<TranscriptChunk> parse_transcription_json(const Json& reply, int64_t duration_ms) {
  if (!reply.is_object()) return std::nullopt;
  const Json* text = json_member(reply, "text");
  if (!text || !text->is_string()) return std::nullopt;
  TranscriptChunk chunk;
  chunk.text = std::string(store::trim_unicode_space(text->get_ref<const std::string&>()));
  if (const Json* lang = json_member(reply, "language"); lang && lang->is_string()) {
    // Sent back with the next piece, so it must be the code the request takes.
    chunk.language = iso639_1_code(store::trim_unicode_space(lang->get_ref<const std::string&>()));
  }
  if (const Json* segments = json_member(reply, "segments"); segments && segments->is_array()) {
    for (const Json& seg : *segments) {
      if (!seg.is_object()) continue;
      const Json* t = json_member(seg, "text");
      std::string_view line = t && t->is_string() ? store::trim_unicode_space(t->get_ref<const std::string&>())
                                                  : std::string_view();
      // Blank segments are dropped. If that leaves no lines, the fallback after the loop still
      // keeps the text.
      if (line.empty()) continue;
      // Times are converted from seconds: a segment " Hi " from 1.5 to 2 becomes the line "Hi"
      // from 1500 to 2000 ms. A missing time becomes 0.
      chunk.lines.push_back({std::string(line), std::nullopt, std::nullopt,
                             seconds_to_ms(json_member(seg, "start")), seconds_to_ms(json_member(seg, "end"))});
    }
  }
  // A negative duration is raised to 0 so the line cannot end before it starts.
  if (chunk.lines.empty() && !chunk.text.empty())
    chunk.lines.push_back({chunk.text, std::nullopt, std::nullopt, 0, std::max<int64_t>(0, duration_ms)});
  return chunk;
}

Result<TranscriptChunk> parse_openai_reply(store::Vendor vendor, const Json& reply, int64_t duration_ms) {
  if (auto chunk = parse_transcription_json(reply, duration_ms)) return std::move(*chunk);
  // The parsed reply is written out again as JSON text, so the error can show its beginning after
  // redaction.
  return fail(unreadable_reply_error(vendor, json_text(reply)));
}

std::string model_or_default(const std::optional<std::string>& requested, std::string_view fallback) {
  // A request of only blanks trims to nothing and takes the fallback, just like a missing one.
  auto trimmed = requested ? store::trim_unicode_space(*requested) : std::string_view();
  return std::string(trimmed.empty() ? fallback : trimmed);
}

std::optional<AppError> cloud_consent_error(const ProviderInfo& info, const store::Source& source) {
  if (!info.vendor || source.cloud_transcribe) return std::nullopt;
  return AppError::transcription_consent_required(std::string(store::vendor_display_name(*info.vendor)),
                                                  source.display_name);
}

std::optional<store::ProcessedBy> build_usage_record(const ProviderInfo& info, const std::string& model,
                                                     std::optional<int64_t> duration_ms) {
  if (!info.vendor) return std::nullopt;
  store::ProcessedBy entry;
  entry.vendor = std::string(store::vendor_id(*info.vendor));
  entry.payload = info.payload.value_or("audio");
  entry.purpose = "transcribe";
  entry.at = unix_millis_now();
  entry.model = model;
  // For example, 61,200 ms gives 62,199 / 1000 = 62 seconds, and exactly 1,000 ms stays 1. Without
  // a duration, units and unit_kind are left unset.
  if (duration_ms) {
    // Ceiling of whole seconds; a negative duration counts as none sent.
    entry.units = std::max<int64_t>(0, (*duration_ms + 999) / 1000);
    entry.unit_kind = "audio-seconds";
  }
  return entry;
}

}  // namespace bm::audio
