// OpenAI, Groq and Deepgram transcription against loopback fakes of the
// services: the exact request each sends (parts and their order, query pairs,
// headers, body), how their replies become lines, the OpenAI model choice,
// and every refusal with its text, none of which may show the key.
#include "audio/cloud_providers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "audio/upload_pieces.h"
#include "store/secret_store_memory.h"
#include "tests/audio/speech_fake.h"

namespace bm::audio {
namespace {

using store::Vendor;
using testing::CannedReply;
using testing::SpeechFake;

// Drives the provider classes against a local server and compares both ends of each exchange. A
// test sets a canned reply for a path, points a provider at fake.origin(), calls it and reads
// fake.seen(). Those requests pile up during a test, so the checks count or index them in call
// order. Model ranking and the parsing of Deepgram replies need no server and run on JSON
// literals. The fixture stores this one key for all three vendors, and the refusal test searches
// error texts for a piece of it.
constexpr const char* kKey = "sk-proj-AbCdEfGhIjKlMnOpQrStUvWx0123";

class CloudProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Vendor v : {Vendor::Openai, Vendor::Groq, Vendor::Deepgram})
      ASSERT_TRUE(store::store_secret(*secrets, v, kKey));
  }
  // The tone has 1600 samples, which at 16 kHz last 100 ms and so agree with duration_ms. That
  // duration matters when a reply has no times, because it becomes the end of the line. Each
  // request gets its own cancel flag, so cancelling one leaves the others running.
  TranscribeRequest request(std::string model) {
    TranscribeRequest r;
    r.model = std::move(model);
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<float> tone(1600, 0.25f);
    r.encoded = encode_wav_16k_mono(tone);
    r.duration_ms = 100;
    return r;
  }
  // Shared with the providers rather than copied, so a key deleted here later in a test is gone
  // for a provider that already exists.
  std::shared_ptr<store::MemorySecretStore> secrets = std::make_shared<store::MemorySecretStore>();
  SpeechFake fake;
};

