#include "core/utf8.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

bool space(char32_t c) { return c == ' ' || c == 0x3000 || c == 0xA0; }

TEST(Utf8, TrimAtBothEnds) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\u3000\u00a0x\u3000", "x"},
      {"   ", ""},
      {"", ""},
      {"\xff a \xfe", "\xff a \xfe"},    // invalid bytes stop the trim
      {" \xc0\xa0 ", "\xc0\xa0"},        // an overlong space is not a space
      {" \xed\xa0\x80 ", "\xed\xa0\x80"},  // nor is a surrogate
      {"\xe3\x80", "\xe3\x80"},          // a cut sequence stays
  };
  for (const auto& c : cases) EXPECT_EQ(trim_utf8_by(c.in, space), c.out) << c.in;
}

TEST(Utf8, DecodeChecksLengthAndForm) {
  char32_t c = 0;
  EXPECT_TRUE(utf8_decode_at("\xf0\x9f\x98\x80", 0, 4, c));
  EXPECT_EQ(c, 0x1F600u);
  EXPECT_FALSE(utf8_decode_at("\xf0\x9f\x98\x80", 0, 3, c));
  EXPECT_FALSE(utf8_decode_at("\xf4\x90\x80\x80", 0, 4, c)) << "past U+10FFFF";
  EXPECT_FALSE(utf8_decode_at("a", 0, 2, c));
}

// Counting and cutting by characters: a stray byte is one character, so text
// from outside is never counted short (the byte-pattern count skipped stray
// continuation bytes).
TEST(Utf8, CountAndCutByCharacters) {
  struct Case {
    std::string_view in;
    size_t chars;
    std::string_view first_two;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"ab", 2, "ab"},
      {"été", 3, "ét"},
      {"😀x", 2, "😀x"},
      {"z", 3, ""},     // stray continuation bytes
      {"ã", 2, "ã"},      // a cut sequence: two stray bytes
      {"í ", 3, "í "},  // a surrogate is not a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_char_count(c.in), c.chars) << c.in;
    EXPECT_EQ(truncate_chars(c.in, 2), c.first_two) << c.in;
  }
}

}  // namespace
}  // namespace bm
