// The meaning arm: query vectors checked and encoded, readiness that gates the
// query embedding, the embedding made without the archive lock, failures that leave the text arms working, the two regimes
// picked by the eligible chunk count, filtering after the scan, exclusions.
#include "search/vector_arm.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include "jobs/worker_stop.h"
#include "search/hybrid_search.h"
#include "search/vector_mirror.h"
#include "store/archive_open.h"
#include "tests/search/search_archive.h"

namespace bm::search {
namespace {

using testing::HashedEmbedder;
using testing::NoteSpec;
using testing::SearchArchive;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(VectorEncoding, QueryVectorsAreCheckedAndNormalised) {
  struct Case {
    std::vector<float> in;
    size_t width;
    std::vector<float> out;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {{3, 4, 0}, 3, {0.6f, 0.8f, 0}, ""},
      {{1e-13f, 0, 0}, 3, {0, 0, 0}, ""},  // below the norm floor: all zeros
      {{1, 2}, 3, {}, "embedder returned 2 dimensions; the vector index is float[3]"},
      {{1, kNaN, 0}, 3, {}, "embedding component 1 is NaN, not a finite number \u2014 refusing to write it."},
      {{-kInf, 0, 0}, 3, {}, "embedding component 0 is -inf, not a finite number"},
  };
  for (const auto& c : cases) {
    auto v = prepare_query_vector(c.in, c.width);
    if (c.error_start.empty()) {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, c.out);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().kind(), ErrorKind::Msg);
      EXPECT_EQ(v.error().message().rfind(c.error_start, 0), 0u) << v.error().message();
    }
  }

  auto blob = vector_to_blob(std::vector<float>{0, 2, 0}, 3);
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x80, 0x3f, 0, 0, 0, 0}));
  std::vector<float> q = {1, 0, 0};
  EXPECT_EQ(squared_l2(q, *blob), 2.0f);
  EXPECT_EQ(squared_l2(q, std::span(*blob).first(8)), std::nullopt);
  EXPECT_EQ(squared_l2({}, {}), std::nullopt);
}

TEST(VectorEncoding, DeclaredWidth) {
  const std::vector<std::pair<std::string, std::optional<size_t>>> cases = {
      {"CREATE VIRTUAL TABLE vec_chunks USING vec0(chunk_id INTEGER PRIMARY KEY, embedding float[384])", 384},
      {"embedding float[ +12 ] x float[7]", 12},
      {"float[+]", std::nullopt},
      {"float[-3]", std::nullopt},
      {"float[12a]", std::nullopt},
      {"float[99999999999999999999999]", std::nullopt},
      {"float[12", std::nullopt},
      {"int8[12]", std::nullopt},
  };
  for (const auto& [sql, width] : cases) EXPECT_EQ(parse_vec_width(sql), width) << sql;
}

class VectorArmTest : public SearchArchive {
 protected:
  Result<SearchOutcome> run(const std::string& query, const EmbedderHandle& e,
                            const store::LibraryFilter& filter = {}) {
    return hybrid_search(*db_, query, filter, {}, e, 0.0, false);
  }
  static std::vector<int64_t> vector_arm(const SearchOutcome& o, SearchArm of = SearchArm::Vector) {
    std::vector<std::pair<uint64_t, int64_t>> ranked;
    for (const auto& h : o.hits)
      for (const auto& [arm, rank] : h.arm_ranks)
        if (arm == of) ranked.emplace_back(rank, h.chunk_id);
    std::sort(ranked.begin(), ranked.end());
    std::vector<int64_t> ids;
    for (const auto& r : ranked) ids.push_back(r.second);
    return ids;
  }
};

TEST_F(VectorArmTest, ReadinessGatesTheQueryEmbedding) {
  auto e = std::make_shared<HashedEmbedder>();
  int64_t chunk = note({.id = "a"}, "alpha report");
  struct Case {
    std::string name;
    std::function<void()> stage;
    EmbedderHandle embedder;
  };
  auto narrow = std::make_shared<HashedEmbedder>(HashedEmbedder::Fault::None, 256);
  const std::vector<Case> cases = {
      {"no vectors stored yet", [&] { claim_index_for(*e); }, e},
      {"another model", [&] { exec("UPDATE meta SET v = 'other' WHERE k = 'embed_model'"); }, e},
      {"another fingerprint",
       [&] {
         claim_index_for(*e);
         exec("UPDATE meta SET v = 'other' WHERE k = 'embed_model_fingerprint'");
       },
       e},
      {"another width", [&] { claim_index_for(*narrow); }, narrow},
  };
  // Vectors exist for every case but the first.
  for (size_t i = 0; i < cases.size(); ++i) {
    if (i == 1) store_vector(chunk, e->embed("alpha report"));
    cases[i].stage();
    auto* counted = static_cast<const HashedEmbedder*>(cases[i].embedder.get());
    int before = counted->query_calls;
    auto o = run("alpha", cases[i].embedder);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(counted->query_calls, before) << cases[i].name;
    EXPECT_TRUE(vector_arm(*o).empty()) << cases[i].name;
    EXPECT_EQ(o->hits.size(), 1u) << cases[i].name;
    EXPECT_EQ(last_vector_arm_error(), std::nullopt) << cases[i].name;
  }

  claim_index_for(*e);
  auto ready = run("alpha", e);
  ASSERT_TRUE(ready);
  EXPECT_EQ(e->query_calls, 1);
  EXPECT_EQ(vector_arm(*ready), std::vector<int64_t>{chunk});
}

