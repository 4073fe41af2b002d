// Transcription on the user's own server against a loopback fake: consent by
// where the server lives (decided before anything is sent), the optional key,
// the upload, redirects not followed, the empty and unreadable replies, the
// 8 MiB reply cap to the byte, and messages that name the server.
#include "audio/own_server_transcription.h"

#include <gtest/gtest.h>

#include "audio/upload_pieces.h"
#include "store/secret_store_memory.h"
#include "tests/audio/speech_fake.h"

namespace bm::audio {
namespace {

using testing::CannedReply;
using testing::SpeechFake;

class OwnServerTest : public ::testing::Test {
 protected:
  OwnServerTranscriptionProvider provider(const std::string& base, std::string stt_model = "whisper-small") {
    store::ModelEndpoint ep;
    ep.id = "box";
    ep.base_url = base;
    ep.stt_model = std::move(stt_model);
    auto address = store::endpoints::classify(base);
    EXPECT_TRUE(address) << address.error().message();
    return OwnServerTranscriptionProvider(ep, *address, secrets);
  }
  std::string base() const { return fake.origin() + "/v1"; }
  std::string label() const { return "Your server at 127.0.0.1:" + std::to_string(fake.port()); }
  TranscribeRequest request() {
    TranscribeRequest r;
    r.model = "whisper-small";
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    r.encoded = encode_wav_16k_mono(std::vector<float>(160, 0.5f));
    r.duration_ms = 10;
    return r;
  }
  std::shared_ptr<store::MemorySecretStore> secrets = std::make_shared<store::MemorySecretStore>();
  SpeechFake fake;
};

TEST_F(OwnServerTest, ConsentFollowsWhereTheServerLives) {
  struct Case {
    const char* base;
    bool own_switch;
    bool cloud_switch;
    std::optional<ErrorKind> refused;
    const char* vendor;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000/v1", false, true, ErrorKind::OwnServerTranscriptionConsentRequired,
       "your server at 127.0.0.1:8000"},
      {"http://localhost:8000", true, false, std::nullopt, ""},
      {"http://192.168.1.20:8000/v1", true, false, ErrorKind::TranscriptionConsentRequired,
       "your server at 192.168.1.20:8000"},
      {"http://whisper.local:9000", true, false, ErrorKind::TranscriptionConsentRequired,
       "your server at whisper.local:9000"},
      {"http://192.168.1.20:8000/v1", false, true, std::nullopt, ""},
      {"https://speech.example.com", true, false, ErrorKind::TranscriptionConsentRequired,
       "your server at speech.example.com"},
  };
  for (const auto& c : cases) {
    store::Source source;
    source.display_name = "Desk";
    source.own_server_transcribe = c.own_switch;
    source.cloud_transcribe = c.cloud_switch;
    auto refused = provider(c.base).consent_error(source);
    ASSERT_EQ(refused.has_value(), c.refused.has_value()) << c.base;
    if (!refused) continue;
    EXPECT_EQ(refused->kind(), *c.refused) << c.base;
    EXPECT_EQ(refused->vendor(), c.vendor);
    EXPECT_EQ(refused->scope(), "Desk");
  }
  // Deciding sends nothing.
  EXPECT_TRUE(fake.seen().empty());
}

TEST_F(OwnServerTest, ModelLedgerAndAnUploadWithoutKey) {
  auto p = provider(base(), "  ");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(p.resolve_model(std::string(" large "), cancel), "large");
  auto none = p.resolve_model(std::string("   "), cancel);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "No speech model is set for this server. Type the one it serves in Settings → Transcription.");
  EXPECT_EQ(provider(base(), " tiny ").resolve_model(std::nullopt, cancel), "tiny");

  auto entry = p.usage_record("tiny", 5000);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->vendor, "server:127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(entry->payload, "audio");
  EXPECT_EQ(entry->purpose, "transcribe");
  EXPECT_EQ(entry->model, "tiny");
  EXPECT_FALSE(entry->units);
  EXPECT_FALSE(entry->unit_kind);

