// Installing the embedder on a real archive: the identity in meta and when it
// throws vectors away, the own-server branch against a loopback /embeddings
// fake (measured width, refusals that clear the slots and keep the vectors),
// the local branch's choice among catalogue entries, and an older
// installation that ends last not replacing a newer one.
#include "search/embedder_install.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "tests/fakes/embeddings_server.h"
#include "search/own_server_embedder.h"
#include "store/secret_store_memory.h"
#include "store/settings_store.h"
#include "tests/search/search_archive.h"
#include "tests/store/store_test_util.h"

namespace bm::search {
namespace {

using fakes::EmbeddingsServer;
using testing::HashedEmbedder;

// Runs installations against a real archive with the model loader replaced. A test writes settings
// through use_server() or use_local(), installs, then reads the outcome back from meta, the vector
// tables and the process-wide embedder slots. The helpers each take the database lock for their
// own scope only, so a test can call them one after another.
class EmbedderInstallTest : public testing::SearchArchive {
 protected:
  void SetUp() override {
    SearchArchive::SetUp();
    services.secrets = secrets;
    // Reads the models member at each call, so the installer looks in the same folder that place()
    // writes to.
    services.models_dir = [this]() -> Result<std::filesystem::path> { return models; };
    services.load_local = [this](const EmbedModelSpec& spec, const std::filesystem::path&) -> Result<EmbedderHandle> {
      // Recorded before the failure check, so a load that fails is listed too.
      loads.push_back(spec.id);
      if (load_fails) return fail(AppError::msg("onnx runtime: broken"));
      return std::make_shared<HashedEmbedder>();
    };
    // Fills in every pin with tiny sizes that place() can write: 30 bytes for the int8 weights, 40
    // for the full ones. The written files do not hash to these digests, so the tests that expect
    // a load rest on the sizes alone.
    for (auto& e : services.catalogue) {
      e.repo = "org/bge";
      e.revision = std::string(40, 'a');
      e.onnx_sha256 = std::string(64, 'b');
      e.tokenizer_sha256 = std::string(64, 'c');
      e.onnx_bytes = e.id.ends_with("int8") ? 30 : 40;
      e.tokenizer_bytes = 10;
    }
  }

  // Makes one endpoint, ep1, the chosen embedding server. Without a probe the settings hold no
  // measured width, so an installation has to ask the server for it.
  void use_server(const std::string& base, const std::string& model = "nomic",
                  std::optional<store::EmbedProbe> probe = std::nullopt, std::string passage_prefix = "",
                  std::string query_prefix = "") {
    auto lock = db_->lock();
    auto changed = store::change_settings(*lock, [&](store::Settings& s) {
      store::ModelEndpoint ep;
      ep.id = "ep1";
      ep.base_url = base;
      ep.embed_model = model;
      ep.embedding = probe;
      ep.embed_passage_prefix = passage_prefix;
      ep.embed_query_prefix = query_prefix;
      // Replaces the whole list, so no endpoint from an earlier call in the same test is left to
      // be picked.
      s.model_endpoints = {ep};
      s.embed_provider = store::EmbedProviderKind::OwnServer;
      s.embed_endpoint_id = "ep1";
    });
    ASSERT_TRUE(changed);
  }
  void use_local() {
    auto lock = db_->lock();
    ASSERT_TRUE(store::change_settings(*lock, [](store::Settings& s) { s.embed_provider = store::EmbedProviderKind::Local; }));
  }
  // Writes both files of a model at their pinned sizes; onnx_extra makes the weights longer than
  // the pin. Opening the streams truncates, so a second call repairs a file of the wrong size.
  void place(const EmbedModelSpec& spec, int onnx_extra = 0) {
    auto dir = embed_model_dir(spec, models);
    // Creates the subfolder as well, since an ofstream does not create missing directories.
    std::filesystem::create_directories(dir / "onnx");
    std::ofstream(dir / spec.onnx_file) << std::string(spec.onnx_bytes + onnx_extra, 'x');
    std::ofstream(dir / spec.tokenizer_file) << std::string(spec.tokenizer_bytes, 't');
  }
  // A missing key and an empty value both read as an empty string.
  std::string meta(const char* key) {
    auto lock = db_->lock();
    return store::meta_get(*lock, key).value().value_or("");
  }
  // Gives the width the vector table is declared with, not the one recorded in meta; 0 when none
  // is reported.
  size_t width() {
    auto lock = db_->lock();
    return vec_index_width(*lock).value().value_or(0);
  }
  // One stored vector of the current width, owned by whatever meta names.
  void stored_vector() {
    // The note and the width come before the lock below, because width() locks the database
    // itself. The counter gives each note its own id: n1, n2 and so on.
    int64_t id = note({.id = "n" + std::to_string(++notes_)}, "a line");
    size_t w = width();
    auto lock = db_->lock();
    ASSERT_TRUE(store_chunk_vector(*lock, id, std::vector<float>(w, 0.5f), w));
  }

