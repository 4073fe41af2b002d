/*
 * Pins where the data folder lies and which access modes it gets. The first test hands
 * data_dir_path its environment as a value, while the PrivateDirs tests work on real folders under
 * a temporary root and read the mode bits back. Since the environment and the umask belong to the
 * whole process, the fixture saves both and restores them after each test.
 */
#include "store/data_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace bm::store {
namespace {

using S = std::optional<std::string>;

TEST(DataDir, ResolutionOrder) {
  struct Case {
    DataDirEnv env;
    const char* expected;  // nullptr: "no $HOME"
  };
  // The first value wins and gets .local/share added. The second is used as it stands, but only if
  // it is absolute, so "relative/x" falls through to the third. Empty strings count as unset. The
  // first value need not be absolute, and its "~" is not expanded.
  const Case cases[] = {
      {{S("/b"), S("/x"), S("/h")}, "/b/.local/share/com.brindlemoor"},
      {{S(""), S("/x"), S("/h")}, "/x/com.brindlemoor"},
      {{std::nullopt, S("/x"), S("/h")}, "/x/com.brindlemoor"},
      {{std::nullopt, S("relative/x"), S("/h")}, "/h/.local/share/com.brindlemoor"},
      {{std::nullopt, S(""), S("/h")}, "/h/.local/share/com.brindlemoor"},
      {{std::nullopt, std::nullopt, S("/h")}, "/h/.local/share/com.brindlemoor"},
      {{S("~/odd"), std::nullopt, S("/h")}, "~/odd/.local/share/com.brindlemoor"},
      {{std::nullopt, std::nullopt, S("")}, nullptr},
      {{S(""), std::nullopt, std::nullopt}, nullptr},
  };
  for (const auto& c : cases) {
    auto p = data_dir_path(c.env);
    if (c.expected) {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->string(), c.expected);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().message(), "no $HOME");
    }
  }
}

mode_t mode_of(const fs::path& p) {
  // Zeroed so that a failed stat gives mode 0, which matches none of the modes expected below. The
  // mask on return drops the bits for the file type.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class PrivateDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folders.
    root_ = fs::path(::testing::TempDir()) / ("dd_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Copied into a string because a later setenv may invalidate the pointer getenv returned. An
    // unset variable stays apart from an empty one, so TearDown can unset it again.
    saved_ = std::getenv("BRINDLEMOOR_HOME") ? S(std::getenv("BRINDLEMOOR_HOME")) : std::nullopt;
    // A fixed umask makes the expected 0755 hold whatever the caller's own umask is.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    if (saved_) ::setenv("BRINDLEMOOR_HOME", saved_->c_str(), 1);
    else ::unsetenv("BRINDLEMOOR_HOME");
    fs::remove_all(root_);
  }
  fs::path root_;
  S saved_;
  mode_t old_umask_ = 022;
};

TEST_F(PrivateDirs, WholeChainCreatedOnlyLastIsPrivate) {
  ::setenv("BRINDLEMOOR_HOME", (root_ / "base").c_str(), 1);
  auto dir = resolve_data_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, root_ / "base/.local/share/com.brindlemoor");
  EXPECT_EQ(mode_of(*dir), 0700u);
  // The parents get the ordinary mode, 0777 less the umask 022, which is 0755. Only the last
  // folder is closed to others.
  EXPECT_EQ(mode_of(root_ / "base/.local/share"), 0755u);
  auto media = media_dir();
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(mode_of(*media), 0700u);
  EXPECT_EQ(mode_of(*recordings_dir()), 0700u);
  EXPECT_EQ(models_dir()->filename(), "models");
}

TEST_F(PrivateDirs, ExistingFolderModeIsTightened) {
  fs::path d = root_ / "loose";
  fs::create_directories(d);
  ::chmod(d.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(d).has_value());
  EXPECT_EQ(mode_of(d), 0700u);
  // A second call on a folder that is already 0700 must succeed and leave the mode alone.
  ASSERT_TRUE(ensure_private_dir(d).has_value());
  EXPECT_EQ(mode_of(d), 0700u);
}

TEST_F(PrivateDirs, AFileIsNotTurnedIntoAPrivateDir) {
  fs::path f = root_ / "file";
  std::ofstream(f) << "keep";
  ::chmod(f.c_str(), 0644);
  auto r = ensure_private_dir(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::Io));
  // The refusal must leave the file's own mode as it was; a chmod made before the check for a
  // folder would show up here as 0700.
  EXPECT_EQ(mode_of(f), 0644u);
  // A file in the middle of the chain is an Io error too.
  EXPECT_FALSE(ensure_private_dir(f / "below").has_value());
}

TEST(HelperProgram, FoundBesideOrInBuildTree) {
  fs::path p = locate_helper_program();
  EXPECT_EQ(p.filename(), "brindlemoor-helper");
  EXPECT_TRUE(p.is_absolute());
}

}  // namespace
}  // namespace bm::store