  EXPECT_TRUE(p.check_credential());
  fake.reply("/v1/audio/transcriptions",
             {200, R"({"text":"Good morning","segments":[{"text":"Good morning","start":0,"end":0.01}]})"});
  auto r = request();
  r.language = "en";
  r.prompt = "earlier words";
  auto got = p.transcribe_chunk(r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->lines, (std::vector<TranscriptLine>{{"Good morning", std::nullopt, std::nullopt, 0, 10}}));
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/audio/transcriptions");
  EXPECT_FALSE(seen[0].has_header("Authorization"));
  EXPECT_EQ(seen[0].part_names(), (std::vector<std::string>{"file", "model", "response_format", "language", "prompt"}));
  EXPECT_EQ(seen[0].part("response_format"), "verbose_json");
  EXPECT_EQ(seen[0].parts()[0].data, *r.encoded);

  // A stored key goes along; one saved for another address is refused before anything is sent.
  ASSERT_TRUE(store::store_endpoint_key(*secrets, "box", fake.origin(), "server-key-1234567890abcdef"));
  EXPECT_TRUE(p.transcribe_chunk(request()));
  EXPECT_EQ(fake.seen().back().header("Authorization"), "Bearer server-key-1234567890abcdef");
  ASSERT_TRUE(store::store_endpoint_key(*secrets, "box", "http://10.0.0.9:8000", "server-key-1234567890abcdef"));
  auto other = p.transcribe_chunk(request());
  ASSERT_FALSE(other);
  EXPECT_FALSE(p.check_credential());
  EXPECT_EQ(fake.seen().size(), 2u);
  EXPECT_EQ(other.error().message().find("server-key"), std::string::npos);
}

TEST_F(OwnServerTest, RepliesThatAreNotATranscript) {
  auto p = provider(base());
  const std::string unreadable = label() +
                                 ": it answered with something this app could not read as a transcript. Nothing "
                                 "was transcribed. Check that the speech model id is one this server has.";
  struct Case {
    CannedReply reply;
    std::string message;
  };
  const Case cases[] = {
      {{302, "", "text/plain", "http://127.0.0.1:1/elsewhere"},
       label() + ": it answered with a redirect, which Brindlemoor does not follow"},
      {{404, "no route"}, label() + ": it answered HTTP 404"},
      {{401, "{}"}, label() + ": the key was rejected"},
      {{200, ""}, label() + ": it answered 200 with an empty reply. Nothing was transcribed."},
      {{200, " \n "}, label() + ": it answered 200 with an empty reply. Nothing was transcribed."},
      {{200, "{}"}, unreadable},
      {{200, "\xff\xfe"}, unreadable},
      {{200, "<html>"}, unreadable},
      {{200, R"({"text":5})"}, unreadable},
  };
  for (const auto& c : cases) {
    fake.reply("/v1/audio/transcriptions", c.reply);
    auto got = p.transcribe_chunk(request());
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
  }
  // The redirect was not followed.
  for (const auto& s : fake.seen()) EXPECT_NE(s.target, "/elsewhere");
}

TEST_F(OwnServerTest, TheReplyCapToTheByte) {
  auto p = provider(base());
  const std::string head = R"({"text":"x","pad":")";
  auto reply_of = [&](size_t total) { return head + std::string(total - head.size() - 2, 'a') + "\"}"; };
  fake.reply("/v1/audio/transcriptions", {200, reply_of(8'388'608)});
  auto exact = p.transcribe_chunk(request());
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->text, "x");
  fake.reply("/v1/audio/transcriptions", {200, reply_of(8'388'609)});
  auto over = p.transcribe_chunk(request());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            label() + ": the reply was larger than 8 MB, so it was not read. Nothing was transcribed.");

  auto cancelled = request();
  cancelled.cancel->store(true);
  EXPECT_EQ(p.transcribe_chunk(cancelled).error().kind(), ErrorKind::Cancelled);
  auto empty = request();
  empty.encoded.reset();
  EXPECT_EQ(p.transcribe_chunk(empty).error().message(), "This server needs an encoded chunk to upload.");
  EXPECT_EQ(fake.seen().size(), 2u);

  auto nowhere = provider("http://127.0.0.1:1");
  auto refused = nowhere.transcribe_chunk(request());
  ASSERT_FALSE(refused);
  // The address is named once, by the label; the client's words lose theirs.
  EXPECT_TRUE(refused.error().message().starts_with("Your server at 127.0.0.1:1: the connection was refused; is the server running, and on that port?"))
      << refused.error().message();
  EXPECT_EQ(refused.error().message().find("127.0.0.1", 16), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace bm::audio
