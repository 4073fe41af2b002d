// The private temporary folder's lock and the start-up sweep: folders a dead
// copy left are removed with everything in them, the folder of a running
// copy and anything that is not such a folder stay.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/private_temp.h"

namespace bm {
namespace {

namespace fs = std::filesystem;

// TMPDIR pointed at a folder of the test's own for as long as this lives.
class OwnTempBase {
 public:
  OwnTempBase() {
    std::string tmpl = (fs::temp_directory_path() / "bm-temp-base-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", base_.c_str(), 1);
  }
  ~OwnTempBase() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  const fs::path& path() const { return base_; }
  fs::path folder(const std::string& name, mode_t mode = 0700) const {
    fs::path p = base_ / name;
    fs::create_directory(p);
    ::chmod(p.c_str(), mode);
    std::ofstream(p / "narration.part.wav") << "half a narration";
    return p;
  }

 private:
  fs::path base_;
  std::optional<std::string> old_;
};

TEST(PrivateTemp, StartUpRemovesOnlyFoldersNoRunningCopyHolds) {
  OwnTempBase base;
  // This process's own folder: held for as long as it lives.
  auto mine = private_temp_dir();
  ASSERT_TRUE(mine) << mine.error().message();
  ASSERT_EQ(mine->parent_path(), base.path());
  std::ofstream(*mine / "in-use.png") << "x";

  const fs::path left = base.folder("brindlemoor-a1B2c3");
  fs::create_directory(left / "nested");
  std::ofstream(left / "nested" / "page.png") << "x";
  // A link inside is removed as a link; what it points at stays.
  const fs::path outside = base.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, left / "link");
  const fs::path also_left = base.folder("brindlemoor-zzzzzz");

  const fs::path not_private = base.folder("brindlemoor-a1B2c3d");   // not a name mkdtemp gives
  const fs::path other_name = base.folder("brindlemoorX-abcdef");
  const fs::path shared = base.folder("brindlemoor-opened", 0755);  // not private
  const fs::path link = base.path() / "brindlemoor-qqqqqq";
  fs::create_directory_symlink(not_private, link);

  EXPECT_EQ(remove_stale_private_temp_dirs(), 2u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(also_left));
  EXPECT_TRUE(fs::exists(*mine / "in-use.png"));
  EXPECT_TRUE(fs::exists(outside));
  for (const fs::path& kept : {not_private, other_name, shared}) {
    EXPECT_TRUE(fs::exists(kept / "narration.part.wav")) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(link));

  // Still this process's folder: the sweep left it usable.
  auto again = private_temp_dir();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *mine);
  fs::remove(*mine / "in-use.png");
  remove_private_temp_dir_if_empty();
  EXPECT_FALSE(fs::exists(*mine));
}

}  // namespace
}  // namespace bm