  EmbeddingsServer server{768};
  std::shared_ptr<store::MemorySecretStore> secrets = std::make_shared<store::MemorySecretStore>();
  // Built from tmp_ while the fixture is constructed, before SetUp() runs. The folder itself
  // appears only with the first place().
  std::filesystem::path models = tmp_ / "models";
  InstallServices services;
  // Ids handed to the fake loader, in call order; shows which models were tried and how often.
  std::vector<std::string> loads;
  bool load_fails = false;
  int notes_ = 0;
};

// Model, fingerprint and width together identify the stored vectors. A sync returns true when any
// of them differs from what is recorded, and then the vectors are gone from both tables.
TEST_F(EmbedderInstallTest, IdentityDecidesWhenVectorsGo) {
  // Locks for one call only, so the counts and meta reads between syncs can take the lock
  // themselves. An error fails the test and reads as no change.
  auto sync = [&](const char* model, const char* fp, size_t dims) {
    auto lock = db_->lock();
    auto r = sync_embed_model_meta(*lock, model, fp, dims);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  };
  EXPECT_TRUE(sync("m", "f", 384));  // nothing recorded yet
  stored_vector();
  EXPECT_FALSE(sync("m", "f", 384));
  EXPECT_EQ(count("SELECT count(*) FROM chunk_vec_blob"), 1);
  // Same model name and width, another fingerprint: that alone is enough to drop the vectors.
  EXPECT_TRUE(sync("m", "f2", 384));
  EXPECT_EQ(count("SELECT count(*) FROM chunk_vec_blob"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM vec_chunks"), 0);
  EXPECT_EQ(meta("embed_dims"), "384");
  stored_vector();
  // Only the width moves, from 384 to 768, so the table has to be declared anew as well as
  // emptied.
  EXPECT_TRUE(sync("m", "f2", 768));
  EXPECT_EQ(width(), 768u);
  EXPECT_EQ(count("SELECT count(*) FROM chunk_vec_blob"), 0);
  // meta right, but the table declared at another width: still a change.
  exec("DROP TABLE vec_chunks; CREATE VIRTUAL TABLE vec_chunks USING vec0(chunk_id INTEGER PRIMARY KEY, embedding float[16]);");
  // The table says 16 while meta says 768, so comparing meta alone would report no change and
  // leave a table that cannot take 768-wide vectors.
  EXPECT_TRUE(sync("m", "f2", 768));
  EXPECT_EQ(width(), 768u);
}

TEST_F(EmbedderInstallTest, ANewModelClearsTheOldVectorsInWindowsAndAClearingCutShortGoesOn) {
  auto local = std::make_shared<HashedEmbedder>();
  {
    // activate_embedder() is called with the change lock held, here and below; the block ends the
    // hold before the test goes on.
    std::lock_guard g(embedder_change_lock());
    ASSERT_TRUE(activate_embedder(*db_, local, ActiveLocal{"hashed-words"}));
  }
  // More vectors than one window clears.
  for (int i = 0; i < 300; ++i) stored_vector();
  // Capture begins after the first activation, so the lines checked below come from the switch.
  store::testing::LogCapture log("brindlemoor.search=info");
  // Differs from its base in name and fingerprint only. Width and embedding stay the same, so the
  // clearing must come from the identity.
  struct OtherWords : HashedEmbedder {
    std::string model_id() const override { return "other-words"; }
    std::string fingerprint() const override { return "other-words:1"; }
  };
  auto other = std::make_shared<OtherWords>();
  {
    std::lock_guard g(embedder_change_lock());
    ASSERT_TRUE(activate_embedder(*db_, other, ActiveLocal{"other-words"}));
  }
  EXPECT_EQ(count("SELECT count(*) FROM chunk_vec_blob"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM vec_chunks"), 0);
  EXPECT_EQ(meta("embed_model"), "other-words");
  // The count covers the whole clearing, not one window: 300 before it starts and 300 when it is
  // done.
  EXPECT_TRUE(log.has("embedder changed; clearing the stored vectors model=other-words vectors=300"));
  EXPECT_TRUE(log.has("stored vectors cleared vectors=300"));

  // A run ended while clearing leaves meta naming no model and some vectors:
  // activating the same embedder again finishes the clearing.
  for (int i = 0; i < 5; ++i) stored_vector();
  // Blanks the identity but leaves embed_dims alone, so the width still matches and the empty
  // names are what must trigger the clearing.
  exec("UPDATE meta SET v = '' WHERE k IN ('embed_model', 'embed_model_fingerprint')");
  {
    std::lock_guard g(embedder_change_lock());
    // This very embedder is already active, so the activation must not stop early on finding it in
    // the slot.
    ASSERT_TRUE(activate_embedder(*db_, other, ActiveLocal{"other-words"}));
  }
  EXPECT_EQ(count("SELECT count(*) FROM chunk_vec_blob"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM vec_chunks"), 0);
  EXPECT_EQ(meta("embed_model"), "other-words");
}

// Follows a server from settings to active embedder, then changes one prefix at a time to show
// which of them belongs to the identity of the stored vectors.
TEST_F(EmbedderInstallTest, OwnServerIsMeasuredAndActivated) {
  // The trailing slash and space must not become part of the identity: the fingerprint checked
  // below is built from the plain address.
  use_server(server.base_url() + "/ ");
  auto live = install_embedder(*db_, services);
  ASSERT_TRUE(live) << live.error().message();
  // Two separate answers: the call did not fail, and an embedder went live.
  EXPECT_TRUE(*live);
  auto active = active_embedder();
  ASSERT_TRUE(std::holds_alternative<ActiveOwnServer>(active));
  EXPECT_EQ(std::get<ActiveOwnServer>(active).endpoint_class, store::endpoints::EndpointClass::Loopback);
  ASSERT_NE(installed_embedder(), nullptr);
  // No probe was stored, so 768 can only have come from the server's reply.
  EXPECT_EQ(installed_embedder()->dims(), 768u);
  EXPECT_EQ(meta("embed_model"), "nomic");
  EXPECT_EQ(meta("embed_model_fingerprint"), own_server_fingerprint(server.base_url(), "nomic", 768, ""));
  EXPECT_EQ(width(), 768u);

  // A new query prefix reinstalls to the same fingerprint: vectors stay.
  stored_vector();
  // Stored vectors come from passages; a query prefix alters only the text of a search, so they
  // remain comparable.
  use_server(server.base_url(), "nomic", std::nullopt, "", "search: ");
  ASSERT_TRUE(install_embedder(*db_, services).value());
  EXPECT_EQ(count("SELECT count(*) FROM chunk_vec_blob"), 1);
  // A new passage prefix makes other vectors: they go.
  use_server(server.base_url(), "nomic", std::nullopt, "passage: ");
  ASSERT_TRUE(install_embedder(*db_, services).value());
  EXPECT_EQ(count("SELECT count(*) FROM chunk_vec_blob"), 0);
}

// Each refusal starts from a working installation, turns the arm off without an error, and leaves
// the vectors and their fingerprint for when the server comes back.
TEST_F(EmbedderInstallTest, OwnServerRefusalsClearTheSlotsAndKeepVectors) {
  use_server(server.base_url());
  ASSERT_TRUE(install_embedder(*db_, services).value());
  stored_vector();
  const std::string fingerprint = meta("embed_model_fingerprint");

  // setup runs after the working installation of its round, and requests counts only what the
  // second installation sends to this fake. The unreachable case therefore has 0: its attempt goes
  // to another port.
  struct Case {
    const char* what;
    std::function<void()> setup;
    size_t requests;  // made to the server by this installation
  } cases[] = {
      {"no server chosen",
       [&] {
         auto lock = db_->lock();
         (void)store::change_settings(*lock, [](store::Settings& s) { s.embed_endpoint_id.reset(); });
       },
       0},
      {"server gone",
       [&] {
         // The settings hold only ep1, so this id points at no endpoint.
         auto lock = db_->lock();
         (void)store::change_settings(*lock, [](store::Settings& s) { s.embed_endpoint_id = "ep9"; });
       },
       0},
      {"probe found no /embeddings",
       [&] { use_server(server.base_url(), " nomic ", store::EmbedProbe{false, 0, server.base_url() + " ", "nomic", 1}); },
       0},
      {"empty model", [&] { use_server(server.base_url(), "  "); }, 0},
      {"bad address", [&] { use_server("ftp://127.0.0.1/v1"); }, 0},
      {"unreachable", [&] { use_server("http://127.0.0.1:1/v1"); }, 0},
      {"width out of bounds", [&] { server.set_width(4); use_server(server.base_url()); }, 1},
  };
  for (const auto& k : cases) {
    // Undoes what the previous case left behind. The same address, model and width give the same
    // fingerprint, so the one vector stored before the loop survives every round.
    server.set_width(768);
    use_server(server.base_url());
    ASSERT_TRUE(install_embedder(*db_, services).value()) << k.what;
    k.setup();
    size_t before = server.seen().size();
    auto live = install_embedder(*db_, services);
    // A refusal is a successful result holding false, not an error.
    ASSERT_TRUE(live) << k.what;
    EXPECT_FALSE(*live) << k.what;
    EXPECT_EQ(installed_embedder(), nullptr) << k.what;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(active_embedder())) << k.what;
    EXPECT_EQ(server.seen().size() - before, k.requests) << k.what;
    EXPECT_EQ(count("SELECT count(*) FROM chunk_vec_blob"), 1) << k.what;
    EXPECT_EQ(meta("embed_model_fingerprint"), fingerprint) << k.what;
    // search_capabilities says why, as the log does.
    EXPECT_TRUE(last_vector_arm_error()) << k.what;
  }
  // A probe for another model is not trusted: the server is measured.
  server.set_width(768);
  // Like the probe case above this one says no /embeddings was found, but it was taken for model
  // other while the settings name nomic, so it must be ignored.
  use_server(server.base_url(), "nomic", store::EmbedProbe{false, 0, server.base_url(), "other", 1});
  EXPECT_TRUE(install_embedder(*db_, services).value());
}

// Walks the models folder from empty to both models present, checking at each step which one is
// loaded, then makes a load fail.
TEST_F(EmbedderInstallTest, LocalBranchPrefersTheFullModelAndKeepsWhatLoadedBefore) {
  const auto& full = services.catalogue[0];
  const auto& int8 = services.catalogue[1];
  // Switching from a server while no weights are there: no arm, vectors kept.
  use_server(server.base_url());
  ASSERT_TRUE(install_embedder(*db_, services).value());
  stored_vector();
  use_local();
  EXPECT_FALSE(install_embedder(*db_, services).value());
  EXPECT_EQ(installed_embedder(), nullptr);
  EXPECT_EQ(count("SELECT count(*) FROM chunk_vec_blob"), 1);

  // 31 bytes against a pin of 30: the model does not count as installed, and the loader is not
  // called for it.
  place(int8, 1);  // one byte too many
  EXPECT_FALSE(install_embedder(*db_, services).value());
  place(int8);
  EXPECT_TRUE(install_embedder(*db_, services).value());
  EXPECT_EQ(std::get<ActiveLocal>(active_embedder()).model_id, "bge-small-en-v1.5-int8");
  // Both models now lie on disk, and the full one takes over from the int8 one already active.
  place(full);
  EXPECT_TRUE(install_embedder(*db_, services).value());
  EXPECT_EQ(std::get<ActiveLocal>(active_embedder()).model_id, "bge-small-en-v1.5");
  // Exactly two loads: none for the oversized file, and no second one for int8 when the full model
  // arrived.
  EXPECT_EQ(loads, (std::vector<std::string>{"bge-small-en-v1.5-int8", "bge-small-en-v1.5"}));

  // A load that fails leaves the earlier local embedder in place.
  auto before = installed_embedder();
  load_fails = true;
  // False tells that this installation activated nothing, not that the slot is empty.
  EXPECT_FALSE(install_embedder(*db_, services).value());
  EXPECT_EQ(installed_embedder(), before);

  // Empty pins are never installed, whatever files lie there.
  auto unpinned = full;
  // Works on a copy. The full model's files are in place with the right sizes, so the empty
  // revision alone decides.
  unpinned.revision.clear();
  EXPECT_FALSE(embed_model_installed(unpinned, models));
}

// Holds one installation inside its request to a slow server while a newer one completes, then
// lets the older finish and checks that it changes neither the slot nor meta.
TEST_F(EmbedderInstallTest, AnOlderInstallationEndingLastDoesNotActivate) {
  EmbeddingsServer slow{768};
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  // Signals that the request came in, then withholds the reply until release is set. release stays
  // true afterwards, so later requests to this server are answered at once.
  slow.set_before_reply([&](size_t) {
    std::unique_lock g(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  });
  use_server(slow.base_url(), "slow-model");
  Result<bool> older = false;
  std::thread first([&] { older = install_embedder(*db_, services); });
  {
    // Waits until the older installation is inside its request. Changing the settings sooner could
    // let it read the fast server's address, and nothing would be overtaken.
    std::unique_lock g(mu);
    cv.wait(g, [&] { return arrived; });
  }
  use_server(server.base_url(), "fast-model");
  ASSERT_TRUE(install_embedder(*db_, services).value());
  {
    // Set under the mutex, so the waiting reply cannot check the flag and then miss the wake-up.
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  // Being overtaken is no error: the result holds false. It is read only after the join, since the
  // other thread writes it.
  ASSERT_TRUE(older);
  EXPECT_FALSE(*older);
  EXPECT_EQ(installed_embedder()->model_id(), "fast-model");
  EXPECT_EQ(meta("embed_model"), "fast-model");

  // Scheduled installations: the last one decides.
  EmbedderInstaller installer(services);
  use_server(slow.base_url(), "slow-model");
  // The settings change again right after this call, so whether this run reads the slow server or
  // the fast one, the second schedule must win.
  installer.schedule(db_);
  use_server(server.base_url(), "fast-model-2");
  installer.schedule(db_);
  installer.wait();
  EXPECT_EQ(installed_embedder()->model_id(), "fast-model-2");
}

// A scheduled installation's log gives the reason the arm is off, as the
// branch found it, and never names a settings change it was not given: the
// launch schedules one too.
TEST_F(EmbedderInstallTest, AScheduledInstallationLogsWhyTheArmIsOff) {
  // reason is a piece of text the log must contain after one scheduled installation.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"local, no weights", [&] { use_local(); }, "embedding weights are not installed"},
      {"server, no model", [&] { use_server(server.base_url(), " "); }, "the embedding server could not be reached"},
      {"server chosen then gone",
       [&] {
         use_server(server.base_url());
         auto lock = db_->lock();
         // Empties the list but leaves embed_endpoint_id at ep1, so the choice points at nothing.
         ASSERT_TRUE(store::change_settings(*lock, [](store::Settings& s) { s.model_endpoints.clear(); }));
       },
       "no embedding server is chosen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // A fresh capture each round, so a reason logged by an earlier case cannot satisfy this one.
    store::testing::LogCapture log("brindlemoor.search=info");
    // The long retry pause keeps a second attempt from adding log lines while the case is checked.
    EmbedderInstaller installer(services, std::chrono::minutes(10));
    installer.schedule(db_);
    installer.wait();
    EXPECT_TRUE(log.has(c.reason)) << log.text();
    EXPECT_FALSE(log.has("settings change")) << log.text();
  }
}

// Why a scheduled installation left the arm off is kept for the settings
// view, and dropping the installer (the program's end) does not wait out the
// pause before an unreachable server is tried again.
TEST_F(EmbedderInstallTest, AnUnreachableServerIsRetriedLaterAndTheEndDoesNotWaitForIt) {
  // Held by pointer so the test can destroy it midway and time that.
  auto installer = std::make_unique<EmbedderInstaller>(services, std::chrono::minutes(10));
  use_server(server.base_url(), "  ");
  installer->schedule(db_);
  installer->wait();
  // Compared word for word, because this is the text the settings view shows.
  EXPECT_EQ(last_vector_arm_error(),
            "No embedding model is set for this server. Type the one it serves in Settings → Search.");

  // Nothing is expected to listen on port 1, so the connection is refused at once. The message
  // names host and port without the scheme or path.
  use_server("http://127.0.0.1:1/v1");
  installer->schedule(db_);
  // Returns after the first attempt, with the retry still ten minutes away.
  installer->wait();
  EXPECT_EQ(last_vector_arm_error(),
            "Your server at 127.0.0.1:1: the connection was refused; is the server running, and on that port?");
  // Destroys the installer on another thread, so a destructor that blocks shows up as a timeout
  // here.
  auto dropped = std::async(std::launch::async, [&] { installer.reset(); });
  // Three minutes is generous for a slow machine yet well short of the ten-minute pause, so a
  // destructor that sits out the pause fails the check.
  EXPECT_EQ(dropped.wait_for(std::chrono::minutes(3)), std::future_status::ready)
      << "the end waited for a retry planned ten minutes ahead";
  // Makes sure the installer is gone before the slot is read, even if the check above failed.
  dropped.wait();
  EXPECT_EQ(installed_embedder(), nullptr);
}

}  // namespace
}  // namespace bm::search
