// The sources view's commands on a real archive: the launch list handed out
// once, switching in one transaction with the device-family rule, per-source
// choices in the config, syncs queued only for what can sync, and the
// sending permissions with the vector clean-up against an own server on
// loopback.
#include "settings/source_commands.h"

#include <gtest/gtest.h>

#include "ingest/ingest_job.h"
#include "search/embedder_install.h"
#include "sources/source_adapters.h"
#include "store/launch_upkeep.h"
#include "store/settings_store.h"
#include "store/sources.h"
#include "tests/fakes/embeddings_server.h"
#include "tests/search/own_server_settings.h"
#include "tests/search/search_archive.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::settings {
namespace {

using store::testing::add_source;

// Runs the source commands on a fresh archive and checks the tables behind them with plain SQL as
// well as the values they return. Rows go in directly, a command runs, and small helpers read the
// state back; a helper holds the database lock only for its own call, so the lock is free again
// when the next command starts. The consent tests add an embedder, reached through free functions,
// and a worker pool; there the embedder is installed first, vectors are stored next, and the pool
// is joined before anything is counted. Expected texts are compared whole, so key order and
// wording count too.
class SourceCommands : public store::testing::FreshArchive {
 protected:
  // Inserts the row without going through source_set_enabled, so a test can start from any mix of
  // switches without the family rule acting on it.
  void source(const std::string& id, const std::string& kind, const std::string& config = "{}",
              bool enabled = false) {
    auto lock = db_->lock();
    add_source(*lock, id, kind, config, enabled);
  }
  // A failed query and a NULL value both come out as "<null>", so a mistyped statement looks like
  // an empty column here.
  std::string text(const std::string& q) {
    auto lock = db_->lock();
    auto v = lock->query_text(q);
    return v && *v ? **v : std::string("<null>");
  }
  std::string config_of(const std::string& id) { return text("SELECT config FROM sources WHERE id = '" + id + "'"); }
  // Shares db_ with the fixture, so jobs queued through the registry can be read back with text()
  // and count().
  std::unique_ptr<ingest::SourceRegistry> registry() {
    return std::make_unique<ingest::SourceRegistry>(db_, tmp_ / "media", sources::build_source_adapters());
  }
};

TEST_F(SourceCommands, TheListReadAtLaunchIsDroppedByAWriteBeforeTheFirstListing) {
  store::LaunchCache cache;
  // The cache has to be filled before the rename. The other way round, even a stale cached list
  // would hold the new name and the test would prove nothing.
  ASSERT_TRUE(store::launch_warm_up(*db_, cache));
  // No row is added first: an unknown id is refused as "not found", so this relies on a "plaud"
  // source being there once the archive is set up and warmed.
  ASSERT_TRUE(source_rename(*db_, "plaud", "Pocket recorder"));

  auto first = sources_list(*db_, cache);
  ASSERT_TRUE(first) << first.error().message();
  // By now the first listing has gone through the cache; the equality below requires that both
  // calls give the same content in the same form.
  auto second = sources_list(*db_, cache);
  ASSERT_TRUE(second) << second.error().message();
  auto name_of = [](const Json& list, const std::string& id) {
    for (const auto& s : list)
      if (s["id"] == id) return s["displayName"].get<std::string>();
    return std::string("<missing>");
  };
  EXPECT_EQ(name_of(*first, "plaud"), "Pocket recorder");
  EXPECT_EQ(*first, *second);
  // Ordered by kind text, each in its full form.
  std::vector<std::string> kinds;
  for (const auto& s : *second) kinds.push_back(s["kind"]);
  EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end()));
  // Counts the keys of one entry, so adding a field to the listing or removing one means changing
  // this number.
  EXPECT_EQ((*second)[0].size(), 17u);
}

TEST_F(SourceCommands, SwitchingOnOneWayInSwitchesOffTheOtherOfItsFamily) {
  source("re-markable", "re-markable", "{}", true);
  source("re-markable-usb", "re-markable-usb");
  source("plaud", "plaud", "{}", true);
  source("local-folder:1", "local-folder", R"({"path":"/a"})", true);
  source("local-folder:2", "local-folder", R"({"path":"/b"})", true);
  // The inner SELECT sorts the ids before group_concat joins them, which keeps the expected text
  // independent of the order in which rows were inserted.
  auto enabled = [&] { return text("SELECT group_concat(id, ',') FROM (SELECT id FROM sources WHERE enabled = 1 ORDER BY id)"); };

  // Only "re-markable" goes off: "plaud" is of another family, and the two folders share a kind
  // and still both stay on.
  ASSERT_TRUE(source_set_enabled(*db_, "re-markable-usb", true));
  EXPECT_EQ(enabled(), "local-folder:1,local-folder:2,plaud,re-markable-usb");
  // The same rule in the other direction, so neither of the two kinds has precedence; the one
  // switched on last wins.
  ASSERT_TRUE(source_set_enabled(*db_, "re-markable", true));
  EXPECT_EQ(enabled(), "local-folder:1,local-folder:2,plaud,re-markable");
  // Folders never exclude each other.
  ASSERT_TRUE(source_set_enabled(*db_, "local-folder:1", true));
  EXPECT_EQ(enabled(), "local-folder:1,local-folder:2,plaud,re-markable");
}