TEST_F(CloudProviderTest, OpenAiAndGroqUploadsPartByPart) {
  // A reply stays set for its path: this one answers two uploads in the loop and one more after
  // it.
  fake.reply("/v1/audio/transcriptions", {200, R"({"text":"Hello there"})"});
  fake.reply("/openai/v1/audio/transcriptions",
             {200, R"({"text":"Hi","language":"english","segments":[{"text":" Hi ","start":0.5,"end":1.25}]})"});
  OpenAiTranscriptionProvider openai(secrets, fake.origin());
  GroqTranscriptionProvider groq(secrets, fake.origin());
  // 900 characters, of which the last 800 are all b. Keeping the wrong end, or too much, would let
  // an a through.
  const std::string long_prompt = std::string(100, 'a') + std::string(800, 'b');
  struct Case {
    TranscriptionProvider* provider;
    const char* model;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
    const char* path;
    const char* format;
    std::vector<std::string> parts;
  };
  // The format follows the vendor and the model. OpenAI's gpt-4o-transcribe is asked for json and
  // Whisper-1, despite its capital, for verbose_json, while Groq gets verbose_json even for a name
  // like distil. The third row has a prompt that is present but empty, which must add no part at
  // all.
  const Case cases[] = {
      {&openai, "gpt-4o-transcribe", std::nullopt, std::nullopt, "/v1/audio/transcriptions", "json",
       {"file", "model", "response_format"}},
      {&openai, "Whisper-1", std::string("de"), std::string("  Standup notes "), "/v1/audio/transcriptions",
       "verbose_json", {"file", "model", "response_format", "language", "prompt"}},
      {&groq, "whisper-large-v3", std::nullopt, std::string(""), "/openai/v1/audio/transcriptions", "verbose_json",
       {"file", "model", "response_format"}},
      {&groq, "distil", std::nullopt, long_prompt, "/openai/v1/audio/transcriptions", "verbose_json",
       {"file", "model", "response_format", "prompt"}},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    auto r = request(c.model);
    r.language = c.language;
    r.prompt = c.prompt;
    auto got = c.provider->transcribe_chunk(r);
    ASSERT_TRUE(got) << got.error().message();
    auto seen = fake.seen();
    // Exactly one request for each chunk; a silent retry or a model lookup would push the count
    // past n.
    ASSERT_EQ(seen.size(), ++n);
    const auto& req = seen.back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.path);
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(req.header("User-Agent"), "Brindlemoor/0.1");
    // Compared as a vector, so the order of the parts is checked along with their names.
    EXPECT_EQ(req.part_names(), c.parts) << c.model;
    auto file = req.parts().front();
    EXPECT_EQ(file.filename, "audio.wav");
    EXPECT_EQ(file.content_type, "audio/wav");
    EXPECT_EQ(file.data, *r.encoded);
    EXPECT_EQ(req.part("model"), c.model);
    EXPECT_EQ(req.part("response_format"), c.format);
    if (c.language) {
      EXPECT_EQ(req.part("language"), *c.language);
    }
    // This shows only that the provider sends what prompt_tail returns. The literal values after
    // the loop pin down what prompt_tail itself does.
    if (c.prompt && !c.prompt->empty()) {
      EXPECT_EQ(req.part("prompt"), prompt_tail(*c.prompt));
    }
  }
  // Each upload under a boundary of its own: "----Brindlemoor" and 32 hex digits.
  std::set<std::string> boundaries;
  for (const auto& req : fake.seen()) {
    const std::string type = req.header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=----Brindlemoor";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    const std::string digits = type.substr(prefix.size());
    EXPECT_EQ(digits.size(), 32u) << type;
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << type;
    boundaries.insert(type);
  }
  // A boundary used twice would collapse in the set and leave it smaller than the number of
  // requests.
  EXPECT_EQ(boundaries.size(), fake.seen().size());
  // The last 800 characters of a long prompt; a short one trimmed.
  EXPECT_EQ(fake.seen()[3].part("prompt"), std::string(800, 'b'));
  EXPECT_EQ(fake.seen()[1].part("prompt"), "Standup notes");

  auto plain = openai.transcribe_chunk(request("gpt-4o-transcribe"));
  ASSERT_TRUE(plain);
  // The reply carried no segments, so its text becomes one line from 0 to the request's 100 ms.
  EXPECT_EQ(plain->lines, (std::vector<TranscriptLine>{{"Hello there", std::nullopt, std::nullopt, 0, 100}}));
  auto timed = groq.transcribe_chunk(request("whisper-large-v3-turbo"));
  ASSERT_TRUE(timed);
  // Segment times arrive in seconds and are kept in milliseconds: 0.5 becomes 500 and 1.25 becomes
  // 1250. The blanks around " Hi " are trimmed.
  EXPECT_EQ(timed->lines, (std::vector<TranscriptLine>{{"Hi", std::nullopt, std::nullopt, 500, 1250}}));
  // Groq names the language; the next piece is sent its code.
  EXPECT_EQ(timed->language, "en");
}

TEST(OpenAiModelTest, RankingAndChoice) {
  struct Case {
    const char* id;
    std::optional<int> rank;
  };
  // Case does not matter. Names with transcribe rank above plain whisper ones, and mini costs one
  // rank. The prefix whisper counts only at the start, so my-whisper has no rank, yet
  // x-whisper-transcribe gets 3 for its ending.
  for (const Case& c : {Case{"gpt-4o-transcribe", 3}, Case{"gpt-4o-mini-transcribe", 2}, Case{"GPT-4O-TRANSCRIBE", 3},
                        Case{"whisper-1", 1}, Case{"Whisper-2", 1}, Case{"my-whisper", std::nullopt},
                        Case{"gpt-4o", std::nullopt}, Case{"x-whisper-transcribe", 3}})
    EXPECT_EQ(model_rank(c.id), c.rank) << c.id;

  struct Choice {
    const char* reply;
    const char* chosen;  // nullptr: the no-model message
  };
  // In the second list three ids tie at rank 1, and Whisper-1 wins although whisper-2 comes first;
  // it is the smallest in byte order, where W sorts before w. In the third, a numeric id, a bare
  // string and an entry without an id are passed over, which leaves no model rather than an
  // unreadable reply.
  const Choice choices[] = {
      {R"({"data":[{"id":"gpt-4o-mini-transcribe"},{"id":"gpt-4o-transcribe"},{"id":"whisper-1"}]})",
       "gpt-4o-transcribe"},
      {R"({"data":[{"id":"whisper-2"},{"id":"Whisper-1"},{"id":"whisper-1"},{"id":"gpt-4o"}]})", "Whisper-1"},
      {R"({"data":[{"id":5},"whisper-1",{"name":"whisper-1"}]})", nullptr},
      {R"({"data":[]})", nullptr},
  };
  for (const auto& c : choices) {
    auto got = best_openai_model(Json::parse(c.reply));
    if (c.chosen) {
      ASSERT_TRUE(got) << c.reply;
      EXPECT_EQ(*got, c.chosen);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "This OpenAI account exposes no transcription model. Check the key's project permissions, or "
                "choose another provider.");
    }
  }
  // An empty data list is a readable answer with nothing in it. A missing one means the reply was
  // not understood, so the message differs and quotes the body.
  auto no_data = best_openai_model(Json::parse(R"({"object":"list"})"));
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error().message(),
            R"(OpenAI returned a response this app could not read. Nothing was transcribed. {"object":"list"})");
}

