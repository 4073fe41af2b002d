// The model-server check against a loopback server whose routes each test
// switches: the verdicts of the speech and embedding steps, the models list,
// the test question and its citation, when the whole check fails, the key
// bound to the server's origin and sent past any proxy to a server on this
// machine, and the command's address refusal and JSON.
#include "settings/endpoint_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "ask/providers.h"
#include "audio/own_server_transcription.h"
#include "audio/upload_pieces.h"
#include "search/own_server_embedder.h"
#include "store/secret_store_memory.h"
#include "tests/fakes/recording_proxy.h"
#include "tests/fakes/scoped_variable.h"
#include "tests/settings/model_server_fake.h"

namespace bm::settings {
namespace {

using namespace std::chrono_literals;
using fakes::ModelServerFake;
using store::endpoints::EndpointClass;

// The expected texts are compared whole with the report, punctuation and dashes included, so
// rewording a sentence in the check means changing it here as well.
const std::string kSpeechYes =
    "It answers /audio/transcriptions, so it can transcribe recordings. Set the speech model below.";
const std::string kSpeechNo =
    "It has no /audio/transcriptions, so it cannot transcribe. That is normal: Ollama, LM Studio and MLX-LM serve "
    "chat only. LocalAI, speaches and a whisper.cpp server do speech.";
const std::string kEmbedNo =
    "It has no /embeddings, so it cannot build meaning search. That is normal for MLX-LM. Ollama, LM Studio and "
    "llama.cpp's llama-server do embeddings.";
const std::string kCited = "It answered a test question and cited the passage it was given.";
// Five entries that come out as the three ids a, b, c: the repeated "a" counts once, the bare
// string "c" is taken as an id, the blank id is dropped and the rest is sorted. That is where "It
// listed 3 models." comes from in the notes below.
const std::string kModelsList = R"({"data":[{"id":"b"},{"id":"a"},{"id":"a"},"c",{"id":" "}]})";

// googletest builds a new fixture for each test, so the fake server, its request log and the key
// store start fresh. Within one test the log keeps growing across checks, which is why later
// assertions use offsets or counts into it.
class EndpointCheck : public ::testing::Test {
 protected:
  // Returns a new value on every call, so a test can blank or replace one field without touching
  // the next check. The speech model is left unset on purpose for the default to show, while the
  // chat and embedding models are filled in so that those steps have something to ask for. Keys
  // are stored under the id "ep1".
  store::ModelEndpoint endpoint() const {
    store::ModelEndpoint e;
    e.id = "ep1";
    e.name = "Box";
    e.base_url = server.base_url();
    e.model = "llama";
    e.context_tokens = 8192;
    e.embed_model = "nomic";
    return e;
  }
  // Dereferences the classification without looking at it first, so it holds only while the fake's
  // URL is one that classify accepts.
  store::endpoints::EndpointAddress address() const { return *store::endpoints::classify(server.base_url()); }
  std::string label() const { return "Your server at " + server.authority(); }

  // The short silence limit keeps the case with a silent chat server down to a fraction of a
  // second. Tests that need other limits call check_model_server themselves.
  Result<EndpointCheckReport> check(const store::ModelEndpoint& e) {
    return check_model_server(e, address(), secrets, {.chat_silence_limit = 300ms});
  }
  Result<EndpointCheckReport> check() { return check(endpoint()); }

  // A chat server that lists models, cites, and has neither speech nor embeddings.
  void chat_only() {
    // Sets the models and chat routes and leaves the others as they were, so a test can call it
    // first and then switch speech or embeddings on its own. The mark [[c:1]] matches the id of
    // the excerpt sent with the test question, which makes the reply count as cited.
    server.set([](ModelServerFake& f) {
      f.models = {200, kModelsList};
      f.chat_status = 200;
      f.chat_text = "It was green [[c:1]].";
    });
  }