// An embedder that reads the archive while it embeds, as a command on another
// thread may at any moment: were the search to hold the archive lock while it
// waits for the query's vector, the two would wait for each other for ever.
class ArchiveReadingEmbedder : public HashedEmbedder {
 public:
  explicit ArchiveReadingEmbedder(store::ArchiveDb& db) : db_(db) {}
  Result<std::vector<float>> embed_query(std::string_view text) const override {
    auto lock = db_.lock();
    BM_TRY(auto count, lock->query_i64("SELECT count(*) FROM chunks"));
    read_chunks = count.value_or(0);
    return HashedEmbedder::embed_query(text);
  }
  mutable int64_t read_chunks = -1;

 private:
  store::ArchiveDb& db_;
};

TEST_F(VectorArmTest, TheQueryIsEmbeddedWithoutTheArchiveLock) {
  int64_t first = note({.id = "a"}, "alpha report at 192.0.2.1");
  int64_t second = note({.id = "b"}, "alpha notes");
  auto e = std::make_shared<ArchiveReadingEmbedder>(*db_);
  embed_all(*e);
  auto o = run("alpha report 192.0.2.1", e);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(e->read_chunks, 2);
  // Every arm answers, the meaning arm in its place among them.
  ASSERT_FALSE(o->hits.empty());
  EXPECT_EQ(o->hits[0].chunk_id, first);
  EXPECT_EQ(o->hits[0].arm_ranks,
            (std::vector<std::pair<SearchArm, uint64_t>>{
                {SearchArm::Text, 1}, {SearchArm::Trigram, 1}, {SearchArm::Vector, 1}, {SearchArm::Identifier, 1}}));
  EXPECT_EQ(vector_arm(*o), (std::vector<int64_t>{first, second}));
}

TEST_F(VectorArmTest, FaultyQueryVectorsLeaveTheTextArmsWorking) {
  int64_t text_hit = note({.id = "a"}, "alpha report at 192.0.2.1");
  int64_t other = note({.id = "b"}, "beta");
  HashedEmbedder plain;
  embed_all(plain);
  using Fault = HashedEmbedder::Fault;
  const std::vector<std::pair<Fault, std::string>> cases = {
      {Fault::WrongWidth, "embedder returned 512 dimensions; the vector index is float[384]"},
      {Fault::NaN, "embedding component 7 is NaN, not a finite number"},
      {Fault::Fails, "network: the embedding server did not answer"},
  };
  for (const auto& [fault, text] : cases) {
    auto faulty = std::make_shared<HashedEmbedder>(fault);
    auto o = run("alpha 192.0.2.1", faulty);
    ASSERT_TRUE(o) << o.error().message();
    ASSERT_FALSE(o->hits.empty());
    EXPECT_EQ(o->hits[0].chunk_id, text_hit);
    EXPECT_TRUE(vector_arm(*o).empty());
    EXPECT_EQ(o->hits[0].arm_ranks.size(), 3u);  // words, fragments, identifier
    auto recorded = last_vector_arm_error();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->rfind(text, 0), 0u) << *recorded;
  }
  // The next query embedded without fault clears the remembered failure.
  auto o = run("beta", std::make_shared<HashedEmbedder>());
  ASSERT_TRUE(o);
  EXPECT_EQ(last_vector_arm_error(), std::nullopt);
  EXPECT_EQ(vector_arm(*o).front(), other);
}