TEST_F(CloudProviderTest, OpenAiListsModelsOnlyWithoutARequestedOne) {
  fake.reply("/v1/models", {200, R"({"data":[{"id":"whisper-1"},{"id":"gpt-4o-mini-transcribe"}]})"});
  OpenAiTranscriptionProvider openai(secrets, fake.origin());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // A requested model is trimmed and returned as it is, without asking the service whether it
  // exists.
  EXPECT_EQ(openai.resolve_model(std::string("  whisper-1 "), cancel), "whisper-1");
  EXPECT_TRUE(fake.seen().empty());
  // A name of blanks counts as no request, so the list is fetched and the better of its two models
  // is taken.
  EXPECT_EQ(openai.resolve_model(std::string(" \t"), cancel), "gpt-4o-mini-transcribe");
  ASSERT_EQ(fake.seen().size(), 1u);
  EXPECT_EQ(fake.seen()[0].method, "GET");
  EXPECT_EQ(fake.seen()[0].header("Authorization"), std::string("Bearer ") + kKey);
  // The flag is set before the call, so the lookup must stop without sending; the count of
  // requests stays at 1.
  cancel->store(true);
  auto cancelled = openai.resolve_model(std::nullopt, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(fake.seen().size(), 1u);

  // Replaces the earlier reply for this path. The echoed key lacks the last six characters of the
  // stored one, so a search for the exact key would miss it. The words "API key provided" are
  // redacted too.
  fake.reply("/v1/models", {401, R"({"error":{"message":"Incorrect API key provided: sk-proj-AbCdEfGhIjKlMnOpQrStUv"}})"});
  auto refused = openai.resolve_model(std::nullopt, std::make_shared<std::atomic<bool>>(false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "OpenAI rejected the request (401): the stored API key was refused. Incorrect [redacted]: [redacted]");
}

TEST_F(CloudProviderTest, DeepgramQueryHeadersAndRawBody) {
  fake.reply("/v1/listen", {200, R"({"results":{"channels":[{"alternatives":[{"transcript":"hi"}]}]}})"});
  DeepgramTranscriptionProvider deepgram(secrets, fake.origin());
  auto plain = request("nova-3");
  ASSERT_TRUE(deepgram.transcribe_chunk(plain));
  auto hinted = request("nova-2");
  hinted.language = "de";
  ASSERT_TRUE(deepgram.transcribe_chunk(hinted));
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The whole target is compared, which fixes the order of the pairs. Without a language the query
  // asks for detection; with one it sends that language instead, never both.
  EXPECT_EQ(seen[0].target,
            "/v1/listen?mip_opt_out=true&model=nova-3&smart_format=true&punctuate=true&diarize=true&utterances=true"
            "&detect_language=true");
  EXPECT_EQ(seen[1].target,
            "/v1/listen?mip_opt_out=true&model=nova-2&smart_format=true&punctuate=true&diarize=true&utterances=true"
            "&language=de");
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Token ") + kKey);
  EXPECT_EQ(seen[0].header("Content-Type"), "audio/wav");
  // The body is the encoded audio itself, with no multipart wrapping as in the other two
  // providers.
  EXPECT_EQ(seen[0].body, *plain.encoded);
  // A blank name falls back to a fixed default, and a null cancel flag is accepted here.
  EXPECT_EQ(deepgram.resolve_model(std::string(" "), nullptr), "nova-3");
}

// Shortens the tables below. The last two arguments are the start and end in milliseconds.
TranscriptLine tl(std::string text, std::optional<std::string> speaker, std::optional<float> conf, int64_t a,
                  int64_t b) {
  return {std::move(text), std::move(speaker), conf, a, b};
}

// The parser takes the richest source a reply offers: utterances first, then words grouped by
// speaker, then the bare transcript.
TEST(DeepgramReplyTest, UtterancesWordsAndTheWholeTranscript) {
  struct Case {
    const char* reply;
    // In the first row 1.0005 s rounds to 1001 ms, an end given as a string becomes 0, speaker 1.5
    // gives no speaker, and the blank utterance and the stray 7 are dropped. In the second,
    // Speaker 0 averages 0.9, 0.6 and 0.3 to 0.6. Speaker 1 has one word without a confidence,
    // which is left out of the mean: the result is 0.8, not 0.4. The blank word of speaker 1 does
    // not split the line of speaker 0.
    std::vector<TranscriptLine> lines;
    // An empty detected_language is kept as an empty string, distinct from a reply that names
    // none.
    std::optional<std::string> language;
  };
  const Case cases[] = {
      // Utterances win over words and are never merged.
      {R"({"results":{"channels":[{"detected_language":"en","alternatives":[{"transcript":" a b c ",
          "words":[{"word":"ignored","start":0,"end":1}]}]}],
          "utterances":[{"transcript":"a","speaker":0,"start":0,"end":1,"confidence":0.5},
                        {"transcript":"b","speaker":0,"start":1.0005,"end":2},
                        {"transcript":" ","speaker":1,"start":2,"end":3},
                        {"transcript":"c","speaker":1,"start":3,"end":"4"},
                        {"transcript":"d","speaker":1.5,"start":4,"end":5}, 7]}})",
       {tl("a", "Speaker 0", 0.5f, 0, 1000), tl("b", "Speaker 0", std::nullopt, 1001, 2000),
        tl("c", "Speaker 1", std::nullopt, 3000, 0), tl("d", std::nullopt, std::nullopt, 4000, 5000)},
       "en"},
      // Words by speaker: three of 0, two of 1; punctuated forms; blank words skipped.
      {R"({"results":{"channels":[{"alternatives":[{"transcript":"x","words":[
          {"word":"hello","punctuated_word":"Hello,","speaker":0,"start":0,"end":0.5,"confidence":0.9},
          {"word":"there","speaker":0,"start":0.5,"end":1,"confidence":0.6},
          {"word":" ","speaker":1,"start":1,"end":1.1},
          {"word":"friend","speaker":0,"start":1,"end":1.5,"confidence":0.3},
          {"word":"yes","speaker":1,"start":2,"end":2.5},
          {"word":"indeed","speaker":1,"start":2.5,"end":3,"confidence":0.8}]}]}]}})",
       {tl("Hello, there friend", "Speaker 0", 0.6f, 0, 1500), tl("yes indeed", "Speaker 1", 0.8f, 2000, 3000)},
       std::nullopt},
      // Words without speakers make one line.
      {R"({"results":{"channels":[{"detected_language":"","alternatives":[{"transcript":"x","words":[
          {"word":"one","start":0,"end":1},{"word":"two","start":1,"end":2}]}]}]}})",
       {tl("one two", std::nullopt, std::nullopt, 0, 2000)}, ""},
      // Nothing but the transcript: one line over the piece with its confidence.
      {R"({"results":{"channels":[{"alternatives":[{"transcript":" All of it ","confidence":0.75}]}]}})",
       {tl("All of it", std::nullopt, 0.75f, 0, 9000)}, std::nullopt},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":""}]}]}})", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // 9000 is the length of the piece in milliseconds. It shows only in the row with a bare
    // transcript, as the end of its line.
    auto got = parse_deepgram_reply(Json::parse(c.reply), 9000);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->lines, c.lines) << c.reply;
    EXPECT_EQ(got->language, c.language) << c.reply;
  }
  // No channel, no transcript, or one that is not a string. An empty transcript, as in the last
  // row above, is a valid reply with no lines.
  for (const char* bad : {R"({"results":{"channels":[]}})", R"({"results":{"channels":[{"alternatives":[{}]}]}})",
                          R"({"results":{"channels":[{"alternatives":[{"transcript":5}]}]}})"}) {
    auto got = parse_deepgram_reply(Json::parse(bad), 9000);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(),
              std::string("Deepgram returned a response this app could not read. Nothing was transcribed. ") + bad);
  }
}