  ModelServerFake server;
  std::shared_ptr<store::MemorySecretStore> secrets = std::make_shared<store::MemorySecretStore>();
};

TEST_F(EndpointCheck, SpeechOnlyServerPassesWithoutModelsAndAsksForTheDefaultSpeechModel) {
  // An empty transcript is enough: the probe looks for a "text" member in the JSON, not for words
  // in it. The table in the next test shows the contrast, where a 200 with only "segments" leaves
  // the verdict unknown.
  server.set([](ModelServerFake& f) { f.speech_post = {200, R"({"text":"","segments":[]})"}; });
  auto report = check();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->klass, EndpointClass::Loopback);
  EXPECT_EQ(report->authority, server.authority());
  EXPECT_FALSE(report->key_present);
  EXPECT_TRUE(report->models.empty());
  EXPECT_EQ(report->citations, std::nullopt);
  EXPECT_EQ(report->speech, (SpeechCheck{true, kSpeechYes}));
  EXPECT_EQ(report->embedding, (EmbeddingCheck{false, std::nullopt, kEmbedNo}));
  EXPECT_EQ(report->note,
            "It answered nothing at /models, so it cannot answer questions — which is normal for a speech-only "
            "server. The test question was not asked, because it serves no chat models.");
  // No test question; the 404s of /embeddings were confirmed by a GET.
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"GET /v1/models", "POST /v1/audio/transcriptions",
                                                       "POST /v1/embeddings", "GET /v1/embeddings"}));
  // Index 1 is the speech upload, by the order of paths just asserted. Its 200 settled the matter,
  // so no GET followed it as one did for /embeddings.
  auto upload = server.seen()[1];
  EXPECT_EQ(upload.model, "whisper-1");
  EXPECT_EQ(upload.response_format, "verbose_json");
  EXPECT_EQ(upload.file_name, "audio.wav");
  EXPECT_EQ(upload.file_type, "audio/wav");
  // A 44-byte WAV header followed by 4000 samples of two bytes each: 44 + 8000 = 8044 bytes.
  EXPECT_EQ(upload.file_bytes, 44u + 2 * 4000);

  // A speech model of the user's own is sent trimmed.
  auto e = endpoint();
  e.stt_model = "  large-v3 ";
  ASSERT_TRUE(check(e));
  // The first check logged requests 0 to 3, so the second one's listing is request 4 and its
  // speech upload is request 5.
  EXPECT_EQ(server.seen()[5].model, "large-v3");
}

TEST_F(EndpointCheck, SpeechVerdictFollowsTheRoutesAnswers) {
  chat_only();
  auto unknown = [this](const std::string& reason) {
    return label() + ": " + reason + ". Whether it can transcribe is still unknown.";
  };
  struct Case {
    int post;
    std::string post_body;
    int get;
    std::optional<bool> supported;
    std::string note;
  };
  // A refusal of the upload's content (400, 415, 422) proves that the route exists. A 404, 405 or
  // 501 to the POST is not the last word: the GET decides, so 404 then 404 means no, and 404 then
  // 405 means yes. A 200 counts only if its JSON has a "text" member, and an unrelated status such
  // as 418 gives no verdict instead of a no.
  const std::vector<Case> cases = {
      {404, "", 404, false, kSpeechNo},
      {404, "", 405, true, kSpeechYes},  // the route is there; it only wanted another method
      {405, "", 404, false, kSpeechNo},
      {501, "", 404, false, kSpeechNo},
      {422, R"({"error":"too short"})", 404, true, kSpeechYes},
      {400, "", 404, true, kSpeechYes},
      {415, "", 404, true, kSpeechYes},
      {200, R"({"text":"hm"})", 404, true, kSpeechYes},
      {200, R"({"segments":[]})", 404, std::nullopt, unknown("it answered HTTP 200")},
      {200, "not json", 404, std::nullopt, unknown("it answered HTTP 200")},
      {418, "", 404, std::nullopt, unknown("it answered HTTP 418")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.post);
    // Both speech routes are overwritten for each case, so nothing carries over from the case
    // before. Models and chat stay as chat_only left them, which is why the list, the citation and
    // the note come out the same whatever the speech route says.
    server.set([&](ModelServerFake& f) {
      f.speech_post = {c.post, c.post_body};
      f.speech_get = {c.get, ""};
    });
    auto report = check();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->speech, (SpeechCheck{c.supported, c.note}));
    EXPECT_EQ(report->models, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(report->citations, true);
    EXPECT_EQ(report->note, "It listed 3 models. " + kCited);
  }
}