TEST_F(VectorArmTest, EligibleChunkCountPicksTheRegime) {
  auto e = std::make_shared<HashedEmbedder>();
  add_source("plaud", "plaud");
  exec("UPDATE sources SET own_server_embed = 1 WHERE id = 'rec'");
  int64_t worded = note({.id = "a"}, "alpha report");
  // Close in meaning, sharing no word: only a scan of every vector finds it.
  int64_t unworded = note({.id = "b"}, "unrelated text");
  embed_all(*e);
  store_vector(unworded, e->embed("alpha"));
  // 6000 chunks of a source the server may not read (they have no vectors).
  add_note({.id = "p", .source = "plaud"});
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
       "INSERT INTO chunks (doc_id, seg_lo, seg_hi, text) SELECT 'p', i, i, 'filler' FROM n");

  struct Case {
    std::string name;
    std::optional<int64_t> chunk_count;
    ActiveEmbedder active;
    bool exhaustive;
  };
  ActiveOwnServer loopback{e, store::endpoints::EndpointClass::Loopback};
  const std::vector<Case> cases = {
      {"small archive, counted", std::nullopt, ActiveLocal{"hashed-words"}, true},
      // Above the crossover every vector is still scanned while their copy fits.
      {"80000 chunks, none excluded", 80000, ActiveLocal{"hashed-words"}, true},
      {"400000 chunks, none excluded", 400000, ActiveLocal{"hashed-words"}, false},
      {"355000 chunks, 6000 excluded", 355000, loopback, true},
  };
  for (const auto& c : cases) {
    install_embedder(c.active, e);
    exec("DELETE FROM meta WHERE k = 'chunk_count'");
    if (c.chunk_count) exec(fmt::format("INSERT INTO meta (k, v) VALUES ('chunk_count', '{}')", *c.chunk_count));
    {
      auto lock = db_->lock();
      auto eligible = eligible_chunk_count(*lock);
      ASSERT_TRUE(eligible);
      if (c.chunk_count) {
        EXPECT_EQ(*eligible, *c.chunk_count - (c.active.index() == 2 ? 6000 : 0)) << c.name;
        EXPECT_EQ(reranks_candidates(*eligible, e->dims()), !c.exhaustive) << c.name;
      }
    }
    // The copy is read ahead, as the program does while idle: above the
    // crossover a search re-ranks until it is whole.
    jobs::WorkerStop stop;
    read_vectors_ahead(*db_, stop);
    auto o = run("alpha", e);
    ASSERT_TRUE(o) << o.error().message();
    auto arm = vector_arm(*o);
    if (c.exhaustive) {
      EXPECT_EQ(arm, (std::vector<int64_t>{unworded, worded})) << c.name;
    } else {
      EXPECT_EQ(arm, std::vector<int64_t>{worded}) << c.name;  // the word arm's candidates only
    }
    // Without word-arm candidates the re-ranking regime has nothing to rank.
    auto unmatched = run("omega", e);
    ASSERT_TRUE(unmatched);
    EXPECT_EQ(unmatched->hits.empty(), !c.exhaustive) << c.name;
  }
}

// The copy of the vectors is scanned above the crossover while it fits its
// bound; wider vectors reach the bound at fewer chunks, and below the
// crossover every vector is scanned however wide.
TEST(VectorArmRegime, ScansWhileTheCopyFits) {
  const size_t fit_384 = kHeldVectorBytesMax / (384 * sizeof(float));
  ASSERT_GT(fit_384, 300000u);
  struct Case {
    int64_t eligible;
    size_t dims;
    bool reranks;
  };
  const std::vector<Case> cases = {
      {0, 384, false},
      {kExhaustiveKnnMaxChunks, 384, false},
      {kExhaustiveKnnMaxChunks + 1, 384, false},
      {200000, 384, false},
      {static_cast<int64_t>(fit_384), 384, false},
      {static_cast<int64_t>(fit_384) + 1, 384, true},
      {kExhaustiveKnnMaxChunks, 3072, false},
      {kExhaustiveKnnMaxChunks + 1, 3072, true},
      {150000, 768, false},
      {200000, 768, true},
      {std::numeric_limits<int64_t>::max(), 384, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reranks_candidates(c.eligible, c.dims), c.reranks) << c.eligible << " chunks of " << c.dims;
}

// Above the crossover, within the copy's bound, the arm is vec0's own
// nearest 100, found by the scan beside the text arms, and a vector written
// or removed between two searches is seen by the next.
TEST_F(VectorArmTest, AboveTheCrossoverTheArmIsVec0sNearest) {
  for (int i = 0; i < 400; ++i)
    note({.id = "n" + std::to_string(i)}, fmt::format("alpha w{} w{} w{}", i % 13, i % 29, i));
  auto e = std::make_shared<HashedEmbedder>();
  embed_all(*e);
  install_embedder(ActiveLocal{"hashed-words"}, e);
  exec("INSERT OR REPLACE INTO meta (k, v) VALUES ('chunk_count', '200000')");
  const std::string query = "alpha w3 w7";
  auto vec0_nearest = [&] {
    auto blob = vector_to_blob(e->embed(query), 384);
    EXPECT_TRUE(blob);
    auto lock = db_->lock();
    auto st = lock->prepare("SELECT chunk_id FROM vec_chunks WHERE embedding MATCH vec_f32(?1) AND k = 100 "
                            "ORDER BY distance");
    EXPECT_TRUE(st);
    st->bind(1, store::Blob(*blob));
    return read_chunk_ids(*st).value_or(std::vector<int64_t>{});
  };

  bool large = true;
  {
    auto lock = db_->lock();
    auto eligible = eligible_chunk_count(*lock);
    ASSERT_TRUE(eligible);
    EXPECT_EQ(*eligible, 200000);
    large = reranks_candidates(*eligible, e->dims());
  }
  EXPECT_FALSE(large);
  // The copy is read ahead, as the program does while idle: until it is
  // whole a search this large re-ranks the word arm's candidates.
  {
    auto lock = db_->lock();
    EXPECT_TRUE(ranks_candidates_now(*lock, 200000, e->dims()));
  }
  // Those candidates are the word arm's own best 100 then, not a deep
  // fetch of 2,000 (100-250 ms a search at 200,000 notes, while the copy
  // was read after a launch).
  {
    auto unread = run("alpha", e);
    ASSERT_TRUE(unread) << unread.error().message();
    auto words = vector_arm(*unread, SearchArm::Text), meaning = vector_arm(*unread);
    ASSERT_EQ(words.size(), 100u);
    std::sort(words.begin(), words.end());
    std::sort(meaning.begin(), meaning.end());
    EXPECT_EQ(meaning, words);
  }
  jobs::WorkerStop stop;
  read_vectors_ahead(*db_, stop);
  {
    auto lock = db_->lock();
    EXPECT_FALSE(ranks_candidates_now(*lock, 200000, e->dims()));
  }
  auto qv = query_vector_for(*db_, *e, query);
  ASSERT_TRUE(qv && *qv);
  const auto want = vec0_nearest();
  ASSERT_EQ(want.size(), 100u);
  {
    auto lock = db_->lock();
    auto clause = search_filter_clause({}, {});
    auto arm = run_vector_arm(*lock, *e, **qv, large, {}, clause, clause.unrestricted);
    ASSERT_TRUE(arm);
    EXPECT_EQ(arm->chunk_ids, want);
  }
  auto first = run(query, e);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(vector_arm(*first), want);

  // The query's own text, newly written, comes first; the old first is gone.
  int64_t fresh = note({.id = "fresh"}, query);
  store_vector(fresh, e->embed(query));
  {
    auto lock = db_->lock();
    ASSERT_TRUE(delete_chunk_vectors(*lock, std::span(&want[0], 1)));
  }
  auto second = run(query, e);
  ASSERT_TRUE(second);
  auto got = vector_arm(*second);
  EXPECT_EQ(got, vec0_nearest());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), fresh);
  EXPECT_EQ(std::ranges::find(got, want[0]), got.end());
}

