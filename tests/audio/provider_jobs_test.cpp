// Whole transcription jobs through the program's own provider factory, each
// against a loopback fake of its service: the lines and the ledger entry a
// note ends with, and a failing job whose error and log lines hold no key.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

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
#include "tests/fakes/stalling_server.h"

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

  void choose(TranscribeProviderKind kind) { choose(kind, fake_.origin()); }
  void choose(TranscribeProviderKind kind, const std::string& server) {
    auto lock = db_->lock();
    auto changed = store::change_settings(*lock, [&](store::Settings& s) {
      s.transcribe_provider = kind;
      store::ModelEndpoint box;
      box.id = "box";
      box.base_url = server + "/v1";
      box.stt_model = "whisper-small";
      s.model_endpoints = {box};
      s.transcribe_endpoint_id = "box";
    });
    ASSERT_TRUE(changed) << changed.error().message();
  }

  std::string queue(const std::string& doc) {
    auto lock = db_->lock();
    jobs::NewJob j;
    j.kind = jobs::JobKind::Transcribe;
    j.doc_id = doc;
    j.label = "Transcribing " + doc;
    auto id = jobs::enqueue_job(*lock, j);
    check(id);
    return *id;
  }

  // Queues the note and runs one turn of the real worker.
  void transcribe() { transcribe(fake_.origin()); }
  void transcribe(const std::string& cloud) {
    queue("d1");
    CloudAddresses here{cloud, cloud, cloud};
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
      {TranscribeProviderKind::OwnServer, "server:127.0.0.1:" + std::to_string(fake_.port()), "whisper-small", 3,
       std::nullopt, "whisper-own-server"},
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
  // One entry per service, each with its units: none is left open.
  EXPECT_EQ(ledger().size(), 4u);
  for (const auto& e : ledger()) EXPECT_EQ(e.units, 3) << e.vendor;
}

// Retries against a service that is not there send no audio, so they leave
// no entry; an upload the service received keeps its entry, units or not.
TEST_F(ProviderJobTest, OnlyUploadsThatMayHaveLeftStayInTheLedger) {
  const std::string nowhere = "http://127.0.0.1:1";  // nothing listens there
  for (auto kind : {TranscribeProviderKind::Groq, TranscribeProviderKind::Deepgram,
                    TranscribeProviderKind::OwnServer}) {
    SCOPED_TRACE(static_cast<int>(kind));
    choose(kind, nowhere);
    for (int attempt = 0; attempt < 3; ++attempt) transcribe(nowhere);
    EXPECT_EQ(*text("SELECT status FROM documents WHERE id='d1'"), "failed");
    EXPECT_EQ(*number("SELECT count(*) FROM jobs WHERE state='failed'"), 3);
    EXPECT_TRUE(ledger().empty()) << ledger().size();
    run("DELETE FROM jobs");
  }
  EXPECT_TRUE(fake_.seen().empty());

  fake_.reply("/openai/v1/audio/transcriptions", {500, R"({"error":{"message":"overloaded"}})"});
  choose(TranscribeProviderKind::Groq);
  transcribe();
  transcribe();
  EXPECT_EQ(fake_.seen().size(), 2u);
  auto entries = ledger();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.vendor, "groq");
    EXPECT_FALSE(e.units);
  }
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