// Stricter than the speech verdict: a route that exists but returns no usable vector is unknown,
// not supported, because the width has to be learned from a real reply. So 422 here gives no
// verdict, where for speech it gave a yes.
TEST_F(EndpointCheck, EmbeddingVerdictNeedsAVectorOfAUsableWidth) {
  chat_only();
  const std::string no_vector = label() + " has an /embeddings route but did not return a vector for “nomic”. "
                                          "Check the model id.";
  struct Case {
    int post;
    std::string post_body;
    int get;
    EmbeddingCheck expected;
  };
  // Width 8 is accepted, while 4 is too narrow and 8193 too wide, and both read as no vector at
  // all. A POST 404 is again settled by the GET: 405 means the route is there and the model id is
  // to be checked, 404 means the server has no embeddings.
  const std::vector<Case> cases = {
      {200, ModelServerFake::vector_reply(8), 404,
       {true, 8,
        "It answers /embeddings with 8-dimensional vectors, so it can build meaning search. Choosing it rebuilds "
        "the index."}},
      {200, ModelServerFake::vector_reply(4), 404, {std::nullopt, std::nullopt, no_vector}},
      {200, ModelServerFake::vector_reply(8193), 404, {std::nullopt, std::nullopt, no_vector}},
      {200, R"({"data":[]})", 404, {std::nullopt, std::nullopt, no_vector}},
      {422, "", 404, {std::nullopt, std::nullopt, no_vector}},
      {404, "", 405, {std::nullopt, std::nullopt, no_vector}},
      {404, "", 404, {false, std::nullopt, kEmbedNo}},
      {501, "", 404, {false, std::nullopt, kEmbedNo}},
      {418, "", 404,
       {std::nullopt, std::nullopt, label() + ": it answered HTTP 418. Whether it can embed is still unknown."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.post_body.substr(0, 40) + " " + std::to_string(c.post));
    server.set([&](ModelServerFake& f) {
      f.embed_post = {c.post, c.post_body};
      f.embed_get = {c.get, ""};
    });
    auto report = check();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->embedding, c.expected);
  }
  auto seen = server.seen();
  // The cases change what the server answers, not what it is asked, so the first logged POST
  // stands for them all.
  auto post = std::find_if(seen.begin(), seen.end(),
                           [](const auto& s) { return s.method == "POST" && s.path == "/v1/embeddings"; });
  ASSERT_NE(post, seen.end());
  auto request = nlohmann::json::parse(post->body);
  // The whole body is compared, so an added or missing field fails. The input is a list holding
  // one made-up line, which shows that no text from the user's notes is sent to a server that is
  // merely being checked.
  EXPECT_EQ(request, (nlohmann::json{{"model", "nomic"},
                                     {"input", {"A measuring line, invented for this check and taken from no note."}},
                                     {"encoding_format", "float"}}));

  // Without an embedding model nothing is asked of /embeddings.
  auto e = endpoint();
  // A single space counts as no model typed, the same as an empty string.
  e.embed_model = " ";
  size_t before = server.seen().size();
  auto report = check(e);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->embedding,
            (EmbeddingCheck{std::nullopt, std::nullopt,
                            "Type the embedding model this server serves — nomic-embed-text, mxbai-embed-large, "
                            "whatever yours is — then check again."}));
  // The cases above already logged requests to /embeddings, so the scan starts at the first
  // request of this last check.
  for (size_t i = before; i < server.seen().size(); ++i) EXPECT_NE(server.seen()[i].path, "/v1/embeddings");
}

