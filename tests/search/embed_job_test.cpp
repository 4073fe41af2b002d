// The embed job and the embed worker's turn on a real archive: batches of 32
// with their progress labels, nothing stored of a batch whose embedder or
// chunk changed under it, one ledger entry per document per job written
// before the first request that carries its text (a loopback server), the
// automatic backfill and when it is not queued again, a failed one listed as
// failed, a batch that waits for another writer on the archive's file, the
// sweep's pace, and search answering through the vector arm afterwards.
#include "search/embed_job.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/fakes/embeddings_server.h"
#include "jobs/queue.h"
#include "jobs/queue_commands.h"
#include "jobs/workers.h"
#include "search/embedder_install.h"
#include "search/hybrid_search.h"
#include "search/own_server_embedder.h"
#include "store/documents.h"
#include "store/secret_store_memory.h"
#include "store/settings_store.h"
#include "tests/search/own_server_settings.h"
#include "tests/search/search_archive.h"

namespace bm::search {
namespace {

using fakes::EmbeddingsServer;
using testing::HashedEmbedder;

// The hashed embedder as the "local model", with a hook before each batch.
class BatchProbe : public HashedEmbedder {
 public:
  Result<std::vector<std::vector<float>>> embed_passages(std::span<const std::string> texts) const override {
    sizes.push_back(texts.size());
    if (before_batch) before_batch(sizes.size());
    return HashedEmbedder::embed_passages(texts);
  }
  mutable std::vector<size_t> sizes;
  std::function<void(size_t batch)> before_batch;
};

class EmbedJobTest : public testing::SearchArchive {
 protected:
  void SetUp() override {
    SearchArchive::SetUp();
    probe = std::make_shared<BatchProbe>();
    services.load_local = [this](const std::string&) -> Result<EmbedderHandle> { return probe; };
  }

  // n notes of `per` chunks each, ids n0, n1, ... from `source`.
  void notes(int n, int per, const std::string& source = "rec") {
    for (int i = 0; i < n; ++i) {
      std::string id = "n" + std::to_string(notes_++);
      add_note({.id = id, .source = source});
      std::vector<std::string> texts;
      for (int k = 0; k < per; ++k) texts.push_back("line " + std::to_string(k) + " of " + id + " about harbour tides");
      index(id, texts);
    }
  }
  void local_installed() {
    std::lock_guard g(embedder_change_lock());
    ASSERT_TRUE(activate_embedder(*db_, probe, ActiveLocal{"hashed-words"}));
  }
  std::string new_job() {
    auto lock = db_->lock();
    jobs::NewJob job;
    job.kind = jobs::JobKind::Embed;
    job.label = "embed";
    return jobs::enqueue_job(*lock, job).value();
  }
  std::optional<jobs::Job> job_row(const std::string& id) {
    auto lock = db_->lock();
    return jobs::get_job(*lock, id).value();
  }
  int64_t stored() { return count("SELECT count(*) FROM chunk_vec_blob"); }
  std::vector<store::ProcessedBy> ledger(const std::string& doc) {
    auto lock = db_->lock();
    return store::get_document(*lock, doc).value().processed_by;
  }

  std::shared_ptr<BatchProbe> probe;
  EmbedJobServices services;
  jobs::WorkerStop stop;
  int notes_ = 0;
};

TEST_F(EmbedJobTest, SeventyChunksEmbedAsThirtyTwoThirtyTwoSix) {
  notes(7, 10);
  local_installed();
  std::string job = new_job();
  std::vector<std::string> labels;
  probe->before_batch = [&](size_t) { labels.push_back(job_row(job)->label); };
  auto ran = run_embed_job(job, *db_, stop, services);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->embedded, 70);
  EXPECT_EQ(probe->sizes, (std::vector<size_t>{32, 32, 6}));
  EXPECT_EQ(labels, (std::vector<std::string>{"embed", "Building meaning search: 32 of 70 note passages",
                                              "Building meaning search: 64 of 70 note passages"}));
  EXPECT_EQ(job_row(job)->label, "Building meaning search: 70 of 70 note passages");
  EXPECT_EQ(stored(), 70);
  EXPECT_EQ(count("SELECT count(*) FROM vec_chunks"), 70);

