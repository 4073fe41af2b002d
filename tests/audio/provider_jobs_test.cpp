// Whole transcription jobs through the program's own provider factory, each
// against a loopback fake of its service: the lines and the ledger entry a
// note ends with, and a failing job whose error and log lines hold no key.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/provider_factory.h"
#include "audio/transcribe_job.h"
#include "audio/upload_pieces.h"
#include "store/documents.h"
#include "store/media_store.h"
#include "store/secret_store_memory.h"
#include "store/segments.h"
#include "store/settings_store.h"
#include "tests/audio/audio_archive.h"
#include "tests/audio/speech_fake.h"

namespace bm::audio {
namespace {

using testing::CannedReply;
using testing::SpeechFake;

constexpr const char* kKey = "gsk_live_Q1w2E3r4T5y6U7i8O9p0AsDfGhJk";

class ProviderJobTest : public testing::AudioArchive {
 protected:
  void SetUp() override {
    AudioArchive::SetUp();
    run("UPDATE sources SET cloud_transcribe=1, own_server_transcribe=1 WHERE id='src'");
    for (auto v : {store::Vendor::Openai, store::Vendor::Groq, store::Vendor::Deepgram})
      ASSERT_TRUE(store::store_secret(*secrets_, v, kKey));
    // Three seconds of a tone.
    std::vector<float> tone(48'000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.17f);
    auto stored = store::store_media_bytes(media_, encode_wav_16k_mono(tone), "wav");
    ASSERT_TRUE(stored);
    add_doc({.id = "d1", .title = "Call", .media_sha = stored->sha, .media_ext = "wav"});
  }

  void choose(TranscribeProviderKind kind) {
    auto lock = db_->lock();
    auto changed = store::change_settings(*lock, [&](store::Settings& s) {
      s.transcribe_provider = kind;
      store::ModelEndpoint box;
      box.id = "box";
      box.base_url = fake_.origin() + "/v1";
      box.stt_model = "whisper-small";
      s.model_endpoints = {box};
      s.transcribe_endpoint_id = "box";
    });
    ASSERT_TRUE(changed) << changed.error().message();
  }

  // Queues the note and runs one turn of the real worker.
  void transcribe() {
    {
      auto lock = db_->lock();
      jobs::NewJob j;
      j.kind = jobs::JobKind::Transcribe;
      j.doc_id = "d1";
      j.label = "Transcribing Call";
      ASSERT_TRUE(jobs::enqueue_job(*lock, j));
    }
    CloudAddresses here{fake_.origin(), fake_.origin(), fake_.origin()};
    auto body = transcribe_worker_body({.make_provider = program_provider_factory(secrets_, here)});
    jobs::WorkerEnv env;
    env.db = db_;
    env.media_dir = media_;
    auto ran = body(env);
    ASSERT_TRUE(ran && *ran) << (ran ? "no job" : ran.error().message());
  }

  std::vector<store::Segment> lines() {
    auto lock = db_->lock();
    auto rows = store::list_segments(*lock, "d1");
    check(rows);
    return *rows;
  }
  std::vector<store::ProcessedBy> ledger() {
    auto lock = db_->lock();
    auto d = store::get_document(*lock, "d1");
    check(d);
    return d->processed_by;
  }

  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  SpeechFake fake_;
};

TEST_F(ProviderJobTest, EachServiceLeavesItsLinesAndLedgerEntry) {
  const std::string verbose =
      R"({"text":"Hello. Goodbye.","language":"en","segments":[{"text":"Hello.","start":0,"end":1.2},)"
      R"({"text":"Goodbye.","start":1.5,"end":2.9}]})";
  fake_.reply("/v1/models", {200, R"({"data":[{"id":"whisper-1"},{"id":"gpt-4o-transcribe"}]})"});
  fake_.reply("/v1/audio/transcriptions", {200, verbose});
  fake_.reply("/openai/v1/audio/transcriptions", {200, verbose});
  fake_.reply("/v1/listen", {200, R"({"results":{"channels":[{"detected_language":"en","alternatives":[
      {"transcript":"Hello. Goodbye."}]}],"utterances":[
      {"transcript":"Hello.","speaker":0,"start":0,"end":1.2,"confidence":0.9},
      {"transcript":"Goodbye.","speaker":1,"start":1.5,"end":2.9,"confidence":0.8}]}})"});
  struct Case {
    TranscribeProviderKind kind;
    std::string vendor;
    std::string model;
    std::optional<int64_t> units;
    std::optional<std::string> speaker;
    std::string origin;
  };
  const Case cases[] = {
      // gpt-4o-transcribe asks for plain json, yet this fake answers with segments.
      {TranscribeProviderKind::Openai, "openai", "gpt-4o-transcribe", 3, std::nullopt, "whisper-cloud"},
      {TranscribeProviderKind::Groq, "groq", "whisper-large-v3-turbo", 3, std::nullopt, "whisper-cloud"},
      {TranscribeProviderKind::Deepgram, "deepgram", "nova-3", 3, "Speaker 0", "whisper-cloud"},
      {TranscribeProviderKind::OwnServer, "server:127.0.0.1:" + std::to_string(fake_.port()), "whisper-small",
       std::nullopt, std::nullopt, "whisper-own-server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vendor);
    choose(c.kind);
    transcribe();
    EXPECT_EQ(*text("SELECT status FROM documents WHERE id='d1'"), "ready");
    auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "Hello.");
    EXPECT_EQ(got[0].t_start_ms, 0);
    EXPECT_EQ(got[1].text, "Goodbye.");
    EXPECT_EQ(got[1].t_end_ms, 2900);
    EXPECT_EQ(got[0].speaker, c.speaker);
    EXPECT_EQ(std::string(store::to_text(got[0].origin)), c.origin);
    auto entries = ledger();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().vendor, c.vendor);
    EXPECT_EQ(entries.back().model, c.model);
    EXPECT_EQ(entries.back().units, c.units);
  }
  EXPECT_EQ(*number("SELECT count(*) FROM jobs WHERE state='done'"), 4);
}

