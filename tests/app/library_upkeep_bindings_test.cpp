// The purge commands as the dispatcher runs them, on a real archive and media
// folder: document_delete_forever, trash_empty and storage_sweep read their
// arguments, use the program's media folder and answer the report object in
// its key order; a purge that fails answers its error text and touches no file.
#include <sstream>

#include <gtest/gtest.h>

#include "shell/headless_shell.h"
#include "tests/app/program_dispatch.h"
#include "tests/library/purge_fixture.h"

namespace bm::app {
namespace {

using library::testing::add_source;
using library::testing::sha_of;

class UpkeepBindings : public library::testing::PurgeArchive {
 protected:
  void SetUp() override {
    PurgeArchive::SetUp();
    auto lock = db_->lock();
    add_source(*lock, "rec", "recorder");
  }

  // The answer of one command, as its JSON text, and whether it succeeded.
  std::pair<bool, std::string> call(const std::string& name, const std::string& args) {
    std::istringstream in;
    std::ostringstream out;
    auto [ok, answer] = testing::call_program_command(
        db_, media_, std::make_shared<shell::HeadlessShell>(in, out), name, Json::parse(args));
    return {ok, answer.dump()};
  }
};

TEST_F(UpkeepBindings, PurgeCommandsAnswerTheirReports) {
  doc("gone", "rec", {.deleted_at = 5});
  media_of("gone", sha_of('a'), "m4a");
  put_blob(sha_of('a'), "m4a", 11);
  // "shared" goes with the Trash; its recording stays for the live note.
  doc("shared", "rec", {.deleted_at = 5});
  doc("live", "rec");
  media_of("shared", sha_of('b'), "m4a");
  media_of("live", sha_of('b'), "m4a");
  put_blob(sha_of('b'), "m4a", 7);
  doc("notebook", "rec", {.modality = "ink", .deleted_at = 5});
  page_of("notebook", 1, sha_of('c'), "png", sha_of('d'));
  put_blob(sha_of('c'), "png", 5);
  put_blob(sha_of('d'), "rm", 3);

  EXPECT_EQ(call("document_delete_forever", R"({})"),
            std::pair(false, std::string(R"("invalid args `docIds` for command `document_delete_forever`: )"
                                         R"(command document_delete_forever missing required key docIds")")));
  // Only a note in the Trash is deleted for good.
  EXPECT_EQ(call("document_delete_forever", R"({"docIds":["gone","live"]})"),
            std::pair(true, std::string(R"({"documents":1,"blobs":1,"bytes":11,"blobsKept":0})")));
  EXPECT_FALSE(blob_exists(sha_of('a'), "m4a"));

  EXPECT_EQ(call("trash_empty", R"({})"),
            std::pair(true, std::string(R"({"documents":2,"blobs":2,"bytes":8,"blobsKept":1})")));
  EXPECT_EQ(text("SELECT group_concat(id) FROM documents"), "live");
  EXPECT_TRUE(blob_exists(sha_of('b'), "m4a"));
  EXPECT_FALSE(blob_exists(sha_of('c'), "png"));
  EXPECT_FALSE(blob_exists(sha_of('d'), "rm"));

  // A file no row names, and one that the live note does.
  put_blob(sha_of('e'), "wav", 13);
  EXPECT_EQ(call("storage_sweep", R"({})"),
            std::pair(true, std::string(R"({"documents":0,"blobs":1,"bytes":13,"blobsKept":1})")));
  EXPECT_FALSE(blob_exists(sha_of('e'), "wav"));
  EXPECT_TRUE(blob_exists(sha_of('b'), "m4a"));
}

TEST_F(UpkeepBindings, AFailedPurgeAnswersItsErrorAndLeavesEveryFile) {
  doc("gone", "rec", {.deleted_at = 5});
  media_of("gone", sha_of('a'), "m4a");
  put_blob(sha_of('a'), "m4a", 11);
  sql("CREATE TRIGGER refuse BEFORE DELETE ON documents BEGIN SELECT RAISE(ABORT, 'held'); END");
  for (auto [cmd, args] : {std::pair("trash_empty", "{}"),
                            std::pair("document_delete_forever", R"({"docIds":["gone"]})")}) {
    SCOPED_TRACE(cmd);
    auto [ok, answer] = call(cmd, args);
    EXPECT_FALSE(ok);
    EXPECT_NE(answer.find("held"), std::string::npos) << answer;
    EXPECT_EQ(count("SELECT count(*) FROM documents WHERE id = 'gone'"), 1);
    EXPECT_TRUE(blob_exists(sha_of('a'), "m4a"));
  }
}

}  // namespace
}  // namespace bm::app