TEST_F(EndpointCheck, TestQuestionOutcomes) {
  chat_only();
  const std::string failed = "It listed 3 models. Models listed, but the test question failed — ";
  struct Case {
    std::string name;
    int status;
    std::optional<std::string> text;
    std::optional<bool> citations;
    std::string note;
  };
  // The citation result has three states. It is true only for a mark that names the excerpt given,
  // so [[c:7]] counts as citing nothing. It is false for a real answer without such a mark, and
  // unset when there was no answer to judge: a blank reply, silence or a failure. An unset text
  // makes the fake accept the question and then send nothing.
  const std::vector<Case> cases = {
      {"cites", 200, "Green [[c:1]].", true, "It listed 3 models. " + kCited},
      {"cites nothing", 200, "Green, I think.", false,
       "It listed 3 models. It answered a test question but cited nothing. Answers from this model will be marked "
       "unverified until one of them cites a passage."},
      {"cites an id it was not given", 200, "Green [[c:7]].", false,
       "It listed 3 models. It answered a test question but cited nothing. Answers from this model will be marked "
       "unverified until one of them cites a passage."},
      {"empty", 200, "  ", std::nullopt, "It listed 3 models. It accepted the test question and returned nothing."},
      {"silent", 200, std::nullopt, std::nullopt,
       failed + label() + ": it sent nothing for 1 minute, so Brindlemoor stopped waiting."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set([&](ModelServerFake& f) {
      f.chat_status = c.status;
      f.chat_text = c.text;
    });
    auto started = std::chrono::steady_clock::now();
    auto report = check();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->citations, c.citations);
    EXPECT_EQ(report->note, c.note);
    // The expected note speaks of 1 minute although the fixture's limit is 300 ms. This bound
    // shows that the short limit is the one that ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
  server.set([](ModelServerFake& f) { f.chat_status = 500; });
  auto report = check();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->citations, std::nullopt);
  // Only the beginning is compared, the failure sentence and the server's label, so the wording
  // for a 500 itself is left open here.
  EXPECT_TRUE(report->note.starts_with(failed + label())) << report->note;

  // The question goes to the chat model with the one cited excerpt.
  auto chat = server.seen();
  // Drops the listing, speech and embedding requests from the copy of the log, so the last element
  // is the latest question and the size is the number of questions asked so far.
  std::erase_if(chat, [](const auto& s) { return s.path != "/v1/chat/completions"; });
  ASSERT_FALSE(chat.empty());
  auto body = nlohmann::json::parse(chat.back().body);
  EXPECT_EQ(body["model"], "llama");
  // The user's message is the second in the list; it has to carry both the question and the
  // excerpt.
  std::string user = body["messages"][1]["content"];
  EXPECT_NE(user.find("What colour was the door?"), std::string::npos);
  // The heading line holds the mark, the title, the date and the source, with the passage on the
  // line below. The mark must stay c:1, since the fake's replies cite that id.
  EXPECT_NE(user.find("[[c:1]] Test note · 2026-01-01 · Brindlemoor\nThe door was painted green."), std::string::npos);

  // Without a chat model there is no question.
  auto e = endpoint();
  e.model = "";
  // Taken before the check without a model, so an equal count afterwards proves that no further
  // question was sent.
  size_t asked = chat.size();
  report = check(e);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->note, "It listed 3 models. Choose a model, then check again to see whether it cites its sources.");
  chat = server.seen();
  std::erase_if(chat, [](const auto& s) { return s.path != "/v1/chat/completions"; });
  EXPECT_EQ(chat.size(), asked);
}

// A server that keeps trickling bytes is cut off when its step's whole
// time runs out, silence limit or not, and the report names the step; the
// check goes on with the steps after it.
TEST_F(EndpointCheck, ADrippingStepRunsOutOfItsWholeTimeAndSaysWhich) {
  // Only the steps a case drips on are cut short, so the others keep their
  // own time on a busy machine.
  const ModelServerCheckOptions bounds{.chat_silence_limit = 10min, .request_step_limit = 2s};
  const ModelServerCheckOptions chat_bounds{.chat_silence_limit = 10min, .chat_step_limit = 2s};
  const std::string unknown_speech = ". Whether it can transcribe is still unknown.";
  const std::string unknown_embed = ". Whether it can embed is still unknown.";
  struct Case {
    std::string route;
    std::string speech_note;
    std::string embed_note;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"/audio/transcriptions", label() + ": the transcription test did not finish within 2 seconds" + unknown_speech,
       kEmbedNo, "It listed 3 models. " + kCited},
      {"/embeddings", kSpeechNo, label() + ": the embedding test did not finish within 2 seconds" + unknown_embed,
       "It listed 3 models. " + kCited},
      {"/chat/completions", kSpeechNo, kEmbedNo,
       "It listed 3 models. Models listed, but the test question did not finish within 2 seconds."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    chat_only();
    // One route drips at a time: setting the next one replaces the last, and chat_only does not
    // touch this field.
    server.set([&](ModelServerFake& f) { f.dripping = c.route; });
    auto report =
        check_model_server(endpoint(), address(), secrets, c.route == "/chat/completions" ? chat_bounds : bounds);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->speech.note, c.speech_note);
    EXPECT_EQ(report->embedding.note, c.embed_note);
    EXPECT_EQ(report->note, c.note);
    // The question that ran out of time leaves the citation unset; in the other two cases it was
    // still asked and cited. The explicit optional gives both arms of the conditional a common
    // type.
    EXPECT_EQ(report->citations, c.route == "/chat/completions" ? std::nullopt : std::optional<bool>(true));
  }
  // A listing that never ends fails the check, naming the listing.
  server.set([](ModelServerFake& f) { f.dripping = "/models"; });
  // Unlike the steps above, the listing has nothing to fall back on here, since neither speech nor
  // embeddings works on this server. Its timeout therefore becomes the error of the whole check.
  auto report = check_model_server(endpoint(), address(), secrets, bounds);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), label() + ": the list of models did not finish within 2 seconds.");
}

