// Template expansion gives safe relative paths that never leave the
// destination, cut at 120 bytes on a character boundary; a taken name steps
// to " (2)" up to " (999)" and then gives up with the folder named.
#include "export/file_names.h"

#include <set>

#include "tests/export/export_fixture.h"

namespace bm::export_ {
namespace {

TEST(FileNames, SanitizeAndTitle) {
  EXPECT_EQ(sanitize_name_part("a\"*/:<>?\\|b\x01"), "a---------b-");
  EXPECT_EQ(sanitize_name_part("  .. hidden. . "), "hidden.");
  EXPECT_EQ(title_for_file_name(" . . "), "Untitled");
  EXPECT_EQ(title_for_file_name(std::string(200, 'a')), std::string(120, 'a'));
  // 119 ASCII bytes then a two-byte character: the character does not fit.
  std::string cut(119, 'a');
  cut += "\xC3\xA9zz";
  EXPECT_EQ(title_for_file_name(cut), std::string(119, 'a'));
}

TEST(FileNames, RenderTemplateTable) {
  TemplateValues v{"2026-01-05", "Q3: plan/review", "Plaud"};
  struct Case {
    const char* tmpl;
    ExportFormat format;
    const char* out;
  } cases[] = {
      {"{source}/{date} {title}", ExportFormat::Markdown, "Plaud/2026-01-05 Q3- plan-review.md"},
      {"{title}", ExportFormat::Srt, "Q3- plan-review.srt"},
      {"", ExportFormat::Markdown, "Untitled.md"},
      {"{Title}", ExportFormat::Markdown, "{Title}.md"},
      {"{date", ExportFormat::Text, "{date.txt"},
      {"../{title}", ExportFormat::Json, "Q3- plan-review.json"},
      {"./../../{source}//./{title}", ExportFormat::Vtt, "Plaud/Q3- plan-review.vtt"},
      {"{source}/..", ExportFormat::Markdown, "Plaud.md"},
      {"a/{nope}/b", ExportFormat::Markdown, "a/{nope}/b.md"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render_name_template(c.tmpl, v, c.format), c.out) << c.tmpl;
  // A title of dots only falls back to Untitled.
  EXPECT_EQ(render_name_template("{title}", {"d", "...", "s"}, ExportFormat::Markdown),
            "Untitled.md");
}

TEST(FileNames, ChoosingStepsAroundTakenNames) {
  std::set<std::string> taken = {"/d/Plaud/x.md", "/d/Plaud/x (2).md"};
  std::vector<std::string> asked;
  auto test = [&](const std::string& p) -> Result<bool> {
    asked.push_back(p);
    return taken.count(p) > 0;
  };
  auto p = choose_new_path("/d", "Plaud/x.md", test);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/d/Plaud/x (3).md");
  EXPECT_EQ(asked.size(), 3u);

  auto all = [](const std::string&) -> Result<bool> { return true; };
  asked.clear();
  int asks = 0;
  auto counting = [&](const std::string& s) -> Result<bool> {
    ++asks;
    return all(s);
  };
  auto full = choose_new_path("/d", "x.md", counting);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "a thousand files in /d already answer to that name");
  EXPECT_EQ(asks, 999);  // the plain name and 2 to 999

  auto failing = [](const std::string&) -> Result<bool> { return fail(AppError::db("boom")); };
  EXPECT_EQ(choose_new_path("/d", "x.md", failing).error().message(), "database: boom");
}

}  // namespace
}  // namespace bm::export_
