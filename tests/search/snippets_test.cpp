// Excerpts and the search command's answer: FTS5 excerpts with marks, the
// fallback window, HTML escaping before marking, mark characters in stored
// text, the default filter and the answer items.
#include "search/snippets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/text.h"
#include "jobs/worker_stop.h"
#include "search/chunk.h"
#include "search/hybrid_search.h"
#include "search/vector_arm.h"
#include "store/archive_mark.h"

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

// The chunker writes a word hyphenated at a line's end whole beside its
// printed pieces; an excerpt shows the pieces alone, and marks them where the
// joined word matched.
TEST(Snippets, AJoinedWordIsShownAsItsPrintedPieces) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> terms;
    store::Modality modality;
    std::string expected;
  };
  using store::Modality;
  const std::vector<Case> cases = {
      {"the joined word matched", "kept meticu- meticulously\nlously by him", {"meticulously"}, Modality::Text,
       "kept <mark>meticu</mark>-\n<mark>lously</mark> by him"},
      {"another word matched", "kept meticu- meticulously\nlously by him", {"him"}, Modality::Text,
       "kept meticu-\nlously by <mark>him</mark>"},
      {"no term", "kept meticu- meticulously\nlously by him", {"zzz"}, Modality::Text, "kept meticu-\nlously by him"},
      {"over a page's number", "kept meticu- meticulously.\n\n1\nlously. Then", {"meticulously"}, Modality::Ink,
       "kept <mark>meticu</mark>-\n\n1\n<mark>lously</mark>. Then"},
      {"the rest in the next chunk", "kept meticu- meticulously", {"meticulously"}, Modality::Ink,
       "kept <mark>meticu</mark>-"},
      {"a compound's own hyphen", "the well- wellknown\nknown way", {"known"}, Modality::Text,
       "the well-\n<mark>known</mark> way"},
      {"a word that is not the pieces joined", "the well- wellknown\nthings", {"things"}, Modality::Text,
       "the well- wellknown\n<mark>things</mark>"},
      {"a transcript is never hyphenated by a printer", "a meticu- meticulously", {"meticulously"}, Modality::Audio,
       "a meticu- <mark>meticulously</mark>"},
  };
  for (const auto& c : cases) EXPECT_EQ(fallback_snippet(c.text, c.terms, c.modality), c.expected) << c.name;
}

class SearchCommandTest : public SearchArchive {};

// Through the chunker and the word table's excerpts: the joined word is not
// shown beside its pieces, whichever word the search found.
TEST_F(SearchCommandTest, ExcerptsShowAHyphenatedWordAsPrinted) {
  add_note({.id = "page", .modality = "ink"});
  ChunkDocument doc{.id = "page", .title = "Minutes", .modality = store::Modality::Ink};
  std::vector<ChunkSegment> lines;
  for (std::string text : {"The clerk kept the minutes meticu-", "1", "lously and filed them."}) {
    ChunkSegment line;
    line.ord = static_cast<int64_t>(lines.size());
    line.page_no = 1;
    line.text = text;
    lines.push_back(line);
  }
  auto chunks = chunk_document(doc, lines, {});
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_NE(chunks[0].text.find("meticulously"), std::string::npos) << chunks[0].text;
  {
    auto lock = db_->lock();
    ASSERT_TRUE(index_document(*lock, "page", chunks));
  }
  const std::pair<std::string, std::string> cases[] = {
      {"meticulously", "The clerk kept the minutes <mark>meticu</mark>-\n1\n<mark>lously</mark> and filed them."},
      {"filed", "The clerk kept the minutes meticu-\n1\nlously and <mark>filed</mark> them."},
  };
  for (const auto& [query, snippet] : cases) {
    auto rows = snippet_search(*db_, query, store::LibraryFilter{}, kDefaultSearchLimit, nullptr);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u) << query;
    EXPECT_EQ((*rows)[0].snippet, snippet) << query;
  }
}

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