// The program's stop ends a check that waits on a silent server, whatever
// its limits, and the command answers that it could not finish.
TEST_F(EndpointCheck, TheProgramsStopEndsTheCheckAtOnce) {
  chat_only();
  server.set([](ModelServerFake& f) { f.chat_text.reset(); });  // the question meets silence
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ModelServerCheckOptions options{.chat_silence_limit = 10min};
  // The callback holds its own share of the flag, so the flag stays alive for as long as any copy
  // of the options does.
  options.stopped = [stop] { return stop->load(); };
  BlockingPool pool;
  // The task uses the pool and the options by reference. They are declared before the future,
  // whose destructor waits for the task, so if an assertion below returns early they are still
  // alive until the task is done.
  auto answer = std::async(std::launch::async, [&] { return endpoint_check(endpoint(), secrets, pool, options); });
  auto asked = [this] {
    auto paths = server.paths();
    return std::find(paths.begin(), paths.end(), "POST /v1/chat/completions") != paths.end();
  };
  // Waits up to 6000 × 10 ms, one minute, for the question to reach the server. Setting the stop
  // sooner could end the check in an earlier step, and the wait on a silent server would go
  // untested.
  for (int i = 0; i < 6000 && !asked(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(asked());
  stop->store(true);
  // One minute is well under the ten-minute silence limit, so an answer in that time cannot come
  // from that limit running out.
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "the stop did not end the check";
  auto result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "The connection check could not finish. Try again.");
}

TEST_F(EndpointCheck, ModelsSentenceCountsTheListedIds) {
  chat_only();
  // Both an object with "data" and a bare array are read as a list. "data" of another type counts
  // as an empty list, not an error. In the last body the numeric id and the entry without an id
  // are skipped, leaving "z" and "y", hence 2 models; a single id takes the singular.
  for (auto [body, sentence] : std::vector<std::pair<std::string, std::string>>{
           {R"({"data":[]})", "It listed no models, which is normal for MLX-LM and some llama.cpp builds — type the "
                              "model id yourself."},
           {R"(["one"])", "It listed 1 model."},
           {R"({"data":"x"})", "It listed no models, which is normal for MLX-LM and some llama.cpp builds — type the "
                               "model id yourself."},
           {R"([{"id":"z"},{"id":7},{"name":"q"},"y"])", "It listed 2 models."},
       }) {
    server.set([&](ModelServerFake& f) { f.models = {200, body}; });
    auto report = check();
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->note, sentence + " " + kCited) << body;
  }
}

TEST_F(EndpointCheck, ModelsFailingFailsTheCheckUnlessSpeechOrEmbeddingsWork) {
  // Speech and embeddings unknown: the check fails with the /models error.
  server.set([](ModelServerFake& f) {
    f.models = {418, ""};
    f.speech_post = {500, ""};
    f.embed_post = {418, ""};
  });
  auto report = check();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), label() + ": it answered HTTP 418");

  // Replaces the listing alone. Speech still answers 500 and embeddings 418 from the step before,
  // so nothing carries the check and the JSON error is what it returns.
  server.set([](ModelServerFake& f) { f.models = {200, "{not json"}; });
  report = check();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), label() + ": its list of models is not JSON");

  // Embeddings alone carry it.
  server.set([](ModelServerFake& f) {
    f.models = {418, ""};
    // The listing fails again, but a usable vector is enough for a report. Speech keeps its
    // earlier 500, which is why its verdict is unset and not false.
    f.embed_post = {200, ModelServerFake::vector_reply(16)};
  });
  report = check();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->embedding.dims, 16);
  EXPECT_EQ(report->speech.supported, std::nullopt);
  EXPECT_TRUE(report->models.empty());
}

TEST_F(EndpointCheck, UnreachableServerFailsWithTheListingError) {
  auto e = endpoint();
  {
    // This fake ends with the block and leaves behind an address where nothing listens. The
    // fixture's own server keeps running but is not the one being checked.
    ModelServerFake gone;
    e.base_url = gone.base_url();
  }
  // Hides the fixture's address(), which would classify the running server and not the one that is
  // gone.
  auto address = store::endpoints::classify(e.base_url);
  ASSERT_TRUE(address);
  auto report = check_model_server(e, *address, secrets, {.chat_silence_limit = 300ms});
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().message().starts_with("Your server at " + address->authority + ": "))
      << report.error().message();
}

