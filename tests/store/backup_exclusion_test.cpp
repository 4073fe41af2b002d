#include "store/backup_exclusion.h"

#include <gtest/gtest.h>

namespace bm::store {
namespace {

TEST(BackupExclusion, SetReadBackAndClear) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "bx";
  std::filesystem::create_directories(dir);
  auto first = set_backup_exclusion_at(dir, true);
  if (!first && first.error().message().find("not supported") != std::string::npos)
    GTEST_SKIP() << "this file system keeps no user attributes: " << first.error().message();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(read_backup_exclusion(dir).value());
  ASSERT_TRUE(set_backup_exclusion_at(dir, false).has_value());
  EXPECT_FALSE(read_backup_exclusion(dir).value());
  ASSERT_TRUE(set_backup_exclusion_at(dir, false).has_value()) << "including twice is fine";
  std::filesystem::remove_all(dir);
}

TEST(BackupExclusion, MissingFolderIsAClearError) {
  auto r = set_backup_exclusion_at("/nonexistent/brindlemoor/dir", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("Time Machine flag: ", 0), 0u);
}

}  // namespace
}  // namespace bm::store
