// search_capabilities with and without an embedder (an own-server embedder
// that one source may not send to, one whose server is down at first), and
// citation_resolve after a reindex.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "ask/capabilities.h"
#include "search/embedder_install.h"
#include "search/index_writer.h"
#include "store/secret_store_memory.h"
#include "store/settings_kv.h"
#include "tests/fakes/embeddings_server.h"
#include "tests/search/own_server_settings.h"
#include "tests/search/search_archive.h"

namespace bm::ask {
namespace {

class Capabilities : public search::testing::SearchArchive {
 protected:
  void SetUp() override {
    SearchArchive::SetUp();
    exec("UPDATE sources SET display_name = 'Recorder', own_server_embed = 1 WHERE id = 'rec'");
    add_source("inbox", "recorder");
    exec("UPDATE sources SET display_name = 'Inbox' WHERE id = 'inbox'");
    rec_chunk_ = note({.id = "r1"}, "kept passage one");
    note({.id = "r2"}, "kept passage two");
    add_note({.id = "i1", .source = "inbox"});
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) texts.push_back("inbox passage " + std::to_string(i));
    index("i1", texts);
  }
  Json caps() {
    auto c = search_capabilities(*db_);
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(Json());
  }
  int64_t rec_chunk_ = 0;
};

TEST_F(Capabilities, WithNoEmbedderInstalled) {
  Json c = caps();
  EXPECT_EQ(c.dump(), R"({"chunkCount":0,"embedDims":384,"embedModel":null,"excludedSources":[],)"
                      R"("pendingChunks":42,"remote":false,"vectorArm":false,"vectorArmError":null})");
  exec("INSERT OR REPLACE INTO meta (k, v) VALUES ('chunk_count', '42')");
  EXPECT_EQ(caps()["chunkCount"], 42);
  exec("UPDATE meta SET v = 'many' WHERE k = 'chunk_count'");
  EXPECT_EQ(caps()["chunkCount"], 0);
}

TEST_F(Capabilities, OwnServerEmbedderExcludesASourceThatRefuses) {
  auto embedder = std::make_shared<search::testing::HashedEmbedder>();
  search::install_embedder(search::ActiveOwnServer{embedder, store::endpoints::EndpointClass::Loopback}, embedder);
  // One of the recorder's chunks already has its vector.
  claim_index_for(*embedder);
  store_vector(rec_chunk_, embedder->embed("kept passage one"));
  Json c = caps();
  EXPECT_EQ(c["remote"], true);
  EXPECT_EQ(c["vectorArm"], true);
  EXPECT_EQ(c["embedModel"], "hashed-words");
  EXPECT_EQ(c["embedDims"], 384);
  EXPECT_EQ(c["excludedSources"].dump(), R"([{"chunkCount":40,"displayName":"Inbox","id":"inbox"}])");
  EXPECT_EQ(c["pendingChunks"], 1);  // the recorder's other chunk only
}

TEST_F(Capabilities, AFolderThatRefusesWithholdsItsCopiesUnderTheNotesOwnSource) {
  auto embedder = std::make_shared<search::testing::HashedEmbedder>();
  search::install_embedder(search::ActiveOwnServer{embedder, store::endpoints::EndpointClass::Loopback}, embedder);
  claim_index_for(*embedder);
  // "both" belongs to the allowed folder /a and has a copy under the refusing
  // /b; "solo" lies under /a alone.
  add_source("fa", "local-folder", R"({"path":"/a"})");
  add_source("fb", "local-folder", R"({"path":"/b/"})");
  exec("UPDATE sources SET display_name = 'Archive folder', own_server_embed = 1 WHERE id = 'fa'");
  exec("UPDATE sources SET display_name = 'Backup folder' WHERE id = 'fb'");
  add_note({.id = "both", .source = "fa"});
  index("both", {"both one", "both two", "both three"});
  add_note({.id = "solo", .source = "fa"});
  index("solo", {"solo one"});
  exec("INSERT INTO document_locations (path, doc_id, source_id, seen_at) VALUES "
       "('/a/both.txt', 'both', 'fa', 0), ('/a/solo.txt', 'solo', 'fa', 0), ('/b/both.txt', 'both', 'fb', 0), "
       "('/bx/solo.txt', 'solo', 'fa', 0)");
  Json c = caps();
  EXPECT_EQ(c["excludedSources"].dump(),
            R"([{"chunkCount":3,"displayName":"Archive folder","id":"fa"},)"
            R"({"chunkCount":40,"displayName":"Inbox","id":"inbox"}])");
  EXPECT_EQ(c["pendingChunks"], 3);  // the recorder's two and solo's one
}

// An import holds the writer for each batch it commits; the answer is read
// from the kept counts past it.
TEST_F(Capabilities, AnswersWhileTheWriterIsHeld) {
  std::optional<store::ArchiveLock> writer(db_->lock());
  auto answer = std::async(std::launch::async, [&] { return search_capabilities(*db_); });
  const bool answered = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  writer.reset();
  EXPECT_TRUE(answered) << "search_capabilities waited for the writer";
  auto c = answer.get();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)["pendingChunks"], 42);
}

// The user's server is down when its embedder is installed (at launch, say):
// the arm is off and search_capabilities says why, and once the server
// answers where it was, a later try turns the arm on by itself.
TEST_F(Capabilities, ServerDownAtInstallIsTriedAgainUntilTheArmIsOn) {
  int port = 0;
  {
    fakes::EmbeddingsServer gone{384};  // a loopback port that nothing listens on once it goes
    port = gone.port();
  }
  {
    auto lock = db_->lock();
    ASSERT_TRUE(search::testing::use_own_server_embedding(*lock, fmt::format("http://127.0.0.1:{}/v1", port)));
  }
  search::InstallServices services;
  services.secrets = std::make_shared<store::MemorySecretStore>();
  search::EmbedderInstaller installer(services, std::chrono::milliseconds(20));
  auto until = [](const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
      if (done()) return true;
    return done();
  };
  installer.schedule(db_);
  ASSERT_TRUE(until([&] { return caps()["vectorArmError"].is_string(); }));
  Json off = caps();
  EXPECT_EQ(off["vectorArm"], false);
  EXPECT_EQ(off["vectorArmError"],
            fmt::format("Your server at 127.0.0.1:{}: the connection was refused; is the server running, and on that "
                        "port?",
                        port));

  fakes::EmbeddingsServer server{384, port};
  ASSERT_EQ(server.port(), port);
  ASSERT_TRUE(until([&] { return caps()["vectorArm"] == true; })) << caps().dump();
  Json on = caps();
  EXPECT_EQ(on["vectorArmError"], nullptr);
  EXPECT_EQ(on["embedModel"], "nomic");
  EXPECT_EQ(on["remote"], true);
  ASSERT_FALSE(server.seen().empty());
  EXPECT_EQ(server.seen().front().model, "nomic");
}

TEST_F(Capabilities, CitationResolveFindsThePassageUntilAReindexRemovesIt) {
  auto found = citation_resolve(*db_, rec_chunk_);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ((*found)["docId"], "r1");
  EXPECT_EQ((*found)["text"], "kept passage one");
  EXPECT_EQ((*found)["speaker"], nullptr);
  index("r1", {});  // the note lost its lines
  auto gone = citation_resolve(*db_, rec_chunk_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "not found: chunk " + std::to_string(rec_chunk_));
}

}  // namespace
}  // namespace bm::ask