// The copy of the vectors is read out of the archive lock: its places and
// rows are read while another thread holds the lock, and a search meanwhile
// answers through vec0's own query, with and without a filter, the same ids
// in the same order, without reading the copy. Once it is in place the
// search scans it, reading nothing whole.
TEST_F(VectorArmTest, TheCopyIsReadOutOfTheLockAndNoSearchWaitsForIt) {
  add_source("pl", "plaud");
  for (int i = 0; i < 400; ++i)
    note({.id = "n" + std::to_string(i), .source = i % 9 == 0 ? "pl" : "rec"},
         fmt::format("alpha w{} w{} w{}", i % 13, i % 29, i));
  auto e = std::make_shared<HashedEmbedder>();
  embed_all(*e);
  install_embedder(ActiveLocal{"hashed-words"}, e);
  const std::string query = "alpha w3 w7";
  auto qv = query_vector_for(*db_, *e, query);
  ASSERT_TRUE(qv && *qv);
  store::LibraryFilter plaud;
  plaud.kinds = {store::SourceKind::Plaud};
  auto vec0_nearest = [&](const SearchFilterClause& clause) {
    auto lock = db_->lock();
    std::string sql = "SELECT chunk_id FROM vec_chunks WHERE embedding MATCH vec_f32(?1) AND k = 100";
    if (!clause.unrestricted)
      sql += fmt::format(" AND chunk_id IN (SELECT c.id FROM chunks c JOIN documents d ON d.id = c.doc_id "
                         "JOIN sources s ON s.id = d.source_id WHERE {})", clause.sql);
    auto st = lock->prepare(sql + " ORDER BY distance");
    EXPECT_TRUE(st) << st.error().message();
    st->bind(1, store::Blob((*qv)->blob));
    store::bind_params(*st, clause.values, 2);
    return read_chunk_ids(*st).value_or(std::vector<int64_t>{});
  };
  const auto everything = search_filter_clause({}, {}), plaud_only = search_filter_clause(plaud, {});
  auto want = vec0_nearest(everything), want_plaud = vec0_nearest(plaud_only);
  ASSERT_EQ(want.size(), 100u);
  ASSERT_EQ(want_plaud.size(), 45u);
  auto expect_arms = [&](VectorArmPlan::Step step, const std::string& when) {
    auto lock = db_->lock();
    for (const auto& [clause, expected] : {std::pair{&everything, &want}, std::pair{&plaud_only, &want_plaud}}) {
      auto plan = plan_vector_arm(*lock, *e, false, *clause, clause->unrestricted);
      EXPECT_EQ(plan.step, step) << when;
      auto arm = run_vector_arm(*lock, *e, **qv, false, {}, *clause, clause->unrestricted);
      ASSERT_TRUE(arm) << when;
      EXPECT_EQ(arm->chunk_ids, *expected) << when;
    }
  };

  {
    auto lock = db_->lock();
    note_vectors_replaced(*lock);  // as at launch: no copy yet
  }
  HeldVectorsReader reader(*db_, e->dims());
  auto begun = reader.step(50);
  ASSERT_TRUE(begun && *begun);
  {
    // Its places and all parts but the last (which puts the copy in place)
    // are read while this thread holds the lock (let go before the parts
    // are waited for, should they wait for it).
    std::future<bool> parts;
    auto lock = db_->lock();
    parts = std::async(std::launch::async, [&] {
      for (int i = 0; i < 8; ++i) {
        auto more = reader.step(50);
        if (!more || !*more) return false;
      }
      return true;
    });
    ASSERT_EQ(parts.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "reading the copy waited for the archive lock";
    EXPECT_TRUE(parts.get());
  }
  expect_arms(VectorArmPlan::Step::Table, "while the copy is read");
  {
    auto lock = db_->lock();
    EXPECT_EQ(held_vector_count(*lock), 0u) << "no search read the copy";
  }
  auto searched = run(query, e);
  ASSERT_TRUE(searched) << searched.error().message();
  EXPECT_EQ(vector_arm(*searched), want);

  for (int parts = 0;; ++parts) {
    ASSERT_LT(parts, 100);
    auto more = reader.step(50);
    ASSERT_TRUE(more) << more.error().message();
    if (!*more) break;
  }
  {
    auto lock = db_->lock();
    EXPECT_EQ(held_vector_count(*lock), 400u);
  }
  {
    store::testing::StatementTrace whole(*db_->lock(), "vec_chunks_rowids WHERE chunk_id IS NOT NULL");
    expect_arms(VectorArmPlan::Step::Scan, "once the copy is in place");
    EXPECT_TRUE(whole.statements.empty()) << "read whole again";
  }

  // Another connection's commit makes the copy stale: the next read ahead
  // reads it anew, and the scan answers as vec0 does after the commit.
  {
    auto lock = db_->lock();
    auto side = store::open_archive_connection(sqlite3_db_filename(lock->raw(), "main"));
    ASSERT_TRUE(side) << side.error().message();
    ASSERT_TRUE(side->exec(fmt::format("DELETE FROM vec_chunks WHERE chunk_id = {0}; "
                                       "DELETE FROM chunk_vec_blob WHERE chunk_id = {0};",
                                       want.front())));
  }
  const auto before = want.front();
  want = vec0_nearest(everything);
  want_plaud = vec0_nearest(plaud_only);
  ASSERT_EQ(std::ranges::find(want, before), want.end());
  auto stale = vectors_to_read_ahead(*db_, *e);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(*stale);
  jobs::WorkerStop stop;
  read_vectors_ahead(*db_, stop);
  auto read_anew = vectors_to_read_ahead(*db_, *e);
  ASSERT_TRUE(read_anew);
  EXPECT_FALSE(*read_anew);
  expect_arms(VectorArmPlan::Step::Scan, "read anew");
}

// The eligible count is kept between searches: asked again with nothing
// changed it runs no statement but the archive's change markers, and every
// change that moves it (a permission flipped here or by another connection,
// a chunk written, the server moved elsewhere) is seen by the next search.
TEST_F(VectorArmTest, EligibleCountIsKeptUntilSomethingMovesIt) {
  add_source("pl", "plaud");
  exec("UPDATE sources SET own_server_embed = 1 WHERE id = 'rec'");
  add_note({.id = "r"});
  index("r", {"one", "two"});
  add_note({.id = "p", .source = "pl"});
  index("p", {"three", "four", "five"});
  auto e = std::make_shared<HashedEmbedder>();
  install_embedder(ActiveOwnServer{e, store::endpoints::EndpointClass::Loopback}, e);

  // The count, and how many statements other than the markers' pragmas it ran.
  auto eligible = [&] {
    auto lock = db_->lock();
    store::testing::StatementTrace trace(*lock, "");
    auto n = eligible_chunk_count(*lock);
    EXPECT_TRUE(n) << n.error().message();
    auto ran = std::ranges::count_if(trace.statements, [](const std::string& sql) { return !sql.starts_with("PRAGMA"); });
    return std::pair<int64_t, int64_t>(n.value_or(-1), ran);
  };
  auto [before, ran] = eligible();
  EXPECT_EQ(before, 2);
  EXPECT_GT(ran, 0);

  auto other = store::open_archive_connection(tmp_ / "data" / store::kArchiveFileName);
  ASSERT_TRUE(other) << other.error().message();
  struct Case {
    std::string name;
    std::function<void()> change;
    int64_t eligible;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, 2},
      {"permission given here", [&] { exec("UPDATE sources SET own_server_embed = 1 WHERE id = 'pl'"); }, 5},
      {"permission withdrawn by another connection",
       [&] { store::testing::exec_or_throw(*other, "UPDATE sources SET own_server_embed = 0 WHERE id = 'pl'"); }, 2},
      {"chunk written", [&] { index("r", {"one", "two", "six"}); }, 3},
      {"counted in a transaction that rolled back",
       [&] {
         auto lock = db_->lock();
         store::testing::exec_or_throw(*lock, "BEGIN; INSERT INTO chunks (doc_id, seg_lo, seg_hi, text) "
                                              "VALUES ('r', 7, 7, 'seven'); "
                                              "UPDATE meta SET v = CAST(v AS INTEGER) + 1 WHERE k = 'chunk_count'");
         auto inside = eligible_chunk_count(*lock);
         EXPECT_EQ(inside.value_or(-1), 4);
         store::testing::exec_or_throw(*lock, "ROLLBACK");
       },
       3},
      {"server elsewhere", [&] { install_embedder(ActiveOwnServer{e, store::endpoints::EndpointClass::Public}, e); }, 0},
      {"back on this machine", [&] { install_embedder(ActiveOwnServer{e, store::endpoints::EndpointClass::Loopback}, e); }, 3},
  };
  for (const auto& c : cases) {
    c.change();
    auto [now, counted] = eligible();
    EXPECT_EQ(now, c.eligible) << c.name;
    EXPECT_EQ(counted > 0, c.name != "nothing changed") << c.name;
    auto [again, recounted] = eligible();
    EXPECT_EQ(again, c.eligible) << c.name;
    EXPECT_EQ(recounted, 0) << c.name << ": kept";
  }

  // Exclusions that could not be counted count as none for that search, and
  // that number is not kept: once they can be counted, the next search does.
  // Nothing in the archive moves in between.
  exec("UPDATE sources SET own_server_embed = 1 WHERE id = 'pl'");
  {
    auto lock = db_->lock();
    auto refuse_locations = [](void*, int action, const char* table, const char*, const char*, const char*) {
      return action == SQLITE_READ && table && std::string_view(table) == "document_locations" ? SQLITE_DENY
                                                                                               : SQLITE_OK;
    };
    sqlite3_set_authorizer(lock->raw(), refuse_locations, nullptr);
  }
  exec("UPDATE sources SET own_server_embed = 0 WHERE id = 'pl'");
  EXPECT_EQ(eligible().first, 6) << "nothing excluded while they cannot be counted";
  {
    auto lock = db_->lock();
    sqlite3_set_authorizer(lock->raw(), nullptr, nullptr);
  }
  EXPECT_EQ(eligible().first, 3) << "counted again once they can be";
}

