// The ask commands as a user drives them: the real program in headless mode
// on a seeded, indexed archive, a real keyring, and a loopback model server
// set up as the user's own server. Channel messages, replies and the ledger
// written on the notes are checked as the program leaves them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <thread>

#include "app/run_app.h"
#include "core/child_process.h"
#include "core/json.h"
#include "search/chunk.h"
#include "search/reindex.h"
#include "store/archive_open.h"
#include "store/documents.h"
#include "store/segments.h"
#include "store/settings_store.h"
#include "tests/ask/ask_test_util.h"
#include "tests/fakes/chat_server.h"
#include "tests/fakes/stalling_server.h"
#include "tests/store/private_keyring.h"
#include "tests/store/store_test_util.h"

namespace bm::ask {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::ChatServer;

void seed(store::Connection& conn, const std::string& base_url) {
  ASSERT_TRUE(conn.exec("INSERT INTO sources (id, kind, display_name, own_server_answer, config, created_at) "
                        "VALUES ('rec', 'recorder', 'Recorder', 1, '{}', 0)"));
  const std::vector<std::pair<std::string, std::string>> notes = {
      {"ferry", "the ferry budget was cut in march"}, {"roll", "priya owns the ferry rollout"}};
  for (const auto& [id, text] : notes) {
    store::NewDocument doc{id, "rec", std::nullopt, "Note " + id, store::Modality::Audio, 1000, std::nullopt,
                           std::nullopt};
    ASSERT_TRUE(store::documents::upsert(conn, doc));
    std::vector<store::NewSegment> lines(1);
    lines[0].t_start_ms = 0;
    lines[0].t_end_ms = 900;
    lines[0].text = text;
    ASSERT_TRUE(store::segments::replace_all(conn, id, lines));
    ASSERT_TRUE(search::reindex_document_with(conn, *search::standard_chunker(), id));
  }
  store::Settings s;
  s.answer_provider = store::AnswerProviderKind::OwnServer;
  store::ModelEndpoint e;
  e.id = "srv";
  e.base_url = base_url;
  e.model = "llama3.1";
  e.context_tokens = 8192;
  s.model_endpoints.push_back(e);
  s.answer_endpoint_id = "srv";
  ASSERT_TRUE(store::save_settings(conn, s));
}

class Program {
 public:
  Program(const fs::path& home, const std::string& bus) {
    ChildSpec spec;
    spec.program = std::string(BM_BIN_DIR) + "/brindlemoor";
    spec.args = {"--headless"};
    spec.env = {{"BRINDLEMOOR_HOME", home.string()},
                {"DBUS_SESSION_BUS_ADDRESS", bus},
                {"NO_COLOR", "1"},
                {"BRINDLEMOOR_LOG", std::nullopt}};
    auto child = ChildProcess::spawn(spec);
    EXPECT_TRUE(child) << child.error().message();
    child_.emplace(std::move(*child));
  }
  void send(const std::string& line) { EXPECT_TRUE(child_->write_stdin(line + "\n", 30s)); }
  // Reads lines until the reply to `id`; channel messages are kept.
  Json reply(const Json& id) {
    for (;;) {
      Json line = next();
      if (line.is_null()) return line;
      if (line.contains("id") && line["id"] == id) return line;
    }
  }
  // Reads until the channel's closing event; the channel's message types.
  std::vector<std::string> channel(int64_t channel, std::vector<Json>* messages = nullptr) {
    std::vector<std::string> types;
    for (const auto& m : kept_[channel]) types.push_back(m["type"]);
    auto terminal = [&] {
      return !types.empty() && types.back() != "sources" && types.back() != "delta";
    };
    while (!terminal()) {
      Json line = next();
      if (line.is_null()) break;
      if (line.contains("channel") && line["channel"] == channel) types.push_back(line["message"]["type"]);
    }
    if (messages) *messages = kept_[channel];
    return types;
  }
  // Reads until a message of that type arrives on the channel.
  void until(int64_t channel, const std::string& type) {
    auto seen = [&] {
      for (const auto& m : kept_[channel])
        if (m["type"] == type) return true;
      return false;
    };
    while (!seen())
      if (next().is_null()) return;
  }
  ChildExit finish() {
    child_->close_stdin();
    while (!next().is_null()) {
    }
    EXPECT_TRUE(child_->drain(30s));
    return child_->wait(30s).value();
  }
  // Closes the input and reads to the end, keeping every reply by its id;
  // the exit, or none while the program still runs after `limit`.
  std::optional<ChildExit> close_and_wait(std::chrono::seconds limit, std::map<int64_t, Json>& replies) {
    child_->close_stdin();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
      return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    for (;;) {
      auto line = child_->read_line(left());
      if (!line) return std::nullopt;
      if (!*line) break;
      auto parsed = parse_json_strict(**line);
      if (!parsed) continue;
      if (parsed->contains("channel")) kept_[(*parsed)["channel"].get<int64_t>()].push_back((*parsed)["message"]);
      if (parsed->contains("id") && (*parsed)["id"].is_number_integer())
        replies[(*parsed)["id"].get<int64_t>()] = *parsed;
    }
    if (!child_->drain(left())) return std::nullopt;
    return child_->wait_without_kill(left());
  }
  std::string log() const { return child_->stderr_text(); }
  // The next reply to any request (channel messages are kept); null at the end.
  Json next_reply() {
    for (;;) {
      Json line = next();
      if (line.is_null() || line.contains("id")) return line;
    }
  }

