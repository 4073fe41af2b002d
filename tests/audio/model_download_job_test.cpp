// The download job end to end on a real archive and a loopback model host:
// joined jobs and their channels, the final events, cancel from the queue,
// unreadable payloads, and models_list.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "audio/model_download_job.h"
#include "jobs/queue.h"
#include "tests/audio/model_host.h"
#include "tests/store/store_test_util.h"

namespace bm::audio {
namespace {

using testing::kRevision;
using testing::ModelHost;

class ModelDownloadJobTest : public store::testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    client = *net::HttpClient::create({.redirects = net::RedirectPolicy::Follow});
    services.sources = testing::loopback_sources(host);
    services.models_dir = [this]() -> Result<fs::path> { return tmp_.path() / "models"; };
    services.download_client = &*client;
    env.db = db_;
  }

  // A channel that keeps what it receives.
  struct Inbox {
    std::mutex mu;
    std::vector<Json> messages;
    std::function<void(const Json&)> on_message;
    DownloadChannel channel() {
      return [this](const Json& m) {
        {
          std::lock_guard lock(mu);
          messages.push_back(m);
        }
        if (on_message) on_message(m);
      };
    }
  };

  jobs::Job job(const std::string& id) {
    auto lock = db_->lock();
    return **jobs::get_job(*lock, id);
  }
  std::optional<jobs::Job> run() {
    auto ran = run_model_download(env, services);
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? *ran : std::nullopt;
  }

  ModelHost host;
  std::optional<net::HttpClient> client;
  ModelDownloadServices services;
  jobs::WorkerEnv env;
};

