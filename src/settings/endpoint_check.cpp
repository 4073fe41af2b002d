// The model-server check. Each step keeps its own failure as its outcome and
// the next step runs anyway; only the models listing can fail the whole
// check, and only when nothing else the server does was confirmed.
#include "settings/endpoint_check.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "ask/chat_stream.h"
#include "ask/citations.h"
#include "ask/prompt.h"
#include "ask/providers.h"
#include "audio/provider_requests.h"
#include "audio/upload_pieces.h"
#include "net/http_client.h"
#include "net/status_reason.h"
#include "net/transport_error.h"
#include "search/own_server_embedder.h"
#include "store/text_trim.h"

namespace bm::settings {

namespace {

using store::endpoints::EndpointAddress;

// Probes a model server step by step and turns what it answers into verdicts and sentences for the
// settings view. endpoint_check classifies the address, runs check_model_server on a pool thread
// and waits for the report, which it returns as JSON. The listing, speech, embedding and chat
// steps run in that order, each with a StepBudget of its own, so a slow step takes no time from
// the next. A verdict is true, false or none, and none means that the step could not tell.
constexpr uint64_t kModelsReplyBytes = 8u << 20;
constexpr uint64_t kSpeechReplyBytes = 65'536;

constexpr std::string_view kMeasuringLine = "A measuring line, invented for this check and taken from no note.";
constexpr std::string_view kTestQuestion = "What colour was the door?";
// Written into the test passage and also handed to the citation check. The two must agree, or a
// correct citation would not be matched.
constexpr int64_t kTestChunkId = 1;

// What a verdict rests on: the route's answer to the POST, and to a GET when
// the POST said 404 (a server that answers 404 to everything has no route).
enum class Route { Exists, Missing, Unknown };

bool is_success(int status) { return status >= 200 && status <= 299; }
// These refuse what was sent, which shows that something at the route looked at it, so they count
// as the route existing. Statuses such as 401, 429 or 500 are in neither this group nor the next
// and leave the verdict unknown.
bool refused_test_input(int status) { return status == 400 || status == 413 || status == 415 || status == 422; }
bool refused_method(int status) { return status == 405 || status == 501; }

std::string status_reason(const net::ReplyHead& head) {
  return net::http_status_reason(head).value_or(fmt::format("it answered HTTP {}", head.status));
}

std::string blank_trimmed(std::string_view text) { return std::string(store::trim_unicode_space(text)); }

using Clock = std::chrono::steady_clock;

// One step's whole time, begun when the step begins, and the program's stop:
// the step's requests ask both every few milliseconds, so a server that
// trickles a byte at a time cannot hold a step past its limit.
class StepBudget {
 public:
  // The deadline is fixed here on the steady clock, so changing the system time neither stretches
  // nor shortens a step.
  StepBudget(std::chrono::milliseconds limit, const ModelServerCheckOptions& options)
      : limit_(limit), deadline_(Clock::now() + limit), stopped_(options.stopped) {}
  bool ran_out() const { return Clock::now() >= deadline_; }
  // The default options carry no stop function, and calling an empty std::function throws, so it
  // is tested first.
  bool stop_asked() const { return stopped_ && stopped_(); }
  // Ends a request for either reason. Afterwards the steps ask ran_out alone, because only an
  // expired limit has a sentence of its own in the report.
  bool over() const { return stop_asked() || ran_out(); }
  // The question for a request's cancel hook; the budget must outlive the request.
  std::function<bool()> asker() const {
    return [this] { return over(); };
  }
  // "3 minutes", "30 seconds".
  std::string limit_words() const { return net::duration_words(limit_); }
  // "{label}: {what} did not finish within {limit}"
  std::string ran_out_text(std::string_view label, std::string_view what) const {
    return fmt::format("{}: {} did not finish within {}", label, what, limit_words());
  }

 private:

  std::chrono::milliseconds limit_;
  Clock::time_point deadline_;
  std::function<bool()> stopped_;
};

Result<std::optional<std::string>> endpoint_key(store::SecretStore& secrets, const store::ModelEndpoint& endpoint,
                                                const EndpointAddress& address) {
  return store::read_endpoint_key(secrets, endpoint.id, address.origin);
}

// The ids of a /models reply: the array itself or its "data"; strings and
// objects with a string "id", trimmed, blanks dropped, sorted, unique.
std::vector<std::string> model_ids(const Json& reply) {
  // Stays null for a reply of any other shape, which then gives an empty list and not an error.
  // For example, {"data": ["b", " a ", {"id": "b"}, 7]} gives "a" and "b": the number is skipped
  // and the second "b" is dropped.
  const Json* list = nullptr;
  if (reply.is_array()) {
    list = &reply;
  } else if (reply.is_object()) {
    auto data = reply.find("data");
    if (data != reply.end() && data->is_array()) list = &*data;
  }
  std::vector<std::string> ids;
  if (!list) return ids;
  for (const Json& item : *list) {
    const Json* id = nullptr;
    if (item.is_string()) {
      id = &item;
    } else if (item.is_object()) {
      auto found = item.find("id");
      if (found != item.end() && found->is_string()) id = &*found;
    }
    if (!id) continue;
    std::string trimmed = blank_trimmed(id->get_ref<const std::string&>());
    if (!trimmed.empty()) ids.push_back(std::move(trimmed));
  }
  // std::unique removes only neighbouring equals, so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Result<std::vector<std::string>> list_models(const store::ModelEndpoint& endpoint, const EndpointAddress& address,
                                             store::SecretStore& secrets, std::string_view label,
                                             const ModelServerCheckOptions& options) {
  StepBudget budget(options.request_step_limit, options);
  net::ClientOptions o;
  // Without redirects the request, and the key it may carry, does not follow a reply to another
  // address.
  o.redirects = net::RedirectPolicy::None;
  // The step's budget ends the request; the client's own limits only back it.
  o.connect_timeout = options.request_step_limit + std::chrono::seconds(1);
  // With the default step limit of 30 seconds the client's limits stand at 31, so the budget's
  // hook comes first and the failure gets the budget's wording.
  o.timeout = options.request_step_limit + std::chrono::seconds(1);
  o.user_agent.clear();
  auto client = net::HttpClient::create(std::move(o));
  if (!client) return fail(AppError::msg(fmt::format("{}: {}", label, client.error().text())));
  net::Request req = net::Request::get(address.connect_url + "/models");
  req.cancelled = budget.asker();
  // A key that cannot be read ends the listing before anything is sent. Having no stored key is
  // not an error; the request then goes out without one.
  BM_TRY(std::optional<std::string> key, endpoint_key(secrets, endpoint, address));
  if (key) search::add_bearer_key(req, *key);
  auto reply = client->fetch(req, kModelsReplyBytes);
  // A request ended by the budget also comes back as a failed reply, so the time limit is tested
  // before the transport error, whose text would not name the limit.
  if (!reply && budget.ran_out()) return fail(AppError::msg(budget.ran_out_text(label, "the list of models") + "."));
  if (!reply) return fail(AppError::msg(net::transport_error_text(label, reply.error(), req.url)));
  if (!is_success(reply->status())) return fail(search::server_status_error(label, reply->head));
  // Text that is not valid JSON is refused, but a repeated member is accepted and its last value
  // counts.
  auto parsed = parse_json_strict(reply->body, {.all_duplicates_keep_last = true});
  if (!parsed) return fail(AppError::msg(fmt::format("{}: its list of models is not JSON", label)));
  return model_ids(*parsed);
}

// A second request to a route that answered 404 tells a missing route from a
// server that only refused what it was sent. None: it could not be sent.
std::optional<int> status_of_get(const net::HttpClient& client, const std::string& url,
                                 const std::optional<std::string>& key, const StepBudget& budget) {
  // The caller's budget is used again, so both requests share one limit: if the POST took 25 of 30
  // seconds, this one has 5 left.
  net::Request req = net::Request::get(url);
  req.cancelled = budget.asker();
  if (key) search::add_bearer_key(req, *key);
  auto reply = client.fetch_capped(req, kSpeechReplyBytes, kSpeechReplyBytes);
  // No answer leaves the caller's route Unknown. Treating it as a 404 would turn a dropped
  // connection into a firm "no".
  if (!reply) return std::nullopt;
  return reply->status();
}

// A quarter second of a quiet 220 Hz tone: enough for a server to accept or
// refuse, small enough for a slow one to answer at once.
std::string test_tone_wav() {
  // 4,000 samples at 16,000 a second make the quarter second, which holds 55 whole periods of 220
  // Hz. The factor 0.05 keeps the peak at a twentieth of full scale.
  std::vector<float> samples(4000);
  for (size_t k = 0; k < samples.size(); ++k)
    samples[k] = static_cast<float>(0.05 * std::sin(static_cast<double>(k) * 2.0 * std::numbers::pi * 220.0 / 16000.0));
  return audio::encode_wav_16k_mono(samples);
}

// The "text" member must be a string but may be empty, since a plain tone contains no words to
// transcribe.
bool is_transcript(std::string_view body) {
  auto parsed = parse_json_strict(body, {.all_duplicates_keep_last = true});
  if (!parsed || !parsed->is_object()) return false;
  auto text = parsed->find("text");
  return text != parsed->end() && text->is_string();
}

// Posts the test tone and judges the route mainly by the status; the body is read only on success.
// Whatever goes wrong before the request is sent returns no verdict, with the reason as the note,
// so the later steps still run.
SpeechCheck check_speech(const store::ModelEndpoint& endpoint, store::SecretStore& secrets, std::string_view label,
                         const ModelServerCheckOptions& options) {
  StepBudget budget(options.request_step_limit, options);
  auto address = store::endpoints::classify(endpoint.base_url);
  if (!address) return {std::nullopt, fmt::format("The speech check could not run — {}", address.error().message())};
  auto client = search::build_model_http_client();
  if (!client) return {std::nullopt, fmt::format("The speech check could not start — {}", client.error().message())};

  std::string model = blank_trimmed(endpoint.stt_model);
  if (model.empty()) model = "whisper-1";
  net::Request req;
  req.method = "POST";
  req.url = address->connect_url + "/audio/transcriptions";
  req.cancelled = budget.asker();
  // Framed as every transcription upload is, so a server that reads the
  // program's uploads is judged on the same bytes.
  std::vector<net::FormPart> parts;
  parts.push_back(audio::wav_upload_part(test_tone_wav()));
  parts.push_back(audio::text_form_part("model", std::move(model)));
  parts.push_back(audio::text_form_part("response_format", "verbose_json"));
  if (auto framed = audio::set_upload_form(req, std::move(parts)); !framed)
    return {std::nullopt, fmt::format("The speech check could not start — {}", framed.error().message())};
  auto key = endpoint_key(secrets, endpoint, *address);
  if (!key) return {std::nullopt, key.error().message()};
  // The outer value is the Result, already checked above; this tests the optional inside it. A
  // server with no stored key is asked without one.
  if (*key) search::add_bearer_key(req, **key);

  constexpr std::string_view kUnknown = ". Whether it can transcribe is still unknown.";
  auto reply = client->fetch_capped(req, kSpeechReplyBytes, kSpeechReplyBytes);
  auto ran_out = [&] { return SpeechCheck{std::nullopt, budget.ran_out_text(label, "the transcription test") + std::string(kUnknown)}; };
  // Running out of time shows in two ways: no reply at all, or a reply whose body broke off. Both
  // are caught here, before the transport error or the status is looked at.
  if ((!reply || reply->body_error) && budget.ran_out()) return ran_out();
  if (!reply)
    return {std::nullopt, net::transport_error_text(label, reply.error(), req.url) + std::string(kUnknown)};
  int status = reply->status();
  Route route = Route::Unknown;
  if (status == 404) {
    auto again = status_of_get(*client, req.url, *key, budget);
    // A 404 to both requests means that the route is missing. A 404 to the POST but, say, 405 to
    // the GET means that it exists and the 404 was about the request. With no second answer the
    // route stays Unknown.
    if (again) route = *again == 404 ? Route::Missing : Route::Exists;
  } else if (is_success(status)) {
    // A success status alone proves little, because a server may answer 200 with a web page at any
    // path. Only a complete reply with a transcript counts; otherwise the route stays Unknown.
    if (!reply->body_error && !reply->over_limit && is_transcript(reply->body)) route = Route::Exists;
  } else if (refused_test_input(status)) {
    route = Route::Exists;
  } else if (refused_method(status)) {
    route = Route::Missing;
  }
  switch (route) {
    case Route::Exists:
      return {true, "It answers /audio/transcriptions, so it can transcribe recordings. Set the speech model below."};
    case Route::Missing:
      return {false,
              "It has no /audio/transcriptions, so it cannot transcribe. That is normal: Ollama, LM Studio and "
              "MLX-LM serve chat only. LocalAI, speaches and a whisper.cpp server do speech."};
    case Route::Unknown:
      break;
  }
  // The second request may have used up the time after the POST was answered, so the limit is
  // asked again before the note falls back on the status.
  if (budget.ran_out()) return ran_out();
  return {std::nullopt, fmt::format("{}: {}{}", label, status_reason(reply->head), kUnknown)};
}

// Follows the same path as the speech step but asks for more: an existing route is not enough for
// true, which also needs a vector of an accepted width. The width is reported only together with
// true.
EmbeddingCheck check_embeddings(const store::ModelEndpoint& endpoint, store::SecretStore& secrets,
                                std::string_view label, const ModelServerCheckOptions& options) {
  StepBudget budget(options.request_step_limit, options);
  auto address = store::endpoints::classify(endpoint.base_url);
  if (!address) return {std::nullopt, std::nullopt, "That address cannot be called, so nothing was asked of it."};
  std::string model = blank_trimmed(endpoint.embed_model);
  if (model.empty())
    return {std::nullopt, std::nullopt,
            "Type the embedding model this server serves — nomic-embed-text, mxbai-embed-large, whatever yours is "
            "— then check again."};
  auto client = search::build_model_http_client();
  if (!client)
    return {std::nullopt, std::nullopt,
            fmt::format("The embedding check could not start — {}", client.error().message())};

  // The request body takes a span of strings, so the one line is kept in a named string that the
  // span can point at.
  std::string line(kMeasuringLine);
  net::Request req = net::Request::post_json(address->connect_url + "/embeddings",
                                             search::embeddings_request_body(model, std::span(&line, 1)));
  req.cancelled = budget.asker();
  auto key = endpoint_key(secrets, endpoint, *address);
  if (!key) return {std::nullopt, std::nullopt, key.error().message()};
  if (*key) search::add_bearer_key(req, **key);

  constexpr std::string_view kUnknown = ". Whether it can embed is still unknown.";
  auto reply = client->fetch_capped(req, search::kOwnServerReplyBytes, kSpeechReplyBytes);
  auto ran_out = [&] {
    return EmbeddingCheck{std::nullopt, std::nullopt, budget.ran_out_text(label, "the embedding test") + std::string(kUnknown)};
  };
  if ((!reply || reply->body_error) && budget.ran_out()) return ran_out();
  if (!reply)
    return {std::nullopt, std::nullopt, net::transport_error_text(label, reply.error(), req.url) + std::string(kUnknown)};
  int status = reply->status();
  std::optional<size_t> width;
  if (is_success(status) && !reply->body_error && !reply->over_limit) {
    auto vectors = search::parse_embeddings_reply(label, status, reply->body, 1, false, 0);
    // A reply that does not parse is not reported as such. The width stays empty, and the note for
    // an existing route then points to the model id.
    if (vectors) width = vectors->front().size();
  }
  // Both bounds are included. A vector outside them is treated like no vector at all, so a width
  // that is not accepted never reaches the report.
  bool valid = width && *width >= search::kMinEmbeddingWidth && *width <= search::kMaxEmbeddingWidth;

  Route route = Route::Unknown;
  if (status == 404) {
    auto again = status_of_get(*client, req.url, *key, budget);
    if (again) route = *again == 404 ? Route::Missing : Route::Exists;
  } else if (is_success(status) || refused_test_input(status)) {
    // A success without a usable vector still shows the route is there: the
    // model id is the likely fault, and the note says so.
    route = Route::Exists;
  } else if (refused_method(status)) {
    route = Route::Missing;
  }
  switch (route) {
    case Route::Exists:
      // Without a valid vector the verdict is none and not false, because the route is there and
      // another model id may work.
      if (valid)
        return {true, static_cast<int64_t>(*width),
                fmt::format("It answers /embeddings with {}-dimensional vectors, so it can build meaning search. "
                            "Choosing it rebuilds the index.",
                            *width)};
      return {std::nullopt, std::nullopt,
              fmt::format("{} has an /embeddings route but did not return a vector for “{}”. Check the model id.",
                          label, model)};
    case Route::Missing:
      return {false, std::nullopt,
              "It has no /embeddings, so it cannot build meaning search. That is normal for MLX-LM. Ollama, LM "
              "Studio and llama.cpp's llama-server do embeddings."};
    case Route::Unknown:
      break;
  }
  if (budget.ran_out()) return ran_out();
  return {std::nullopt, std::nullopt, fmt::format("{}: {}{}", label, status_reason(reply->head), kUnknown)};
}

// The sentence is appended to the models sentence in the report's note, so it has to read as a
// complete sentence on its own. No citations value means that the question gave no verdict, not
// that the model failed to cite.
struct ChatOutcome {
  std::optional<bool> citations;
  std::string sentence;
};

ChatOutcome ask_test_question(const store::ModelEndpoint& endpoint, const EndpointAddress& address,
                              std::shared_ptr<store::SecretStore> secrets, const ModelServerCheckOptions& options) {
  // Without a chosen model nothing is sent; the note asks for one instead.
  if (blank_trimmed(endpoint.model).empty())
    return {std::nullopt, "Choose a model, then check again to see whether it cites its sources."};
  StepBudget budget(options.chat_step_limit, options);
  ask::OwnServerProvider provider(endpoint, address, std::move(secrets));
  // The two limits catch different servers: this one a server that falls silent, the budget one
  // that keeps sending but never finishes. By default they are two and three minutes.
  provider.set_silence_limit(options.chat_silence_limit);
  // The passage contains the answer to the test question and carries its id as [[c:1]], so a model
  // that follows its instructions has something to cite.
  std::string excerpt =
      fmt::format("[[c:{}]] Test note · 2026-01-01 · Brindlemoor\nThe door was painted green.", kTestChunkId);
  // The callback ignores the text as it arrives; the verdict is read from the finished answer.
  auto answer = ask::own_server_chat(provider, ask::ASK_SYSTEM_TEXT, ask::ask_user_text(kTestQuestion, excerpt),
                                     ask::CancelFlag(budget.asker()), [](std::string_view) {});
  if (!answer && budget.ran_out())
    return {std::nullopt,
            fmt::format("Models listed, but the test question did not finish within {}.", budget.limit_words())};
  if (!answer)
    return {std::nullopt, fmt::format("Models listed, but the test question failed — {}", answer.error().message())};
  if (blank_trimmed(answer->text).empty()) return {std::nullopt, "It accepted the test question and returned nothing."};
  // One accepted citation is enough. Whether the answer names the right colour is not checked.
  if (!ask::check_citations(answer->text, {kTestChunkId}).cited_ids.empty())
    return {true, "It answered a test question and cited the passage it was given."};
  return {false,
          "It answered a test question but cited nothing. Answers from this model will be marked unverified until "
          "one of them cites a passage."};
}

// Zero covers both an empty list and a reply of a shape model_ids does not know, since it returns
// the same for both.
std::string models_sentence(size_t count) {
  if (count == 0)
    return "It listed no models, which is normal for MLX-LM and some llama.cpp builds — type the model id yourself.";
  if (count == 1) return "It listed 1 model.";
  return fmt::format("It listed {} models.", count);
}

// Tests whether a value is present, not what it is, so a known false stays false and only an
// unknown becomes null.
Json verdict_json(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<EndpointCheckReport> check_model_server(const store::ModelEndpoint& endpoint, const EndpointAddress& address,
                                               std::shared_ptr<store::SecretStore> secrets,
                                               const ModelServerCheckOptions& options) {
  std::string label = search::own_server_label(address);
  EndpointCheckReport report;
  report.klass = address.klass;
  report.authority = address.authority;

  // A stopped step's outcome means nothing: the check ends there.
  const auto stop_asked = [&options] { return options.stopped && options.stopped(); };
  // Asked before any request: a keyring that could not be read (locked, or
  // failing) is the check's error, so no request goes out as if the server
  // had no key.
  BM_TRY(report.key_present, store::endpoint_key_present(*secrets, endpoint.id, address.origin));
  // A failure is held here and not returned, because the speech and embedding steps can still make
  // the check succeed without a models list.
  auto models = list_models(endpoint, address, *secrets, label, options);
  if (stop_asked()) return fail(AppError::cancelled());
  report.speech = check_speech(endpoint, *secrets, label, options);
  if (stop_asked()) return fail(AppError::cancelled());
  report.embedding = check_embeddings(endpoint, *secrets, label, options);
  if (stop_asked()) return fail(AppError::cancelled());

  if (!models) {
    // Comparing with true puts unknown on the same side as false. If speech is unknown and
    // embeddings are false, the listing's error is returned; if either is true, a report is made.
    if (report.speech.supported != true && report.embedding.supported != true) return fail(models.error());
    report.note =
        "It answered nothing at /models, so it cannot answer questions — which is normal for a speech-only server. "
        "The test question was not asked, because it serves no chat models.";
    // The models list stays empty and citations stays unknown, as the report was created.
    return report;
  }
  report.models = std::move(*models);
  // The shared pointer itself is passed on, unlike in the earlier steps, because the chat provider
  // takes a share in the store.
  ChatOutcome chat = ask_test_question(endpoint, address, secrets, options);
  if (stop_asked()) return fail(AppError::cancelled());
  report.citations = chat.citations;
  report.note = models_sentence(report.models.size()) + " " + chat.sentence;
  return report;
}

// Each key is written in every report, with null for an unknown verdict or width, so a reader need
// not handle absent members.
Json endpoint_check_report_to_json(const EndpointCheckReport& r) {
  Json out = Json::object();
  out["class"] = store::endpoints::to_text(r.klass);
  out["authority"] = r.authority;
  out["keyPresent"] = r.key_present;
  out["models"] = r.models;
  out["citations"] = verdict_json(r.citations);
  Json speech = Json::object();
  speech["supported"] = verdict_json(r.speech.supported);
  speech["note"] = r.speech.note;
  out["speech"] = std::move(speech);
  Json embedding = Json::object();
  embedding["supported"] = verdict_json(r.embedding.supported);
  embedding["dims"] = r.embedding.dims ? Json(*r.embedding.dims) : Json(nullptr);
  embedding["note"] = r.embedding.note;
  out["embedding"] = std::move(embedding);
  out["note"] = r.note;
  return out;
}

Result<Json> endpoint_check(const store::ModelEndpoint& endpoint, std::shared_ptr<store::SecretStore> secrets,
                            BlockingPool& pool, const ModelServerCheckOptions& options) {
  // One sentence serves three cases: the pool could not take the task, the check threw, or the
  // program's stop cancelled it.
  auto unfinished = [] { return AppError::msg("The connection check could not finish. Try again."); };
  BM_TRY(EndpointAddress address, store::endpoints::classify(endpoint.base_url));
  // A promise cannot be copied, so it is held by a shared pointer, which lets the task's closure
  // be copied and keeps the promise alive for whichever side finishes last.
  auto result = std::make_shared<std::promise<Result<EndpointCheckReport>>>();
  auto delivered = result->get_future();
  try {
    // The endpoint, address and options are captured by value, so the task does not depend on the
    // caller's references.
    pool.spawn([result, endpoint, address, secrets = std::move(secrets), options, unfinished] {
      try {
        result->set_value(check_model_server(endpoint, address, secrets, options));
      } catch (...) {
        // The caller waits on this promise alone, so an exception has to be turned into a result
        // for the reason to reach it.
        result->set_value(fail(unfinished()));
      }
    });
  } catch (const std::exception&) {
    return fail(unfinished());
  }
  // This wait has no limit of its own. With the default options the budgets of the four steps add
  // up to 30 + 30 + 30 + 180 seconds, four and a half minutes, besides any time the task waits for
  // a thread.
  Result<EndpointCheckReport> report = delivered.get();
  if (!report && report.error().is(ErrorKind::Cancelled)) return fail(unfinished());
  if (!report) return fail(std::move(report).error());
  return endpoint_check_report_to_json(*report);
}

}  // namespace bm::settings
