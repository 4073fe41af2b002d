// The one rule of what names, titles and paths refuse agrees with the
// Unicode character database ICU carries: general category Cc and the
// Bidi_Control property, over every code point.
#include "store/titles.h"

#include <unicode/uchar.h>

#include <gtest/gtest.h>

namespace bm::store {
namespace {

TEST(Titles, RefusedCharactersAreTheControlsAndTheBidiControls) {
  size_t refused = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const bool icu = u_charType(c) == U_CONTROL_CHAR || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
    ASSERT_EQ(refused_in_names(static_cast<char32_t>(c)), icu) << std::hex << c;
    refused += icu;
  }
  EXPECT_EQ(refused, 65u + 12u);
  // Joiners and other format characters stay allowed.
  EXPECT_FALSE(refused_in_names(0x200D));
  EXPECT_FALSE(refused_in_names(0x200C));
  EXPECT_FALSE(refused_in_names(0xAD));
  EXPECT_EQ(clean_title("a\u202Eb\u009Bc\u200Dd"), "abc\u200Dd");
}

}  // namespace
}  // namespace bm::store