// The probe's upload is framed as every transcription upload is, under the
// program's own boundary, and still reads as a form at the server.
TEST_F(EndpointCheck, SpeechProbeUploadsUnderTheProgramsBoundary) {
  chat_only();
  server.set([](ModelServerFake& f) { f.speech_post = {200, R"({"text":"hm"})"}; });
  ASSERT_TRUE(check());
  auto seen = server.seen();
  auto upload = std::find_if(seen.begin(), seen.end(), [](const auto& s) { return s.path == "/v1/audio/transcriptions"; });
  ASSERT_NE(upload, seen.end());
  // regex_match has to cover the whole header, so an extra parameter, or a boundary without
  // exactly 32 lowercase hex digits after the name, fails.
  EXPECT_TRUE(std::regex_match(upload->content_type,
                               std::regex("multipart/form-data; boundary=----Brindlemoor[0-9a-f]{32}")))
      << upload->content_type;
  EXPECT_EQ(upload->model, "whisper-1");
  EXPECT_EQ(upload->response_format, "verbose_json");
  EXPECT_EQ(upload->file_name, "audio.wav");
  EXPECT_EQ(upload->file_type, "audio/wav");
  EXPECT_GT(upload->file_bytes, 8000u);
}

// A server nobody answers at: every text about it names its address once, in
// the label, whichever request found it gone.
TEST_F(EndpointCheck, UnreachableServerIsNamedOnceInEveryText) {
  auto e = endpoint();
  {
    ModelServerFake gone;
    e.base_url = gone.base_url();
  }
  e.stt_model = "whisper-small";
  auto address = *store::endpoints::classify(e.base_url);
  // Hides the fixture's label(), which names the server that is still running.
  const std::string label = "Your server at " + address.authority;
  // Turns an unexpected success into the text "no error", so the comparison below fails with
  // something readable instead of asking a good result for its error.
  auto message = [](const auto& result) { return result ? std::string("no error") : result.error().message(); };

  audio::OwnServerTranscriptionProvider speech(e, address, secrets);
  audio::TranscribeRequest upload;
  upload.model = "whisper-small";
  upload.cancel = std::make_shared<std::atomic<bool>>(false);
  // 160 samples at 16 kHz last 10 ms, which agrees with the duration given on the next line.
  upload.encoded = audio::encode_wav_16k_mono(std::vector<float>(160, 0.5f));
  upload.duration_ms = 10;
  search::OwnServerEmbedder embedder(e, address, "nomic", 8, secrets);
  ask::OwnServerProvider chat(e, address, secrets);

  // The five requests run while this array is built, one for each kind of caller that talks to the
  // user's server, so that a shared wording can be checked in one loop.
  const std::pair<const char*, std::string> texts[] = {
      {"check", message(check_model_server(e, address, secrets, {.chat_silence_limit = 300ms}))},
      {"transcription", message(speech.transcribe_chunk(upload))},
      {"embedding", message(embedder.embed_query("x"))},
      {"measuring", message(search::measure_own_server(address, e.id, "nomic", *secrets))},
      {"answer", message(chat.answer_with_cancel("SYS", "USER", ask::CancelFlag(), [](std::string_view) {}))},
  };
  for (const auto& [what, text] : texts) {
    EXPECT_TRUE(text.starts_with(label + ": the connection was refused; is the server running, and on that port?")) << what << ": " << text;
    // The search starts after the label, where the address is expected once. The next check looks
    // for "port" with a space on both sides, so the question "on that port?" passes while a text
    // such as "port 8080" does not.
    EXPECT_EQ(text.find("127.0.0.1", label.size()), std::string::npos) << what << ": " << text;
    EXPECT_EQ(text.find(" port "), std::string::npos) << what << ": " << text;
  }
}