TEST_F(SourceCommands, SwitchingOffClearsAFailureAndItsWaitingSyncsOrNothingAtAll) {
  source("plaud", "plaud", "{}", true);
  exec("UPDATE sources SET sync_status = 'failed', last_error = 'boom' WHERE id = 'plaud'");
  // A queued sync of this source, which switching off has to remove. It also gives the trigger
  // below a row to fire on.
  exec("INSERT INTO jobs (id, kind, state, source_id, label, done, unit, priority, created_at) "
       "VALUES ('j1', 'sync', 'queued', 'plaud', 'x', 0, 'notes', 0, 1)");

  // A step that fails inside leaves the switch, the status and the job as they were.
  exec("CREATE TRIGGER hold BEFORE DELETE ON jobs BEGIN SELECT RAISE(ABORT, 'held'); END");
  // Deleting the job is one step of switching off. The trigger aborts that step, so the changes to
  // the sources row must be rolled back with it.
  auto refused = source_set_enabled(*db_, "plaud", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "database: held");
  // Joins three columns into one text: 1, "failed" and "boom". In SQL a single NULL would turn the
  // whole text into NULL.
  EXPECT_EQ(text("SELECT enabled || sync_status || last_error FROM sources WHERE id = 'plaud'"), "1failedboom");
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 1);

  exec("DROP TRIGGER hold");
  ASSERT_TRUE(source_set_enabled(*db_, "plaud", false));
  // last_error is expected to be NULL now, hence the coalesce: "0never-" reads as switched off,
  // status "never", no error.
  EXPECT_EQ(text("SELECT enabled || sync_status || coalesce(last_error, '-') FROM sources WHERE id = 'plaud'"),
            "0never-");
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
}

TEST_F(SourceCommands, ChoicesAreWrittenIntoAnObjectConfigKeepingItsOtherKeys) {
  struct Case {
    const char* stored;
    const char* after;
  };
  // An array, a bare string and broken JSON cannot hold a key, so a new object replaces them. The
  // last case is an object: "zeta" stays before "alpha", "b" before "a", and the new key goes to
  // the end.
  for (const Case& c : {Case{"[]", R"({"pick_what_to_sync":true})"}, Case{R"("x")", R"({"pick_what_to_sync":true})"},
                        Case{"not json", R"({"pick_what_to_sync":true})"},
                        Case{R"({"zeta":1,"alpha":{"b":1,"a":2}})", R"({"zeta":1,"alpha":{"b":1,"a":2},"pick_what_to_sync":true})"}}) {
    // Each case uses the id "s" again, so the row of the case before has to go first.
    exec("DELETE FROM sources");
    source("s", "plaud", c.stored);
    ASSERT_TRUE(source_set_pick_mode(*db_, "s", true)) << c.stored;
    EXPECT_EQ(config_of("s"), c.after) << c.stored;
  }
  // Works on the row the last case left behind. A key that exists already gets its new value in
  // place, without a second entry.
  ASSERT_TRUE(source_set_pick_mode(*db_, "s", false));
  EXPECT_EQ(config_of("s"), R"({"zeta":1,"alpha":{"b":1,"a":2},"pick_what_to_sync":false})");

  // The short names map to other keys in the config: "transcribe" to transcribe_provider and
  // "whisper" to whisper_model.
  ASSERT_TRUE(source_set_provider(*db_, "s", "transcribe", "groq"));
  ASSERT_TRUE(source_set_provider(*db_, "s", "whisper", "large-v3"));
  EXPECT_EQ(config_of("s"),
            R"({"zeta":1,"alpha":{"b":1,"a":2},"pick_what_to_sync":false,"transcribe_provider":"groq","whisper_model":"large-v3"})");
  // No value removes the key instead of storing null. The second call finds nothing to remove and
  // must still succeed.
  ASSERT_TRUE(source_set_provider(*db_, "s", "transcribe", std::nullopt));
  ASSERT_TRUE(source_set_provider(*db_, "s", "transcribe", std::nullopt));
  EXPECT_EQ(config_of("s"), R"({"zeta":1,"alpha":{"b":1,"a":2},"pick_what_to_sync":false,"whisper_model":"large-v3"})");

  // Names are matched with case, so "Whisper" is unknown; the config is compared again below to
  // show that the refusal wrote nothing.
  auto capital = source_set_provider(*db_, "s", "Whisper", "tiny");
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().message(), "there is no Whisper provider to set");
  EXPECT_EQ(config_of("s"), R"({"zeta":1,"alpha":{"b":1,"a":2},"pick_what_to_sync":false,"whisper_model":"large-v3"})");

  // These three commands treat an unknown id as an error, unlike source_set_consent, which accepts
  // one without doing anything.
  for (auto s : {source_set_pick_mode(*db_, "nope", true), source_set_provider(*db_, "nope", "whisper", "x"),
                 source_rename(*db_, "nope", "x")}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "not found: source nope");
  }
}

