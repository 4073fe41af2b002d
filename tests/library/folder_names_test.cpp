#include "library/folder_names.h"

#include <gtest/gtest.h>

namespace bm::library {
namespace {

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(FolderNames, StoredFormAndLimits) {
  const std::string empty = "A folder needs a name.";
  const std::string too_long = "Folder names can be at most 120 characters.";
  const std::string control = "Folder names cannot contain control or formatting characters.";
  struct Case {
    std::string text;
    std::string name;        // expected stored name, or empty when failing
    std::string normalized;
    std::string error;
  } cases[] = {
      {"\t two \n words ", "two words", "two words", ""},
      {"Work", "Work", "work", ""},
      // No-break and ideographic spaces are white space; a zero-width space is not.
      {"a\u00a0\u00a0b\u3000c", "a b c", "a b c", ""},
      // Joiners stay: scripts and emoji sequences are written with them.
      {"\U0001F469\u200D\U0001F4BB", "\U0001F469\u200D\U0001F4BB", "\U0001F469\u200D\U0001F4BB", ""},
      {"ÜBER ΟΔΟΣ", "ÜBER ΟΔΟΣ", "über οδος", ""},
      {" \t\r\n ", "", "", empty},
      // Control characters and bidirectional controls are refused, wherever they sit.
      {std::string("a\0b", 3), "", "", control},
      {"red\x1b[31m", "", "", control},
      {"del\x7f", "", "", control},
      {"\u009b2J", "", "", control},
      {"txt.\u202Eexe", "", "", control},
      {"\u2067isolated\u2069", "", "", control},
      {"a\u200Fb", "", "", control},
      // Other format characters are typed and pasted: a flag written with tag
      // characters, a soft hyphen, a zero-width space.
      {"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F Trip",
       "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F Trip",
       "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F trip", ""},
      {"Donau\u00ADdampf", "Donau\u00ADdampf", "donau\u00ADdampf", ""},
      {"a\u200bb", "a\u200bb", "a\u200bb", ""},
      {"", "", "", empty},
      // Counted in characters: 120 two-byte letters pass, 121 fail.
      {repeat("é", 120), repeat("é", 120), repeat("é", 120), ""},
      {repeat("é", 121), "", "", too_long},
      // The limit applies after white space is folded.
      {"  " + repeat("x", 60) + "     " + repeat("y", 59) + "  ", repeat("x", 60) + " " + repeat("y", 59),
       repeat("x", 60) + " " + repeat("y", 59), ""},
  };
  for (const auto& c : cases) {
    auto got = normalize_folder_name(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(got->name, c.name) << c.text;
      EXPECT_EQ(got->normalized, c.normalized) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().kind(), ErrorKind::Msg);
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace bm::library