TEST_F(CloudProviderTest, RefusalsAndTheirTexts) {
  GroqTranscriptionProvider groq(secrets, fake.origin());
  DeepgramTranscriptionProvider deepgram(secrets, fake.origin());
  struct Case {
    TranscriptionProvider* provider;
    const char* path;
    CannedReply reply;
    std::string message;
  };
  // The detail after the fixed text comes from error.message for Groq and err_msg for Deepgram,
  // with runs of blanks and newlines squeezed to one space. An empty body adds nothing, and a body
  // that cannot be read is quoted. In the 401 row the word Token goes together with the key.
  const Case cases[] = {
      {&groq, "/openai/v1/audio/transcriptions", {413, ""},
       "Groq rejected the request (413): the audio chunk was too large to upload."},
      {&groq, "/openai/v1/audio/transcriptions", {500, R"({"error":{"message":"upstream   failed\nbadly"}})"},
       "Groq rejected the request (500): the provider had a server error. upstream failed badly"},
      {&groq, "/openai/v1/audio/transcriptions", {200, "<html>gateway</html>", "text/html"},
       "Groq returned a response this app could not read. Nothing was transcribed. <html>gateway</html>"},
      {&groq, "/openai/v1/audio/transcriptions", {200, R"({"txt":1})"},
       R"(Groq returned a response this app could not read. Nothing was transcribed. {"txt":1})"},
      {&deepgram, "/v1/listen", {503, ""}, "Deepgram rejected the request (503): the provider had a server error."},
      {&deepgram, "/v1/listen", {401, std::string(R"({"err_msg":"Invalid credentials: Token )") + kKey + "\"}"},
       "Deepgram rejected the request (401): the stored API key was refused. Invalid credentials: [redacted]"},
      {&deepgram, "/v1/listen", {200, "not json"},
       "Deepgram returned a response this app could not read. Nothing was transcribed. not json"},
  };
  for (const auto& c : cases) {
    fake.reply(c.path, c.reply);
    auto got = c.provider->transcribe_chunk(request("m"));
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
    // Searches for a piece from inside the key, so a shortened key in the message is caught as
    // well.
    EXPECT_EQ(got.error().message().find("AbCdEfGh"), std::string::npos);
  }
  // Taken after the table has run; the calls that follow must leave this count unchanged.
  const size_t sent = fake.seen().size();

  // Nothing leaves for a cancel, a missing chunk or a missing key.
  auto cancelled = request("m");
  cancelled.cancel->store(true);
  EXPECT_EQ(groq.transcribe_chunk(cancelled).error().kind(), ErrorKind::Cancelled);
  auto empty = request("m");
  empty.encoded.reset();
  EXPECT_EQ(groq.transcribe_chunk(empty).error().message(), "Groq needs an encoded chunk to upload.");
  EXPECT_EQ(deepgram.transcribe_chunk(empty).error().message(), "Deepgram needs an encoded chunk to upload.");
  // The provider was built while the key was still stored, so this works only if it looks the key
  // up at the time of the call.
  ASSERT_TRUE(store::delete_secret(*secrets, Vendor::Deepgram));
  EXPECT_EQ(deepgram.check_credential().error().kind(), ErrorKind::NoCredential);
  EXPECT_EQ(deepgram.transcribe_chunk(request("m")).error().kind(), ErrorKind::NoCredential);
  EXPECT_EQ(fake.seen().size(), sent);

  // Nobody listening.
  GroqTranscriptionProvider nowhere(secrets, "http://127.0.0.1:1");
  auto unreachable = nowhere.transcribe_chunk(request("m"));
  ASSERT_FALSE(unreachable);
  // Only the opening is compared, since the rest is the connection error's own wording.
  EXPECT_TRUE(unreachable.error().message().starts_with("Could not reach Groq: ")) << unreachable.error().message();
}

TEST_F(CloudProviderTest, ConsentKeyAndLedgerOfTheCloudServices) {
  DeepgramTranscriptionProvider deepgram(secrets, fake.origin());
  store::Source source;
  source.display_name = "Phone";
  // Consent to one's own server is not consent to a cloud service, so the provider must still
  // refuse.
  source.own_server_transcribe = true;
  auto refused = deepgram.consent_error(source);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), ErrorKind::TranscriptionConsentRequired);
  EXPECT_EQ(refused->vendor(), "Deepgram");
  source.cloud_transcribe = true;
  // consent_error returns a value when it refuses, so an empty result means consent was given.
  EXPECT_FALSE(deepgram.consent_error(source));
  EXPECT_TRUE(deepgram.check_credential());
  auto entry = deepgram.usage_record("nova-3", 1001);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->vendor, "deepgram");
  // 1001 ms makes 2 units: a started second counts whole, where rounding to the nearest would give
  // 1.
  EXPECT_EQ(entry->units, 2);
  EXPECT_EQ(deepgram.provider_info().upload_limit, 188'743'680u);
}

}  // namespace
}  // namespace bm::audio