TEST_F(SourceCommands, RenamingTrimsAndFallsBackToTheKindsName) {
  source("hd", "hi-dock-usb");
  ASSERT_TRUE(source_rename(*db_, "hd", "  Desk dock \n"));
  EXPECT_EQ(text("SELECT display_name FROM sources WHERE id = 'hd'"), "Desk dock");
  // Only white space is left, so trimming gives an empty name. The name of the kind is then
  // written to the column, which is never left blank here.
  ASSERT_TRUE(source_rename(*db_, "hd", " \t"));
  EXPECT_EQ(text("SELECT display_name FROM sources WHERE id = 'hd'"), "HiDock over USB");
}

TEST_F(SourceCommands, SyncAllQueuesOnlySwitchedOnSourcesThatSync) {
  auto reg = registry();
  // Two kinds that are switched on but have nothing to sync, next to one that could sync but is
  // off: the two reasons for being passed over, tested together.
  source("recorder", "recorder", "{}", true);
  source("sample", "sample", "{}", true);
  source("plaud", "plaud");
  // Having nothing to queue is a success with an empty list, not an error.
  auto none = sync_all(*reg);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);

  source("local-folder:1", "local-folder", R"({"path":"/a"})", true);
  source("inq", "inq", "{}", true);
  auto queued = sync_all(*reg);
  ASSERT_TRUE(queued) << queued.error().message();
  ASSERT_EQ(queued->size(), 2u);
  // In kind order: "inq" before "local-folder".
  EXPECT_EQ(text("SELECT source_id FROM jobs WHERE id = '" + (*queued)[0] + "'"), "inq");
  EXPECT_EQ(text("SELECT source_id FROM jobs WHERE id = '" + (*queued)[1] + "'"), "local-folder:1");
  // DISTINCT folds equal texts into one, so this single "syncqueued" covers both jobs; a job of
  // another kind or state would add a second text.
  EXPECT_EQ(text("SELECT group_concat(DISTINCT kind || state) FROM jobs"), "syncqueued");
}

// Adds what the consent command needs beyond the archive: a server on loopback, a pool for
// background work, and helpers that store and count vectors.
class SourceConsentTest : public search::testing::SearchArchive {
 protected:
  void TearDown() override {
    // Tasks in the pool may still be using the archive, so they have to end before the base class
    // takes it down.
    pool.join_all();
    SearchArchive::TearDown();
  }
  // Installs the embedder of a model server on loopback, as the program does.
  void install_own_server() {
    ASSERT_TRUE(search::testing::install_own_server_embedder(*db_, server.base_url()));
    // set() passes on whatever active_embedder() returns, so without this check a failed install
    // could let a test run against the wrong kind of embedder.
    ASSERT_TRUE(std::holds_alternative<search::ActiveOwnServer>(search::active_embedder()));
  }
  // Stores the vector directly, without asking whether the source allows it; the tests use this to
  // create vectors that a clean-up must find. The vector has a single 1 at the chunk id modulo
  // 384, so chunk 385 sets position 1 and the index stays in range.
  void vectorised(const std::string& id, const std::string& source) {
    int64_t chunk = note({.id = id, .source = source}, "words of " + id);
    std::vector<float> v(384, 0.0f);
    v[chunk % 384] = 1.0f;
    store_vector(chunk, v);
  }
  // A vector has a row in each of two tables, so one chunk with its vector counts as 2 and a
  // complete removal as 0. A result of 1 would mean that the tables no longer agree.
  int64_t vectors_of(const std::string& doc) {
    return count("SELECT count(*) FROM chunk_vec_blob b JOIN chunks c ON c.id = b.chunk_id WHERE c.doc_id = '" + doc +
                 "'") +
           count("SELECT count(*) FROM vec_chunks v JOIN chunks c ON c.id = v.chunk_id WHERE c.doc_id = '" + doc + "'");
  }
  // Joins the pool before returning, so that a caller can count vectors at once. The status is
  // taken before the join and does not cover work that was still in the pool.
  Status set(const std::string& id, const SourceConsent& c) {
    auto s = source_set_consent(db_, id, c, pool, search::active_embedder());
    pool.join_all();
    return s;
  }

