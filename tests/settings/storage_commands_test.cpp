// Storage figures, the backup flag and media addresses on real folders and a
// real archive.
#include "settings/storage_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "store/backup_exclusion.h"
#include "store/media_store.h"
#include "store/settings_store.h"
#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::settings {
namespace {

namespace fs = std::filesystem;
using store::testing::add_doc;
using store::testing::add_lines;
using store::testing::add_source;

// Builds folders and files of known size under a temporary directory, runs the storage commands on
// them, and compares the figures, the backup mark and the file addresses with values worked out by
// hand. The commands get their places as arguments, so nothing depends on the real home folder.
// Some figures come from walking folders and others from the open database, which is why a data
// folder that holds no archive still yields a note count. The paths under /proc serve as a place
// that refuses the backup mark.
void write_bytes(const fs::path& p, size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

class StorageCommands : public store::testing::FreshArchive {
 protected:
  // The home folder is the temporary one too, so the environment of the user running the tests
  // plays no part. The data folder is the one in which the fixture keeps archive.sqlite.
  StoragePlaces places() {
    StoragePlaces p;
    p.data_dir = tmp_.path() / "data";
    p.media_folder = tmp_.path() / "media";
    p.models_folder = tmp_.path() / "models";
    p.env.home = tmp_.path().string();
    return p;
  }
};

TEST_F(StorageCommands, WalksCountLinksAsThemselvesAndSkipWhatCannotBeListed) {
  store::testing::TempDir outside;
  // One mebibyte, far more than everything else together, so following either link would be plain
  // in the total.
  write_bytes(outside / "big.bin", 1 << 20);
  auto media = tmp_.path() / "media";
  write_bytes(media / "ab" / "abc.wav", 100);
  write_bytes(media / "cd" / "cde.pdf", 20);
  write_bytes(media / "locked" / "hidden.bin", 5000);
  fs::create_directory_symlink(outside.path(), media / "dirlink");
  fs::create_symlink(outside / "big.bin", media / "ab" / "link.bin");
  // A symbolic link is as large as the text of its target path, so the expected size follows from
  // the length of that path and not from the file behind it.
  const auto link_size = static_cast<int64_t>((outside / "big.bin").string().size());
  const auto dirlink_size = static_cast<int64_t>(outside.path().string().size());

  int64_t total = 0;
  // Returning false keeps the walk out of "locked", whose 5000 bytes must not be counted. Using a
  // predicate instead of file permissions gives the same result for a user who may read
  // everything.
  directory_size(media, total, [&](const fs::path& p) { return p != media / "locked"; });
  EXPECT_EQ(total, 100 + 20 + link_size + dirlink_size);

  // Starts at 7 to show that the walk adds to the total it is given: a folder that does not exist
  // adds nothing and does not reset it.
  int64_t missing = 7;
  directory_size(tmp_.path() / "absent", missing);
  EXPECT_EQ(missing, 7);
}

TEST_F(StorageCommands, StatsCountLiveNotesButEveryLineAndReadTheFlag) {
  {
    // The lock is limited to this block, so it is released before storage_stats gets the database.
    auto lock = db_->lock();
    add_source(*lock, "src", "local-folder");
    store::testing::DocSpec trashed;
    trashed.deleted_at = 5;
    add_doc(*lock, "live", "src");
    add_doc(*lock, "gone", "src", trashed);
    add_lines(*lock, "live", {"a", "b"});
    // The trashed note keeps its line in the count: two lines of "live" and this one make 3
    // segments, while only one document is counted.
    add_lines(*lock, "gone", {"c"});
  }
  write_bytes(tmp_.path() / "media" / "ab" / "abc.wav", 64);
  write_bytes(tmp_.path() / "models" / "m" / "w.bin", 32);
  ASSERT_TRUE(store::set_backup_exclusion_at(tmp_.path() / "data", true));

  auto stats = storage_stats(*db_, places());
  ASSERT_TRUE(stats) << stats.error().message();
  // The write-ahead log and shared-memory files count with the main file.
  uintmax_t on_disk = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // A file that is missing sets the error code and is left out of the sum instead of throwing.
    std::error_code ec;
    const auto size = fs::file_size((tmp_.path() / "data" / "archive.sqlite").string() + suffix, ec);
    if (!ec) on_disk += size;
  }
  // Makes sure the log really holds something; with an empty one, a figure that left it out could
  // still match.
  EXPECT_GT(fs::file_size((tmp_.path() / "data" / "archive.sqlite").string() + "-wal"), 0u);
  EXPECT_EQ(stats->db_bytes, static_cast<int64_t>(on_disk));
  EXPECT_EQ(stats->media_bytes, 64);
  EXPECT_EQ(stats->model_bytes, 32);
  EXPECT_EQ(stats->document_count, 1);
  EXPECT_EQ(stats->segment_count, 3);
  EXPECT_EQ(stats->db_path, (tmp_.path() / "data" / "archive.sqlite").string());
  EXPECT_TRUE(stats->time_machine_excluded);
  auto json = storage_stats_to_json(*stats);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  // Compares names and order together, so moving a field in the JSON fails here just as renaming
  // one does.
  EXPECT_EQ(keys, (std::vector<std::string>{"dbBytes", "mediaBytes", "modelBytes", "documentCount", "segmentCount",
                                            "chunkCount", "mediaPath", "dbPath", "timeMachineExcluded",
                                            "archiveIsDefault"}));

  // A folder without an archive file and on a file system without user
  // attributes: 0 bytes and "not excluded", the rest still answered.
  auto p = places();
  // Only the folder changes, not the open database: the size falls to 0 because there is no
  // archive.sqlite here, while the document count is still 1.
  p.data_dir = "/proc";
  auto odd = storage_stats(*db_, p);
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(odd->db_bytes, 0);
  EXPECT_FALSE(odd->time_machine_excluded);
  EXPECT_EQ(odd->document_count, 1);
}

TEST(DataDirIsDefault, ComparesTheFolderInUseWithTheOneHomeGives) {
  using Env = store::DataDirEnv;
  struct Case {
    const char* what;
    Env env;
    bool expected;
  };
  // The three values are the override, XDG_DATA_HOME and HOME. An override counts as default only
  // if it leads to the same folder as the other two would without it: "/home/u" matches HOME, but
  // not once XDG_DATA_HOME points to /data/xdg. With no HOME there is nothing to compare with, and
  // the answer is true.
  const std::vector<Case> cases = {
      {"no override", Env{std::nullopt, std::nullopt, "/home/u"}, true},
      {"another folder", Env{"/srv/elsewhere", std::nullopt, "/home/u"}, false},
      {"the same folder as HOME", Env{"/home/u", std::nullopt, "/home/u"}, true},
      {"HOME with a trailing slash", Env{"/home/u/", std::nullopt, "/home/u"}, true},
      {"doubled separators", Env{"/home//u", std::nullopt, "/home/u"}, true},
      {"XDG_DATA_HOME moves the default", Env{"/home/u", "/data/xdg", "/home/u"}, false},
      {"XDG_DATA_HOME alone", Env{std::nullopt, "/data/xdg", "/home/u"}, true},
      {"empty override is unset", Env{"", std::nullopt, "/home/u"}, true},
      {"no HOME at all", Env{"/srv/x", std::nullopt, std::nullopt}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(data_dir_is_default(c.env), c.expected) << c.what;
}

TEST_F(StorageCommands, BackupFlagStoresTheOppositeOfWhatWasReadBack) {
  auto data = tmp_.path() / "data";
  auto stored_backup = [&] {
    auto lock = db_->lock();
    return store::load_settings(*lock).value().time_machine_backup;
  };
  // The command's argument says "excluded" while the setting says "backup", so true here must be
  // stored as false.
  auto on = set_time_machine_excluded(*db_, data, true);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(*on);
  EXPECT_FALSE(stored_backup());
  auto off = set_time_machine_excluded(*db_, data, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  EXPECT_TRUE(stored_backup());

  // A file system that refuses the attribute: the error, and nothing stored.
  auto refused = set_time_machine_excluded(*db_, "/proc", true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("The file system that holds the data folder /proc does not take "
                                                    "the mark that keeps a folder out of backups"))
      << refused.error().message();
  // The setting was true before the refused call, and a successful one would have stored false, so
  // true shows that nothing was written.
  EXPECT_TRUE(stored_backup());
}

TEST_F(StorageCommands, MediaAddressesEncodeEveryComponent) {
  // A space, a "#" and a letter outside ASCII: unescaped, the "#" would cut the address off and
  // start a fragment.
  auto media = tmp_.path() / "my media #1" / "Médias";
  auto stored = store::store_media_bytes(media, std::string_view("sound"), "wav");
  ASSERT_TRUE(stored) << stored.error().message();
  auto url = media_url(media, stored->sha, "wav");
  ASSERT_TRUE(url) << url.error().message();
  // Encoding works on UTF-8 bytes, so the single letter "é" becomes two escapes, %C3%A9.
  EXPECT_NE(url->find("/my%20media%20%231/M%C3%A9dias/"), std::string::npos) << *url;
  EXPECT_TRUE(url->starts_with("file:///")) << *url;
  // A media file lies in a folder named after the first two characters of its hash.
  EXPECT_TRUE(url->ends_with("/" + stored->sha.substr(0, 2) + "/" + stored->sha + ".wav")) << *url;

  EXPECT_EQ(file_url("/"), "file:///");
  // Empty components vanish, which removes both the doubled slash and the one at the end.
  EXPECT_EQ(file_url("/a//b/"), "file:///a/b");
  // ".." is passed through as it stands: file_url encodes the path and does not resolve it.
  EXPECT_EQ(file_url("/x/../q?\\`{}<>\"%"), "file:///x/../q%3F%5C%60%7B%7D%3C%3E%22%25");
  EXPECT_EQ(file_url("/\x01\x7F"), "file:///%01%7F");

  // A well-formed name of 64 characters, so the call gets past the name check and fails because
  // there is no such file.
  const std::string absent(64, 'a');
  auto missing = media_url(media, absent, "wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: media " + absent + ".wav");
  // A slash in either part or a leading ".." could lead out of the media folder. The last hash is
  // built with an explicit length, as a plain literal would end at the zero byte and pass as "ab".
  for (auto [sha, ext] : std::vector<std::pair<std::string, std::string>>{
           {"ab/cd", "wav"}, {"..abc", "wav"}, {"abc", "w/av"}, {std::string("ab\0c", 4), "wav"}}) {
    auto bad = media_url(media, sha, ext);
    ASSERT_FALSE(bad) << sha;
    EXPECT_EQ(bad.error().message(), "bad media path") << sha;
  }
}

}  // namespace
}  // namespace bm::settings
