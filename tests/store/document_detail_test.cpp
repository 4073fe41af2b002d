/*
 * Checks which permission switches hold for a document once the folders that cover its copies are
 * taken into account. The tests follow that path in steps: folder_source_roots reads and sorts the
 * folders, sources_covering_path picks those above a path, and get_document_with_source returns
 * the document with its source's switches narrowed by them. document_is_shared is held to the same
 * narrowing, with the visible sources, the withheld documents and the Trash on top. The fixture
 * starts with every switch on, so a 0 in a result comes from a folder the case itself narrowed.
 */
#include "store/document_detail.h"

#include "core/json.h"
#include "store/launch_upkeep.h"

#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::store {
namespace {

using testing::add_doc;
using testing::add_location;
using testing::add_source;
using testing::DocSpec;
using testing::run_sql;

// The seven switches as a bit string in their order: cloud_transcribe,
// cloud_answer, cloud_narrate, own_server_answer, own_server_transcribe,
// own_server_embed, cloud_embed.
std::string switches(const Source& s) {
  std::string out;
  for (bool b : {s.cloud_transcribe, s.cloud_answer, s.cloud_narrate, s.own_server_answer,
                 s.own_server_transcribe, s.own_server_embed, s.cloud_embed})
    out += b ? '1' : '0';
  return out;
}

// Needs seven characters in bits: bits[0] to bits[6] go to ?2 to ?8, and ?1 is the id. The column
// order must stay that of switches(), or a string written here would not read back the same. For
// example, "1010101" turns on cloud_transcribe, cloud_narrate, own_server_transcribe and
// cloud_embed.
void set_switches(Connection& c, const std::string& id, const std::string& bits) {
  run_sql(c,
          "UPDATE sources SET cloud_transcribe = ?2, cloud_answer = ?3, cloud_narrate = ?4, "
          "own_server_answer = ?5, own_server_transcribe = ?6, own_server_embed = ?7, "
          "cloud_embed = ?8 WHERE id = ?1",
          id, bits[0] == '1', bits[1] == '1', bits[2] == '1', bits[3] == '1', bits[4] == '1',
          bits[5] == '1', bits[6] == '1');
}

// Folder sources A (/u/A), B (/u/A/B, nested in A), R ("/"), a blank one and
// a broken one; a HiDock source; every switch on unless a case says so.
class Permissions : public testing::FreshArchive {
 protected:
  void SetUp() override {
    FreshArchive::SetUp();
    auto lock = db_->lock();
    Connection& c = *lock;
    add_source(c, "hi-dock", "hi-dock");
    add_source(c, "local-folder:a", "local-folder", R"({"path":"/u/A"})");
    add_source(c, "local-folder:b", "local-folder", R"({"path":"/u/A/B/"})");
    add_source(c, "local-folder:r", "local-folder", R"({"path":"/"})");
    add_source(c, "local-folder:blank", "local-folder", R"({"path":" \u3000 "})");
    add_source(c, "local-folder:broken", "local-folder", R"({"path":)");
    add_source(c, "local-folder:number", "local-folder", R"({"path":5})");
    for (const char* id : {"hi-dock", "local-folder:a", "local-folder:b", "local-folder:r",
                           "local-folder:blank", "local-folder:broken", "local-folder:number"})
      set_switches(c, id, "1111111");
  }
};

TEST_F(Permissions, FolderRootsAndCoveringOrder) {
  auto lock = db_->lock();
  // Gives the broken source a readable path, so its id turns up in the results below. The name is
  // chosen to tell the orders apart: compared byte by byte, "-" sorts before "/" and "/u/A-z"
  // would come ahead of "/u/A/B/".
  run_sql(*lock, "UPDATE sources SET config = '{\"path\":\"/u/A-z\"}' WHERE id = 'local-folder:broken'");
  auto roots = folder_source_roots(*lock);
  ASSERT_TRUE(roots);
  std::vector<std::string> paths;
  for (const auto& r : *roots) paths.push_back(r.path);
  // Component order: "/u/A" ends where "/u/A/B/" continues; "A" < "A-z".
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/u/A", "/u/A/B/", "/u/A-z"}));

  auto ids = [&](std::string_view path) {
    std::vector<std::string> out;
    for (const auto& s : sources_covering_path(*roots, path)) out.push_back(s.id);
    return out;
  };
  // The innermost folder comes first, then each wider one, with the root last.
  EXPECT_EQ(ids("/u/A/B/x.m4a"),
            (std::vector<std::string>{"local-folder:b", "local-folder:a", "local-folder:r"}));
  // "/u/AB" starts with the same characters as "/u/A" but is a different name, so a plain prefix
  // test would wrongly count folder a in.
  EXPECT_EQ(ids("/u/AB/x.m4a"), (std::vector<std::string>{"local-folder:r"}));
  EXPECT_EQ(ids("/u/A-z/x"), (std::vector<std::string>{"local-folder:broken", "local-folder:r"}));
  // A relative path lies under no folder, not even under "/".
  EXPECT_TRUE(ids("relative/x").empty());
}

// The roots sort in the order the launch split keeps folders in: "." inside a
// path, a doubled or a trailing "/" make no difference, ".." comes before any
// name, the root before everything.
TEST_F(Permissions, FolderRootsSortInTheOrderTheLaunchSplitUses) {
  const std::vector<std::string> written = {"/u/./b", "/u/a-", "/u//c/", "/u/..", "rel",
                                            "./x",    "/u/a",  "/u/.-"};
  auto lock = db_->lock();
  // Clears the fixture's folders so that just the paths listed above are sorted. They go in both
  // as separate sources and as one "paths" list, to run the same input through both functions.
  run_sql(*lock, "DELETE FROM sources WHERE kind = 'local-folder'");
  Json config = Json::object();
  config["paths"] = Json::array();
  for (size_t i = 0; i < written.size(); ++i) {
    add_source(*lock, fmt::format("local-folder:{}", i), "local-folder",
               json_text(Json::object({{"path", written[i]}})));
    config["paths"].push_back(written[i]);
  }
  auto roots = folder_source_roots(*lock);
  ASSERT_TRUE(roots);
  std::vector<std::string> sorted;
  for (const auto& r : *roots) sorted.push_back(r.path);
  // Paths come back spelled as written, though they are compared by parts: "/u/./b" sorts as
  // "/u/b", after "/u/a-". ".-" is an ordinary name and not a ".". A leading "." does count as a
  // part, which puts "./x" before "rel" although x follows r. Absolute paths come before relative
  // ones.
  EXPECT_EQ(sorted, (std::vector<std::string>{"/u/..", "/u/.-", "/u/a", "/u/a-", "/u/./b",
                                               "/u//c/", "./x", "rel"}));
  // Both functions must agree on the order; a change to the comparison in one of them has to be
  // made in the other.
  EXPECT_EQ(folder_paths_from_config(config), sorted);
}

TEST_F(Permissions, EffectiveSwitchesAreTheAndOfEveryCoveringFolder) {
  struct Case {
    const char* name;
    std::string owner;
    std::vector<std::string> locations;
    std::vector<std::pair<std::string, std::string>> switches;  // source -> bits
    std::string expected;
  };
  // Switches are joined by AND over the folders covering any copy. With copies under A and B,
  // folder a gives 1111111, b 1011111 and the root 1111110, so the result is 1011110. The device
  // note keeps its own bits even though folder a, which covers its file, is all off. The broken
  // folder is all off too, but without a path it covers nothing and so narrows nothing.
  const std::vector<Case> cases = {
      {"a device note ignores folders", "hi-dock", {"/u/A/B/x.m4a"},
       {{"local-folder:a", "0000000"}, {"hi-dock", "1010101"}}, "1010101"},
      {"copies under A and B", "local-folder:a", {"/u/A/x.m4a", "/u/A/B/y.m4a"},
       {{"local-folder:b", "1011111"}, {"local-folder:r", "1111110"}}, "1011110"},
      {"only under its own folder", "local-folder:b", {"/u/A/B/x.m4a"},
       {{"local-folder:b", "0111000"}, {"local-folder:a", "1111111"}}, "0111000"},
      {"nested: the outer folder narrows too", "local-folder:b", {"/u/A/B/x.m4a"},
       {{"local-folder:a", "1100000"}}, "1100000"},
      {"a location under no folder but the root", "local-folder:a", {"/elsewhere/x.m4a"},
       {{"local-folder:r", "0111111"}}, "0111111"},
      {"the root covers every location", "local-folder:r", {"/u/A/x.m4a"},
       {{"local-folder:a", "1111100"}}, "1111100"},
      {"blank and broken folders cover nothing", "local-folder:blank", {"/u/Z/x"},
       {{"local-folder:blank", "1111111"}, {"local-folder:broken", "0000000"},
        {"local-folder:r", "1111111"}}, "1111111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = db_->lock();
    // Puts back what the case before narrowed; the numeric source is left out because no case
    // changes it.
    for (const char* id : {"hi-dock", "local-folder:a", "local-folder:b", "local-folder:r",
                           "local-folder:blank", "local-folder:broken"})
      set_switches(*lock, id, "1111111");
    for (const auto& [id, bits] : c.switches) set_switches(*lock, id, bits);
    run_sql(*lock, "DELETE FROM documents");
    add_doc(*lock, "note", c.owner);
    int64_t seen = 1;
    // Which source the sighting names does not matter.
    for (const auto& path : c.locations) add_location(*lock, path, "note", "local-folder:r", seen++);
    auto detail = get_document_with_source(*lock, "note");
    ASSERT_TRUE(detail) << detail.error().message();
    EXPECT_EQ(switches(detail->source), c.expected);
    EXPECT_EQ(detail->source.id, c.owner);
    EXPECT_EQ(detail->document.id, "note");
    // The stored switches are untouched.
    EXPECT_EQ(switches(*get_source(*lock, c.owner)), [&] {
      // The stored bits are those the case wrote for the owner, or all on if it names only other
      // folders. In the nested case b still reads 1111111 here, while the detail shows 1100000.
      for (const auto& [id, bits] : c.switches)
        if (id == c.owner) return bits;
      return std::string("1111111");
    }());
  }
}

TEST_F(Permissions, LocationsAndFailures) {
  auto lock = db_->lock();
  add_doc(*lock, "note", "local-folder:a");
  add_location(*lock, "/u/A/z.m4a", "note", "local-folder:a", 5);
  add_location(*lock, "/u/A/b.m4a", "note", "local-folder:a", 5);
  add_location(*lock, "/u/A/a.m4a", "note", "local-folder:a", 9);
  auto rows = document_location_rows(*lock, "note");
  ASSERT_TRUE(rows);
  // Ordered by the time seen, then by path. "a.m4a" comes last because it was seen at 9, and the
  // two seen at 5 are in path order although they were added the other way round.
  EXPECT_EQ(*rows, (std::vector<DocumentLocationRow>{{"/u/A/b.m4a", "local-folder:a", 5},
                                                     {"/u/A/z.m4a", "local-folder:a", 5},
                                                     {"/u/A/a.m4a", "local-folder:a", 9}}));
  auto missing = get_document_with_source(*lock, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: document nope");
}

// The documents differ from a shared one in a single respect each, so every refusal below can be
// put down to one rule.
TEST_F(Permissions, SharingFailsClosed) {
  auto lock = db_->lock();
  add_doc(*lock, "device", "hi-dock");
  add_doc(*lock, "trashed", "hi-dock", DocSpec{.deleted_at = 1});
  add_doc(*lock, "withheld", "hi-dock");
  add_doc(*lock, "folder-note", "local-folder:a");
  add_location(*lock, "/u/A/B/copy.m4a", "folder-note", "local-folder:b");
  add_doc(*lock, "folder-ok", "local-folder:a");
  add_location(*lock, "/u/A/ok.m4a", "folder-ok", "local-folder:a");
  // "folder-note" belongs to folder a, which allows cloud answering, but its copy lies under
  // /u/A/B. Folder b therefore blocks it, while "folder-ok" lies outside b and stays shared.
  set_switches(*lock, "local-folder:b", "1011111");  // no cloud answering

  SharingScope scope;
  scope.visible_source_ids = {"hi-dock", "local-folder:a"};
  scope.withheld_document_ids = {"withheld"};
  struct Case {
    const char* doc;
    const char* source;
    bool shared;
  };
  const Case cases[] = {
      {"device", "hi-dock", true},
      {"trashed", "hi-dock", false},
      {"withheld", "hi-dock", false},
      {"device", "plaud", false},  // a source outside the visible set
      {"missing", "hi-dock", false},
      {"folder-note", "local-folder:a", false},
      {"folder-ok", "local-folder:a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(document_is_shared(scope, *lock, c.doc, c.source), c.shared);
  }
  // An empty scope shares nothing, not even the document that passed in the table.
  EXPECT_FALSE(document_is_shared(SharingScope{}, *lock, "device", "hi-dock"));
  // A database failure reads as not shared.
  run_sql(*lock, "UPDATE sources SET cloud_answer = 'on' WHERE id = 'hi-dock'");
  // The same document was shared with this scope a moment ago, so the answer changes only because
  // the switch now holds text that cannot be read. The function has no way to report an error and
  // answers false.
  EXPECT_FALSE(document_is_shared(scope, *lock, "device", "hi-dock"));
}

}  // namespace
}  // namespace bm::store