// The count that picks the regime goes from the withheld notes to their
// chunks; it must name exactly the chunks the embed job leaves out: a note
// withheld both by its source and by a location counts once, a folder whose
// path begins another folder's ("/m/note" and "/m/notes") withholds only its
// own files, and a location under a withheld folder withholds only folder notes.
TEST_F(VectorArmTest, ExcludedCountIsTheChunksTheEmbedderMayNotRead) {
  add_source("pl", "plaud");
  add_source("ok", "local-folder", R"({"path":"/m/notes"})");
  add_source("no", "local-folder", R"({"path":"/m/note"})");
  add_source("priv", "local-folder", R"({"path":"/m/priv//"})");
  auto chunks_of = [&](const std::string& id, const std::string& source, int n,
                       const std::vector<std::string>& locations) {
    add_note({.id = id, .source = source});
    std::vector<std::string> texts(static_cast<size_t>(n), "words " + id);
    index(id, texts);
    for (const auto& path : locations)
      exec(fmt::format("INSERT INTO document_locations (path, doc_id, source_id, seen_at) "
                       "VALUES ('{}', '{}', '{}', 0)", path, id, source));
  };
  chunks_of("r1", "rec", 2, {});
  chunks_of("p1", "pl", 3, {});
  chunks_of("f1", "ok", 2, {"/m/notes/a.txt"});
  chunks_of("f2", "ok", 1, {"/m/notes/b.txt", "/m/priv/b.txt"});
  chunks_of("f3", "ok", 4, {"/m/priv/deep/c.txt", "/m/priv/\u00e9.txt"});
  chunks_of("f4", "ok", 5, {"/m/private/x.txt", "/m/priv.txt", "/m/priv"});
  chunks_of("r2", "rec", 1, {"/m/priv/e.txt"});
  chunks_of("n1", "no", 2, {"/m/note/x.txt"});
  chunks_of("n2", "ok", 3, {"/m/notes/y.txt", "/m/note/y.txt"});
  exec("UPDATE sources SET own_server_embed = 1 WHERE id IN ('rec', 'ok', 'pl')");
  exec("UPDATE sources SET cloud_embed = 1 WHERE id IN ('rec', 'ok', 'no', 'priv')");
  const int64_t total = 23;

  auto e = std::make_shared<HashedEmbedder>();
  struct Case {
    std::string name;
    ActiveEmbedder active;
    int64_t excluded;
  };
  const std::vector<Case> cases = {
      // n1, n2 (under /m/note/), f2 and f3 (under /m/priv/); p1 may be read.
      {"loopback", ActiveOwnServer{e, store::endpoints::EndpointClass::Loopback}, 2 + 3 + 1 + 4},
      // p1 only: every folder may be read.
      {"public", ActiveOwnServer{e, store::endpoints::EndpointClass::Public}, 3},
      {"local model", ActiveLocal{"hashed-words"}, 0},
  };
  for (const auto& c : cases) {
    install_embedder(c.active, e);
    auto lock = db_->lock();
    auto eligible = eligible_chunk_count(*lock);
    ASSERT_TRUE(eligible) << eligible.error().message();
    EXPECT_EQ(*eligible, total - c.excluded) << c.name;
    auto exclusions = vector_exclusions(*lock);
    ASSERT_TRUE(exclusions);
    if (!*exclusions) continue;
    // The same chunks as the embed job's own exclusion.
    auto st = lock->prepare(fmt::format("SELECT count(*) FROM chunks c WHERE c.id IN ({})", excluded_chunks_sql()));
    ASSERT_TRUE(st);
    st->bind_all(exclusion_list((*exclusions)->allowed_source_ids),
                 exclusion_list((*exclusions)->disallowed_folder_prefixes));
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->col_i64(0), c.excluded) << c.name;
  }
}