  // The meaning arm now answers: a query sharing words with one chunk finds it.
  auto out = hybrid_search(*db_, "line 3 of n4 about harbour tides", store::LibraryFilter{}, SearchScope{},
                           installed_embedder(), 0.0, false);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(std::any_of(out->hits.begin(), out->hits.end(), [](const SearchHit& h) {
    return std::any_of(h.arm_ranks.begin(), h.arm_ranks.end(), [](const auto& r) { return r.first == SearchArm::Vector; });
  }));
}

TEST_F(EmbedJobTest, PendingChunksAreFoundInEveryScanWindowAndAMissingRowInEitherStoreCounts) {
  // More chunks than one scan window, all embedded; then a few lose a vector:
  // one early, the last of the first window, one past it (only its index row
  // goes), and the very last chunk.
  notes(22, 100);
  local_installed();
  ASSERT_TRUE(run_embed_job(new_job(), *db_, stop, services));
  ASSERT_EQ(stored(), 2200);
  int64_t first = count("SELECT min(id) FROM chunks");
  int64_t window_end = count(fmt::format("SELECT id FROM chunks ORDER BY id LIMIT 1 OFFSET {}", kChunkScanWindow - 1));
  int64_t last = count("SELECT max(id) FROM chunks");
  exec(fmt::format("DELETE FROM chunk_vec_blob WHERE chunk_id IN ({}, {}, {})", first + 5, window_end, last));
  exec(fmt::format("DELETE FROM vec_chunks WHERE chunk_id = {}", window_end + 7));
  EXPECT_EQ(count_unembedded_chunks(*db_, std::nullopt).value(), 4);
  {
    auto lock = db_->lock();
    EXPECT_EQ(count_unembedded_chunks(*lock, std::nullopt).value(), 4) << "one statement agrees with the windows";
  }

  probe->sizes.clear();
  auto ran = run_embed_job(new_job(), *db_, stop, services);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->embedded, 4);
  EXPECT_EQ(probe->sizes, std::vector<size_t>{4}) << "one batch gathered across the windows";
  EXPECT_FALSE(any_unembedded_chunk(*db_, std::nullopt).value());
  EXPECT_EQ(count("SELECT count(*) FROM vec_chunks"), 2200);
}

TEST_F(EmbedJobTest, ABatchWhoseEmbedderOrChunkChangedUnderItStoresNothingOfIt) {
  notes(2, 20);
  local_installed();
  // The second batch: another model takes over meanwhile.
  probe->before_batch = [&](size_t batch) {
    if (batch == 2) exec("UPDATE meta SET v = 'another-model' WHERE k = 'embed_model'");
  };
  auto ran = run_embed_job(new_job(), *db_, stop, services);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->embedded, 32);
  EXPECT_TRUE(ran->superseded);
  EXPECT_EQ(stored(), 32);

  // A chunk re-indexed with new text while its batch is embedded keeps no
  // vector from that batch, and a later batch embeds its new text.
  local_installed();  // meta names the probe again; vectors are thrown away
  int64_t changed = 0;
  probe->before_batch = [&](size_t batch) {
    if (batch != 1) return;
    auto lock = db_->lock();
    auto st = lock->prepare("SELECT min(id) FROM chunks");
    ASSERT_TRUE(st->step().value());
    changed = st->col_i64(0);
    auto up = lock->prepare("UPDATE chunks SET text = 'rewritten line' WHERE id = ?1");
    up->bind(1, changed);
    ASSERT_TRUE(up->run());
  };
  probe->sizes.clear();
  ran = run_embed_job(new_job(), *db_, stop, services);
  ASSERT_TRUE(ran);
  EXPECT_EQ(stored(), 40);
  EXPECT_EQ(probe->sizes, (std::vector<size_t>{32, 9}));
  auto lock = db_->lock();
  auto st = lock->prepare("SELECT embedding FROM chunk_vec_blob WHERE chunk_id = ?1");
  st->bind(1, changed);
  ASSERT_TRUE(st->step().value());
  auto blob = st->col_blob(0);
  EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.end()),
            vector_to_blob(probe->embed("rewritten line"), 384).value());
}

