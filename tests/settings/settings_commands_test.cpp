// The settings commands on a real archive: what is stored and answered, the
// two kept fields, refusals that write nothing, and when the embedder is
// installed again.
#include "settings/settings_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "core/json.h"
#include "store/endpoints.h"
#include "store/settings_store.h"
#include "tests/store/store_test_util.h"

namespace bm::settings {
namespace {

using store::testing::count_rows;

class SettingsCommands : public store::testing::FreshArchive {
 protected:
  std::string stored_text() {
    auto lock = db_->lock();
    auto v = lock->query_text("SELECT v FROM settings WHERE k = 'settings'");
    return v && *v ? **v : std::string();
  }
  Result<Json> set(const Json& value) {
    ++attempts_;
    auto incoming = store::settings_from_json(value);
    if (!incoming) return fail(incoming.error());
    return settings_set(*db_, *incoming, [this] { ++reinstalls_; });
  }
  int attempts_ = 0;
  int reinstalls_ = 0;
};

TEST_F(SettingsCommands, GetAnswersDefaultsAndWritesNothing) {
  auto got = settings_get(*db_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, store::settings_to_json(store::default_settings()));
  EXPECT_EQ(got->size(), 38u);
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE k = 'settings'"), 0);
}

TEST_F(SettingsCommands, SetResetsOmittedKeysButKeepsTheTwoOwnedFields) {
  {
    auto lock = db_->lock();
    ASSERT_TRUE(store::change_settings(*lock, [](store::Settings& s) {
      s.time_machine_backup = false;
      s.source_card_expanded["plaud"] = true;
      s.hide_fillers = true;
    }));
  }
  auto answer = set(Json{{"theme", "dark"},
                         {"timeMachineBackup", true},
                         {"sourceCardExpanded", {{"other", true}}},
                         {"playbackRate", 2},
                         {"narrationVoice", nullptr},
                         {"unknownKey", {1, 2}}});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ((*answer)["theme"], "slate");
  EXPECT_EQ((*answer)["timeMachineBackup"], false) << "the stored value wins";
  EXPECT_EQ((*answer)["sourceCardExpanded"], (Json{{"plaud", true}}));
  EXPECT_EQ((*answer)["hideFillers"], false) << "an omitted key takes its default";
  EXPECT_TRUE((*answer)["playbackRate"].is_number_float());
  EXPECT_EQ((*answer)["narrationVoice"], nullptr);
  EXPECT_FALSE(answer->contains("unknownKey"));
  EXPECT_EQ(stored_text(), answer->dump()) << "answer is the record read back, compact";
  EXPECT_EQ(stored_text().find("unknownKey"), std::string::npos);
}

TEST_F(SettingsCommands, RefusedValuesWriteNothing) {
  ASSERT_TRUE(set(Json{{"hideFillers", true}}));
  const std::string before = stored_text();
  const std::vector<Json> refused = {
      Json{{"theme", "neon"}},
      Json{{"sidebarWidth", -1}},
      Json{{"sidebarWidth", 1.5}},
      Json{{"syncIntervalMinutes", 2.5}},
      Json{{"translucent", nullptr}},
      Json{{"theme", nullptr}},
      Json{{"playbackRate", std::numeric_limits<double>::infinity()}},
      Json{{"modelEndpoints", {{{"id", "a"}, {"name", "n"}, {"baseUrl", "http://x"}, {"model", "m"}}}}},
      Json("a string"),
  };
  for (const auto& value : refused) {
    auto r = set(value);
    EXPECT_FALSE(r) << value.dump();
  }
  EXPECT_EQ(stored_text(), before);
  auto theme = store::settings_from_json(Json{{"theme", "neon"}});
  ASSERT_FALSE(theme);
  EXPECT_NE(theme.error().message().find("`dark`, `light`, `slate`, `system`, `bear`, `clay`, `cobalt`, `things`, `ivory`"),
            std::string::npos)
      << theme.error().message();
  auto missing = store::settings_from_json(refused[7]);
  EXPECT_NE(missing.error().message().find("contextTokens"), std::string::npos) << missing.error().message();
}

Json server_at(const std::string& id, const std::string& base_url) {
  return Json{{"id", id}, {"name", "Box"}, {"baseUrl", base_url}, {"model", "m"}, {"contextTokens", 8192}};
}

// An address every use would refuse is refused when saved, with the sentence
// use gives, and nothing is written: a password typed into an address never
// reaches the archive's files.
TEST_F(SettingsCommands, AddressesUseWouldRefuseAreNotStored) {
  ASSERT_TRUE(set(Json{{"hideFillers", true}, {"modelEndpoints", {server_at("ok", "http://127.0.0.1:18301/v1")}}}));
  const std::string before = stored_text();
  const std::string credentials(store::endpoints::credentials_refusal());
  Json probed = server_at("box", "http://127.0.0.1:18301/v1");
  probed["embedding"] = {{"supported", true}, {"dims", 8}, {"baseUrl", "http://me:pw-7731@127.0.0.1:18301/v1"},
                         {"model", "e"}, {"checkedAt", 1}};
  struct Case {
    Json server;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {server_at("box", "http://me:pw-7731@127.0.0.1:18301/v1"), credentials},
      {server_at("box", "http://:pw-7731@localhost:18301/v1"), credentials},
      {server_at("box", "file:///home/me/pw-7731"), "The address has to start with http:// or https://, not file://."},
      {server_at("box", "http://pw-7731.example.com/v1"),
       "A server on the internet has to be https://. Plain http would send your notes across the network in the "
       "clear."},
      {probed, credentials},
  };
  for (const Case& c : cases) {
    auto r = set(Json{{"modelEndpoints", {server_at("ok", "http://127.0.0.1:18301/v1"), c.server}}});
    ASSERT_FALSE(r) << c.server.dump();
    EXPECT_EQ(r.error().message(), c.refusal) << c.server.dump();
  }
  EXPECT_EQ(stored_text(), before);
  {
    auto lock = db_->lock();
    ASSERT_TRUE(lock->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "data")) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(store::testing::read_file(e.path()).find("pw-7731"), std::string::npos) << e.path();
  }
}

// A record this build cannot read shows no server; settings_set sets it
// aside whole before replacing it, but without the password another build
// let into a server's address, and no file of the data folder keeps it.
TEST_F(SettingsCommands, AnUnreadableRecordIsSetAsideWithoutItsPassword) {
  const std::string unreadable =
      R"({"theme":"sepia","hideFillers":true,"modelEndpoints":[{"id":"box","name":"Box",)"
      R"("baseUrl":"http://me:pw-7731@127.0.0.1:18301/v1","model":"m","contextTokens":8192}]})";
  exec(fmt::format("INSERT INTO settings(k, v) VALUES ('settings', '{}')", unreadable));
  // As on an SQLite whose default leaves freed bytes as they were.
  exec("PRAGMA secure_delete = OFF");
  auto shown = settings_get(*db_);
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ((*shown)["modelEndpoints"], Json::array());

  auto answer = set(Json{{"theme", "clay"}});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ((*answer)["theme"], "clay");
  {
    auto lock = db_->lock();
    auto aside = lock->query_text("SELECT v FROM settings WHERE k = 'settings.unreadable'");
    ASSERT_TRUE(aside && *aside);
    EXPECT_EQ(**aside,
              R"({"theme":"sepia","hideFillers":true,"modelEndpoints":[{"id":"box","name":"Box",)"
              R"("baseUrl":"http://127.0.0.1:18301/v1","model":"m","contextTokens":8192}]})");
    EXPECT_EQ(lock->query_i64("PRAGMA secure_delete").value(), std::optional<int64_t>(0));  // the connection's own setting is back
    ASSERT_TRUE(lock->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  EXPECT_EQ(store::testing::files_holding(tmp_ / "data", "pw-7731"), std::vector<std::string>{});
  db_.reset();
  EXPECT_EQ(store::testing::files_holding(tmp_ / "data", "pw-7731"), std::vector<std::string>{});
}

// A server an older build stored with an address use refuses does not hold
// back every other setting; moving it, or adding one, to such an address is
// refused.
TEST_F(SettingsCommands, AServerStoredByAnOlderBuildPassesOnlyUnchanged) {
  exec(R"sql(INSERT INTO settings(k, v) VALUES ('settings', '{"modelEndpoints":[)sql"
       R"sql({"id":"old","name":"Box","baseUrl":"ftp://192.168.1.20/","model":"m","contextTokens":8192}]}'))sql");
  auto kept = set(Json{{"theme", "clay"}, {"modelEndpoints", {server_at("old", "ftp://192.168.1.20/")}}});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ((*kept)["theme"], "clay");
  EXPECT_EQ((*kept)["modelEndpoints"][0]["baseUrl"], "ftp://192.168.1.20/");
  const std::string ftp = "The address has to start with http:// or https://, not ftp://.";
  for (const Json& servers : {Json{server_at("old", "ftp://192.168.1.21/")},
                              Json{server_at("old", "ftp://192.168.1.20/"), server_at("new", "ftp://192.168.1.20/")}}) {
    auto r = set(Json{{"modelEndpoints", servers}});
    ASSERT_FALSE(r) << servers.dump();
    EXPECT_EQ(r.error().message(), ftp);
  }
  auto fixed = set(Json{{"modelEndpoints", {server_at("old", "http://192.168.1.20:8080/v1")}}});
  ASSERT_TRUE(fixed) << fixed.error().message();
}

TEST_F(SettingsCommands, ContextSizeIsBounded) {
  auto server = [](Json tokens) {
    return Json{{"modelEndpoints",
                 {{{"id", "a"}, {"name", "n"}, {"baseUrl", "http://localhost:11434/v1"}, {"model", "m"}, {"contextTokens", tokens}}}}};
  };
  ASSERT_TRUE(set(server(store::kMaxContextTokens)));
  const std::string before = stored_text();
  for (Json tokens : {Json(store::kMaxContextTokens + 1), Json(int64_t{4'000'000'000'000'000'000})}) {
    auto r = set(server(tokens));
    ASSERT_FALSE(r) << tokens;
    EXPECT_EQ(r.error().message(),
              fmt::format("bad data: invalid value: integer `{}`, expected a context size of at most 100000000 tokens",
                          tokens.dump()));
  }
  EXPECT_EQ(stored_text(), before);
  // A size stored by an older build reads as the largest, keeping the rest.
  auto stored = store::parse_settings(
      R"({"hideFillers":true,"modelEndpoints":[{"id":"a","name":"n","baseUrl":"http://x","model":"m",)"
      R"("contextTokens":4000000000000000000}]})");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->model_endpoints.at(0).context_tokens, store::kMaxContextTokens);
  EXPECT_TRUE(stored->hide_fillers);
}

TEST_F(SettingsCommands, OverflowingRateIsRefusedByTheStrictReader) {
  auto parsed = parse_json_strict(R"({"playbackRate": 1e999})");
  EXPECT_FALSE(parsed) << "1e999 must never reach the record as infinity";
}

// Each row: a change to the stored record and whether it installs the
// embedder again.
TEST_F(SettingsCommands, ReinstallsOnlyWhenTheEmbedderIdentityChanges) {
  Json server = {{"id", "srv"},
                 {"name", "Mine"},
                 {"baseUrl", "http://10.0.0.2:8080/v1"},
                 {"model", "m"},
                 {"contextTokens", 8192},
                 {"embedModel", "e5"},
                 {"embedding",
                  {{"supported", true}, {"dims", 768}, {"baseUrl", "http://10.0.0.2:8080/v1"}, {"model", "e5"}, {"checkedAt", 1}}}};
  Json other = server;
  other["id"] = "other";
  Json base = {{"embedProvider", "own-server"}, {"embedEndpointId", "srv"}, {"modelEndpoints", {server, other}}};
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    bool reinstalls;
  };
  const std::vector<Case> cases = {
      {"theme only", [](Json& j) { j["theme"] = "clay"; }, false},
      {"probe checkedAt only", [](Json& j) { j["modelEndpoints"][0]["embedding"]["checkedAt"] = 99; }, false},
      {"a server that is not selected", [](Json& j) { j["modelEndpoints"][1]["embedModel"] = "x"; }, false},
      {"embed model", [](Json& j) { j["modelEndpoints"][0]["embedModel"] = "bge"; }, true},
      {"query prefix", [](Json& j) { j["modelEndpoints"][0]["embedQueryPrefix"] = "q: "; }, true},
      {"base address", [](Json& j) { j["modelEndpoints"][0]["baseUrl"] = "http://10.0.0.3/v1"; }, true},
      {"probe dims", [](Json& j) { j["modelEndpoints"][0]["embedding"]["dims"] = 1024; }, true},
      {"probe supported", [](Json& j) { j["modelEndpoints"][0]["embedding"]["supported"] = false; }, true},
      {"provider", [](Json& j) { j["embedProvider"] = "local"; }, true},
      {"selected server", [](Json& j) { j["embedEndpointId"] = "other"; }, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set(base));
    reinstalls_ = 0;
    Json changed = base;
    c.change(changed);
    ASSERT_TRUE(set(changed)) << c.what;
    EXPECT_EQ(reinstalls_, c.reinstalls ? 1 : 0) << c.what;
  }
  // An id no server has is the same identity as no id at all.
  ASSERT_TRUE(set(Json{{"embedProvider", "own-server"}, {"modelEndpoints", {server}}}));
  reinstalls_ = 0;
  ASSERT_TRUE(set(Json{{"embedProvider", "own-server"}, {"embedEndpointId", "nobody"}, {"modelEndpoints", {server}}}));
  EXPECT_EQ(reinstalls_, 0);
}

TEST_F(SettingsCommands, SourceCardAddsAndReplacesOneEntry) {
  ASSERT_TRUE(set(Json{{"theme", "ivory"}}));
  ASSERT_TRUE(source_card_set_expanded(*db_, "plaud", true));
  ASSERT_TRUE(source_card_set_expanded(*db_, "hidock", true));
  ASSERT_TRUE(source_card_set_expanded(*db_, "plaud", false));
  auto got = settings_get(*db_);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["sourceCardExpanded"], (Json{{"hidock", true}, {"plaud", false}}));
  EXPECT_EQ((*got)["theme"], "ivory");
}

}  // namespace
}  // namespace bm::settings
