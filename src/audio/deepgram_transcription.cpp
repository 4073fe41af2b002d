// Deepgram transcription: the WAV as the raw body of a /v1/listen request,
// and its reply read as lines with speakers and confidences.
#include <limits>

#include <fmt/format.h>

#include "audio/cloud_providers.h"
#include "audio/cloud_voice.h"
#include "audio/provider_errors.h"
#include "net/shared_client.h"
#include "store/text_trim.h"

namespace bm::audio {

namespace {

// A missing member, a non-string and a blank string all come back empty, so callers need a single
// test to skip an item without text.
std::string trimmed_string(const Json* v) {
  if (!v || !v->is_string()) return {};
  return std::string(store::trim_unicode_space(v->get_ref<const std::string&>()));
}

// The number is used as it stands, so speaker 0 is "Speaker 0". Integers beyond int64, fractions
// and other types count as no speaker, which also groups words: two without a speaker compare
// equal.
std::optional<std::string> speaker_of(const Json& item) {
  const Json* s = json_member(item, "speaker");
  if (!s || !s->is_number_integer()) return std::nullopt;
  if (s->is_number_unsigned()) {
    uint64_t u = s->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return fmt::format("Speaker {}", u);
  }
  return fmt::format("Speaker {}", s->get<int64_t>());
}

std::optional<float> confidence_of(const Json& item) {
  const Json* c = json_member(item, "confidence");
  if (!c || !c->is_number()) return std::nullopt;
  return static_cast<float>(c->get<double>());
}

// Consecutive words of one speaker (or of none) make one line; its
// confidence is the mean of the confidences its words carry.
std::vector<TranscriptLine> lines_from_words(const Json& words) {
  std::vector<TranscriptLine> lines;
  // Running total and count for the last line only; they restart whenever a line is opened.
  // Averaging from the total avoids weighting later words more, as averaging the previous mean
  // would.
  double sum = 0;
  size_t count = 0;
  for (const Json& word : words) {
    if (!word.is_object()) continue;
    const Json* text = json_member(word, "punctuated_word");
    // The plain word is used only when the punctuated member is absent. One that is present but
    // blank drops the word, which neither ends the current line nor moves its end time.
    if (!text) text = json_member(word, "word");
    std::string t = trimmed_string(text);
    if (t.empty()) continue;
    auto speaker = speaker_of(word);
    auto confidence = confidence_of(word);
    int64_t start = seconds_to_ms(json_member(word, "start"));
    int64_t end = seconds_to_ms(json_member(word, "end"));
    if (!lines.empty() && lines.back().speaker == speaker) {
      TranscriptLine& line = lines.back();
      line.end_ms = end;
      line.text += ' ';
      line.text += t;
      // A word without a confidence still extends the text and the end time but stays out of the
      // mean: 0.9, none and 0.7 give 1.6 / 2 = 0.8. If the line's first word had none, the line
      // gets its confidence from the first word that does.
      if (confidence) {
        sum += *confidence;
        ++count;
        line.confidence = static_cast<float>(sum / static_cast<double>(count));
      }
      continue;
    }
    sum = confidence.value_or(0.0f);
    count = confidence ? 1 : 0;
    lines.push_back({std::move(t), std::move(speaker), confidence, start, end});
  }
  return lines;
}

}  // namespace

// Takes lines from the most detailed source that yields any: utterances, then words, then the
// whole transcript as one line. The chunk's text is the transcript in every case. Times are passed
// on as the reply gives them, with no offset added.
Result<TranscriptChunk> parse_deepgram_reply(const Json& reply, int64_t duration_ms) {
  // Each path is tested with contains first, because at() would throw on a missing step; a gap
  // anywhere leaves a null that reaches the one error below.
  const Json* channel = reply.contains(Json::json_pointer("/results/channels/0"))
                            ? &reply.at(Json::json_pointer("/results/channels/0"))
                            : nullptr;
  const Json* alternative = channel && channel->contains(Json::json_pointer("/alternatives/0"))
                                ? &channel->at(Json::json_pointer("/alternatives/0"))
                                : nullptr;
  const Json* transcript = alternative ? json_member(*alternative, "transcript") : nullptr;
  // Only a missing or non-string transcript is an error. An empty one is a valid reply, and
  // without utterances or words it gives a chunk with no lines.
  if (!transcript || !transcript->is_string())
    return fail(unreadable_reply_error(store::Vendor::Deepgram, json_text(reply)));

  TranscriptChunk chunk;
  chunk.text = trimmed_string(transcript);
  // channel cannot be null here: a transcript was found, and it is reached only through the
  // channel and its first alternative.
  if (const Json* lang = json_member(*channel, "detected_language"); lang && lang->is_string())
    chunk.language = lang->get<std::string>();

  if (reply.contains(Json::json_pointer("/results/utterances"))) {
    const Json& utterances = reply.at(Json::json_pointer("/results/utterances"));
    if (utterances.is_array())
      for (const Json& u : utterances) {
        if (!u.is_object()) continue;
        std::string text = trimmed_string(json_member(u, "transcript"));
        if (text.empty()) continue;
        chunk.lines.push_back({std::move(text), speaker_of(u), confidence_of(u), seconds_to_ms(json_member(u, "start")),
                               seconds_to_ms(json_member(u, "end"))});
      }
  }
  // Tests the lines and not the presence of utterances, so a list that is empty or holds only
  // blank texts falls through to the words as well.
  if (chunk.lines.empty())
    if (const Json* words = json_member(*alternative, "words"); words && words->is_array())
      chunk.lines = lines_from_words(*words);
  // Without finer timing the line spans the whole chunk, from 0 to its duration, with a negative
  // duration taken as 0. The text is copied because chunk.text is still returned.
  if (chunk.lines.empty() && !chunk.text.empty())
    chunk.lines.push_back(
        {chunk.text, std::nullopt, confidence_of(*alternative), 0, std::max<int64_t>(0, duration_ms)});
  return chunk;
}

DeepgramTranscriptionProvider::DeepgramTranscriptionProvider(std::shared_ptr<store::SecretStore> secrets,
                                                             std::string base_url)
    : CloudTranscriptionProvider(TranscribeProviderKind::Deepgram, std::move(secrets)),
      base_url_(std::move(base_url)) {}

Result<std::string> DeepgramTranscriptionProvider::resolve_model(const std::optional<std::string>& requested,
                                                                 const CancelFlag&) {
  return model_or_default(requested, provider_info().default_model);
}

Result<TranscriptChunk> DeepgramTranscriptionProvider::transcribe_chunk(const TranscribeRequest& request) {
  // The request check and the key come first, so a failure of either returns before anything is
  // sent.
  BM_TRY_STATUS(upload_ready(vendor(), request));
  BM_TRY(std::string key, read_key());
  net::Request req = deepgram_endpoint(base_url_, "/v1/listen", key);
  req.add_query("model", request.model)
      .add_query("smart_format", "true")
      .add_query("punctuate", "true")
      .add_query("diarize", "true")
      .add_query("utterances", "true");
  // An absent and an empty language both mean detection. Exactly one of the two parameters is
  // sent, and the language found comes back as detected_language, which parse_deepgram_reply
  // stores in the chunk.
  if (request.language && !request.language->empty())
    req.add_query("language", *request.language);
  else
    req.add_query("detect_language", "true");
  req.add_header("Content-Type", "audio/wav");
  req.body = *request.encoded;
  req.cancelled = cancel_hook(request.cancel);
  auto reply = send_provider_request(net::shared_http_client(), req, vendor(), request.may_have_sent);
  if (!reply) return fail(unreachable_error(vendor(), std::move(reply).error()));
  // Looks at the flag again once the reply is in: a cancel raised meanwhile wins, and the reply is
  // dropped without being parsed, even if it was an error from the service.
  if (is_cancelled(request.cancel)) return fail(AppError::cancelled());
  BM_TRY(Json value, successful_reply_json(vendor(), *reply));
  return parse_deepgram_reply(value, request.duration_ms);
}

}  // namespace bm::audio
