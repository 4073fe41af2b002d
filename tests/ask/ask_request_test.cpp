// One ask request end to end on a real archive, with the own-server back end
// talking to a loopback model server: provider checks first, the legal event
// orders, and exactly one closing event whenever the cancel comes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ask/ask_request.h"
#include "store/secret_store_memory.h"
#include "store/settings_store.h"
#include "tests/ask/ask_test_util.h"
#include "tests/fakes/chat_server.h"
#include "tests/search/search_archive.h"

namespace bm::ask {
namespace {

using fakes::ChatServer;

// Runs whole ask requests against a small seeded archive and a loopback server whose reply each
// test scripts beforehand. A request's event types come back as a list in arrival order, while the
// full events pile up in a shared list that outlives the call, so a test that reads by position
// from the front clears it first. What a request leaves behind is then read from the stored note
// and from the questions the server saw. The last test needs none of this and only checks how a
// request's fields become a search scope.
class AskRequests : public search::testing::SearchArchive {
 protected:
  void SetUp() override {
    SearchArchive::SetUp();
    // Consent is kept per source: with own_server_answer at 0 the request ends in an error before
    // anything is sent.
    exec("UPDATE sources SET display_name = 'Recorder', own_server_answer = 1 WHERE id = 'rec'");
    chunk_ = note({.id = "a", .title = "Harbour"}, "the ferry budget was cut in march");
    auto lock = db_->lock();
    ASSERT_TRUE(store::save_settings(*lock, testing::own_server_settings(server_.base_url())));
  }

  // `also` runs inside the event callback, after the event is recorded, so a test can set the
  // cancel flag at an exact point in the stream.
  std::vector<std::string> ask(const std::string& question, const CancelFlag& cancel = CancelFlag(),
                               std::function<void(const Json&)> also = nullptr) {
    AskRequest req;
    req.request_id = "r1";
    req.question = question;
    std::vector<std::string> types;
    // The helper path does not exist, so these answers have to come from the server.
    run_ask_request(
        *db_, req,
        [&](const Json& e) {
          types.push_back(e["type"].get<std::string>());
          events_.push_back(e);
          if (also) also(e);
        },
        cancel, "/nonexistent/helper", secrets_);
    return types;
  }
  std::string ledger() {
    auto lock = db_->lock();
    auto st = lock->prepare("SELECT processed_by FROM documents WHERE id = 'a'");
    EXPECT_TRUE(*st->step());
    return st->col_text(0);
  }

  ChatServer server_;
  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  std::vector<Json> events_;
  int64_t chunk_ = 0;
};

TEST_F(AskRequests, AnswersThroughTheOwnServerAndLeavesALedgerEntry) {
  // The citation marker is split over two pieces: for chunk 7 they are "Cut in March [[c:" and
  // "7]].", so the id is found only if the pieces are joined.
  server_.set_reply(ChatServer::answer({"Cut in March [[c:", std::to_string(chunk_) + "]]."}));
  EXPECT_EQ(ask("when was the ferry budget cut?"),
            (std::vector<std::string>{"sources", "delta", "delta", "done"}));
  EXPECT_EQ(events_.back()["citedChunkIds"], Json::array({chunk_}));
  EXPECT_FALSE(events_.back()["unverified"].get<bool>());
  std::string vendor = "server:127.0.0.1:" + std::to_string(server_.port());
  auto entries = store::parse_processed_by(ledger()).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].vendor, vendor);
  EXPECT_EQ(entries[0].model, "own-server \u00b7 llama3.1");
  EXPECT_EQ(entries[0].units, std::nullopt);  // the own server's counts are not recorded

  // An answer citing nothing from an own server is marked unverified.
  server_.set_reply(ChatServer::answer({"No idea."}));
  events_.clear();
  EXPECT_EQ(ask("ferry"), (std::vector<std::string>{"sources", "delta", "done"}));
  EXPECT_TRUE(events_.back()["unverified"].get<bool>());
}