 private:
  Json next() {
    auto line = child_->read_line(30s);
    if (!line || !*line) return Json();
    auto parsed = parse_json_strict(**line);
    EXPECT_TRUE(parsed) << **line;
    if (!parsed) return Json();
    if (parsed->contains("channel")) kept_[(*parsed)["channel"].get<int64_t>()].push_back((*parsed)["message"]);
    return *parsed;
  }
  std::optional<ChildProcess> child_;
  std::map<int64_t, std::vector<Json>> kept_;
};

TEST(AskHeadless, AnswersCancelsSummarisesAndRefusesThroughTheShell) {
  auto& keyring = store::testing::PrivateKeyring::get();
  ASSERT_EQ(keyring.error(), "");
  store::testing::TempDir home;
  fs::path data = home.path() / ".local/share/com.brindlemoor";
  ChatServer server;
  int64_t ferry_chunk = 0;
  {
    auto db = store::open_archive_in(data);
    ASSERT_TRUE(db) << db.error().message();
    auto lock = (*db)->lock();
    seed(*lock, server.base_url());
    auto st = lock->prepare("SELECT id FROM chunks WHERE doc_id = 'ferry'");
    ASSERT_TRUE(*st->step());
    ferry_chunk = st->col_i64(0);
  }
  Program app(home.path(), keyring.bus_address());

  Json caps = app.reply((app.send(R"({"id":1,"cmd":"search_capabilities","args":{}})"), 1));
  EXPECT_EQ(caps["ok"]["vectorArm"], false) << caps.dump();

  // A whole answer: the excerpts, the text in pieces, the checked citations.
  server.set_reply(ChatServer::answer({"Cut in March [[c:", fmt::format("{}]]. Priya owns it [[c:12345]].", ferry_chunk)}));
  app.send(R"({"id":2,"cmd":"ask_start","args":{"question":"who cut the ferry budget?","channel":7}})");
  Json started = app.reply(2);
  ASSERT_TRUE(started["ok"].is_string()) << started.dump();
  std::string request_id = started["ok"];
  EXPECT_EQ(request_id.size(), 36u);
  EXPECT_EQ(request_id[14], '4');
  EXPECT_NE(std::string("89ab").find(request_id[19]), std::string::npos);
  std::vector<Json> messages;
  EXPECT_EQ(app.channel(7, &messages), (std::vector<std::string>{"sources", "delta", "delta", "done"}));
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["dropped"], 0);
  EXPECT_EQ(messages[3]["citedChunkIds"], Json::array({ferry_chunk}));
  EXPECT_EQ(messages[3]["droppedIds"], Json::array({"12345"}));

  // Cancelled while the server is silent part-way through.
  ChatServer::Reply slow = ChatServer::answer({"Cut ", "in March."});
  slow.wait_before = 1;
  server.set_reply(slow);
  app.send(R"({"id":3,"cmd":"ask_start","args":{"question":"ferry budget","channel":8}})");
  std::string slow_id = app.reply(3)["ok"];
  ASSERT_TRUE(server.wait_at_gate());
  app.until(8, "delta");
  app.send(fmt::format(R"({{"id":4,"cmd":"ask_cancel","args":{{"requestId":"{}"}}}})", slow_id));
  EXPECT_EQ(app.reply(4)["ok"], nullptr);
  EXPECT_EQ(app.channel(8), (std::vector<std::string>{"sources", "delta", "cancelled"}));
  server.open_gate();

  // An id that never existed changes nothing; a blank question gives "nothing".
  app.send(R"({"id":5,"cmd":"ask_cancel","args":{"requestId":"no-such-request"}})");
  EXPECT_EQ(app.reply(5)["ok"], nullptr);
  app.send(R"({"id":6,"cmd":"ask_start","args":{"question":" \t ","channel":9}})");
  EXPECT_TRUE(app.reply(6)["ok"].is_string());
  EXPECT_EQ(app.channel(9), std::vector<std::string>{"nothing"});