TEST_F(EmbedJobTest, CancelledRowsStopAtTheNextBatchAndNoEmbedderEmbedsNothing) {
  notes(2, 20);
  std::string job = new_job();
  auto none = run_embed_job(job, *db_, stop, services);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->embedded, 0);

  local_installed();
  probe->before_batch = [&](size_t batch) {
    if (batch == 1) exec("UPDATE jobs SET state = 'cancelled' WHERE id = '" + job + "'");
  };
  auto ran = run_embed_job(job, *db_, stop, services);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), AppError::cancelled());
  EXPECT_EQ(stored(), 32);  // the running batch is still written
}

class OwnServerEmbedJobTest : public EmbedJobTest {
 protected:
  void SetUp() override {
    EmbedJobTest::SetUp();
    add_source("ok", "plaud");
    add_source("private", "plaud");
    exec("UPDATE sources SET own_server_embed = 1 WHERE id = 'ok'");
    auto lock = db_->lock();
    ASSERT_TRUE(testing::use_own_server_embedding(*lock, server.base_url()));
  }
  void install() {
    InstallServices s;
    s.secrets = std::make_shared<store::MemorySecretStore>();
    ASSERT_TRUE(install_embedder(*db_, s).value());
  }
  EmbeddingsServer server{16};
};

TEST_F(OwnServerEmbedJobTest, OneLedgerEntryPerDocumentBeforeItsFirstRequest) {
  notes(2, 20, "ok");  // n0, n1: 40 chunks over 2 batches and 4 requests
  notes(1, 5, "private");
  install();
  std::vector<std::pair<size_t, size_t>> ledgers_at_request;
  server.set_before_reply([&](size_t n) {
    if (n == 0) return;  // the installation's measurement
    ledgers_at_request.emplace_back(ledger("n0").size(), ledger("n1").size());
  });
  auto ran = run_embed_job(new_job(), *db_, stop, services);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->embedded, 40);
  // Requests: [n0 x16], [n0 x4, n1 x12], [n1 x8].
  EXPECT_EQ(ledgers_at_request, (std::vector<std::pair<size_t, size_t>>{{1, 0}, {1, 1}, {1, 1}}));
  auto entries = ledger("n1");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].vendor, "server:" + server.base_url());
  EXPECT_EQ(entries[0].payload, "text");
  EXPECT_EQ(entries[0].purpose, "embed");
  EXPECT_EQ(entries[0].model, "nomic");
  EXPECT_TRUE(ledger("n2").empty());
  EXPECT_EQ(stored(), 40);
  for (const auto& seen : server.seen())
    for (const auto& input : seen.inputs) EXPECT_EQ(input.find("n2"), std::string::npos);

  // Consent withdrawn: the next job's prepare drops that source's vectors.
  exec("UPDATE sources SET own_server_embed = 0 WHERE id = 'ok'");
  ASSERT_TRUE(run_embed_job(new_job(), *db_, stop, services));
  EXPECT_EQ(stored(), 0);
}