TEST_F(ModelDownloadJobTest, TwoCallsJoinOneJobAndBothChannelsSeeEveryEvent) {
  Inbox a, b;
  auto first = queue_model_download(*db_, services, ModelKind::Whisper, "small", a.channel());
  auto second = queue_model_download(*db_, services, ModelKind::Whisper, "small", b.channel());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  auto listed = models_list(*db_, services);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[1]["jobId"], *first);
  EXPECT_EQ((*listed)[0]["jobId"], nullptr);

  ASSERT_TRUE(run());
  EXPECT_EQ(a.messages, b.messages);
  ASSERT_GE(a.messages.size(), 2u);
  const Json& last = a.messages.back();
  EXPECT_EQ(last["state"], "done");
  EXPECT_EQ(last["label"], "Whisper Small (488 MB, faster) is installed.");
  EXPECT_EQ(last["doneBytes"], 160'000u);
  EXPECT_EQ(last["totalBytes"], 160'000u);
  EXPECT_EQ(last["error"], nullptr);
  EXPECT_EQ(a.messages.front()["state"], "running");
  auto row = job(*first);
  EXPECT_EQ(row.state, jobs::JobState::Done);
  EXPECT_EQ(row.done, 160'000);
  EXPECT_FALSE(run());  // nothing left to claim

  // An installed model: a new job that ends at once, all bytes counted.
  Inbox c, d;
  auto again = queue_model_download(*db_, services, ModelKind::Whisper, "small", c.channel());
  ASSERT_TRUE(queue_model_download(*db_, services, ModelKind::Whisper, "small", d.channel()));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *first);
  size_t requests = host.ranges().size();
  ASSERT_TRUE(run());
  EXPECT_EQ(host.ranges().size(), requests);
  EXPECT_EQ(c.messages, d.messages);
  EXPECT_EQ(c.messages.back()["state"], "done");
  EXPECT_EQ(c.messages.back()["doneBytes"], 160'000u);
  EXPECT_EQ((*models_list(*db_, services))[1]["state"], "installed");
}

TEST_F(ModelDownloadJobTest, CancelInTheQueueStopsAndKeepsThePart) {
  host.slow_ms = 25;
  Inbox inbox;
  std::string id;
  inbox.on_message = [&](const Json& m) {
    // Cancel as the user would, once the download has begun.
    if (m["state"] == "running" && m["doneBytes"].get<uint64_t>() > 0) {
      auto lock = db_->lock();
      (void)jobs::cancel_job_row(*lock, id);
    }
  };
  id = *queue_model_download(*db_, services, ModelKind::Whisper, "large-v3-turbo", inbox.channel());
  ASSERT_TRUE(run());
  const Json& last = inbox.messages.back();
  EXPECT_EQ(last["state"], "cancelled");
  EXPECT_TRUE(last["label"].get<std::string>().starts_with("Stopped. ")) << last["label"];
  EXPECT_TRUE(last["label"].get<std::string>().ends_with(" of 340 kB is kept and will be resumed."));
  fs::path part = tmp_.path() / "models" / "whisper" / kRevision / "ggml-large-v3-turbo.bin.part";
  ASSERT_TRUE(fs::exists(part));
  EXPECT_LT(fs::file_size(part), 300'000u);
  EXPECT_EQ(job(id).state, jobs::JobState::Cancelled);
  EXPECT_EQ((*models_list(*db_, services))[0]["state"], "partial");

  // The next job resumes from the kept bytes.
  host.slow_ms = 0;
  auto kept = fs::file_size(part);
  Inbox next;
  ASSERT_TRUE(queue_model_download(*db_, services, ModelKind::Whisper, "large-v3-turbo", next.channel()));
  ASSERT_TRUE(run());
  EXPECT_EQ(next.messages.back()["state"], "done");
  EXPECT_EQ(host.ranges().back(), "bytes=" + std::to_string(kept) + "-");
}

// A host that sent 1 KiB and went silent holds the transfer with nothing to
// read; a cancel from the queue, or the workers' stop, must still end it. The
// test client has no stall limit, so only the cancel can end the wait.
TEST_F(ModelDownloadJobTest, ASilentHostIsLeftOnCancelAndOnStop) {
  host.mode = testing::HostMode::Stall;
  const fs::path part = tmp_.path() / "models" / "whisper" / kRevision / "ggml-silero-v6.2.0.bin.part";
  struct Case {
    const char* what;
    bool by_stop;
    jobs::JobState row_after;
  } cases[] = {{"job_cancel", false, jobs::JobState::Cancelled},
               // The program's stop is no choice of the user's: the row stays
               // running, so the next launch queues it again.
               {"workers' stop", true, jobs::JobState::Running}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(part);
    Inbox inbox;
    std::string id = *queue_model_download(*db_, services, ModelKind::Whisper, "base", inbox.channel());
    auto ran = std::async(std::launch::async, [&] { return run_model_download(env, services); });
    host.wait_for_stall();
    // The first KiB is on disk before the cancel, so what is kept is known.
    while (!fs::exists(part) || fs::file_size(part) < 1024) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (c.by_stop) {
      env.stop->set();
    } else {
      auto lock = db_->lock();
      ASSERT_TRUE(jobs::cancel_job_row(*lock, id));
    }
    // A guard against hanging for ever, not a measure of speed.
    if (ran.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      host.release_stalls();
      ADD_FAILURE() << "the download was still waiting on the silent host";
    }
    auto outcome = ran.get();
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(job(id).state, c.row_after);
    ASSERT_TRUE(fs::exists(part));
    EXPECT_EQ(fs::file_size(part), 1024u);
    if (!c.by_stop) {
      EXPECT_EQ(inbox.messages.back()["state"], "cancelled");
      EXPECT_EQ(inbox.messages.back()["error"], nullptr);
    }
  }
}

TEST_F(ModelDownloadJobTest, UnreadablePayloadsFailTheJobWithTheirTexts) {
  struct Case {
    std::optional<std::string> payload;
    const char* error;
  } cases[] = {{std::nullopt, "a download job that names no model"},
               {"whisper", "a download job with an unreadable target: whisper"},
               {"music:small", "a download job for an unknown catalogue: music"}};
  for (const auto& c : cases) {
    jobs::NewJob nj;
    nj.kind = jobs::JobKind::Download;
    nj.label = "x";
    nj.unit = "bytes";
    nj.payload = c.payload;
    std::string id;
    {
      auto lock = db_->lock();
      id = *jobs::enqueue_job(*lock, nj);
    }
    ASSERT_TRUE(run());
    auto row = job(id);
    EXPECT_EQ(row.state, jobs::JobState::Failed);
    EXPECT_EQ(row.error, c.error);
    EXPECT_EQ(row.done, 0);
  }
  // A model the catalogue does not know fails through model_status.
  Inbox inbox;
  auto unknown = queue_model_download(*db_, services, ModelKind::Embed, "bge-large", inbox.channel());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "not found: embedding model bge-large");
}

TEST_F(ModelDownloadJobTest, AFailedDownloadEndsWithItsText) {
  host.mode = testing::HostMode::OtherBytes;
  Inbox inbox;
  auto id = *queue_model_download(*db_, services, ModelKind::Whisper, "base", inbox.channel());
  ASSERT_TRUE(run());
  const Json& last = inbox.messages.back();
  EXPECT_EQ(last["state"], "failed");
  // The detector comes first and is the file that fails.
  EXPECT_EQ(last["error"], "ggml-silero-v6.2.0.bin does not match its pinned checksum and was discarded. Nothing was "
                           "installed.");
  EXPECT_EQ(last["label"], last["error"]);
  EXPECT_EQ(job(id).state, jobs::JobState::Failed);
  EXPECT_FALSE(fs::exists(tmp_.path() / "models" / "whisper" / kRevision / "ggml-silero-v6.2.0.bin"));
}

TEST_F(ModelDownloadJobTest, FreshModelsList) {
  auto listed = models_list(*db_, services);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 5u);
  std::vector<std::string> ids;
  for (const auto& e : *listed) {
    ids.push_back(e["kind"].get<std::string>() + ":" + e["id"].get<std::string>());
    EXPECT_EQ(e["state"], "missing");
    EXPECT_EQ(e["haveBytes"], 0u);
    EXPECT_EQ(e["jobId"], nullptr);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"whisper:large-v3-turbo", "whisper:small", "whisper:base",
                                           "embed:bge-small-en-v1.5", "embed:bge-small-en-v1.5-int8"}));
}

}  // namespace
}  // namespace bm::audio