  // A question that is not UTF-8 never reaches the command: the line is
  // refused as a whole, under its id.
  app.send("{\"id\":10,\"cmd\":\"ask_start\",\"args\":{\"question\":\"\xff\xfe\",\"channel\":10}}");
  Json refused = app.reply(10);
  EXPECT_EQ(refused.value("error", ""), "The request is not JSON (column 48).") << refused.dump();

  // The cited passage, and one that is not there.
  Json cited = app.reply((app.send(fmt::format(R"({{"id":11,"cmd":"citation_resolve","args":{{"chunkId":{}}}}})", ferry_chunk)), 11));
  EXPECT_EQ(cited["ok"]["docId"], "ferry") << cited.dump();
  Json missing = app.reply((app.send(R"({"id":12,"cmd":"citation_resolve","args":{"chunkId":987654}})"), 12));
  EXPECT_EQ(missing["error"], "not found: chunk 987654");

  // A summary: written by the server, listed, deleted; a template name is exact.
  server.set_reply(ChatServer::answer({fmt::format("Budget cut [[c:{}]] [[c:77]].", ferry_chunk)}));
  Json made = app.reply((app.send(R"({"id":20,"cmd":"summary_generate","args":{"docId":"ferry","template":"actions"}})"), 20));
  EXPECT_EQ(made["ok"]["text"], fmt::format("Budget cut [[c:{}]].", ferry_chunk)) << made.dump();
  EXPECT_EQ(made["ok"]["vendor"], fmt::format("your server at 127.0.0.1:{}", server.port()));
  Json listed = app.reply((app.send(R"({"id":21,"cmd":"summaries_for","args":{"docId":"ferry"}})"), 21));
  EXPECT_EQ(listed["ok"], Json::array({made["ok"]}));
  Json unknown = app.reply((app.send(R"({"id":22,"cmd":"summary_generate","args":{"docId":"ferry","template":"Actions"}})"), 22));
  EXPECT_EQ(unknown["error"], "there is no Actions template");
  Json deleted = app.reply((app.send(R"({"id":23,"cmd":"summary_delete","args":{"docId":"ferry","template":"actions"}})"), 23));
  EXPECT_EQ(deleted["ok"], true);

  // The user switches answering on the own server off for the recorder.
  {
    auto db = store::open_archive_in(data);
    ASSERT_TRUE(db);
    auto lock = (*db)->lock();
    ASSERT_TRUE(lock->exec("UPDATE sources SET own_server_answer = 0 WHERE id = 'rec'"));
  }
  size_t requests_before = server.seen().size();
  app.send(R"({"id":13,"cmd":"ask_start","args":{"question":"ferry","channel":11}})");
  ASSERT_TRUE(app.reply(13)["ok"].is_string());
  std::vector<Json> refusal;
  EXPECT_EQ(app.channel(11, &refusal), std::vector<std::string>{"error"});
  EXPECT_EQ(refusal[0]["message"], fmt::format("Nothing may be sent to your server at 127.0.0.1:{} from Recorder. "
                                               "Turn that on in Settings, under Sources.",
                                               server.port()));
  EXPECT_EQ(server.seen().size(), requests_before);

  ChildExit exit = app.finish();
  EXPECT_TRUE(exit.success()) << app.log();

  // Each note whose text went to the server carries one entry per answer.
  auto conn = store::open_archive_connection(data / store::kArchiveFileName);
  ASSERT_TRUE(conn);
  auto st = conn->prepare("SELECT processed_by FROM documents WHERE id = 'ferry'");
  ASSERT_TRUE(*st->step());
  auto ledger = store::parse_processed_by(st->col_text(0)).value();
  ASSERT_EQ(ledger.size(), 3u);  // the whole answer, the cancelled one, the summary
  EXPECT_EQ(ledger[2].purpose, "summarise");
  EXPECT_EQ(ledger[0].vendor, fmt::format("server:127.0.0.1:{}", server.port()));
  EXPECT_EQ(ledger[0].purpose, "answer");
  EXPECT_EQ(ledger[0].model, "own-server \u00b7 llama3.1");
}

// The seeded archive and a program whose answering server sends nothing
// until the test opens its gate.
struct SilentServerSetup {
  ChatServer server;
  store::testing::TempDir home;
  std::optional<Program> app;
  SilentServerSetup() {
    ChatServer::Reply silent = ChatServer::answer({"Fine."});
    silent.wait_before_head = true;
    server.set_reply(silent);
    auto& keyring = store::testing::PrivateKeyring::get();
    EXPECT_EQ(keyring.error(), "");
    {
      auto db = store::open_archive_in(home.path() / ".local/share/com.brindlemoor");
      EXPECT_TRUE(db) << db.error().message();
      auto lock = (*db)->lock();
      seed(*lock, server.base_url());
    }
    app.emplace(home.path(), keyring.bus_address());
  }
};