TEST_F(OwnServerEmbedJobTest, TheSelectionTakesThePendingChunksTheExclusionsAllowInIdOrder) {
  // Notes interleaved by chunk id: allowed ("ok", a folder note under /a
  // alone) and refused (a source without the switch, a folder note also
  // held under the withheld /b).
  add_source("f1", "local-folder", R"({"path":"/a"})");
  add_source("f2", "local-folder", R"({"path":"/b/"})");
  exec("UPDATE sources SET own_server_embed = 1 WHERE id = 'f1'");
  std::vector<int64_t> allowed;
  int64_t refused = 0;
  for (auto [doc, source, ok] : {std::tuple{"p0", "private", false}, {"solo", "f1", true}, {"o1", "ok", true},
                                 {"both", "f1", false}, {"o2", "ok", true}, {"p1", "private", false}}) {
    add_note({.id = doc, .source = source});
    auto ids = index(doc, {std::string(doc) + " one", std::string(doc) + " two"});
    if (ok) allowed.insert(allowed.end(), ids.begin(), ids.end());
    refused += ok ? 0 : static_cast<int64_t>(ids.size());
  }
  exec("INSERT INTO document_locations (path, doc_id, source_id, seen_at) VALUES "
       "('/a/solo.txt', 'solo', 'f1', 0), ('/a/both.txt', 'both', 'f1', 0), ('/b/both.txt', 'both', 'f2', 0)");
  std::sort(allowed.begin(), allowed.end());

  auto lock = db_->lock();
  auto exclusions = vector_exclusions_for(*lock, true).value();
  auto ids = [&](int64_t limit) {
    auto found = unembedded_chunk_filter(*lock, exclusions, limit);
    EXPECT_TRUE(found) << found.error().message();
    std::vector<int64_t> out;
    for (const auto& c : found.value_or(std::vector<PendingChunk>{})) out.push_back(c.id);
    return out;
  };
  EXPECT_EQ(ids(100), allowed);
  EXPECT_EQ(ids(3), std::vector<int64_t>(allowed.begin(), allowed.begin() + 3));
  EXPECT_EQ(count_unembedded_chunks(*lock, exclusions).value(), static_cast<int64_t>(allowed.size()));
  // The vector arm's count of what it may not read follows the same rule.
  EXPECT_EQ(count_excluded_chunks(*lock, exclusions).value(), refused);
}

TEST_F(OwnServerEmbedJobTest, ARefusedReplyFailsTheJobAndStoresNothing) {
  notes(1, 3, "ok");
  install();
  server.set_script([](size_t, const std::vector<std::string>&) {
    return EmbeddingsServer::Scripted{302, ""};
  });
  auto ran = run_embed_job(new_job(), *db_, stop, services);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "Your server at 127.0.0.1:" + std::to_string(server.port()) +
                                       ": it answered with a redirect, which Brindlemoor does not follow");
  EXPECT_EQ(stored(), 0);
}

// The workers' stop ends a request to a server that went silent, as it ends
// the job between batches: nothing of the batch is stored, and the job ends
// without an error for the next run to go on.
TEST_F(OwnServerEmbedJobTest, TheWorkersStopEndsARequestToASilentServer) {
  notes(1, 3, "ok");
  install();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::atomic<bool> waiting{false};
  server.set_before_reply([&, released](size_t n) {
    if (n == 0) return;  // the installation's measurement
    waiting = true;
    released.wait_for(std::chrono::minutes(2));
  });
  auto ran = std::async(std::launch::async, [&] { return run_embed_job(new_job(), *db_, stop, services); });
  for (int i = 0; i < 6000 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(waiting);
  stop.set();
  const bool ended = ran.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release->set_value();
  ASSERT_TRUE(ended) << "the stop did not end the request";
  auto run = ran.get();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->embedded, 0);
  EXPECT_EQ(stored(), 0);
}

