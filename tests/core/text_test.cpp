// The byte-level text helpers: replacing without looking again inside what
// was put in, and the one ASCII white-space trim every protocol reader uses.
#include "core/text.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

TEST(Text, ReplaceAllLeftToRightWithoutRescanning) {
  struct Case {
    std::string_view text, from, to, out;
  };
  const Case cases[] = {
      {"a&amp;lt;b", "&amp;", "&", "a&lt;b"},  // what was put in is not replaced again
      {"aaa", "a", "aa", "aaaaaa"},
      {"aaaa", "aa", "b", "bb"},  // non-overlapping, from the left
      {"xyx", "x", "", "y"},
      {"abc", "", "-", "abc"},  // nothing to find: nothing changes
      {"", "a", "b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.out) << c.text;
}

// All six ASCII white-space bytes go at both ends, whatever the text is (a
// token, a template line, a helper reply), and nothing else does.
TEST(Text, TrimAsciiSpaceTakesAllSixAndNoMore) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {" \t\r\n\f\vtok en\v\f\n\r\t ", "tok en"},
      {"\f", ""},
      {"", ""},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},  // NUL is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii_space(c.in), c.out);
}

}  // namespace
}  // namespace bm