// A server that sends nothing holds summaries and checks for as long as it
// likes; the quick commands sent meanwhile answer all the same.
TEST(AskHeadless, SilentServerHoldsNoQuickCommand) {
  SilentServerSetup setup;
  ChatServer& server = setup.server;
  Program& app = *setup.app;
  auto wait_for_requests = [&](size_t n) {
    for (int i = 0; i < 6000 && server.seen().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return server.seen().size() >= n;
  };
  // The server answers 8 requests at once: the checks first (their model
  // listing must get through), then the summaries.
  for (int i = 0; i < 4; ++i)
    app.send(fmt::format(R"({{"id":{},"cmd":"endpoint_check","args":{{"endpoint":{{"id":"srv","name":"Mine","baseUrl":"{}","model":"llama3.1","contextTokens":8192}}}}}})",
                         100 + i, server.base_url()));
  ASSERT_TRUE(wait_for_requests(4));
  for (int i = 0; i < 4; ++i)
    app.send(fmt::format(R"({{"id":{},"cmd":"summary_generate","args":{{"docId":"ferry","template":"actions"}}}})", 104 + i));
  ASSERT_TRUE(wait_for_requests(8));

  // Replies come in order of arrival: none of the slow ones may come first.
  app.send(R"({"id":1,"cmd":"ask_start","args":{"question":"ferry","channel":7}})");
  app.send(R"({"id":2,"cmd":"key_presence","args":{}})");
  app.send(R"({"id":3,"cmd":"library_counts","args":{}})");
  std::set<int64_t> quick;
  while (quick.size() < 3) {
    Json line = app.next_reply();
    ASSERT_FALSE(line.is_null()) << "a quick command got no answer";
    int64_t id = line["id"].get<int64_t>();
    ASSERT_LT(id, 100) << "a slow answer came before the quick ones: " << line.dump();
    EXPECT_TRUE(line.contains("ok")) << line.dump();
    quick.insert(id);
  }
  server.open_gate();
  // The slow ones end too, in any order.
  std::set<int64_t> slow;
  while (slow.size() < 8) {
    Json line = app.next_reply();
    ASSERT_FALSE(line.is_null()) << slow.size() << " slow answers came";
    slow.insert(line["id"].get<int64_t>());
  }
  EXPECT_TRUE(app.finish().success()) << app.log();
}

// An answer whose server stalls does not hold the end of input for ever: it
// gets its bounded time, then is cancelled as a closed window cancels it.
TEST(AskHeadless, EndOfInputCancelsAStalledAnswerAfterItsTime) {
  SilentServerSetup setup;
  ChatServer& server = setup.server;
  Program& app = *setup.app;
  app.send(R"({"id":1,"cmd":"ask_start","args":{"question":"ferry budget","channel":7}})");
  ASSERT_TRUE(app.reply(1)["ok"].is_string());
  ASSERT_TRUE(server.wait_at_gate(60s));
  auto closed = std::chrono::steady_clock::now();
  ChildExit exit = app.finish();
  auto took = std::chrono::steady_clock::now() - closed;
  EXPECT_TRUE(exit.success()) << app.log();
  std::vector<std::string> types = app.channel(7);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "cancelled");
  EXPECT_GE(took, app::kAnswerDrainLimit) << "the answer had its time first";
  EXPECT_LT(took, app::kAnswerDrainLimit + 60s);
}

// The seeded archive on a program started with the given session bus.
struct SeededProgram {
  ChatServer server;
  store::testing::TempDir home;
  std::optional<Program> app;
  int64_t ferry_chunk = 0;  // the one chunk of the note "ferry"
  explicit SeededProgram(const std::string& bus) {
    {
      auto db = store::open_archive_in(home.path() / ".local/share/com.brindlemoor");
      EXPECT_TRUE(db) << db.error().message();
      auto lock = (*db)->lock();
      seed(*lock, server.base_url());
      auto st = lock->prepare("SELECT id FROM chunks WHERE doc_id = 'ferry'");
      EXPECT_TRUE(st && *st->step());
      ferry_chunk = st->col_i64(0);
    }
    app.emplace(home.path(), bus);
  }
};

constexpr const char* kNoBus = "unix:path=/nonexistent/brindlemoor-bus";