// Another writer on the archive's file holds its write lock while a batch is
// away at the server: the batch's write waits for it (the job's connection is
// seen waiting) rather than failing on a locked archive, and the job
// completes once the writer lets go.
TEST_F(OwnServerEmbedJobTest, ABatchWaitsForAnotherWriterAndCompletesOnceItLetsGo) {
  notes(1, 3, "ok");
  install();
  struct Watch {
    std::atomic<bool> holding{false};
    std::atomic<bool> met{false};
  } watch;
  std::string file;
  {
    auto lock = db_->lock();
    file = sqlite3_db_filename(lock->raw(), "main");
    // Notes that the job met the other writer, then waits as the busy
    // timeout would (bounded, so a fault cannot hang the test).
    sqlite3_busy_handler(
        lock->raw(),
        [](void* w, int tries) {
          auto* seen = static_cast<Watch*>(w);
          if (seen->holding) seen->met = true;
          sqlite3_sleep(1);
          return tries < 120'000 ? 1 : 0;
        },
        &watch);
  }
  std::optional<store::Connection> other;
  server.set_before_reply([&](size_t n) {
    if (n == 0 || other) return;  // the installation's measurement
    auto opened = store::Connection::open(file, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(opened) << opened.error().message();
    other.emplace(std::move(*opened));
    ASSERT_TRUE(other->set_busy_timeout(30'000));
    auto held = other->exec("BEGIN IMMEDIATE; INSERT INTO meta (k, v) VALUES ('other writer', 'here')");
    ASSERT_TRUE(held) << held.error().message();
    watch.holding = true;
  });
  auto ran = std::async(std::launch::async, [&] { return run_embed_job(new_job(), *db_, stop, services); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!watch.met && std::chrono::steady_clock::now() < deadline &&
         ran.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
  EXPECT_TRUE(watch.met) << "the job did not wait for the other writer";
  if (watch.holding) {
    auto let_go = other->exec("COMMIT");
    EXPECT_TRUE(let_go) << let_go.error().message();
  }
  ASSERT_EQ(ran.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  auto run = ran.get();
  server.set_before_reply(nullptr);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->embedded, 3);
  EXPECT_EQ(stored(), 3);
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE k = 'other writer'"), 1);
}

// The worker's turns over either archive set-up.
template <typename Base>
class WorkerTurns : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    env.db = this->db_;
    worker = std::make_shared<EmbedWorker>(this->services, [this] { return now; });
  }
  std::vector<jobs::Job> embed_rows() {
    auto lock = this->db_->lock();
    auto st = lock->prepare("SELECT * FROM jobs WHERE kind = 'embed' ORDER BY created_at, rowid");
    return jobs::collect_job_rows(*st).value();
  }
  // One turn as the loop runs it: the check, then a claim and the body.
  void turn() {
    ASSERT_TRUE(worker->before_claim(env));
    jobs::claiming_turn(jobs::embed_worker([this](const jobs::Job& j, const jobs::WorkerEnv& e) { return worker->run(j, e); },
                                           nullptr),
                        env);
  }

  jobs::WorkerEnv env;
  std::chrono::steady_clock::time_point now{};
  std::shared_ptr<EmbedWorker> worker;
};

class EmbedWorkerTest : public WorkerTurns<EmbedJobTest> {};
class OwnServerWorkerTest : public WorkerTurns<OwnServerEmbedJobTest> {};

TEST_F(EmbedWorkerTest, QueuesOneBackfillAndClosesItWithTheCount) {
  notes(1, 1);
  EXPECT_TRUE(worker->before_claim(env));
  EXPECT_TRUE(embed_rows().empty());  // no embedder, nothing queued

  local_installed();
  ASSERT_TRUE(worker->before_claim(env));
  ASSERT_TRUE(worker->before_claim(env));
  auto rows = embed_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label, "Building meaning search with hashed-words");
  EXPECT_EQ(rows[0].total, 1);
  EXPECT_EQ(rows[0].unit, "passages");
  {
    auto lock = db_->lock();
    EXPECT_EQ(jobs::read_job_payload(*lock, rows[0].id).value(), kBackfillPayload);
  }
  jobs::claiming_turn(jobs::embed_worker([this](const jobs::Job& j, const jobs::WorkerEnv& e) { return worker->run(j, e); },
                                         nullptr),
                      env);
  rows = embed_rows();
  EXPECT_EQ(rows[0].state, jobs::JobState::Done);
  EXPECT_EQ(rows[0].label, "Meaning search: 1 note passage added.");
  EXPECT_EQ(embed_done_label(0), "Meaning search: 0 note passages added.");

  // Nothing pending: nothing queued.
  turn();
  EXPECT_EQ(embed_rows().size(), 1u);
  // The sweep ran once in these turns of the same minute, and again a minute later.
  EXPECT_EQ(worker->sweeps_run(), 1);
  now += std::chrono::seconds(60);
  turn();
  EXPECT_EQ(worker->sweeps_run(), 2);
}

// The worker's checks and its job's totals come from the counts the archive
// keeps, never from a count of every chunk (on the writer's connection or the
// reader's), and they are the numbers such a count gives.
TEST_F(EmbedWorkerTest, ChecksAndTotalsAreTheFullCountReadFromTheKeptCounts) {
  notes(30, 20);  // more chunks than one scan window
  local_installed();
  for (int n = 0; n < 40; ++n)
    store_vector(count(fmt::format("SELECT id FROM chunks ORDER BY id LIMIT 1 OFFSET {}", n)), probe->embed("x"));
  int64_t full = 0;
  {
    auto lock = db_->lock();
    full = count_unembedded_chunks(*lock, std::nullopt).value();
  }
  ASSERT_EQ(full, 560);

  // Each counted statement names the chunk table as `chunks p`.
  auto traced = [&](const char* part, auto&& body) {
    std::vector<std::string> seen;
    std::optional<store::testing::StatementTrace> writer, reader;
    writer.emplace(*db_->lock(), part);
    reader.emplace(*db_->read(), part);
    body();
    for (auto* t : {&*writer, &*reader}) seen.insert(seen.end(), t->statements.begin(), t->statements.end());
    return seen;
  };
  EXPECT_EQ(traced("FROM chunks p", [&] { ASSERT_TRUE(worker->before_claim(env)); }), std::vector<std::string>{});
  auto rows = embed_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].total, full);

  std::vector<std::string> labels;
  probe->before_batch = [&](size_t) { labels.push_back(job_row(rows[0].id)->label); };
  EXPECT_EQ(traced("count(*) FROM chunks p",
                   [&] {
                     jobs::claiming_turn(jobs::embed_worker([this](const jobs::Job& j, const jobs::WorkerEnv& e) {
                                           return worker->run(j, e);
                                         },
                                                            nullptr),
                                         env);
                   }),
            std::vector<std::string>{});
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(labels[1], "Building meaning search: 32 of 560 note passages");
  EXPECT_EQ(embed_rows()[0].label, "Meaning search: 560 note passages added.");
}