// The excerpts are made from a scratch copy of the kept rows, not from the
// word table: for every query of the table the marked excerpt of each row must
// be the one snippet() gives on the word table itself for the same match
// expression, and a row that expression does not match there keeps the
// fallback excerpt. The notes cover what could make the copy differ: a word
// only in the header, diacritics only the table's tokenizer options fold, a
// long text whose best window is chosen, prefixes, the any-term rerun and
// addresses and dates split into numbers.
TEST_F(SearchCommandTest, ExcerptsAreTheWordTablesOwn) {
  const std::string long_text =
      "Opening remarks about the weather. The budget review went long. Numbers were read out, "
      "the budget was cut by a tenth and the cut was noted. Then lunch. Afterwards the review of "
      "the budget continued with questions about travel, and the budget stood.";
  struct NoteText {
    std::string id, text, header;
  };
  const std::vector<NoteText> notes = {
      {"a", "Tom & Jerry <b>budget</b> review", "note-000001 \u00B7 2021-01-07 \u00B7 Folder"},
      {"b", long_text, "note-000002 \u00B7 2021-01-08 \u00B7 Folder"},
      {"c", "Nh\u1EA5n the caf\u00E9 button, then CAFE again", "note-000003 \u00B7 2021-01-07 \u00B7 Folder"},
      {"d", "gateway 10.99.117.0/24 moved; 10.99.117.5 answers on port 8080", "note-000004 \u00B7 Lab"},
      {"e", "met on 2021-01-07 to plan the budgets", "note-000005 \u00B7 2021-01-07 \u00B7 Folder"},
      {"f", "nothing about money here", "note-000006 \u00B7 budget notes"},
  };
  std::map<std::string, std::string> text_of;
  for (const auto& n : notes) {
    text_of[n.id] = n.text;
    add_note({.id = n.id});
    Chunk c;
    c.doc_id = n.id;
    c.text = n.text;
    c.header = n.header;
    auto lock = db_->lock();
    ASSERT_TRUE(index_document(*lock, n.id, {c}));
  }

  const std::vector<std::string> queries = {
      "budget",      "bud",        "Budget CUT!!", "budget zebra", "folder", "nhan", "cafe",
      "10.99.117.0", "10.99.117.0/24", "2021-01-07", "review 0",   "notes budget", "the",
  };
  size_t compared = 0;
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    auto outcome = hybrid_search(*db_, q, store::LibraryFilter{}, SearchScope{}, nullptr, 0.0, false);
    ASSERT_TRUE(outcome) << outcome.error().message();
    auto rows = snippet_search(*db_, q, store::LibraryFilter{}, kDefaultSearchLimit, nullptr);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), std::min<size_t>(outcome->hits.size(), kDefaultSearchLimit));

    std::map<int64_t, std::string> reference;
    if (outcome->match_query) {
      auto lock = db_->lock();
      auto st = lock->prepare(
          "SELECT rowid, snippet(chunks_fts, 0, char(57344), char(57345), '\u2026', 14) FROM chunks_fts "
          "WHERE chunks_fts MATCH ?1");
      ASSERT_TRUE(st);
      st->bind(1, *outcome->match_query);
      while (*st->step()) {
        std::string marked = html_escape(st->col_text(1));
        marked = replace_all(marked, "\uE000", "<mark>");
        reference[st->col_i64(0)] = replace_all(marked, "\uE001", "</mark>");
      }
    }
    for (const auto& row : *rows) {
      auto it = reference.find(row.chunk_id);
      if (it == reference.end()) {
        EXPECT_EQ(row.snippet, fallback_snippet(text_of.at(row.doc_id), outcome->terms)) << row.doc_id;
        continue;
      }
      EXPECT_EQ(row.snippet, it->second) << row.doc_id;
      ++compared;
    }
  }
  // Most rows of the table have an excerpt of the word table to compare with.
  EXPECT_GE(compared, 25u);
}

// The index sweep tells a still archive by the connection's change count:
// making excerpts, or the identifier arm's rows of notes not yet in its
// table, must not move it.
TEST_F(SearchCommandTest, SearchesLeaveTheArchiveMark) {
  note({.id = "a"}, "budget review for 10.0.0.1");
  auto mark = [&] {
    auto lock = db_->lock();
    auto m = store::archive_mark(*lock);
    EXPECT_TRUE(m);
    return m.value_or(store::ArchiveMark{});
  };
  const auto before = mark();
  // The first search writes the connection's own rows of the note's address.
  ASSERT_EQ(search("budget 10.0.0.1").size(), 1u);
  ASSERT_EQ(store::testing::count_rows(*db_->lock(), "SELECT count(*) FROM temp.unindexed_identifiers"), 1);
  ASSERT_EQ(search("budget 10.0.0.1").size(), 1u);
  ASSERT_EQ(search("rev")[0]["snippet"], "budget <mark>review</mark> for 10.0.0.1");
  EXPECT_EQ(mark(), before);
}