// A server that answers 200 with a page or a whole JSON completion sent no
// answer: the summary fails and the one stored before stays listed, and the
// question ends in an error rather than "done" with no text.
TEST(AskHeadless, ReplyWithoutAStreamFailsAndKeepsTheStoredSummary) {
  SeededProgram setup(kNoBus);
  ChatServer& server = setup.server;
  Program& app = *setup.app;
  const std::string own = fmt::format("Your server at 127.0.0.1:{}", server.port());

  server.set_reply(ChatServer::answer({"The budget was cut."}));
  Json made = app.reply((app.send(R"({"id":1,"cmd":"summary_generate","args":{"docId":"ferry","template":"plain"}})"), 1));
  ASSERT_TRUE(made.contains("ok")) << made.dump();

  ChatServer::Reply page;
  page.content_type = "text/html";
  page.pieces = {"<!DOCTYPE html>\n<html><body>Router login</body></html>\n"};
  server.set_reply(page);
  Json failed = app.reply((app.send(R"({"id":2,"cmd":"summary_generate","args":{"docId":"ferry","template":"plain"}})"), 2));
  EXPECT_EQ(failed["error"], own + ": no answer came back, only a web page.") << failed.dump();
  Json listed = app.reply((app.send(R"({"id":3,"cmd":"summaries_for","args":{"docId":"ferry"}})"), 3));
  EXPECT_EQ(listed["ok"], Json::array({made["ok"]}));

  ChatServer::Reply whole;
  whole.content_type = "application/json";
  whole.pieces = {R"({"choices":[{"message":{"role":"assistant","content":"Cut in March."}}]})"};
  server.set_reply(whole);
  ASSERT_TRUE(app.reply((app.send(R"({"id":4,"cmd":"ask_start","args":{"question":"ferry budget","channel":7}})"), 4))["ok"].is_string());
  std::vector<Json> messages;
  EXPECT_EQ(app.channel(7, &messages), (std::vector<std::string>{"sources", "error"}));
  EXPECT_EQ(messages.back()["message"], own + ": no answer came back, only JSON without a stream.");
  EXPECT_TRUE(app.finish().success()) << app.log();
}

// A server that streams only blanks and markers, even markers citing the
// note's own excerpt, sent no answer: each summary fails and the one stored
// before stays listed, and each question ends in an error rather than
// "done", with no delta of blanks or markers before it.
TEST(AskHeadless, BlankAnswerFailsAndKeepsTheStoredSummary) {
  SeededProgram setup(kNoBus);
  ChatServer& server = setup.server;
  Program& app = *setup.app;
  const std::string empty = fmt::format("Your server at 127.0.0.1:{} sent an empty answer", server.port());

  server.set_reply(ChatServer::answer({"The budget was cut."}));
  Json made = app.reply((app.send(R"({"id":1,"cmd":"summary_generate","args":{"docId":"ferry","template":"plain"}})"), 1));
  ASSERT_TRUE(made.contains("ok")) << made.dump();

  int64_t id = 10;
  for (const auto& blank : testing::blank_answers(setup.ferry_chunk)) {
    server.set_reply(ChatServer::answer(blank.pieces));
    Json failed = app.reply((app.send(fmt::format(
                                 R"({{"id":{},"cmd":"summary_generate","args":{{"docId":"ferry","template":"plain"}}}})", id)),
                             id));
    EXPECT_EQ(failed["error"], empty) << blank.name << ": " << failed.dump();
    ++id;
    Json listed = app.reply((app.send(fmt::format(R"({{"id":{},"cmd":"summaries_for","args":{{"docId":"ferry"}}}})", id)), id));
    EXPECT_EQ(listed["ok"], Json::array({made["ok"]})) << blank.name;
    ++id;

    app.send(fmt::format(R"({{"id":{},"cmd":"ask_start","args":{{"question":"ferry budget","channel":{}}}}})", id, id));
    ASSERT_TRUE(app.reply(id)["ok"].is_string()) << blank.name;
    std::vector<Json> messages;
    std::vector<std::string> types = app.channel(id, &messages);
    EXPECT_EQ(types, (std::vector<std::string>{"sources", "error"})) << blank.name;
    ASSERT_FALSE(messages.empty()) << blank.name;
    EXPECT_EQ(messages.back()["message"], empty) << blank.name;
    ++id;
  }
  EXPECT_TRUE(app.finish().success()) << app.log();
}