TEST_F(EmbedWorkerTest, AfterACheckThatFoundNothingAnyWriteLetsTheNextCheckLookAgain) {
  notes(1, 2);
  local_installed();
  turn();  // queued and run
  turn();  // nothing pending
  ASSERT_EQ(embed_rows().size(), 1u);
  // A vector dropped, a note added: each a write the next check must see.
  exec("DELETE FROM chunk_vec_blob WHERE chunk_id = (SELECT min(id) FROM chunks)");
  turn();
  ASSERT_EQ(embed_rows().size(), 2u);
  EXPECT_EQ(embed_rows()[1].label, "Meaning search: 1 note passage added.");
  turn();
  notes(1, 1);
  turn();
  ASSERT_EQ(embed_rows().size(), 3u);
  EXPECT_EQ(stored(), 3);
}

TEST_F(EmbedWorkerTest, CancelledAndZeroProgressBackfillsAreNotQueuedAgain) {
  notes(1, 3);
  local_installed();
  ASSERT_TRUE(worker->before_claim(env));
  std::string id = embed_rows().at(0).id;
  exec("UPDATE jobs SET state = 'cancelled' WHERE id = '" + id + "'");
  notes(1, 3);
  turn();
  EXPECT_EQ(embed_rows().size(), 1u);
  exec("DELETE FROM jobs WHERE id = '" + id + "'");  // dismissed
  turn();
  EXPECT_EQ(embed_rows().size(), 1u);
  EXPECT_EQ(embed_rows()[0].state, jobs::JobState::Done);

  // A server whose class the active record misreads: the selection allows
  // chunks the per-chunk check refuses, so a backfill ends having stored 0.
  exec("DELETE FROM jobs");
  add_source("cloudy", "plaud");
  exec("UPDATE sources SET cloud_embed = 1 WHERE id = 'cloudy'");
  notes(1, 2, "cloudy");
  auto address = store::endpoints::classify("http://127.0.0.1:1/v1").value();
  auto e = std::make_shared<OwnServerEmbedder>(store::ModelEndpoint{}, address, "m", 384,
                                               std::make_shared<store::MemorySecretStore>());
  {
    std::lock_guard g(embedder_change_lock());
    ASSERT_TRUE(activate_embedder(*db_, e, ActiveOwnServer{e, store::endpoints::EndpointClass::Public}));
  }
  turn();
  ASSERT_EQ(embed_rows().size(), 1u);
  EXPECT_EQ(embed_rows()[0].label, "Meaning search: 0 note passages added.");
  turn();
  turn();
  EXPECT_EQ(embed_rows().size(), 1u);
  // Until the pending count changes.
  notes(1, 1, "cloudy");
  turn();
  EXPECT_EQ(embed_rows().size(), 2u);
}