TEST_F(EndpointCheck, TheKeyGoesOnlyToItsOwnOriginAndIntoNoMessage) {
  chat_only();
  server.set([](ModelServerFake& f) {
    // The refusal repeats the key in its body, so the search of the JSON report below would find
    // it if server text were copied into a note.
    f.speech_post = {401, "key sk-secret-123 refused"};
    f.embed_post = {403, ""};
  });
  ASSERT_TRUE(store::store_endpoint_key(*secrets, "ep1", address().origin, "sk-secret-123"));
  auto report = check();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->key_present);
  auto seen = server.seen();
  // One request per step: a 401 or 403 is not followed up with a GET, as a 404 is.
  ASSERT_EQ(seen.size(), 4u);  // models, speech, embeddings, chat
  for (const auto& s : seen) EXPECT_EQ(s.authorization, "Bearer sk-secret-123") << s.path;
  EXPECT_EQ(endpoint_check_report_to_json(*report).dump().find("sk-secret"), std::string::npos);

  // A key saved for another address is never sent anywhere: every step stops
  // before its request, so the check fails with the key's message.
  ASSERT_TRUE(store::store_endpoint_key(*secrets, "ep1", "http://127.0.0.1:1", "sk-secret-123"));
  report = check();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message().find("sk-secret"), std::string::npos);
  EXPECT_EQ(server.seen().size(), 4u);
}

// A server anywhere in the loopback ranges is on this machine: its key and
// the test tone go to it directly, never to the proxy the environment names
// for plain http.
TEST_F(EndpointCheck, ServersOnEveryLoopbackAddressAreCheckedPastTheProxy) {
  fakes::RecordingProxy proxy;
  fakes::ScopedVariable http_proxy("http_proxy", proxy.origin());
  ModelServerFake two("127.0.0.2"), last("127.255.255.254");
  const std::vector<std::pair<ModelServerFake*, std::string>> servers = {
      {&two, two.base_url()},
      {&last, last.base_url()},
      {&server, fmt::format("http://[::ffff:127.0.0.1]:{}/v1", server.port())},
  };
  for (const auto& [fake, base_url] : servers) {
    SCOPED_TRACE(base_url);
    fake->set([](ModelServerFake& f) {
      f.models = {200, kModelsList};
      f.chat_status = 200;
      f.chat_text = "It was green [[c:1]].";
      f.speech_post = {422, ""};
      f.embed_post = {404, ""};
    });
    auto e = endpoint();
    e.base_url = base_url;
    auto a = store::endpoints::classify(base_url);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->klass, EndpointClass::Loopback);
    // The key is bound to one origin, so it has to be saved again for each address; otherwise the
    // check would stop before its first request.
    ASSERT_TRUE(store::store_endpoint_key(*secrets, "ep1", a->origin, "sk-local-77"));
    auto report = check_model_server(e, *a, secrets, {.chat_silence_limit = 300ms});
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->key_present);
    auto seen = fake->seen();
    std::vector<std::string> paths;
    for (const auto& s : seen) {
      paths.push_back(s.method + " " + s.path);
      EXPECT_EQ(s.authorization, "Bearer sk-local-77") << s.path;
    }
    EXPECT_NE(std::find(paths.begin(), paths.end(), "GET /v1/models"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "POST /v1/audio/transcriptions"), paths.end());
  }
  // Finding the paths at the fakes shows the requests arrived; an empty proxy log shows that none
  // of them went through it first.
  EXPECT_EQ(proxy.seen().size(), 0u);
}

// A server elsewhere reached through the user's proxy, which answers for
// itself: its 502 to a plain http request, and its refusal to open an https
// tunnel, each name the proxy and the way around it, not the server's
// trouble or a reply that broke.
TEST_F(EndpointCheck, AProxysOwnAnswerNamesTheProxyAndNoProxy) {
  fakes::RecordingProxy proxy;
  fakes::ScopedVariable http_proxy("http_proxy", proxy.origin()), https_proxy("https_proxy", proxy.origin());
  // Blanks the other proxy variables, so settings on the machine running the tests can neither
  // choose another proxy nor exempt these hosts.
  fakes::ScopedVariable upper("HTTPS_PROXY", ""), all("all_proxy", ""), all_upper("ALL_PROXY", "");
  fakes::ScopedVariable no_proxy("no_proxy", ""), no_proxy_upper("NO_PROXY", "");
  const std::string around = "; to reach the server directly, add its host to no_proxy";
  // The messages give the proxy as host and port, so the scheme is cut from its origin.
  const std::string at = proxy.origin().substr(std::string("http://").size());
  struct Case {
    std::string base_url;
    std::string said;
  };
  const Case cases[] = {
      {"http://box.local:11434/v1",
       "Your server at box.local:11434: the proxy at " + at +
           " that http_proxy names answered 502 (Bad Gateway), so the server may never have had the request" +
           around},
      {"https://models.example/v1", "Your server at models.example: the proxy at " + at +
                                        " that https_proxy names would not open a connection to the server (it "
                                        "answered 502)" +
                                        around},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    auto e = endpoint();
    e.base_url = c.base_url;
    auto a = store::endpoints::classify(c.base_url);
    ASSERT_TRUE(a) << a.error().message();
    auto report = check_model_server(e, *a, secrets, {.chat_silence_limit = 300ms});
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), c.said);
  }
  // The models, speech and embeddings steps each asked the proxy.
  const auto seen = proxy.seen();
  // Two addresses times three steps. Entries 0 to 2 belong to the plain http server, whose
  // requests name the full URL, and entry 3 is the first CONNECT for the https one. No question
  // was asked, as no models were listed.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].target, "http://box.local:11434/v1/models");
  EXPECT_EQ(seen[3].method, "CONNECT");
  EXPECT_EQ(server.seen().size(), 0u);
}