TEST_F(VectorArmTest, FiltersApplyToTheScanWithoutReordering) {
  add_source("plaud", "plaud");
  int64_t a = note({.id = "a"}, "alpha");
  int64_t ab = note({.id = "ab", .trashed = true}, "alpha beta");
  int64_t abc = note({.id = "abc", .source = "plaud"}, "alpha beta gamma");
  int64_t abcd = note({.id = "abcd"}, "alpha beta gamma delta");
  auto e = std::make_shared<HashedEmbedder>();
  embed_all(*e);

  store::LibraryFilter both;
  both.trash = store::TrashScope::Both;
  auto all = run("alpha", e, both);
  ASSERT_TRUE(all);
  EXPECT_EQ(vector_arm(*all), (std::vector<int64_t>{a, ab, abc, abcd}));
  auto live = run("alpha", e);
  ASSERT_TRUE(live);
  EXPECT_EQ(vector_arm(*live), (std::vector<int64_t>{a, abc, abcd}));
  // A restricting filter goes into the scan itself.
  store::LibraryFilter plaud;
  plaud.kinds = {store::SourceKind::Plaud};
  auto restricted = run("alpha", e, plaud);
  ASSERT_TRUE(restricted);
  EXPECT_EQ(vector_arm(*restricted), std::vector<int64_t>{abc});
}

