// The request plumbing of the transcription back ends: reading OpenAI-style
// replies, the usage entry, model fallback and consent, and real exchanges
// with a loopback server (upload form, size caps, the shared client).
#include <gtest/gtest.h>

#include "audio/provider_catalogue.h"
#include "audio/provider_requests.h"
#include "net/shared_client.h"
#include "tests/fakes/loopback_server.h"

namespace bm::audio {
namespace {

using fakes::LoopbackServer;
using store::Vendor;

// Builds an expected line with its text and times only. The two optional fields between them stay
// empty, so comparing whole chunks also proves that this parser fills in neither.
TranscriptLine line(std::string text, int64_t start, int64_t end) {
  return {std::move(text), std::nullopt, std::nullopt, start, end};
}

// Text is trimmed and segments without any are left out. When no usable segment remains, the whole
// text becomes one line over the length of the piece.
TEST(ParseTranscriptionJsonTest, SegmentsTextAndLanguage) {
  struct Case {
    const char* reply;
    int64_t duration;
    // Empty means the reply could not be read at all; a chunk with empty text and no lines means
    // it was read and held no speech.
    std::optional<TranscriptChunk> chunk;
  };
  // In the first case 0.0025 s is 2.5 ms and rounds up to 3. The end given as a string is not a
  // number and reads as 0, while its line is kept with start 2000. The entry without a text, the
  // bare 7 and the numeric text are dropped without failing the reply.
  const Case cases[] = {
      {R"({"text":" Hello there ","language":" en ","segments":[
          {"text":" Hello ","start":0.0025,"end":1.5},{"text":"  ","start":1.5,"end":2},
          {"text":"there","start":2,"end":"3"},{"start":4,"end":5},7,{"text":5}]})",
       9000, TranscriptChunk{"Hello there", {line("Hello", 3, 1500), line("there", 2000, 0)}, "en"}},
      // Only blank segments: the whole text over the piece.
      {R"({"text":"Hello","segments":[{"text":" ","start":0,"end":1}]})", 5000,
       TranscriptChunk{"Hello", {line("Hello", 0, 5000)}, std::nullopt}},
      // The verbose replies name the language; the next request wants its code.
      {R"({"text":"Hi","language":" English "})", 1000, TranscriptChunk{"Hi", {line("Hi", 0, 1000)}, "en"}},
      {R"({"text":"Hi","language":"norwegian"})", 1000, TranscriptChunk{"Hi", {line("Hi", 0, 1000)}, "no"}},
      {R"({"text":"Hi","language":"DE"})", 1000, TranscriptChunk{"Hi", {line("Hi", 0, 1000)}, "de"}},
      // No two-letter code, or nothing known: none is sent on.
      {R"({"text":"Hi","language":"hawaiian"})", 1000, TranscriptChunk{"Hi", {line("Hi", 0, 1000)}, std::nullopt}},
      {R"({"text":"Hi","language":"klingon"})", 1000, TranscriptChunk{"Hi", {line("Hi", 0, 1000)}, std::nullopt}},
      {R"({"text":"Hi","segments":"none","language":""})", -4,
       TranscriptChunk{"Hi", {line("Hi", 0, 0)}, std::nullopt}},
      {R"({"text":"","language":5})", 5000, TranscriptChunk{"", {}, std::nullopt}},
      {R"({"text":"  ","segments":[{"text":"","start":1,"end":2}]})", 5000, TranscriptChunk{"", {}, std::nullopt}},
      // Negative and huge times are kept as numbers; rounding is half away from zero.
      {R"({"text":"x","segments":[{"text":"x","start":-0.0005,"end":1e300}]})", 10,
       TranscriptChunk{"x", {line("x", -1, 9'200'000'000'000'000'000)}, std::nullopt}},
      {R"({"segments":[]})", 5000, std::nullopt},
      {R"({"text":5})", 5000, std::nullopt},
      {R"(["text"])", 5000, std::nullopt},
      {R"("text")", 5000, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_transcription_json(Json::parse(c.reply), c.duration);
    EXPECT_EQ(got, c.chunk) << c.reply;
  }
}

// The empty result of the parser becomes an error here: it names the service and quotes the reply
// written out again without its spaces.
TEST(ParseTranscriptionJsonTest, AFailedReadIsUnreadableWithTheCompactReply) {
  auto got = parse_openai_reply(Vendor::Groq, Json::parse(R"({ "words" : [ 1, 2 ] })"), 1000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            R"(Groq returned a response this app could not read. Nothing was transcribed. {"words":[1,2]})");
  auto ok = parse_openai_reply(Vendor::Groq, Json::parse(R"({"text":"fine"})"), 1000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->lines, std::vector<TranscriptLine>{line("fine", 0, 1000)});
}

