// The sources view's commands as the program's dispatcher runs them over a
// real archive: their arguments, their answers, and the one "archive-changed"
// that follows a switch.
#include <sstream>

#include <gtest/gtest.h>

#include "shell/headless_shell.h"
#include "tests/app/program_dispatch.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::app {
namespace {

using store::testing::add_source;

// Each test gets an archive of its own and runs commands by name with JSON text, then checks the
// answer, the events written by the shell and the rows left in the database.
class SourceBindings : public store::testing::FreshArchive {
 protected:
  std::pair<bool, std::string> call(const std::string& name, const std::string& args) {
    std::istringstream in;
    // Emptied on each call, so events_named() counts the events of the latest command alone.
    events_.str("");
    auto [ok, answer] = testing::call_program_command(
        db_, tmp_ / "media", std::make_shared<shell::HeadlessShell>(in, events_), name, Json::parse(args));
    // The answer is dumped as JSON, so an error text comes back inside quotes and a command
    // without a result gives "null".
    return {ok, answer.dump()};
  }
  size_t events_named(const std::string& name) {
    size_t n = 0;
    std::istringstream lines(events_.str());
    for (std::string line; std::getline(lines, line);)
      if (Json::parse(line).value("event", "") == name) ++n;
    return n;
  }
  std::string text(const std::string& q) {
    auto lock = db_->lock();
    auto v = lock->query_text(q);
    // A failed query and an SQL NULL both read "<null>", which keeps them apart from an empty
    // string.
    return v && *v ? **v : std::string("<null>");
  }
  std::ostringstream events_;
};

TEST_F(SourceBindings, SwitchingAnswersNullAndTellsTheFrontEndOnce) {
  {
    // The block releases the lock before the commands run on the same archive.
    auto lock = db_->lock();
    add_source(*lock, "re-markable", "re-markable", "{}", true);
    add_source(*lock, "re-markable-usb", "re-markable-usb");
  }
  EXPECT_EQ(call("source_set_enabled", R"({"sourceId":"re-markable-usb","enabled":true})"),
            std::pair(true, std::string("null")));
  // Two rows change here, one switched on and the other off, yet the front end hears of it once.
  EXPECT_EQ(events_named("archive-changed"), 1u);
  // group_concat would join several ids with commas, so a lone id also shows that the other source
  // was switched off.
  EXPECT_EQ(text("SELECT group_concat(id) FROM sources WHERE enabled = 1"), "re-markable-usb");

  EXPECT_EQ(call("source_set_enabled", R"({"sourceId":"re-markable","enabled":true})"),
            std::pair(true, std::string("null")));
  EXPECT_EQ(events_named("archive-changed"), 1u);
  EXPECT_EQ(text("SELECT group_concat(id) FROM sources WHERE enabled = 1"), "re-markable");

  // A refused argument runs nothing and tells nobody.
  auto refused = call("source_set_enabled", R"({"sourceId":"re-markable","enabled":"yes"})");
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(events_named("archive-changed"), 0u);
}

TEST_F(SourceBindings, CommandsAnswerTheirResultsOrTheirErrorText) {
  {
    auto lock = db_->lock();
    add_source(*lock, "recorder", "recorder", "{}", true);
    // The config is an array on purpose, not the object the commands expect, and the source starts
    // switched off.
    add_source(*lock, "plaud", "plaud", "[]");
  }
  EXPECT_EQ(call("sync_all", "{}"), std::pair(true, std::string("[]")));
  EXPECT_EQ(call("source_sync", R"({"sourceId":"recorder"})"),
            std::pair(false, std::string(R"("These notes are made in Brindlemoor, so there is nothing to sync.")")));
  EXPECT_EQ(call("source_sync", R"({"sourceId":"plaud"})"),
            std::pair(false, std::string(R"("This source is switched off. Turn it on in Settings → Sources to sync it.")")));
  // The name is matched by case: "Whisper" is refused, while "whisper" is accepted below.
  EXPECT_EQ(call("source_set_provider", R"({"sourceId":"plaud","which":"Whisper","provider":"tiny"})"),
            std::pair(false, std::string(R"("there is no Whisper provider to set")")));
  // An absent provider counts as none.
  EXPECT_EQ(call("source_set_provider", R"({"sourceId":"plaud","which":"whisper"})"), std::pair(true, std::string("null")));
  // The "[]" stored at the start has been replaced by an empty object, with no entry for the
  // absent provider.
  EXPECT_EQ(text("SELECT config FROM sources WHERE id = 'plaud'"), "{}");
  EXPECT_EQ(call("source_set_pick_mode", R"({"sourceId":"plaud","on":true})"), std::pair(true, std::string("null")));
  EXPECT_EQ(call("source_rename", R"({"sourceId":"nope","name":"x"})"),
            std::pair(false, std::string(R"("not found: source nope")")));
  // The seven permissions are a mix of true and false, so the listing below can show one that was
  // stored under the wrong name.
  EXPECT_EQ(call("source_set_consent", R"({"sourceId":"plaud","cloudTranscribe":true,"cloudAnswer":true,)"
                                       R"("cloudNarrate":false,"ownServerAnswer":false,"ownServerTranscribe":false,)"
                                       R"("ownServerEmbed":true,"cloudEmbed":false})"),
            std::pair(true, std::string("null")));

  auto listed = call("sources_list", "{}");
  ASSERT_TRUE(listed.first);
  // Key order counts, as the texts are compared. The source comes first although it was added
  // second, its config holds the pick mode set above, and the refused sync left no trace: the
  // status is still "never" and lastError null.
  EXPECT_EQ(Json::parse(listed.second)[0].dump(),
            R"({"id":"plaud","kind":"plaud","enabled":false,"cursor":null,"lastSyncAt":null,"displayName":"plaud",)"
            R"("config":{"pick_what_to_sync":true},"cloudTranscribe":true,"cloudAnswer":true,"cloudNarrate":false,)"
            R"("ownServerAnswer":false,"ownServerTranscribe":false,"ownServerEmbed":true,"cloudEmbed":false,)"
            R"("syncStatus":"never","lastError":null,"documentCount":0})");

  {
    auto lock = db_->lock();
    // Added only after the listing, which therefore counted no documents; the delete below reports
    // this one, with no media attached.
    store::testing::add_doc(*lock, "n", "plaud");
  }
  EXPECT_EQ(call("source_delete_notes", R"({"sourceId":"plaud"})"),
            std::pair(true, std::string(R"({"documents":1,"blobs":0,"bytes":0,"blobsKept":0})")));
}

}  // namespace
}  // namespace bm::app