TEST_F(AskRequests, ProviderCheckComesBeforeTheQuestion) {
  EXPECT_EQ(ask("   "), std::vector<std::string>{"nothing"});
  exec("UPDATE sources SET own_server_answer = 0 WHERE id = 'rec'");
  exec("INSERT INTO sources (id, kind, display_name, enabled, own_server_answer, config, created_at) "
       "VALUES ('inbox', 'local-folder', 'Inbox', 1, 0, '{}', 0)");
  events_.clear();
  // The same blank question gave "nothing" while the source allowed sending; now the refusal wins,
  // which shows the order of the two checks.
  EXPECT_EQ(ask("   "), std::vector<std::string>{"error"});
  EXPECT_EQ(events_[0]["message"],
            "Nothing may be sent to your server at 127.0.0.1:" + std::to_string(server_.port()) +
                " from Inbox, Recorder. Turn that on in Settings, under Sources.");
  EXPECT_TRUE(server_.seen().empty());
  EXPECT_TRUE(store::parse_processed_by(ledger()).value_or(std::vector<store::ProcessedBy>{}).empty());
}

TEST_F(AskRequests, EveryCancelEndsWithOneCancelledEvent) {
  // Before the worker starts.
  CancelFlag early;
  early.set();
  EXPECT_EQ(ask("ferry", early), std::vector<std::string>{"cancelled"});

  // While the server is silent mid-stream.
  ChatServer::Reply r = ChatServer::answer({"Cut ", "in March."});
  r.wait_before = 1;
  server_.set_reply(r);
  CancelFlag mid;
  std::atomic<bool> streaming{false};
  // Two waits are needed: the gate shows the server has stopped after "Cut ", and the flag shows
  // that piece has reached the callback. Cancelling on the gate alone could beat the delta and
  // change the expected list.
  std::thread canceller([&] {
    ASSERT_TRUE(server_.wait_at_gate());
    while (!streaming.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mid.set();
  });
  // The `||` keeps the flag true once a delta has come, whatever event follows.
  EXPECT_EQ(ask("ferry", mid, [&streaming](const Json& e) { streaming = streaming || e["type"] == "delta"; }),
            (std::vector<std::string>{"sources", "delta", "cancelled"}));
  canceller.join();
  // The gate opens only after the request has returned, so the cancel had to end it while the
  // server was still silent.
  server_.open_gate();

  // After run_ask's last look at the flag: the held-back rest goes out, the
  // cancel lands, "done" is dropped, and the channel still gets its end.
  server_.set_reply(ChatServer::answer({"Cut [[c:"}));
  CancelFlag late;
  EXPECT_EQ(ask("ferry", late,
                [&late](const Json& e) {
                  // "Cut " goes out first and the unfinished marker follows as its own delta, so
                  // matching the exact text sets the flag on the second one.
                  if (e["type"] == "delta" && e["text"] == "[[c:") late.set();
                }),
            (std::vector<std::string>{"sources", "delta", "delta", "cancelled"}));
}

TEST_F(AskRequests, AClosedChannelIsHarmless) {
  server_.set_reply(ChatServer::answer({"ok"}));
  AskRequest req;
  req.request_id = "r2";
  req.question = "ferry";
  // With no callback to receive events the request still runs to its end: one question reaches the
  // server and one ledger entry is stored.
  run_ask_request(*db_, req, nullptr, CancelFlag(), "/nonexistent/helper", secrets_);
  EXPECT_EQ(server_.seen().size(), 1u);
  EXPECT_EQ(store::parse_processed_by(ledger()).value().size(), 1u);
}

TEST(AskScopeOf, NoteOnlyNeedsADocument) {
  AskRequest r;
  r.doc_id = "d";
  r.note_only = true;
  // The document becomes the `note` limit only when both fields are set; without note_only it is
  // just the focus, and without a document note_only has no effect.
  EXPECT_EQ(ask_scope_of(r).note, "d");
  r.note_only = false;
  EXPECT_EQ(ask_scope_of(r).note, std::nullopt);
  EXPECT_EQ(ask_scope_of(r).focus, "d");
  r.doc_id.reset();
  r.note_only = true;
  EXPECT_EQ(ask_scope_of(r).note, std::nullopt);
  EXPECT_EQ(ask_scope_of(r).focus, std::nullopt);
}

}  // namespace
}  // namespace bm::ask