TEST(UsageRecordTest, WholeSecondsRoundedUpAndNoneWithoutAVendor) {
  const auto& groq = provider_info_for(TranscribeProviderKind::Groq);
  struct Case {
    std::optional<int64_t> ms;
    std::optional<int64_t> units;
  };
  // Units are milliseconds divided by 1000 and rounded up, so 1000 gives 1 and 1001 gives 2. A
  // length of 0 records 0 units with their kind, while an unknown length leaves both fields empty
  // and still produces an entry.
  for (const Case& c : {Case{1, 1}, Case{1000, 1}, Case{1001, 2}, Case{0, 0}, Case{std::nullopt, std::nullopt}}) {
    auto entry = build_usage_record(groq, "whisper-large-v3", c.ms);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->vendor, "groq");
    EXPECT_EQ(entry->payload, "audio");
    EXPECT_EQ(entry->purpose, "transcribe");
    EXPECT_EQ(entry->model, "whisper-large-v3");
    // The time must be in milliseconds since 1970: a count of seconds would be about a thousand
    // times smaller and fail here.
    EXPECT_GT(entry->at, 1'600'000'000'000);
    EXPECT_EQ(entry->units, c.units);
    EXPECT_EQ(entry->unit_kind, c.ms ? std::optional<std::string>("audio-seconds") : std::nullopt);
  }
  // Neither kind gets an entry from this function. The job tests do find one for an own server,
  // under its host and port, so that entry has to come from elsewhere.
  EXPECT_FALSE(build_usage_record(provider_info_for(TranscribeProviderKind::Local), "base", 5000));
  EXPECT_FALSE(build_usage_record(provider_info_for(TranscribeProviderKind::OwnServer), "m", 5000));
}

TEST(ModelAndConsentTest, FallbackModelAndTheCloudSwitch) {
  // The blank text ends in a no-break space, which is two bytes in UTF-8. Trimming ASCII blanks
  // alone would leave it standing as a model name.
  EXPECT_EQ(model_or_default(std::string(" \t\u00a0"), "nova-3"), "nova-3");
  EXPECT_EQ(model_or_default(std::nullopt, "nova-3"), "nova-3");
  EXPECT_EQ(model_or_default(std::string("  nova-2 "), "nova-3"), "nova-2");

  store::Source source;
  source.display_name = "Kitchen recorder";
  auto refused = cloud_consent_error(provider_info_for(TranscribeProviderKind::Deepgram), source);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), ErrorKind::TranscriptionConsentRequired);
  EXPECT_EQ(refused->vendor(), "Deepgram");
  EXPECT_EQ(refused->scope(), "Kitchen recorder");
  EXPECT_FALSE(cloud_consent_error(provider_info_for(TranscribeProviderKind::Local), source));
  source.cloud_transcribe = true;
  EXPECT_FALSE(cloud_consent_error(provider_info_for(TranscribeProviderKind::Openai), source));
}

// Matching is exact: another case, an underscore for the hyphen or a leading space is refused
// rather than corrected. The error quotes the bad text in backquotes and lists the accepted ones.
TEST(ProviderKindTest, OnlyTheFiveTextsRead) {
  EXPECT_EQ(store::parse_transcribe_provider_kind("own-server"), TranscribeProviderKind::OwnServer);
  EXPECT_EQ(store::parse_transcribe_provider_kind("deepgram"), TranscribeProviderKind::Deepgram);
  for (const char* bad : {"Local", "own_server", " local", "Deepgram", ""}) {
    auto kind = store::parse_transcribe_provider_kind(bad);
    ASSERT_FALSE(kind) << bad;
    EXPECT_NE(kind.error().message().find(std::string("`") + bad + "`"), std::string::npos)
        << kind.error().message();
    EXPECT_NE(kind.error().message().find("`local`, `groq`, `openai`, `deepgram`, `own-server`"),
              std::string::npos);
  }
}

// A server whose reply size and status the test picks per path.
class ReplyServer {
 public:
  ReplyServer()
      : server_([this](httplib::Server& s) {
          s.Get(R"(/reply/(\d+)/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_content(std::string(std::stoull(req.matches[2]), 'a'), "text/plain");
          });
          s.Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
            content_type = req.get_header_value("Content-Type");
            agent = req.get_header_value("User-Agent");
            auth = req.get_header_value("Authorization");
            // Parts are appended and never cleared, so a second upload to the same object would
            // mix with the first. httplib keeps them in a map ordered by name, which loses the
            // order they were sent in.
            for (const auto& [name, file] : req.files) parts.push_back(file);
            res.set_content(R"({"text":"ok"})", "application/json");
          });
        }) {}
  std::string url(const std::string& path) const { return server_.url(path); }

  // Written by the upload handler on a server thread without a lock, so read them only after the
  // reply has come back.
  std::string content_type, agent, auth;
  std::vector<httplib::MultipartFormData> parts;

 private:
  // Declared last, so it is destroyed first: its handlers write to the fields above and must not
  // outlive them.
  LoopbackServer server_;
};

