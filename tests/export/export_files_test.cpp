// Every way a planted link or name could lead a write, read or delete out
// of the destination folder is refused; new files never replace anything and
// leave no temporary file behind.
#include "export/export_files.h"

#include <sys/stat.h>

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

}  // namespace
}  // namespace bm::export_