// A narrowing filter ranks the vectors of the chunks that pass it; it must
// answer what vec0's restricted scan answers, whether most rows pass, few do,
// or none: the same ids in the same order, notes of the same text (one
// distance) in vec0's storage order, and every row passing.
TEST_F(VectorArmTest, FilteredScanAnswersAsVecRestrictedScan) {
  add_source("pl", "plaud");
  for (int i = 0; i < 1200; ++i)
    note({.id = "n" + std::to_string(i), .source = i % 40 == 0 ? "pl" : "rec",
          .captured_at = 1'700'000'000'000 + i, .trashed = i % 7 == 0},
         i % 5 == 0 ? fmt::format("alpha w{}", i % 3) : fmt::format("alpha w{} w{}", i % 97, i));
  auto e = std::make_shared<HashedEmbedder>();
  embed_all(*e);
  // Stored again the other way round into the places vec0 freed: its
  // storage order is no longer the ids' order.
  {
    auto lock = db_->lock();
    std::vector<std::pair<int64_t, std::string>> again;
    auto st = lock->prepare("SELECT id, text FROM chunks WHERE id % 10 = 0 ORDER BY id DESC");
    while (*st->step()) again.emplace_back(st->col_i64(0), st->col_text(1));
    for (const auto& [id, text] : again) ASSERT_TRUE(delete_chunk_vectors(*lock, std::span(&id, 1)));
    for (const auto& [id, text] : again) ASSERT_TRUE(store_chunk_vector(*lock, id, e->embed(text), 384));
  }
  auto qv = query_vector_for(*db_, *e, "alpha w1");
  ASSERT_TRUE(qv && *qv);

  store::LibraryFilter later, plaud, trashed, nothing;
  later.captured_after = 1'700'000'000'000 + 600;
  plaud.kinds = {store::SourceKind::Plaud};
  trashed.trash = store::TrashScope::Trashed;
  nothing.captured_after = 1'800'000'000'000;
  for (const auto& [name, filter] : std::vector<std::pair<std::string, store::LibraryFilter>>{
           {"half pass", later}, {"few pass", plaud}, {"trashed", trashed}, {"none pass", nothing}}) {
    auto clause = search_filter_clause(filter, {});
    ASSERT_FALSE(clause.unrestricted) << name;
    auto lock = db_->lock();
    auto arm = run_vector_arm(*lock, *e, **qv, false, {}, clause, false);
    ASSERT_TRUE(arm) << name;
    auto ids_where = [&](const std::string& sql) {
      auto st = lock->prepare(sql);
      EXPECT_TRUE(st) << st.error().message();
      if (sql.find("MATCH") != std::string::npos) st->bind(1, store::Blob((*qv)->blob));
      store::bind_params(*st, clause.values, sql.find("MATCH") != std::string::npos ? 2 : 1);
      auto ids = read_chunk_ids(*st);
      EXPECT_TRUE(ids);
      return ids.value_or(std::vector<int64_t>{});
    };
    const std::string passing = fmt::format(
        "SELECT c.id FROM chunks c JOIN documents d ON d.id = c.doc_id JOIN sources s ON s.id = "
        "d.source_id WHERE {}",
        clause.sql);
    auto want = ids_where(fmt::format(
        "SELECT chunk_id FROM vec_chunks WHERE embedding MATCH vec_f32(?1) AND k = 100 AND chunk_id IN "
        "({}) ORDER BY distance",
        passing));
    auto pass = ids_where(passing);
    auto distances = [&](const std::vector<int64_t>& ids) {
      std::vector<float> out;
      auto st = lock->prepare("SELECT embedding FROM chunk_vec_blob WHERE chunk_id = ?1");
      for (int64_t id : ids) {
        st->reset();
        st->bind(1, id);
        EXPECT_TRUE(*st->step());
        auto blob = st->col_blob(0);
        out.push_back(*squared_l2((*qv)->components, std::span<const uint8_t>(blob.data(), blob.size())));
      }
      return out;
    };
    EXPECT_EQ(arm->chunk_ids, want) << name;
    auto got = distances(arm->chunk_ids);
    if (!got.empty()) {
      EXPECT_NE(std::adjacent_find(got.begin(), got.end()), got.end()) << name << ": ties are ranked";
    }
    for (int64_t id : arm->chunk_ids) EXPECT_NE(std::ranges::find(pass, id), pass.end()) << name << " " << id;
    if (name == "none pass") {
      EXPECT_TRUE(want.empty());
    } else if (name == "few pass") {
      EXPECT_LT(want.size(), 100u);
    } else {
      EXPECT_EQ(want.size(), 100u) << name;
    }
  }
}