// No Secret Service at all: a server that needs no key answers and is
// its check asks the server; only storing a key needs the keyring, and says so.
TEST(AskHeadless, KeylessServerWorksWithoutASecretService) {
  SeededProgram setup(kNoBus);
  ChatServer& server = setup.server;
  Program& app = *setup.app;

  server.set_reply(ChatServer::answer({"Cut in March."}));
  ASSERT_TRUE(app.reply((app.send(R"({"id":1,"cmd":"ask_start","args":{"question":"ferry budget","channel":7}})"), 1))["ok"].is_string());
  std::vector<Json> messages;
  EXPECT_EQ(app.channel(7, &messages), (std::vector<std::string>{"sources", "delta", "done"}));
  EXPECT_EQ(messages[1]["text"], "Cut in March.") << messages[1].dump();
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].authorization, std::nullopt);

  Json check = app.reply((app.send(fmt::format(R"({{"id":2,"cmd":"endpoint_check","args":{{"endpoint":{{"id":"srv","name":"Mine","baseUrl":"{}","model":"llama3.1","contextTokens":8192}}}}}})",
                                               server.base_url())),
                          2));
  // This server lists no models and has neither speech nor embeddings, so
  // the check fails on its listing: the server was asked, not the keyring.
  EXPECT_EQ(check["error"], fmt::format("Your server at 127.0.0.1:{}: it answered HTTP 404", server.port()))
      << check.dump();

  Json stored = app.reply((app.send(fmt::format(R"({{"id":3,"cmd":"endpoint_key_set","args":{{"endpointId":"srv","baseUrl":"{}","key":"k-1"}}}})",
                                                server.base_url())),
                           3));
  const std::string refusal = stored.value("error", "");
  EXPECT_TRUE(refusal.starts_with("keychain: no Secret Service answered")) << stored.dump();
  EXPECT_EQ(refusal.find("k-1"), std::string::npos) << refusal;
  EXPECT_TRUE(app.finish().success()) << app.log();
}

// A key stored while the keyring was open, and the program started with it
// locked (a desktop that signs in without unlocking it): presence, the check
// and a summary each say the keyring is locked and how to unlock it, and no
// request goes to the server as if it had no key. Locked, the keyring stays
// so for the process, so the test runs in one of its own.
TEST(AskHeadless, ALockedKeyringIsSaidAndNoRequestGoesWithoutTheKey) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto say = store::testing::exit_saying;
        auto& keyring = store::testing::keyring_or_exit();
        SeededProgram setup(keyring.bus_address());
        ChatServer& server = setup.server;
        Program& app = *setup.app;
        Json stored = app.reply((app.send(fmt::format(
                                     R"({{"id":1,"cmd":"endpoint_key_set","args":{{"endpointId":"srv","baseUrl":"{}","key":"sk-kept"}}}})",
                                     server.base_url())),
                                 1));
        if (!stored.contains("ok")) say("storing the key: " + stored.dump());
        Json cloud = app.reply((app.send(R"({"id":7,"cmd":"key_set","args":{"vendor":"openai","key":"sk-cloud"}})"), 7));
        if (!cloud.contains("ok")) say("storing the cloud key: " + cloud.dump());
        Json before = app.reply((app.send(R"({"id":2,"cmd":"endpoint_key_presence","args":{}})"), 2));
        if (before["ok"] != Json::parse(R"([{"endpointId":"srv","present":true}])")) say("open: " + before.dump());
        if (auto locked = keyring.lock_login_collection(); !locked.empty()) say(locked);

        const std::string locked = store::keyring_locked_text("Login");
        const size_t asked = server.seen().size();
        auto expect_locked = [&](int id, const std::string& request) {
          Json reply = app.reply((app.send(request), id));
          if (reply.value("error", "") != locked) say(request + " -> " + reply.dump());
        };
        expect_locked(3, R"({"id":3,"cmd":"endpoint_key_presence","args":{}})");
        expect_locked(4, R"({"id":4,"cmd":"key_presence","args":{}})");
        expect_locked(5, fmt::format(R"({{"id":5,"cmd":"endpoint_check","args":{{"endpoint":{{"id":"srv","name":"Mine","baseUrl":"{}","model":"llama3.1","contextTokens":8192}}}}}})",
                                     server.base_url()));
        server.set_reply(ChatServer::answer({"Cut in March."}));
        expect_locked(6, R"({"id":6,"cmd":"summary_generate","args":{"docId":"ferry","template":"plain"}})");
        if (server.seen().size() != asked) say("a request went to the server without its key");
        if (!app.finish().success()) say(app.log());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Run by the test below in a process of its own; exits 0 when all is right.