// The fragment arm's connection and the excerpt table are kept from one
// search to the next: later searches must read the archive as it is then,
// and each search's excerpts come from its own rows only.
TEST_F(SearchCommandTest, KeptConnectionsFollowTheArchive) {
  note({.id = "a"}, "we ordered three widgets from the shop");
  auto snippets = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& row : search(query)) out.push_back(row["snippet"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  using Texts = std::vector<std::string>;
  EXPECT_EQ(snippets("idget"), Texts{"we ordered three w<mark>idget</mark>s from the shop"});
  EXPECT_EQ(snippets("widgets"), Texts{"we ordered three <mark>widgets</mark> from the shop"});
  note({.id = "b"}, "two more widgets arrived");
  index("a", {"we ordered four gadgets and widgets"});
  EXPECT_EQ(snippets("idget"),
            (Texts{"two more w<mark>idget</mark>s arrived", "we ordered four gadgets and w<mark>idget</mark>s"}));
  EXPECT_EQ(snippets("widgets"),
            (Texts{"two more <mark>widgets</mark> arrived", "we ordered four gadgets and <mark>widgets</mark>"}));
  EXPECT_EQ(snippets("gadgets"), Texts{"we ordered four <mark>gadgets</mark> and widgets"});
  EXPECT_EQ(db_->lock().side_readers().size(), 1u);
}

TEST_F(SearchCommandTest, AQuestionInCommonWordsFindsTheNotesOfItsRareWord) {
  // Enough notes that scoring every one holding "the" would cost something.
  std::vector<std::string> texts;
  for (int i = 0; i < 1500; ++i) texts.push_back("the note " + std::to_string(i) + (i % 3 ? " and the rest" : ""));
  add_note({.id = "many"});
  index("many", texts);
  std::vector<int64_t> budget;
  for (int i = 0; i < 4; ++i)
    budget.push_back(note({.id = "b" + std::to_string(i)}, "the budget for the year " + std::to_string(i)));
  // No note holds every word, so any word will do; the notes holding only
  // "the" or "note" were ranked (by next to nothing) before.
  for (const std::string query : {"what about the budget", "the note on the budget"}) {
    SCOPED_TRACE(query);
    auto ids = chunk_ids(search(query, std::nullopt, 30));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, budget);
  }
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

// Over a copy long enough that its scan runs beside the hydrating of the
// text arms' first rows, the page is still the fused order whole: the rows
// hydrated ahead and those only the meaning arm found are all there, in
// order, each with its own passage and excerpt.
TEST_F(SearchCommandTest, APageHydratedBesideALongScanIsTheFusedPage) {
  const auto e = std::make_shared<testing::HashedEmbedder>();
  const size_t notes = kLongScanRows + 500;
  {
    auto lock = db_->lock();
    auto tx = lock->begin();
    ASSERT_TRUE(tx);
    auto doc = lock->prepare(
        "INSERT INTO documents (id, source_id, title, modality, status, captured_at, created_at, updated_at) "
        "VALUES (?1, 'rec', ?2, 'text', 'ready', 0, 0, 0)");
    ASSERT_TRUE(doc);
    IndexBatch batch;
    std::vector<std::string> texts;
    auto flush = [&] {
      auto ids = batch.flush(*lock);
      ASSERT_TRUE(ids) << ids.error().message();
      for (size_t i = 0; i < ids->size(); ++i)
        ASSERT_TRUE(store_chunk_vector(*lock, (*ids)[i].at(0), e->embed(texts[i]), 384));
      texts.clear();
    };
    for (size_t i = 0; i < notes; ++i) {
      const std::string id = fmt::format("n{}", i);
      texts.push_back(fmt::format("alpha w{} w{} v{}", i % 13, i % 29, i));
      doc->reset();
      doc->bind_all(id, "Note " + id);
      ASSERT_TRUE(doc->run()) << lock->errmsg();
      Chunk c;
      c.doc_id = id;
      c.text = texts.back();
      ASSERT_TRUE(batch.add(*lock, id, {c}, {}));
      if (texts.size() == 1000) flush();
    }
    flush();
    ASSERT_TRUE(tx->commit());
  }
  claim_index_for(*e);
  install_embedder(ActiveLocal{"hashed-words"}, e);
  // The copy is read ahead, as the program does while idle: until then a
  // search this large answers through vec0's own query, with no scan.
  jobs::WorkerStop stop;
  read_vectors_ahead(*db_, stop);
  // Few notes hold every word, so most of the page is the meaning arm's.
  const std::string query = "w9 w13 v100";

  // The text arms' own order is what the caller is given ahead of the scan.
  auto text_only = hybrid_search(*db_, query, {}, {}, nullptr, 0.0, false);
  auto plain = hybrid_search(*db_, query, {}, {}, e, 0.0, false);
  ASSERT_TRUE(text_only && plain);
  std::vector<std::vector<SearchHit>> given;
  auto record = [&](const store::ArchiveLock&, const SearchOutcome& o) -> Status {
    given.push_back(o.hits);
    return {};
  };
  auto both = hybrid_search(*db_, query, {}, {}, e, 0.0, false, record, record);
  ASSERT_TRUE(both);
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[0], text_only->hits);
  EXPECT_EQ(given[1], plain->hits);
  EXPECT_EQ(both->hits, plain->hits);

  const size_t limit = 30;
  auto rows = search(query, std::nullopt, limit);
  ASSERT_EQ(rows.size(), limit);
  size_t meaning_only = 0;
  for (size_t i = 0; i < limit; ++i) {
    const auto& hit = plain->hits[i];
    EXPECT_EQ(rows[i]["chunkId"], hit.chunk_id) << i;
    const auto doc = rows[i]["docId"].get<std::string>();
    EXPECT_EQ(rows[i]["title"], "Note " + doc) << i;
    const size_t n = std::stoul(doc.substr(1));
    const std::string snippet = rows[i]["snippet"];
    EXPECT_NE(snippet.find(fmt::format("v{}", n)), std::string::npos) << i << ": " << snippet;
    EXPECT_NE(snippet.find("<mark>"), std::string::npos) << i << ": " << snippet;
    if (rows[i]["arms"] == Json::parse(R"(["vector"])")) ++meaning_only;
  }
  EXPECT_GT(meaning_only, 0u);
}

}  // namespace
}  // namespace bm::search