// The live scope alone is checked against the Trash's chunk ids while the
// Trash is small and note by note once it holds many; both answer alike, in
// the input's order, and the "both" scope keeps every id.
TEST_F(VectorArmTest, TrashCheckAnswersAlikeWhateverTheTrashHolds) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 60; ++i) ids.push_back(note({.id = "n" + std::to_string(i), .trashed = i % 3 == 0}, "alpha"));
  std::vector<int64_t> asked = {ids[5], ids[3], ids[0], ids[59], ids[4]};
  store::LibraryFilter live, both;
  both.trash = store::TrashScope::Both;
  for (int round = 0; round < 2; ++round) {
    if (round == 1) exec("UPDATE documents SET deleted_at = 1 WHERE id <> 'n4' AND id <> 'n5'");  // > 8 per id
    auto lock = db_->lock();
    auto kept = keep_filtered_ids(*lock, asked, search_filter_clause(live, {}));
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, round == 0 ? (std::vector<int64_t>{ids[5], ids[59], ids[4]})
                                : (std::vector<int64_t>{ids[5], ids[4]}))
        << "round " << round;
    auto all = keep_filtered_ids(*lock, asked, search_filter_clause(both, {}));
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, asked);
  }
}

TEST_F(VectorArmTest, ExclusionsFollowTheActiveServer) {
  add_source("cloudy", "plaud");
  add_source("fold", "local-folder", R"({"path":"/notes//"})");
  exec("UPDATE sources SET own_server_embed = 1 WHERE id = 'rec'");
  exec("UPDATE sources SET cloud_embed = 1 WHERE id = 'cloudy'");
  auto e = std::make_shared<HashedEmbedder>();
  auto lock = db_->lock();

  for (const ActiveEmbedder& none : {ActiveEmbedder{}, ActiveEmbedder{ActiveLocal{"hashed-words"}}}) {
    auto x = vector_exclusions(*lock, none);
    ASSERT_TRUE(x);
    EXPECT_FALSE(x->has_value());
  }
  auto loopback = vector_exclusions(*lock, ActiveOwnServer{e, store::endpoints::EndpointClass::Loopback});
  ASSERT_TRUE(loopback && *loopback);
  EXPECT_EQ((*loopback)->allowed_source_ids, std::vector<std::string>{"rec"});
  EXPECT_EQ((*loopback)->disallowed_folder_prefixes, std::vector<std::string>{"/notes/"});
  auto remote = vector_exclusions(*lock, ActiveOwnServer{e, store::endpoints::EndpointClass::Public});
  ASSERT_TRUE(remote && *remote);
  EXPECT_EQ((*remote)->allowed_source_ids, std::vector<std::string>{"cloudy"});
}

}  // namespace
}  // namespace bm::search
