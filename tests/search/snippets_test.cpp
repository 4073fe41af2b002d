// Excerpts and the search command's answer: FTS5 excerpts with marks, the
// fallback window, HTML escaping before marking, mark characters in stored
// text, the default filter and the answer items.
#include "search/snippets.h"

#include <gtest/gtest.h>

#include "search/search_command.h"
#include "tests/search/search_archive.h"

namespace bm::search {
namespace {

using testing::NoteSpec;
using testing::SearchArchive;

const std::string kEllipsis = "\u2026";

TEST(Snippets, HtmlEscape) {
  EXPECT_EQ(html_escape(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(html_escape("plain \u00E9t\u00E9"), "plain \u00E9t\u00E9");
}

TEST(Snippets, FallbackWindow) {
  auto filler = [](size_t n) { return std::string(n, 'x'); };
  std::string early = filler(10) + "TERM" + filler(486);  // 500 characters
  std::string late = filler(54) + "term" + filler(200);
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> terms;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"term at 10: no leading ellipsis, cut at 160", early, {"term"},
       filler(10) + "<mark>TERM</mark>" + filler(146) + kEllipsis},
      {"term at 54: starts at character 1", late, {"term"},
       kEllipsis + filler(53) + "<mark>term</mark>" + filler(103) + kEllipsis},
      {"earliest term wins", "beta then alpha", {"alpha", "beta"}, "<mark>beta</mark> then alpha"},
      {"no term: the beginning", filler(170), {"absent"}, filler(160) + kEllipsis},
      {"short text without a term", "a < b", {"zzz"}, "a &lt; b"},
      {"escaped around the mark", "x&y <Budget>", {"budget"}, "x&amp;y &lt;<mark>Budget</mark>&gt;"},
      {"characters, not bytes", "\u00E9\u00E9 caf\u00E9 ok", {"caf\u00E9"},
       "\u00E9\u00E9 <mark>caf\u00E9</mark> ok"},
      {"stored marks are dropped", "\uE000evil\uE001 note", {"note"}, "evil <mark>note</mark>"},
  };
  for (const auto& c : cases) EXPECT_EQ(fallback_snippet(c.text, c.terms), c.expected) << c.name;
}

class SearchCommandTest : public SearchArchive {};

TEST_F(SearchCommandTest, AnswerItemsMarkTermsAndEscapeHtml) {
  add_note({.id = "doc", .modality = "audio", .captured_at = 1234, .title = "Weekly"});
  exec("INSERT INTO segments (doc_id, ord, t_start_ms, t_end_ms, speaker, text) VALUES "
       "('doc', 0, 500, 900, 'SPEAKER_1', 'x')");
  exec("INSERT INTO speaker_names (doc_id, label, name) VALUES ('doc', 'SPEAKER_1', 'Ann')");
  auto ids = index("doc", {"Tom & Jerry <b>budget</b> review"});
  ASSERT_EQ(ids.size(), 1u);

  auto rows = search("budget");
  ASSERT_EQ(rows.size(), 1u);
  Json expected = Json::parse(fmt::format(
      R"({{"chunkId":{},"docId":"doc","title":"Weekly","sourceKind":"recorder","modality":"audio",)"
      R"("capturedAt":1234,"snippet":"Tom &amp; Jerry &lt;b&gt;<mark>budget</mark>&lt;/b&gt; review",)"
      R"("speaker":"Ann","tStartMs":500,"pageLo":null,"rank":1,"arms":["bm25","trigram"]}})",
      ids[0]));
  EXPECT_EQ(rows[0], expected);
  EXPECT_EQ(rows[0].dump(), expected.dump());  // keys in this order
}

TEST_F(SearchCommandTest, StoredMarkCharactersCannotAddMarks) {
  note({.id = "a"}, "\uE000<script>\uE001 budget plans");
  auto rows = search("budget");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["snippet"], "&lt;script&gt; <mark>budget</mark> plans");
}

TEST_F(SearchCommandTest, FragmentOnlyHitGetsTheFallbackExcerpt) {
  note({.id = "a"}, "we ordered three widgets from the shop");
  auto rows = search("idget");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["snippet"], "we ordered three w<mark>idget</mark>s from the shop");
  EXPECT_EQ(rows[0]["arms"], Json::parse(R"(["trigram"])"));
}

TEST_F(SearchCommandTest, LimitsFiltersAndTrash) {
  for (int i = 0; i < 5; ++i) note({.id = "n" + std::to_string(i)}, "zephyr " + std::to_string(i));
  note({.id = "gone", .trashed = true}, "zephyr trashed");
  EXPECT_EQ(search("zephyr").size(), 5u);  // no filter: live notes only
  EXPECT_EQ(search("zephyr", std::nullopt, 2).size(), 2u);
  EXPECT_EQ(search("zephyr", std::nullopt, 0), Json::array());
  EXPECT_EQ(search("nothing matches this"), Json::array());
  // A null filter argument reads as no filter.
  auto null_filter = store::read_library_filter(Json(nullptr));
  ASSERT_TRUE(null_filter);
  EXPECT_EQ(search("zephyr", *null_filter).size(), 5u);
  store::LibraryFilter trashed;
  trashed.trash = store::TrashScope::Trashed;
  auto rows = search("zephyr", trashed);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["docId"], "gone");
}

TEST_F(SearchCommandTest, InstalledEmbedderAddsTheMeaningArm) {
  int64_t id = note({.id = "a"}, "alpha report");
  auto e = std::make_shared<testing::HashedEmbedder>();
  embed_all(*e);
  EXPECT_EQ(search("alpha")[0]["arms"], Json::parse(R"(["bm25","trigram"])"));
  install_embedder(ActiveLocal{"hashed-words"}, e);
  auto rows = search("alpha");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["chunkId"], id);
  EXPECT_EQ(rows[0]["arms"], Json::parse(R"(["bm25","trigram","vector"])"));
  EXPECT_EQ(e->query_calls, 1);
}

}  // namespace
}  // namespace bm::search
