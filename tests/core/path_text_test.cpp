// The text form of paths on disk: the identity on UTF-8, a private-use
// character for each stray byte, the real characters of that block taken
// apart too, so that every path has a text of its own and its bytes come
// back from it.
#include "core/path_text.h"

#include <set>

#include <gtest/gtest.h>

#include "core/utf8.h"

namespace bm {
namespace {

TEST(LocationText, NamesEachPathExactly) {
  struct Case {
    std::string path, text, shown;
  } cases[] = {
      {"/home/me/Notes/a.txt", "/home/me/Notes/a.txt", "/home/me/Notes/a.txt"},
      {"/home/me/caf\xC3\xA9 \xF0\x9F\x8E\xA4.m4a", "/home/me/caf\xC3\xA9 \xF0\x9F\x8E\xA4.m4a",
       "/home/me/caf\xC3\xA9 \xF0\x9F\x8E\xA4.m4a"},
      // Latin-1 é is a stray byte 0xE9: U+EFE9.
      {"/w/r\xE9sum\xE9.txt", "/w/r\xEE\xBF\xA9sum\xEE\xBF\xA9.txt", "/w/r\xEF\xBF\xBDsum\xEF\xBF\xBD.txt"},
      {"/w/\x80\xFF", "/w/\xEE\xBE\x80\xEE\xBF\xBF", "/w/\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A cut sequence, an overlong form and a surrogate are stray bytes.
      {"/w/\xE3\x80x", "/w/\xEE\xBF\xA3\xEE\xBE\x80x", "/w/\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"/w/\xC0\xAF", "/w/\xEE\xBF\x80\xEE\xBE\xAF", "/w/\xEF\xBF\xBD\xEF\xBF\xBD"},
      // A name that really holds U+EFE9 is taken apart into its three bytes.
      {"/w/\xEE\xBF\xA9", "/w/\xEE\xBF\xAE\xEE\xBE\xBF\xEE\xBE\xA9", "/w/\xEE\xBF\xA9"},
  };
  std::set<std::string> texts;
  for (const Case& c : cases) {
    const std::string text = location_text(c.path);
    EXPECT_EQ(text, c.text) << c.path;
    EXPECT_TRUE(utf8_valid(text)) << c.path;
    EXPECT_EQ(location_path(text), c.path) << c.path;
    EXPECT_EQ(location_shown(text), c.shown) << c.path;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), std::size(cases));

  // Every pair of bytes after a folder: each path its own text, and back.
  std::set<std::string> all;
  for (int a = 0; a < 256; ++a)
    for (int b = 1; b < 256; ++b) {
      const std::string path = std::string("/w/") + static_cast<char>(a) + static_cast<char>(b);
      const std::string text = location_text(path);
      ASSERT_TRUE(text.starts_with("/w/")) << a << " " << b;
      ASSERT_EQ(location_path(text), path) << a << " " << b;
      all.insert(text);
    }
  EXPECT_EQ(all.size(), 256u * 255u);
}

}  // namespace
}  // namespace bm
