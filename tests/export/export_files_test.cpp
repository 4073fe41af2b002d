// Every way a planted link or name could lead a write, read or delete out
// of the destination folder is refused; new files never replace anything and
// leave no temporary file behind; the temp files of a writer killed with
// SIGKILL are removed later, and nothing else is.
#include "export/export_files.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/unique_fd.h"
#include "tests/export/export_fixture.h"

namespace bm::export_ {
namespace {

using testing::files_below;
using testing::read_file;
using testing::write_text;
namespace fs = std::filesystem;

class ExportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dest_ = (tmp_.path() / "dest").string();
    outside_ = tmp_.path() / "outside";
    fs::create_directories(dest_);
    fs::create_directories(outside_);
    write_text(outside_ / "secret.md", "keep");
  }
  std::string at(const std::string& rel) const { return dest_ + "/" + rel; }
  store::testing::TempDir tmp_;
  std::string dest_;
  fs::path outside_;
};

TEST_F(ExportFiles, ComponentsStayBelowTheRoot) {
  EXPECT_EQ(components_below("/d", "/d/a/b.md"), (std::vector<std::string>{"a", "b.md"}));
  EXPECT_EQ(components_below("/d/", "/d/a.md"), (std::vector<std::string>{"a.md"}));
  for (const char* p : {"/d", "/d/", "/dx/a.md", "/d/../a.md", "/d/./a.md", "/d//a.md", "/e/a.md"})
    EXPECT_FALSE(components_below("/d", p)) << p;
  EXPECT_FALSE(is_existing_dir("relative"));
  EXPECT_FALSE(is_existing_dir(""));
  EXPECT_TRUE(is_existing_dir(dest_));
}

TEST_F(ExportFiles, LinksAreNeverFollowed) {
  fs::create_directory_symlink(outside_, at("sub"));
  fs::create_symlink(outside_ / "secret.md", at("file.md"));
  EXPECT_EQ(look_at(dest_, at("sub/secret.md")).value(), PathState::Unreachable);
  EXPECT_EQ(look_at(dest_, at("file.md")).value(), PathState::Other);
  EXPECT_FALSE(read_below(dest_, at("sub/secret.md")));
  EXPECT_FALSE(read_below(dest_, at("file.md")));
  EXPECT_FALSE(create_below(dest_, at("sub/new.md"), "x"));
  EXPECT_FALSE(replace_below(dest_, at("sub/secret.md"), "x"));
  EXPECT_FALSE(remove_below(dest_, at("sub/secret.md")));
  EXPECT_FALSE(create_below(dest_, outside_.string() + "/new.md", "x"));
  // Replacing or removing the link itself leaves its target alone.
  ASSERT_TRUE(remove_below(dest_, at("file.md")));
  EXPECT_EQ(read_file(outside_ / "secret.md"), "keep");
  EXPECT_EQ(files_below(outside_), (std::vector<std::string>{"secret.md"}));
}

TEST_F(ExportFiles, CreateIsExclusiveAndReplaceIsWhole) {
  auto made = create_below(dest_, at("a/b/c.md"), "one");
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(read_file(at("a/b/c.md")), "one");
  EXPECT_FALSE(create_below(dest_, at("a/b/c.md"), "two").value());
  EXPECT_EQ(read_file(at("a/b/c.md")), "one");
  ASSERT_TRUE(replace_below(dest_, at("a/b/c.md"), "three"));
  EXPECT_EQ(read_file(at("a/b/c.md")), "three");
  EXPECT_EQ(look_at(dest_, at("a/b/c.md")).value(), PathState::Regular);
  EXPECT_EQ(look_at(dest_, at("a/b")).value(), PathState::Other);
  EXPECT_EQ(look_at(dest_, at("a/c.md/x")).value(), PathState::Missing);
  // A folder where the file should be: the rewrite fails and nothing is left over.
  fs::create_directories(at("d.md/inner"));
  EXPECT_FALSE(replace_below(dest_, at("d.md"), "x"));
  EXPECT_EQ(files_below(dest_), (std::vector<std::string>{"a/b/c.md"}));
  struct stat st {};
  ASSERT_EQ(::stat(at("a/b/c.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  // A destination that is gone reads as nothing there.
  EXPECT_EQ(look_at(dest_ + "/nope", dest_ + "/nope/x.md").value(), PathState::Missing);
}

std::vector<std::string> temps_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (is_stale_temp_name(e.path().filename().string())) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ExportFiles, TempNames) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_TRUE(is_stale_temp_name(".brindlemoor-" + id + ".tmp"));
  for (const std::string& other : std::vector<std::string>{".brindlemoor-0F8FAD5B-D9CB-469F-A165-70867728950E.tmp",  // not as we write them
                            ".brindlemoor-" + id + ".tmp.md", "brindlemoor-" + id + ".tmp",
                            ".brindlemoor-" + id.substr(1) + "0.tmp",  // a dash out of place
                            ".brindlemoor-notes.tmp", ".brindlemoor-write-test-" + id})
    EXPECT_FALSE(is_stale_temp_name(other)) << other;
}

// A real writer killed with SIGKILL while it writes: its temp file stays
// until the next clean, which removes only such files, down to the depth
// asked for, and never one a live writer holds or one behind a link.
TEST_F(ExportFiles, TempsOfAKilledWriterAreRemovedAndNothingElse) {
  const std::string big(4u << 20, 'x');
  bool left = false;
  for (int attempt = 0; attempt < 20 && !left; ++attempt) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)create_below(dest_, at(fmt::format("sub/deeper/n{}-{}.md", attempt, i)), big);
    }
    // Until the writer has a temp file open, then kill it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline &&
           (!fs::exists(at("sub/deeper")) || temps_below(at("sub/deeper")).empty()))
      std::this_thread::yield();
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    left = !temps_below(at("sub/deeper")).empty();
  }
  ASSERT_TRUE(left) << "no kill landed while a temp file was open";

  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string stale = ".brindlemoor-" + id + ".tmp";
  write_text(at(stale), "left");
  write_text(at("sub/" + stale), "left");
  write_text(at(".brindlemoor-notes.tmp"), "the user's");
  fs::create_directories(at("a/b/c"));
  write_text(at("a/b/c/" + stale), "too deep");
  write_text(outside_ / stale, "outside");
  fs::create_directory_symlink(outside_, at("link"));
  // A writer that is alive holds its lock.
  const std::string live = ".brindlemoor-1b4e28ba-2fa1-41d2-883f-0016d3cca427.tmp";
  write_text(at(live), "being written");
  UniqueFd held(::open(at(live).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  auto removed = remove_stale_temps(dest_, 2);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_GE(*removed, 3u);
  EXPECT_EQ(temps_below(dest_), (std::vector<std::string>{live, "a/b/c/" + stale}));
  EXPECT_EQ(read_file(at(".brindlemoor-notes.tmp")), "the user's");
  EXPECT_EQ(read_file(outside_ / stale), "outside");
  // Every file the writer placed is whole.
  for (const auto& name : files_below(at("sub/deeper"))) EXPECT_EQ(fs::file_size(at("sub/deeper/" + name)), big.size());

  held.reset();
  EXPECT_EQ(remove_stale_temps(dest_, 3).value(), 2u);
  EXPECT_TRUE(temps_below(dest_).empty());
  EXPECT_FALSE(remove_stale_temps(dest_ + "/nope", 0));
}

}  // namespace
}  // namespace bm::export_