// A service that sends the head and a few bytes, then holds the line: a
// cancel from the queue ends the upload at once on every service, the note
// goes back to "queued", and the same worker takes the next note; a stop of
// the workers ends it too and leaves the row for the next launch.
TEST_F(ProviderJobTest, AStalledServiceGivesWayToCancelAndToStop) {
  fake_.reply("/v1/models", {200, R"({"data":[{"id":"whisper-1"}]})"});
  fake_.reply("/v1/audio/transcriptions", {200, R"({"text":"Next.","language":"en"})"});
  fake_.reply("/openai/v1/audio/transcriptions", {200, R"({"text":"Next.","language":"en"})"});
  fake_.reply("/v1/listen", {200, R"({"results":{"channels":[{"alternatives":[{"transcript":"Next."}]}]}})"});
  const auto media = *text("SELECT media_sha FROM documents WHERE id='d1'");
  add_doc({.id = "d2", .title = "Next", .media_sha = media, .media_ext = "wav"});
  // Far past any test's patience, far short of the client's 30 minutes.
  constexpr auto kBound = std::chrono::seconds(20);

  for (auto kind : {TranscribeProviderKind::Openai, TranscribeProviderKind::Groq, TranscribeProviderKind::Deepgram,
                    TranscribeProviderKind::OwnServer}) {
    for (bool stop : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", static_cast<int>(kind), stop ? "stop" : "cancel"));
      run("DELETE FROM jobs");
      run("UPDATE documents SET status='ready'");
      fakes::StallingServer stalled;
      choose(kind, stalled.origin());
      CloudAddresses hung{stalled.origin(), stalled.origin(), stalled.origin()};
      CloudAddresses fine{fake_.origin(), fake_.origin(), fake_.origin()};
      // The first job meets the stalled service, every later one the working one.
      std::atomic<int> made{0};
      ProviderFactory stalled_then_fine = [&](const ProviderChoice& choice) {
        if (made++ == 0) return program_provider_factory(secrets_, hung)(choice);
        return program_provider_factory(secrets_, fine)(choice);
      };
      auto body = transcribe_worker_body({.make_provider = stalled_then_fine});
      jobs::WorkerEnv env;
      env.db = db_;
      env.media_dir = media_;
      const std::string first = queue("d1");
      auto turn = std::async(std::launch::async, [&] { return body(env); });
      for (int i = 0; i < 20'000 && stalled.requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(stalled.requests(), 1);
      if (stop) {
        env.stop->set();
      } else {
        auto lock = db_->lock();
        ASSERT_TRUE(jobs::cancel_job_row(*lock, first));
      }
      const bool ended = turn.wait_for(kBound) == std::future_status::ready;
      stalled.release();  // a worker still stuck now returns, so the test ends either way
      ASSERT_TRUE(ended) << "the worker was still waiting on the stalled service";
      auto ran = turn.get();
      ASSERT_TRUE(ran && *ran) << (ran ? "no job" : ran.error().message());
      if (stop) {
        // Left running for the launch's recovery to queue again.
        EXPECT_EQ(*text("SELECT state FROM jobs WHERE id='" + first + "'"), "running");
        continue;
      }
      EXPECT_EQ(*text("SELECT state || '|' || coalesce(error,'') FROM jobs WHERE id='" + first + "'"), "cancelled|");
      EXPECT_EQ(*text("SELECT status FROM documents WHERE id='d1'"), "queued");

      choose(kind, fake_.origin());  // the own server's address is a setting
      const std::string next = queue("d2");
      auto again = body(env);
      ASSERT_TRUE(again && *again) << (again ? "no job" : again.error().message());
      EXPECT_EQ(*text("SELECT state || '|' || coalesce(error,'') FROM jobs WHERE id='" + next + "'"), "done|");
      EXPECT_EQ(*text("SELECT status FROM documents WHERE id='d2'"), "ready");
    }
  }
}

// A recording longer than one upload, against a service that names the
// language it heard: the first piece goes without a language, every later
// one with the code the request takes ("en"), never the name ("english").
TEST_F(ProviderJobTest, LaterPiecesCarryTheCodeOfTheReportedLanguage) {
  fake_.reply("/openai/v1/audio/transcriptions", {200, R"({"text":"Words.","language":"english"})"});
  // 25 minutes: three pieces within Groq's 24 MiB uploads. Quiet, not silent.
  std::vector<float> quiet(25 * 60 * 16'000, 0.0f);
  for (size_t i = 0; i < quiet.size(); i += 160) quiet[i] = 0.01f;
  auto stored = store::store_media_bytes(media_, encode_wav_16k_mono(quiet), "wav");
  ASSERT_TRUE(stored);
  run("UPDATE documents SET media_sha='" + stored->sha + "' WHERE id='d1'");
  quiet = {};
  choose(TranscribeProviderKind::Groq);
  transcribe();
  EXPECT_EQ(*text("SELECT status FROM documents WHERE id='d1'"), "ready");
  auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].part("language"), "<none>");
  EXPECT_EQ(seen[1].part("language"), "en");
  EXPECT_EQ(seen[2].part("language"), "en");
}

}  // namespace
}  // namespace bm::audio