  fakes::EmbeddingsServer server{384};
  BlockingPool pool;
};

TEST_F(SourceConsentTest, AllSevenSwitchesAreWrittenTogetherOrNotAtAll) {
  // The values alternate, so two neighbouring switches swapped on the way to the table would
  // change the text "1010101".
  ASSERT_TRUE(set("rec", {true, false, true, false, true, false, true}));
  auto switches = [&] {
    auto lock = db_->lock();
    return *lock->query_text(
        "SELECT cloud_transcribe || cloud_answer || cloud_narrate || own_server_answer || own_server_transcribe "
        "|| own_server_embed || cloud_embed FROM sources WHERE id = 'rec'");
  };
  EXPECT_EQ(switches(), "1010101");

  // Fires as soon as an update names cloud_embed. The call below asks for the opposite of all
  // seven values, so any switch written on its own would show up afterwards.
  exec("CREATE TRIGGER hold BEFORE UPDATE OF cloud_embed ON sources BEGIN SELECT RAISE(ABORT, 'held'); END");
  auto refused = set("rec", {false, true, false, true, false, true, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "database: held");
  EXPECT_EQ(switches(), "1010101");
  exec("DROP TRIGGER hold");

  // No such source: nothing changes and nothing fails.
  int64_t before = count("SELECT count(*) FROM sources");
  EXPECT_TRUE(set("nope", {true, true, true, true, true, true, true}));
  // The count shows that consent for an unknown id does not create a source either.
  EXPECT_EQ(count("SELECT count(*) FROM sources"), before);
  EXPECT_EQ(switches(), "1010101");
}

TEST_F(SourceConsentTest, WithdrawingOwnServerEmbeddingDropsThatSourcesVectorsOnlyWithAnOwnServer) {
  add_source("plaud", "plaud");
  // Allows every source at the start, so that a later loss of vectors can only come from a consent
  // set in the test.
  exec("UPDATE sources SET own_server_embed = 1");
  SourceConsent allowed{.own_server_embed = true};
  SourceConsent withdrawn{};

  // The local model reads nothing off the machine: its vectors stay.
  search::install_embedder(search::ActiveLocal{"bge-small"}, std::make_shared<search::testing::HashedEmbedder>());
  vectorised("r", "rec");
  ASSERT_TRUE(set("rec", withdrawn));
  EXPECT_EQ(vectors_of("r"), 2);

  install_own_server();
  // "rec" has already withdrawn its consent by now, so this vector is one that the rules do not
  // allow.
  vectorised("r2", "rec");
  vectorised("p", "plaud");
  // Without this check the 0 expected below would also be met if no vector had been stored at all.
  ASSERT_GT(vectors_of("r2"), 0);
  // The same values again: the clean-up runs and takes what "rec" no longer allows.
  ASSERT_TRUE(set("rec", withdrawn));
  EXPECT_EQ(vectors_of("r2"), 0);
  // "plaud" still allows embedding from the update at the top, so a clean-up started for "rec"
  // must leave its vectors alone.
  EXPECT_EQ(vectors_of("p"), 2);
  ASSERT_TRUE(set("plaud", allowed));
  EXPECT_EQ(vectors_of("p"), 2);
}

TEST_F(SourceConsentTest, ANoteInTwoFoldersKeepsItsVectorsOnlyWhileBothAllow) {
  add_source("local-folder:a", "local-folder", R"({"path":"/home/o/A"})");
  add_source("local-folder:b", "local-folder", R"({"path":"/home/o/B/"})");
  exec("UPDATE sources SET own_server_embed = 1");
  install_own_server();
  vectorised("n", "local-folder:a");
  // The note belongs to the first folder but has been seen in both, and these sightings are what
  // bring the second folder's consent into play.
  exec("INSERT INTO document_locations (path, doc_id, source_id, seen_at) VALUES "
       "('/home/o/A/x.txt', 'n', 'local-folder:a', 1), ('/home/o/B/x.txt', 'n', 'local-folder:b', 2)");

  ASSERT_TRUE(set("local-folder:a", {.own_server_embed = true}));
  EXPECT_EQ(vectors_of("n"), 2);
  // Allowing cloud_embed does not make up for own_server_embed, which is off in this value. The
  // owning folder still allows it, yet the one refusal is enough to drop the vectors.
  ASSERT_TRUE(set("local-folder:b", {.cloud_embed = true}));
  EXPECT_EQ(vectors_of("n"), 0);
}

}  // namespace
}  // namespace bm::settings
