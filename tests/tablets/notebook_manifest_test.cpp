// The notebook manifest: the writer's bytes exactly, a byte-for-byte round
// trip, and the reader's refusals (missing, repeated and mistyped members,
// trailing bytes) with the members it may do without.
#include "tablets/notebook_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace bm::tablets {
namespace {

// Two different letters make it visible in the expected text which hash went into which member.
// The reader does not insist on 64 characters: a test below reads a sourceHash of just "h".
const std::string kSha1(64, 'a');
const std::string kSha2(64, 'b');

// The second page holds the bare forms: no strokes hash, zero bytes and an empty template name.
// version and epub_sha are not set here, so the 1 and the null in the expected text come from the
// defaults.
NotebookManifest sample() {
  NotebookManifest m;
  m.document_id = "doc-1";
  m.source_hash = kSha1;
  m.file_type = "pdf";
  m.page_count = 2;
  m.page_order_known = true;
  m.pages = {ManifestPage{1, "p1", kSha2, 120, "Blank"}, ManifestPage{2, "p2", std::nullopt, 0, ""}};
  m.pdf_sha = kSha1;
  return m;
}

TEST(NotebookManifest, WriterBytesAndRoundTrip) {
  // Members come in a fixed order with two spaces of indent, and no newline follows the last
  // brace. An unset value is written as null, while the empty template stays "", so the two remain
  // distinct.
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"documentId\": \"doc-1\",\n"
      "  \"sourceHash\": \"" + kSha1 + "\",\n"
      "  \"fileType\": \"pdf\",\n"
      "  \"pageCount\": 2,\n"
      "  \"pageOrderKnown\": true,\n"
      "  \"pages\": [\n"
      "    {\n"
      "      \"pageNo\": 1,\n"
      "      \"pageId\": \"p1\",\n"
      "      \"strokesSha\": \"" + kSha2 + "\",\n"
      "      \"strokesBytes\": 120,\n"
      "      \"template\": \"Blank\"\n"
      "    },\n"
      "    {\n"
      "      \"pageNo\": 2,\n"
      "      \"pageId\": \"p2\",\n"
      "      \"strokesSha\": null,\n"
      "      \"strokesBytes\": 0,\n"
      "      \"template\": \"\"\n"
      "    }\n"
      "  ],\n"
      "  \"pdfSha\": \"" + kSha1 + "\",\n"
      "  \"epubSha\": null\n"
      "}";
  auto bytes = write_notebook_manifest(sample());
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, expected);
  auto back = parse_notebook_manifest(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample());
  // The second write has to give the same bytes, or storing a manifest that was only read would
  // change it.
  EXPECT_EQ(*write_notebook_manifest(*back), *bytes);

  // No pages: an empty array on one line.
  NotebookManifest empty;
  empty.document_id = "d";
  empty.source_hash = kSha1;
  auto none = write_notebook_manifest(empty);
  ASSERT_TRUE(none);
  EXPECT_NE(none->find("\"pages\": [],\n"), std::string::npos) << *none;
  // Unset members are written as null and read back as unset, so the record compares equal to the
  // one that was written.
  EXPECT_EQ(*parse_notebook_manifest(*none), empty);

  // Text that is not UTF-8 is a Json error, not a throw.
  NotebookManifest bad = empty;
  // The byte 0xff cannot occur anywhere in UTF-8, so this id cannot be written as JSON text.
  bad.document_id = "\xff";
  auto refused = write_notebook_manifest(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Json);
}

TEST(NotebookManifest, ReaderTakesAnyOrderAndOptionalMembers) {
  // The unnamed members are dropped, and the repeated x inside "extra" is no error, because only
  // repeats of named members are refused.
  auto m = parse_notebook_manifest(
      R"( {"pages":[{"strokesBytes":0,"pageId":"a","pageNo":1,"extra":{"x":1,"x":2}}],"pageOrderKnown":false,)"
      R"("pageCount":1,"sourceHash":"h","documentId":"d","version":7,"other":[1,2]} )");
  ASSERT_TRUE(m) << m.error().message();
  // The version is passed on as found; the reader does not hold it to the 1 that the writer test
  // expects.
  EXPECT_EQ(m->version, 7u);
  EXPECT_FALSE(m->file_type);
  EXPECT_FALSE(m->pdf_sha);
  EXPECT_FALSE(m->epub_sha);
  ASSERT_EQ(m->pages.size(), 1u);
  EXPECT_FALSE(m->pages[0].strokes_sha);
  // An absent template reads as unset, not as the empty string that the sample's second page
  // carries.
  EXPECT_FALSE(m->pages[0].template_name);
  EXPECT_FALSE(m->page_order_known);
}

TEST(NotebookManifest, ReaderRefusals) {
  const std::string page = R"({"pageNo":1,"pageId":"a","strokesBytes":0})";
  // Gives every required member except pages, so with("") is itself the missing pages case. The
  // text is pasted in as it stands and has to begin with a comma.
  auto with = [&](const std::string& members) {
    return R"({"version":1,"documentId":"d","sourceHash":"h","pageCount":1,"pageOrderKnown":true)" + members + "}";
  };
  struct Case {
    std::string text;
    std::string message;
  };
  // An empty message means that only the error kind is checked. The number 4294967296 is 2^32, one
  // past u32, and it is reported although that text lacks all the other members too. An array is
  // refused here, while the inq manifest has a positional form.
  const Case cases[] = {
      {with(""), "bad data: missing field `pages`"},
      {with(R"(,"pages":[{"pageNo":1,"strokesBytes":0}])"), "bad data: missing field `pageId`"},
      {with(R"(,"pages":[)" + page + R"(],"version":2)"), "bad data: duplicate field `version`"},
      {with(R"(,"pages":[{"pageNo":1,"pageId":"a","pageId":"b","strokesBytes":0}])"),
       "bad data: duplicate field `pageId`"},
      {with(R"(,"pages":[)" + page + R"(],"pdfSha":7)"), "bad data: invalid type: integer `7`, expected a string"},
      {with(R"(,"pages":[)" + page + "]") + " x", ""},
      {R"({"version":4294967296})", "bad data: invalid value: integer `4294967296`, expected u32"},
      {"[]", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto m = parse_notebook_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().kind(), ErrorKind::Json) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(m.error().message(), c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace bm::tablets
