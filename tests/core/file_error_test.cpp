// A file that is gone is named; other failures keep the system's words.
#include "core/file_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace bm {
namespace {

TEST(FileError, AGoneFileIsNamedOthersKeepTheSystemsWords) {
  EXPECT_EQ(file_error(ENOENT, "/notes/Call.m4a").message(), "/notes/Call.m4a is no longer there.");
  EXPECT_EQ(file_error(ENOENT, "/notes/\xff.m4a").message(), "/notes/\uFFFD.m4a is no longer there.");
  EXPECT_EQ(file_error(EACCES, "/notes/Call.m4a").message(), "io: /notes/Call.m4a: Permission denied (os error 13)");
}

}  // namespace
}  // namespace bm