TEST_F(OwnServerWorkerTest, AFailedBackfillIsTriedAgainUntilTheServerIsBack) {
  notes(1, 3, "ok");
  install();
  std::atomic<bool> down{true};
  server.set_script([&](size_t, const std::vector<std::string>&) -> std::optional<EmbeddingsServer::Scripted> {
    if (down) return EmbeddingsServer::Scripted{302, ""};
    return std::nullopt;
  });
  auto states = [&] {
    std::vector<jobs::JobState> out;
    for (const auto& row : embed_rows()) out.push_back(row.state);
    return out;
  };
  using jobs::JobState;
  turn();
  EXPECT_EQ(states(), std::vector<JobState>{JobState::Failed});
  ASSERT_TRUE(last_vector_arm_error());
  EXPECT_NE(last_vector_arm_error()->find("redirect"), std::string::npos);

  // The first retry waits a minute; the failed row stays beside it.
  now += std::chrono::seconds(59);
  turn();
  turn();
  EXPECT_EQ(states(), std::vector<JobState>{JobState::Failed});
  now += std::chrono::seconds(1);
  turn();
  EXPECT_EQ(states(), (std::vector<JobState>{JobState::Failed, JobState::Failed}));
  // The next pause is two minutes; the failure before the one retried goes.
  now += std::chrono::seconds(119);
  turn();
  std::string retried = embed_rows().at(1).id;
  now += std::chrono::seconds(1);
  down = false;
  turn();
  EXPECT_EQ(states(), (std::vector<JobState>{JobState::Failed, JobState::Done}));
  EXPECT_EQ(embed_rows().at(0).id, retried);
  EXPECT_EQ(stored(), 3);
  EXPECT_FALSE(last_vector_arm_error());
  // The failure a retry lifted holds nothing back.
  notes(1, 1, "ok");
  turn();
  EXPECT_EQ(states(), (std::vector<JobState>{JobState::Failed, JobState::Done, JobState::Done}));
  EXPECT_EQ(stored(), 4);

  // A cancelled backfill still waits for the user, whatever is pending.
  exec("UPDATE jobs SET state = 'cancelled'");
  notes(1, 2, "ok");
  now += std::chrono::hours(1);
  turn();
  turn();
  EXPECT_EQ(states(), (std::vector<JobState>{JobState::Cancelled, JobState::Cancelled, JobState::Cancelled}));
}

// A backfill whose server answers 500 is listed as failed, with the reason,
// by the queue's history, and stays listed after its retry succeeds.
TEST_F(OwnServerWorkerTest, AFailedBackfillIsListedAsFailedByTheRecentJobs) {
  notes(1, 2, "ok");
  install();
  std::atomic<bool> down{true};
  server.set_script([&](size_t, const std::vector<std::string>&) -> std::optional<EmbeddingsServer::Scripted> {
    if (down) return EmbeddingsServer::Scripted{500, "{}"};
    return std::nullopt;
  });
  const std::string reason =
      server_status_error("Your server at 127.0.0.1:" + std::to_string(server.port()), 500).message();
  auto recent = [&] {
    std::vector<std::pair<std::string, Json>> out;
    auto listed = jobs::jobs_recent(*db_, std::nullopt);
    EXPECT_TRUE(listed) << listed.error().message();
    for (const auto& job : listed.value_or(Json::array()))
      if (job["kind"] == "embed") out.emplace_back(job["state"].get<std::string>(), job["error"]);
    return out;
  };
  turn();
  EXPECT_EQ(recent(), (std::vector<std::pair<std::string, Json>>{{"failed", reason}}));
  down = false;
  now += std::chrono::minutes(1);
  turn();
  EXPECT_EQ(stored(), 2);
  // Newest first.
  EXPECT_EQ(recent(), (std::vector<std::pair<std::string, Json>>{{"done", nullptr}, {"failed", reason}}));
}

}  // namespace
}  // namespace bm::search