[[noreturn]] void restarted_keyring_round() {
  auto say = store::testing::exit_saying;
  auto& keyring = store::testing::keyring_or_exit();
  SeededProgram setup(keyring.bus_address());
  ChatServer& server = setup.server;
  server.set_reply(ChatServer::answer({"Cut in March."}));
  Program& app = *setup.app;
  auto ask = [&](Program& to, const std::string& cmd, const Json& args) {
    static int64_t id = 100;
    Json request = {{"id", ++id}, {"cmd", cmd}, {"args", args}};
    return to.reply((to.send(request.dump()), request["id"]));
  };
  const Json endpoint_key = {{"endpointId", "srv"}, {"baseUrl", server.base_url()}, {"key", "sk-kept"}};
  if (!ask(app, "endpoint_key_set", endpoint_key).contains("ok")) say("storing the server's key");
  if (!ask(app, "key_set", {{"vendor", "openai"}, {"key", "sk-cloud"}}).contains("ok")) say("storing a cloud key");
  if (auto restarted = keyring.restart(false); !restarted.empty()) say(restarted);

  const std::string locked = store::keyring_locked_text("Login");
  const Json endpoint = {{"id", "srv"}, {"name", "Mine"}, {"baseUrl", server.base_url()},
                         {"model", "llama3.1"}, {"contextTokens", 8192}};
  const std::vector<std::pair<std::string, Json>> requests = {
      {"endpoint_key_presence", Json::object()},
      {"key_presence", Json::object()},
      {"endpoint_check", {{"endpoint", endpoint}}},
      {"summary_generate", {{"docId", "ferry"}, {"template", "plain"}}},
      {"key_set", {{"vendor", "groq"}, {"key", "gsk-new"}}},
      {"endpoint_key_set", endpoint_key},
      {"key_clear", {{"vendor", "openai"}}},
  };
  auto each_says_locked = [&](Program& to, const std::string& when) {
    const size_t asked = server.every_request().size();
    for (const auto& [cmd, args] : requests) {
      Json reply = ask(to, cmd, args);
      if (reply.value("error", "") != locked) say(when + ": " + cmd + " -> " + reply.dump());
    }
    if (server.every_request().size() != asked) say(when + ": a request went to the server without its key");
  };
  each_says_locked(app, "restarted under the program");
  if (!app.finish().success()) say(app.log());
  Program fresh(setup.home.path(), keyring.bus_address());
  each_says_locked(fresh, "a fresh launch");

  if (auto restarted = keyring.restart(true); !restarted.empty()) say(restarted);
  Json present = ask(fresh, "endpoint_key_presence", Json::object());
  if (present["ok"] != Json::parse(R"([{"endpointId":"srv","present":true}])")) say("unlocked: " + present.dump());
  Json cloud = ask(fresh, "key_presence", Json::object());
  if (!cloud.contains("ok") || !cloud["ok"].dump().contains(R"({"vendor":"openai","present":true})"))
    say("the cloud key did not stay: " + cloud.dump());
  const size_t before = server.every_request().size();
  Json summary = ask(fresh, "summary_generate", {{"docId", "ferry"}, {"template", "plain"}});
  if (!summary.contains("ok")) say("unlocked summary: " + summary.dump());
  auto sent = server.every_request();
  if (sent.size() == before) say("the unlocked summary sent nothing");
  for (size_t i = before; i < sent.size(); ++i)
    if (sent[i].authorization != "Bearer sk-kept") say(sent[i].path + " went without the key");
  if (!fresh.finish().success()) say(fresh.log());
  std::exit(0);
}

// A keyring daemon that dies under the running program and comes back
// locked, as after a crash: libsecret's hold on the dead one is let go, and
// presence, the check, a summary, storing and clearing a key each say the
// keyring is locked, by its name, with nothing sent to the server; a program
// started afresh on the locked keyring says the same words; and once the
// keyring comes back unlocked, the kept key is read and sent again. The
// keyring stays restarted for the process, so the test runs in one of its own.
TEST(AskHeadless, AKeyringRestartedUnderTheProgramIsReachedAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(restarted_keyring_round(), ::testing::ExitedWithCode(0), "");
}

// A question and a summary read just before the end of input, from a
// server that answers in its own time, get their whole answers: the time
// answers are given counts from when they start, not from the end of input.
TEST(AskHeadless, AnswersAskedJustBeforeTheEndOfInputGetTheirTime) {
  auto& keyring = store::testing::PrivateKeyring::get();
  ASSERT_EQ(keyring.error(), "");
  ChatServer server;
  ChatServer::Reply unhurried = ChatServer::answer({"The ferry ", "budget ", "was cut."});
  unhurried.pause = 300ms;
  server.set_reply(unhurried);
  store::testing::TempDir home;
  {
    auto db = store::open_archive_in(home.path() / ".local/share/com.brindlemoor");
    ASSERT_TRUE(db) << db.error().message();
    auto lock = (*db)->lock();
    seed(*lock, server.base_url());
  }
  Program app(home.path(), keyring.bus_address());
  app.send(R"({"id":1,"cmd":"ask_start","args":{"question":"ferry budget","channel":7}})");
  app.send(R"({"id":2,"cmd":"summary_generate","args":{"docId":"ferry","template":"actions"}})");
  std::map<int64_t, Json> replies;
  auto exit = app.close_and_wait(60s, replies);
  ASSERT_TRUE(exit) << "the program was still running a minute after its input ended";
  EXPECT_TRUE(exit->success()) << app.log();
  EXPECT_TRUE(replies[1]["ok"].is_string()) << replies[1].dump();
  EXPECT_TRUE(replies[2].contains("ok")) << replies[2].dump();
  std::vector<std::string> types = app.channel(7);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "done");
}