TEST_F(EndpointCheck, ClassAndAuthorityAreTheAddressesWhateverAnswers) {
  chat_only();
  for (auto [klass, authority] : {std::pair{EndpointClass::PrivateNetwork, "192.168.1.20:8080"},
                                  std::pair{EndpointClass::Public, "models.example.org"}}) {
    auto a = address();
    // Class and authority are changed while the endpoint's URL still points at the loopback fake,
    // so the requests succeed and the report can only have taken both values from the address it
    // was handed.
    a.klass = klass;
    a.authority = authority;
    auto report = check_model_server(endpoint(), a, secrets, {.chat_silence_limit = 300ms});
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->klass, klass);
    EXPECT_EQ(report->authority, authority);
    EXPECT_EQ(report->speech.note, kSpeechNo);
  }
}

TEST_F(EndpointCheck, CommandRefusesTheAddressBeforeAnyRequestAndAnswersTheReportAsJson) {
  BlockingPool pool;
  // Three kinds of refusal: a scheme other than http or https, plain http to a public host, and no
  // address at all. The first names the running fake, so a request sent in spite of the refusal
  // would have a server to show up at.
  for (std::string refused : {std::string("ftp://") + server.authority() + "/v1", std::string("http://example.com/v1"),
                              std::string("")}) {
    auto e = endpoint();
    e.base_url = refused;
    auto expected = store::endpoints::classify(refused);
    ASSERT_FALSE(expected) << refused;
    auto answer = endpoint_check(e, secrets, pool);
    ASSERT_FALSE(answer) << refused;
    // The command has to pass on the error from classify unchanged, so the expected one is taken
    // from there and not spelled out.
    EXPECT_EQ(answer.error(), expected.error());
  }
  EXPECT_TRUE(server.seen().empty());

  server.set([](ModelServerFake& f) {
    f.models = {200, R"(["m"])"};
    f.chat_status = 200;
    f.chat_text = "Green.";
    f.speech_post = {422, ""};
  });
  auto e = endpoint();
  e.embed_model = "";
  auto answer = endpoint_check(e, secrets, pool, {.chat_silence_limit = 300ms});
  ASSERT_TRUE(answer) << answer.error().message();
  // Built field by field in the order the command writes them, because the comparison at the end
  // is on the printed text. A new or moved field in the report has to be added at the same place
  // here.
  Json expected = Json::object();
  expected["class"] = "loopback";
  expected["authority"] = server.authority();
  expected["keyPresent"] = false;
  expected["models"] = Json::array({"m"});
  expected["citations"] = false;
  expected["speech"] = Json::object();
  expected["speech"]["supported"] = true;
  expected["speech"]["note"] = kSpeechYes;
  expected["embedding"] = Json::object();
  // A verdict that is not known is written as null and not left out, so the reader finds the same
  // keys in the report either way.
  expected["embedding"]["supported"] = nullptr;
  expected["embedding"]["dims"] = nullptr;
  expected["embedding"]["note"] =
      "Type the embedding model this server serves — nomic-embed-text, mxbai-embed-large, whatever yours is — then "
      "check again.";
  expected["note"] =
      "It listed 1 model. It answered a test question but cited nothing. Answers from this model will be marked "
      "unverified until one of them cites a passage.";
  // Key order is part of the answer.
  EXPECT_EQ(answer->dump(), expected.dump());
}

}  // namespace
}  // namespace bm::settings