TEST_F(ProviderJobTest, AFailedJobShowsNoKeyAnywhere) {
  store::testing::LogCapture logs("brindlemoor=trace");
  fake_.reply("/openai/v1/audio/transcriptions",
              {401, std::string(R"({"error":{"message":"Invalid API Key )") + kKey + R"("}})"});
  choose(TranscribeProviderKind::Groq);
  transcribe();
  auto error = *text("SELECT coalesce(error,'') FROM jobs");
  EXPECT_EQ(error, "Groq rejected the request (401): the stored API key was refused. Invalid [redacted]");
  EXPECT_EQ(*text("SELECT status FROM documents WHERE id='d1'"), "failed");
  // The request did carry it; nothing the user or the log sees does.
  ASSERT_EQ(fake_.seen().size(), 1u);
  EXPECT_EQ(fake_.seen()[0].header("Authorization"), std::string("Bearer ") + kKey);
  const std::string secret_part = std::string(kKey).substr(4);
  EXPECT_TRUE(logs.has("transcription failed"));
  EXPECT_EQ(logs.text().find(secret_part), std::string::npos) << logs.text();
  EXPECT_EQ(text("SELECT group_concat(coalesce(error,''), '|') FROM documents")->find(secret_part), std::string::npos);

  // Without a key nothing is uploaded.
  ASSERT_TRUE(store::delete_secret(*secrets_, store::Vendor::Groq));
  transcribe();
  EXPECT_EQ(*text("SELECT error FROM jobs ORDER BY rowid DESC LIMIT 1"), "no credential stored for Groq");
  EXPECT_EQ(fake_.seen().size(), 1u);
}

}  // namespace
}  // namespace bm::audio