// The end of input ends every wait on a server that never answers or
// trickles a byte at a time: summaries, edit proposals and questions after
// the answers' time, the model-server check and a podcast import at once;
// each is answered and the program exits.
TEST(AskHeadless, EndOfInputEndsEveryWaitOnASilentOrDrippingServer) {
  auto& keyring = store::testing::PrivateKeyring::get();
  ASSERT_EQ(keyring.error(), "");
  ChatServer::Reply silent = ChatServer::answer({"Fine."});
  silent.wait_before_head = true;
  ChatServer::Reply dripping;
  dripping.pieces.assign(2000, " ");
  dripping.pause = 500ms;
  for (const auto& [name, reply] : std::vector<std::pair<std::string, ChatServer::Reply>>{{"silent", silent},
                                                                                          {"dripping", dripping}}) {
    SCOPED_TRACE(name);
    ChatServer server;
    server.set_reply(reply);
    fakes::StallingServer feed("<?xml version=\"1.0\"?><rss");
    store::testing::TempDir home;
    {
      auto db = store::open_archive_in(home.path() / ".local/share/com.brindlemoor");
      ASSERT_TRUE(db) << db.error().message();
      auto lock = (*db)->lock();
      seed(*lock, server.base_url());
      ASSERT_TRUE(lock->exec("INSERT OR IGNORE INTO sources (id, kind, display_name, config, created_at) "
                             "VALUES ('authored', 'authored', 'Authored', '{}', 0)"));
      ASSERT_TRUE(lock->exec("UPDATE sources SET own_server_answer = 1 WHERE id = 'authored'"));
      store::NewDocument doc{"plan", "authored", std::nullopt, "Plan", store::Modality::Text, 1000,
                             std::nullopt, std::nullopt};
      ASSERT_TRUE(store::documents::upsert(*lock, doc));
      ASSERT_TRUE(lock->exec("INSERT INTO authored_notes (doc_id, format_version, body_json, plain_text, revision, "
                             "saved_at) VALUES ('plan', 2, '{\"type\":\"doc\"}', 'Buy rope.', 1, 0)"));
    }
    Program app(home.path(), keyring.bus_address());
    app.send(R"({"id":10,"cmd":"summary_generate","args":{"docId":"ferry","template":"actions"}})");
    app.send(R"({"id":11,"cmd":"authored_note_propose_edit","args":{"docId":"plan","instruction":"Shorter.","mode":"replace"}})");
    app.send(R"({"id":12,"cmd":"ask_start","args":{"question":"ferry budget","channel":7}})");
    app.send(fmt::format(R"({{"id":13,"cmd":"endpoint_check","args":{{"endpoint":{{"id":"srv","name":"Mine","baseUrl":"{}","model":"llama3.1","contextTokens":8192}}}}}})",
                         server.base_url()));
    app.send(fmt::format(R"({{"id":14,"cmd":"import_podcast","args":{{"url":"{}"}}}})", feed.url("/feed.xml")));
    // Every wait has begun: the three answers and the check's speech test
    // at the model server, the import at the feed.
    for (int i = 0; i < 6000 && (server.seen().size() < 4 || feed.requests() < 1); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.seen().size(), 4u);
    ASSERT_EQ(feed.requests(), 1);

    std::map<int64_t, Json> replies;
    auto exit = app.close_and_wait(60s, replies);
    ASSERT_TRUE(exit) << "the program was still running a minute after its input ended";
    EXPECT_TRUE(exit->success()) << app.log();
    EXPECT_EQ(replies[10].value("error", ""), "cancelled") << replies[10].dump();
    EXPECT_EQ(replies[11].value("error", ""), "cancelled") << replies[11].dump();
    EXPECT_TRUE(replies[12]["ok"].is_string()) << replies[12].dump();
    EXPECT_EQ(replies[13].value("error", ""), "The connection check could not finish. Try again.") << replies[13].dump();
    EXPECT_EQ(replies[14].value("error", ""), "cancelled") << replies[14].dump();
    std::vector<std::string> types = app.channel(7);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "cancelled");
  }
}

}  // namespace
}  // namespace bm::ask