// The two caps act differently. A success body one byte past 16 * 1024 * 1024 = 16777216 is
// refused, because a cut reply could not be parsed, whereas an error body is cut to 64 * 1024 =
// 65536 bytes and still returned.
TEST(SendProviderRequestTest, SuccessBodiesUpTo16MiBAndErrorBodiesCutAt64KiB) {
  ReplyServer server;
  const auto& client = net::shared_http_client();
  auto exact = send_provider_request(client, net::Request::get(server.url("/reply/200/16777216")), Vendor::Groq);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->status, 200);
  EXPECT_EQ(exact->body.size(), 16u << 20);

  auto over = send_provider_request(client, net::Request::get(server.url("/reply/200/16777217")), Vendor::Groq);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "Groq returned a response this app could not read. Nothing was transcribed. the reply was larger "
            "than 16 MiB");

  auto error = send_provider_request(client, net::Request::get(server.url("/reply/500/100000")), Vendor::Groq);
  // A 500 is a normal result at this level, so callers have to look at the status themselves. The
  // call itself fails when there is no reply at all, as with the dead port below.
  ASSERT_TRUE(error) << error.error().message();
  EXPECT_EQ(error->status, 500);
  EXPECT_EQ(error->body, std::string(65'536, 'a'));

  auto refused = send_provider_request(client, net::Request::get("http://127.0.0.1:1/none"), Vendor::Groq);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Http);
}

TEST(SendProviderRequestTest, TheUploadFormAsTheServiceReadsIt) {
  ReplyServer server;
  // These bytes would trip a careless form writer: the zero bytes would end a C string right after
  // RIFF, and the closing CR LF and two hyphens look like the start of a form boundary.
  std::string wav = std::string("RIFF") + std::string(40, '\0') + "\x01\x02\r\n--";
  net::Request req;
  req.method = "POST";
  req.url = server.url("/upload");
  req.add_header("Authorization", "Bearer k-123", true);
  req.form = {wav_upload_part(wav), text_form_part("model", "whisper-large-v3"),
              text_form_part("response_format", "verbose_json")};
  auto reply = send_provider_request(net::shared_http_client(), req, Vendor::Groq);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->body, R"({"text":"ok"})");
  EXPECT_TRUE(server.content_type.starts_with("multipart/form-data; boundary=")) << server.content_type;
  EXPECT_EQ(server.agent, "Brindlemoor/0.1");
  EXPECT_EQ(server.auth, "Bearer k-123");
  ASSERT_EQ(server.parts.size(), 3u);
  std::map<std::string, httplib::MultipartFormData> by_name;
  for (const auto& p : server.parts) by_name[p.name] = p;
  EXPECT_EQ(by_name["file"].filename, "audio.wav");
  EXPECT_EQ(by_name["file"].content_type, "audio/wav");
  EXPECT_EQ(by_name["file"].content, wav);
  EXPECT_EQ(by_name["model"].content, "whisper-large-v3");
  EXPECT_EQ(by_name["model"].filename, "");
  EXPECT_EQ(by_name["response_format"].content, "verbose_json");
}

// The path runs from /start to /same on one server and then to /done on another. Both are loopback
// servers but on different ports, which makes them different origins, so the key has to survive
// the first hop and be left out of the second.
TEST(SharedClientTest, FollowsRedirectsAndKeepsTheKeyWithItsOrigin) {
  auto o = net::shared_client_options();
  EXPECT_EQ(o.redirects, net::RedirectPolicy::Follow);
  EXPECT_EQ(o.timeout, std::chrono::seconds(1800));
  EXPECT_EQ(o.connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(o.user_agent, "Brindlemoor/0.1");

  std::string seen_there;
  LoopbackServer there([&](httplib::Server& s) {
    s.Get("/done", [&](const httplib::Request& req, httplib::Response& res) {
      seen_there = req.get_header_value("Authorization");
      res.set_content("{}", "application/json");
    });
  });
  std::string seen_here;
  LoopbackServer here([&](httplib::Server& s) {
    s.Get("/same", [&](const httplib::Request& req, httplib::Response& res) {
      seen_here = req.get_header_value("Authorization");
      res.set_redirect(there.url("/done"));
    });
    s.Get("/start", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/same"); });
  });
  net::Request req = net::Request::get(here.url("/start"));
  req.add_header("Authorization", "Bearer k-123", true);
  auto reply = send_provider_request(net::shared_http_client(), req, Vendor::Openai);
  ASSERT_TRUE(reply) << reply.error().message();
  // A 200 proves that /done was reached; without it the empty value below could just mean that the
  // second server was never asked.
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(seen_here, "Bearer k-123");
  EXPECT_EQ(seen_there, "");
}

}  // namespace
}  // namespace bm::audio
