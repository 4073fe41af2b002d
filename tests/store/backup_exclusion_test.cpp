// The backup mark on real folders: set, read back and cleared, and what a
// refusal tells the user about the backups, by the system's reason.
#include "store/backup_exclusion.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace bm::store {
namespace {

TEST(BackupExclusion, SetReadBackAndClear) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "bx";
  std::filesystem::create_directories(dir);
  auto first = set_backup_exclusion_at(dir, true);
  // GTEST_SKIP leaves the test at this point. It is reached only through the refusal that says the
  // file system does not take the mark; an error with another text goes on to the assertion below
  // and fails the test.
  if (!first && first.error().message().find("does not take the mark") != std::string::npos)
    GTEST_SKIP() << "this file system keeps no user attributes: " << first.error().message();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(read_backup_exclusion(dir).value());
  ASSERT_TRUE(set_backup_exclusion_at(dir, false).has_value());
  EXPECT_FALSE(read_backup_exclusion(dir).value());
  // The mark is already gone after the first clearing, so this call finds nothing to remove and
  // must still report success.
  ASSERT_TRUE(set_backup_exclusion_at(dir, false).has_value()) << "including twice is fine";
  std::filesystem::remove_all(dir);
}

TEST(BackupExclusion, RefusalsSayWhatTheyMeanForTheBackups) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "bx-refusals";
  std::filesystem::create_directories(dir);
  // The system allows user attributes on files and folders only.
  const auto pipe = dir / "pipe";
  // A pipe left by an earlier run would make mkfifo fail because the name is taken. Removing a
  // path that does not exist is no error.
  std::filesystem::remove(pipe);
  // Mode 0600 gives the test's own user full access, so the refusal comes from the kind of file
  // and not from its permission bits.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    bool exclude;
    std::string want;  // empty: it succeeds
  } cases[] = {
      // /proc takes no user attributes.
      {"/proc", true,
       "The file system that holds the data folder /proc does not take the mark that keeps a folder out of backups "
       "(the extended attribute user.xdg.robots.backup), so backup tools that honour the mark will still copy the "
       "archive."},
      {"/proc", false, ""},
      {pipe, true,
       "Brindlemoor may not set the mark that keeps the data folder " + pipe.string() +
           " out of backups (the extended attribute user.xdg.robots.backup: Operation not permitted), so backup tools "
           "that honour the mark will still copy the archive."},
      {pipe, false,
       "Brindlemoor may not remove the mark that keeps the data folder " + pipe.string() +
           " out of backups (the extended attribute user.xdg.robots.backup: Operation not permitted), so backup tools "
           "that honour the mark will still leave the archive out."},
      {"/nonexistent/brindlemoor/dir", true,
       "The mark that keeps the data folder /nonexistent/brindlemoor/dir out of backups (the extended attribute "
       "user.xdg.robots.backup) could not be set: No such file or directory, so backup tools that honour the mark "
       "will still copy the archive."},
  };
  // The messages are compared whole because their ending turns on the direction. When setting
  // fails, backups still copy the archive; when removing fails, they still leave it out. Clearing
  // on /proc succeeds, since a file system that cannot hold the mark has none to remove.
  for (const Case& c : cases) {
    auto r = set_backup_exclusion_at(c.path, c.exclude);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.path << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bm::store
