// The hybrid search on a real archive: query terms and expressions, AND then
// OR, the fragment arm, identifier tiers, fusion, the search's own filter and
// scope, and queries made to break the SQL or the FTS expression.
#include "search/hybrid_search_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "search/dates.h"
#include "search/identifiers.h"
#include "search/query_terms.h"
#include "tests/search/search_archive.h"
#include "tests/store/store_test_util.h"

namespace bm::search {
namespace {

using testing::NoteSpec;
using testing::SearchArchive;

TEST(QueryTerms, SplitLowerCaseAndBounds) {
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "w" + std::to_string(i) + " ";
  struct Case {
    std::string query;
    std::vector<std::string> terms;
  };
  const std::vector<Case> cases = {
      {"Budget CUT!!", {"budget", "cut"}},
      {"  ", {}},
      {"!?\"*()", {}},
      {"re-run x.y_z", {"re", "run", "x", "y", "z"}},
      {"\u00C9COLE Stra\u00DFe", {"\u00E9cole", "stra\u00DFe"}},  // full mapping from U+00C0 on
      {"\u0130stanbul", {"i\u0307stanbul"}},                        // one character becomes two
      {"\u00A9 2026 x\u00B2", {"2026", "x\u00B2"}},                 // the sign ends words, the digit does not
      {"\u03A3\u039F\u03A3", {"\u03C3\u03BF\u03C3"}},
      {twenty, {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10", "w11", "w12",
                "w13", "w14", "w15"}},
      {std::string(100, 'A'), {std::string(64, 'a')}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_query_terms(c.query), c.terms) << c.query;
}

TEST(QueryTerms, MatchExpressionsQuoteEveryTerm) {
  std::vector<std::string> terms = {"budget", "cut"};
  EXPECT_EQ(build_match_query(terms, kAllTerms), "\"budget\" AND \"cut\"*");
  EXPECT_EQ(build_match_query(terms, kAnyTerm), "\"budget\" OR \"cut\"*");
  EXPECT_EQ(build_trigram_query(terms, kAllTerms), "\"budget\" AND \"cut\"");
  EXPECT_EQ(build_match_query({}, kAllTerms), std::nullopt);
  // Two-letter words feed the word arm only.
  EXPECT_EQ(build_trigram_query({"ab", "cd"}, kAllTerms), std::nullopt);
  EXPECT_EQ(build_trigram_query({"ab", "cde"}, kAnyTerm), "\"cde\"");
  EXPECT_EQ(quote_fts_term("a\"b"), "\"a\"\"b\"");
}

class HybridSearchTest : public SearchArchive {
 protected:
  Result<SearchOutcome> run(const std::string& query, const store::LibraryFilter& filter = {},
                            const SearchScope& scope = {}, bool any_term = false) {
    return hybrid_search(*db_, query, filter, scope, nullptr, 0.0, any_term);
  }

  static std::optional<uint64_t> arm_rank(const SearchOutcome& o, int64_t chunk, SearchArm arm) {
    for (const auto& h : o.hits)
      if (h.chunk_id == chunk)
        for (const auto& [a, r] : h.arm_ranks)
          if (a == arm) return r;
    return std::nullopt;
  }

  static std::vector<int64_t> arm_order(const SearchOutcome& o, SearchArm arm) {
    std::vector<std::pair<uint64_t, int64_t>> ranked;
    for (const auto& h : o.hits)
      for (const auto& [a, r] : h.arm_ranks)
        if (a == arm) ranked.emplace_back(r, h.chunk_id);
    std::sort(ranked.begin(), ranked.end());
    std::vector<int64_t> ids;
    for (const auto& [r, id] : ranked) ids.push_back(id);
    return ids;
  }
};

TEST_F(HybridSearchTest, EveryTermFirstThenAnyTerm) {
  int64_t budget = note({.id = "a"}, "the budget meeting ran long");
  int64_t cutting = note({.id = "b"}, "cutting the travel costs");
  auto either = run("Budget CUT!!");
  ASSERT_TRUE(either) << either.error().message();
  EXPECT_EQ(either->terms, (std::vector<std::string>{"budget", "cut"}));
  EXPECT_EQ(either->match_query, "\"budget\" OR \"cut\"*");
  auto either_ids = hit_ids(*either);
  std::set<int64_t> found(either_ids.begin(), either_ids.end());
  EXPECT_EQ(found, (std::set<int64_t>{budget, cutting}));

  // Once a chunk holds both (cut as a prefix), only it is found.
  int64_t both = note({.id = "c"}, "budget cuts were agreed");
  auto all = run("Budget CUT!!");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->match_query, "\"budget\" AND \"cut\"*");
  EXPECT_EQ(arm_order(*all, SearchArm::Text), std::vector<int64_t>{both});
  // The fragment arm joins the same way, without a prefix: "cut" is inside
  // "cutting" and "cuts", "budget" only in two of the chunks.
  EXPECT_EQ(arm_order(*all, SearchArm::Trigram), std::vector<int64_t>{both});

  // Question retrieval accepts any term from the start.
  auto any = run("Budget CUT!!", {}, {}, true);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->match_query, "\"budget\" OR \"cut\"*");
  EXPECT_EQ(any->hits.size(), 3u);
  EXPECT_EQ(any->hits[0].chunk_id, both);
}

// A number that closes an address, network, MAC address or date of the query
// is searched whole by the word arm; every other last term stays a prefix.
TEST_F(HybridSearchTest, NumberClosingAnIdentifierIsNoPrefix) {
  int64_t exact = note({.id = "a"},
                       "met 2024-10-11 at gateway 10.99.117.0/24 budget cut port 8080 db-23.example.net "
                       "00:1a:2b:3c:4d:5e fe80::1 notes 5");
  // Numbers that only start like the query's: no match for a whole number.
  int64_t longer = note({.id = "b"}, "gateway 10.99.117.05 and 10.99.117.0x on 2024-10-115");
  struct Case {
    std::string query;
    std::string match;
  };
  const std::vector<Case> cases = {
      {"10.99.117.0", R"("10" AND "99" AND "117" AND "0")"},
      {"gateway 10.99.117.0/24", R"("gateway" AND "10" AND "99" AND "117" AND "0" AND "24")"},
      {"met 2024-10-11!", R"("met" AND "2024" AND "10" AND "11")"},
      {"00:1a:2b:3c:4d:5e", R"("00" AND "1a" AND "2b" AND "3c" AND "4d" AND "5e")"},
      {"fe80::1", R"("fe80" AND "1")"},
      // Not closing an address or date: the last term stays a prefix.
      {"budget cu", R"("budget" AND "cu"*)"},
      {"10.99.117.0/24 notes", R"("10" AND "99" AND "117" AND "0" AND "24" AND "notes"*)"},
      {"port 8080", R"("port" AND "8080"*)"},
      {"db-23.example.net", R"("db" AND "23" AND "example" AND "net"*)"},
      {"notes 5", R"("notes" AND "5"*)"},
  };
  for (const auto& c : cases) {
    auto out = run(c.query);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->match_query, c.match) << c.query;
    EXPECT_EQ(arm_order(*out, SearchArm::Text), std::vector<int64_t>{exact}) << c.query;
  }
  // Without the identifier the same numbers are prefixes again, and the
  // longer ones match.
  auto prefix = run("gateway 117 0");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->match_query, R"("gateway" AND "117" AND "0"*)");
  auto ids = arm_order(*prefix, SearchArm::Text);
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()), (std::set<int64_t>{exact, longer}));
}

TEST_F(HybridSearchTest, FragmentArmFindsWordsInsideWords) {
  int64_t widgets = note({.id = "a"}, "ordered three widgets");
  note({.id = "b"}, "ab cd ef");
  auto inside = run("idget");
  ASSERT_TRUE(inside);
  ASSERT_EQ(inside->hits.size(), 1u);
  EXPECT_EQ(inside->hits[0].chunk_id, widgets);
  EXPECT_EQ(inside->hits[0].arm_ranks,
            (std::vector<std::pair<SearchArm, uint64_t>>{{SearchArm::Trigram, 1}}));

  // Words of one and two letters give the word arm only.
  auto short_words = run("ab cd");
  ASSERT_TRUE(short_words);
  ASSERT_EQ(short_words->hits.size(), 1u);
  EXPECT_EQ(short_words->hits[0].arm_ranks,
            (std::vector<std::pair<SearchArm, uint64_t>>{{SearchArm::Text, 1}}));
}

TEST_F(HybridSearchTest, IdentifierTiersExactBeforeOverlapAndLiteralBeforeRepaired) {
  // Every note's rows are written with it, so a repaired reading can be set.
  exec(fmt::format("DELETE FROM meta WHERE k = '{}'", kIdentifiersIndexedThroughKey));
  int64_t network = note({.id = "net"}, "gateway for 192.0.2.0/24 is ours");
  int64_t address = note({.id = "addr"}, "host 192.0.2.17 answered");
  note({.id = "other"}, "router 10.0.0.1 answered");
  int64_t v6_network = note({.id = "v6"}, "prefix 2001:db8::/32 routed");
  // The repaired reading is written first, so its id is the lower one.
  int64_t repaired = note({.id = "rep"}, "backup at 198.51.100.7 today");
  int64_t literal = note({.id = "lit"}, "backup at 198.51.100.7 tomorrow");
  exec(fmt::format("UPDATE chunk_identifiers SET confidence = 2 WHERE chunk_id = {}", repaired));

  struct Case {
    std::string query;
    std::vector<int64_t> identifier_order;
  };
  const std::vector<Case> cases = {
      {"192.0.2.0/24", {network, address}},   // a network finds the addresses inside it
      {"192.0.2.17", {address, network}},     // and an address the networks holding it
      {"198.51.100.7", {literal, repaired}},  // a literal reading before a repaired one
      {"192.0.0.0/16", {network, address}},   // a wider network holds both
      {"192.0.3.1", {}},                      // an address outside the network
      {"192.0.2.128/25", {network}},          // a narrower network inside a stored one
      {"2001:db8:1::5", {v6_network}},        // an IPv6 address in a stored network
      {"2001:db8:ff00::/40", {v6_network}},
      {"2001:db9::1", {}},
  };
  for (const auto& c : cases) {
    auto o = run(c.query);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(arm_order(*o, SearchArm::Identifier), c.identifier_order) << c.query;
  }
}

// A lexical arm ranks first and checks its filter on the best rows; it must
// answer exactly what the filter-driven query answers, ties included, whether
// few or most of the best rows pass.
TEST_F(HybridSearchTest, LexicalArmAnswersAsTheFilterDrivenQuery) {
  add_source("pl", "plaud");
  for (int i = 0; i < 480; ++i) {
    // Five wordings, so most rows tie with many others on bm25.
    std::string text = "alpha";
    for (int k = 0; k < i % 5; ++k) text += " beta alpha";
    note({.id = "n" + std::to_string(i), .source = i % 40 == 0 ? "pl" : "rec",
          .captured_at = 1'700'000'000'000 + i, .trashed = i % 7 == 0},
         text);
  }
  auto reference = [&](std::string_view table, std::string_view weights, const SearchFilterClause& clause,
                       int64_t limit) {
    auto lock = db_->lock();
    auto st = lock->prepare(fmt::format(
        "SELECT {0}.rowid FROM {0} JOIN chunks c ON c.id = {0}.rowid JOIN documents d ON d.id = "
        "c.doc_id JOIN sources s ON s.id = d.source_id WHERE {0} MATCH ?1 AND ({2}) ORDER BY "
        "bm25({0}{1}) LIMIT ?",
        table, weights, clause.sql));
    EXPECT_TRUE(st);
    st->bind(1, std::string("\"alpha\""));
    st->bind(store::bind_params(*st, clause.values, 2), limit);
    auto ids = read_chunk_ids(*st);
    EXPECT_TRUE(ids);
    return ids ? *ids : std::vector<int64_t>{};
  };
  store::LibraryFilter live, both, trashed, plaud, later;
  both.trash = store::TrashScope::Both;
  trashed.trash = store::TrashScope::Trashed;
  plaud.kinds = {store::SourceKind::Plaud};
  later.captured_after = 1'700'000'000'000 + 240;
  struct Case {
    const char* name;
    store::LibraryFilter filter;
  };
  const std::vector<Case> cases = {
      {"live", live}, {"both", both}, {"trashed", trashed}, {"plaud", plaud}, {"later", later}};
  for (const auto& c : cases) {
    auto clause = search_filter_clause(c.filter, {});
    for (int64_t limit : {int64_t{10}, int64_t{100}, int64_t{2000}}) {
      for (auto [table, weights] : {std::pair{"chunks_fts", ", 1, 2"}, std::pair{"chunks_tri", ""}}) {
        std::vector<int64_t> got;
        {
          auto lock = db_->lock();
          auto ranked = run_lexical_arm(*lock, table, weights, "\"alpha\"", clause, limit);
          ASSERT_TRUE(ranked) << ranked.error().message();
          got = std::move(*ranked);
        }
        auto want = reference(table, weights, clause, limit);
        EXPECT_FALSE(want.empty()) << c.name;
        EXPECT_EQ(got, want) << c.name << " " << table << " limit " << limit;
      }
    }
  }
}

// The identifier arm ranks its rows first and checks the filter on the best
// chunks; it must answer what the filter-driven query answers, tiers and ties
// included.
TEST_F(HybridSearchTest, IdentifierArmAnswersAsTheFilterDrivenQuery) {
  add_source("pl", "plaud");
  const int64_t day = days_from_civil(2026, 1, 28);
  // The notes from chunk 161 on name the day in their text (as a date, or as
  // a month and day whose year is inferred from the capture time); their rows
  // are above the identifier mark, made when the search runs.
  constexpr int64_t kMark = 160;
  std::vector<int64_t> chunks;
  for (int i = 0; i < 240; ++i)
    chunks.push_back(note({.id = "n" + std::to_string(i), .source = i % 9 == 0 ? "pl" : "rec",
                           .captured_at = 1'700'000'000'000 + i, .trashed = i % 7 == 0},
                          i < kMark ? "plain words" : i % 2 ? "due 1/28" : "on 2026-01-28"));
  exec(fmt::format("UPDATE meta SET v = '{}' WHERE k = '{}'", kMark, kIdentifiersIndexedThroughKey));
  // Written rows at every tier, some chunks with two, many chunks tied.
  for (size_t k = 0; k < kMark; ++k) {
    auto add = [&](int ord, int64_t epoch, int inferred, int confidence) {
      exec(fmt::format("INSERT INTO chunk_identifiers (chunk_id, ord, kind, text, norm, confidence, epoch_day, "
                       "month, day, year_inferred) VALUES ({}, {}, 'date', 'd', 'd', {}, {}, 1, 28, {})",
                       chunks[k], ord, confidence, epoch, inferred));
    };
    add(0, k % 3 == 0 ? day : day - 365, k % 3 == 0 ? 0 : 1, static_cast<int>(k % 2));
    if (k % 5 == 0) add(1, day, 0, 2);
  }
  auto ids = extract_identifiers("2026-01-28", std::nullopt);
  ASSERT_EQ(ids.size(), 1u);
  store::LibraryFilter live, both, trashed, plaud, later;
  both.trash = store::TrashScope::Both;
  trashed.trash = store::TrashScope::Trashed;
  plaud.kinds = {store::SourceKind::Plaud};
  later.captured_after = 1'700'000'000'000 + 120;
  for (const auto& [name, filter] : std::vector<std::pair<std::string, store::LibraryFilter>>{
           {"live", live}, {"both", both}, {"trashed", trashed}, {"plaud", plaud}, {"later", later}}) {
    auto clause = search_filter_clause(filter, {});
    auto lock = db_->lock();
    auto arm = run_identifier_arm(*lock, ids, clause);
    ASSERT_TRUE(arm && *arm) << name;
    auto st = lock->prepare(fmt::format(
        "SELECT i.chunk_id, MIN(i.confidence * 2 + (CASE WHEN i.epoch_day = ?1 THEN 0 ELSE 1 END)) AS tier "
        "FROM {} i JOIN chunks c ON c.id = i.chunk_id JOIN documents d ON d.id = c.doc_id "
        "JOIN sources s ON s.id = d.source_id WHERE (i.epoch_day = ?1 OR (i.year_inferred = 1 AND i.month = 1 "
        "AND i.day = 28)) AND ({}) GROUP BY i.chunk_id ORDER BY tier, i.chunk_id LIMIT {}",
        store::testing::kIdentifierRows, clause.sql, kArmDepth));
    ASSERT_TRUE(st) << st.error().message();
    st->bind(1, day);
    store::bind_params(*st, clause.values, 2);
    auto want = read_chunk_ids(*st);
    ASSERT_TRUE(want);
    EXPECT_FALSE(want->empty()) << name;
    EXPECT_EQ((*arm)->chunk_ids, *want) << name;
  }
}

// A new note's identifier rows are made when a search runs until the chunks
// above the identifier mark span 256 ids, then written together; a search
// finds the note either way, and a changed note by its new text only.
TEST_F(HybridSearchTest, IdentifiersAreFoundBeforeAndAfterTheyAreWritten) {
  const int64_t first = note({.id = "first"}, "router 192.0.2.17 rebooted");
  EXPECT_EQ(count("SELECT count(*) FROM chunk_identifiers"), 0);
  auto found = run("192.0.2.17");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(arm_order(*found, SearchArm::Identifier), std::vector<int64_t>{first});
  // The next chunk takes id 256.
  exec("INSERT INTO chunks (id, doc_id, seg_lo, seg_hi, text) VALUES (255, 'first', 90, 90, 'filler')");
  const int64_t second = note({.id = "second"}, "switch 192.0.2.17 too");
  ASSERT_EQ(second, 256);
  EXPECT_EQ(count("SELECT count(*) FROM chunk_identifiers WHERE norm = '192.0.2.17'"), 2);
  const int64_t third = note({.id = "third"}, "192.0.2.17 again");
  EXPECT_EQ(count("SELECT count(*) FROM chunk_identifiers WHERE chunk_id = " + std::to_string(third)), 0);

  found = run("192.0.2.17");
  ASSERT_TRUE(found) << found.error().message();
  auto order = arm_order(*found, SearchArm::Identifier);
  EXPECT_EQ(std::set<int64_t>(order.begin(), order.end()), (std::set<int64_t>{first, second, third}));

  // A changed note drops its rows, written or made.
  index("first", {"router rebooted"});
  index("third", {"nothing"});
  found = run("192.0.2.17");
  ASSERT_TRUE(found);
  EXPECT_EQ(arm_order(*found, SearchArm::Identifier), std::vector<int64_t>{second});
  index("third", {"now 192.0.2.17"});
  found = run("192.0.2.17");
  ASSERT_TRUE(found);
  order = arm_order(*found, SearchArm::Identifier);
  EXPECT_EQ(std::set<int64_t>(order.begin(), order.end()), (std::set<int64_t>{second, third}));
}

// A day named in thousands of chunks, few of them in the filter: the ranked
// rows fill the fetch without enough passing, so the filter-driven query runs,
// over both identifier tables.
TEST_F(HybridSearchTest, IdentifierArmFilterDrivenQueryReadsBothTables) {
  add_source("pl", "plaud");
  const int64_t day = days_from_civil(2026, 1, 28);
  add_note({.id = "bulk"});
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4200) "
       "INSERT INTO chunks (id, doc_id, seg_lo, seg_hi, text) SELECT i, 'bulk', i, i, 'filler' FROM n");
  exec(fmt::format("INSERT INTO chunk_identifiers (chunk_id, ord, kind, text, norm, epoch_day, month, day) "
                   "SELECT id, 0, 'date', 'd', 'd', {}, 1, 28 FROM chunks WHERE id <= 4100",
                   day));
  // One with its row written, two above the identifier mark, whose rows are
  // made from their text.
  std::vector<int64_t> wanted;
  for (const char* id : {"pl-a", "pl-b", "pl-c"}) {
    add_note({.id = id, .source = "pl"});
    const int64_t chunk = static_cast<int64_t>(4300 + wanted.size());
    exec(fmt::format("INSERT INTO chunks (id, doc_id, seg_lo, seg_hi, text, header) VALUES ({0}, '{1}', 0, 0, "
                     "'{2}', '')",
                     chunk, id, wanted.empty() ? "x" : "on 2026-01-28"));
    wanted.push_back(chunk);
  }
  exec(fmt::format("UPDATE meta SET v = '4300' WHERE k = '{}'", kIdentifiersIndexedThroughKey));
  exec(fmt::format("INSERT INTO chunk_identifiers (chunk_id, ord, kind, text, norm, epoch_day, month, day) VALUES "
                   "(4300, 0, 'date', 'd', 'd', {}, 1, 28)",
                   day));
  store::LibraryFilter plaud;
  plaud.kinds = {store::SourceKind::Plaud};
  auto lock = db_->lock();
  auto arm = run_identifier_arm(*lock, extract_identifiers("2026-01-28", std::nullopt),
                                search_filter_clause(plaud, {}));
  ASSERT_TRUE(arm && *arm) << (arm ? "" : arm.error().message());
  EXPECT_EQ((*arm)->chunk_ids, wanted);
}

TEST_F(HybridSearchTest, DatesWithAndWithoutYear) {
  auto day = [](int y) { return days_from_civil(y, 1, 28); };
  std::vector<int64_t> ids;
  for (const char* id : {"y2026", "y2025", "inferred", "other-day"}) ids.push_back(note({.id = id}, "plain words"));
  auto add = [&](int64_t chunk, int64_t epoch, int month, int dd, int inferred) {
    exec(fmt::format("INSERT INTO chunk_identifiers (chunk_id, ord, kind, text, norm, epoch_day, month, "
                     "day, year_inferred) VALUES ({}, 0, 'date', 'd', 'd', {}, {}, {}, {})",
                     chunk, epoch, month, dd, inferred));
  };
  add(ids[0], day(2026), 1, 28, 0);
  add(ids[1], day(2025), 1, 28, 0);
  add(ids[2], day(2024), 1, 28, 1);
  add(ids[3], day(2026) + 1, 1, 29, 0);

  auto found = [&](const std::string& q) {
    auto o = run(q);
    EXPECT_TRUE(o) << o.error().message();
    auto v = o ? arm_order(*o, SearchArm::Identifier) : std::vector<int64_t>{};
    return std::set<int64_t>(v.begin(), v.end());
  };
  EXPECT_EQ(found("January 28"), (std::set<int64_t>{ids[0], ids[1], ids[2]}));
  EXPECT_EQ(found("2026-01-28"), (std::set<int64_t>{ids[0], ids[2]}));
  // The exact day ranks before the row whose year was only inferred.
  auto exact = run("2026-01-28");
  ASSERT_TRUE(exact);
  EXPECT_EQ(arm_order(*exact, SearchArm::Identifier), (std::vector<int64_t>{ids[0], ids[2]}));
}

// Every identifier look-up reads its rows through an index: a query that no
// longer names an index's condition answers the same but reads every stored
// identifier, which only its plan shows.
TEST_F(HybridSearchTest, IdentifierLookUpsReadThroughAnIndex) {
  note({.id = "n"}, "router 192.0.2.17 in 10.1.0.0/16 at db.example.net on vlan 20 since 2026-01-28");
  auto lock = db_->lock();
  store::testing::StatementTrace trace(*lock, "chunk_identifiers");
  auto& statements = trace.statements;
  for (const char* query : {"192.0.2.17", "10.1.0.0/16", "db.example.net", "vlan 20", "2026-01-28", "1/28"}) {
    SCOPED_TRACE(query);
    auto ids = extract_identifiers(query, std::nullopt);
    ASSERT_FALSE(ids.empty());
    statements.clear();
    auto arm = run_identifier_arm(*lock, ids, search_filter_clause({}, {}));
    ASSERT_TRUE(arm && *arm);
    EXPECT_FALSE((*arm)->chunk_ids.empty());
    ASSERT_FALSE(statements.empty());
    for (const auto& sql : statements) {
      const std::string steps = store::testing::query_plan(*lock, sql);
      // The indexed table is read first; after it, the table of new chunks'
      // rows, which stays small and is read whole.
      const std::string indexed = steps.substr(0, steps.find("UNION ALL"));
      EXPECT_NE(indexed.find("SEARCH i USING"), std::string::npos) << steps;
      EXPECT_EQ(indexed.find("SCAN i"), std::string::npos) << steps;
    }
  }
}

TEST(Fusion, ReciprocalRankExamples) {
  using Ranks = std::vector<std::pair<SearchArm, uint64_t>>;
  auto filler = [](int64_t base) {
    std::vector<int64_t> v;
    for (int64_t i = 0; i < 99; ++i) v.push_back(base + i);
    return v;
  };
  // Chunk 1 first in two arms (2/61) beats chunk 2, 100th in all four (4/160).
  std::vector<ArmHits> arms;
  const SearchArm order[] = {SearchArm::Text, SearchArm::Trigram, SearchArm::Vector, SearchArm::Identifier};
  for (int a = 0; a < 4; ++a) {
    auto ids = filler(1000 * (a + 1));
    if (a < 2) ids[0] = 1;
    ids.push_back(2);
    arms.push_back({order[a], ids});
  }
  auto hits = fuse_arms(arms, {}, 0.0);
  auto pos = [&](int64_t id) {
    return std::find_if(hits.begin(), hits.end(), [&](const SearchHit& h) { return h.chunk_id == id; }) - hits.begin();
  };
  EXPECT_LT(pos(1), pos(2));
  EXPECT_EQ(hits[static_cast<size_t>(pos(1))].arm_ranks, (Ranks{{SearchArm::Text, 1}, {SearchArm::Trigram, 1}}));
  EXPECT_EQ(hits[static_cast<size_t>(pos(2))].arm_ranks.size(), 4u);
  for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].rank, i + 1);

  // Equal scores go by chunk id; a chunk listed twice in one arm counts once.
  auto ties = fuse_arms({{SearchArm::Text, {5, 5}}, {SearchArm::Trigram, {3}}}, {}, 0.0);
  ASSERT_EQ(ties.size(), 2u);
  EXPECT_EQ(ties[0].chunk_id, 3);
  EXPECT_EQ(ties[1].chunk_id, 5);
  EXPECT_EQ(ties[1].arm_ranks, (Ranks{{SearchArm::Text, 1}}));

  // With boost 12 a focus chunk at rank 2 scores 1/50, above 1/61; without a
  // boost the focus set changes nothing.
  std::vector<ArmHits> one = {{SearchArm::Text, {10, 11}}};
  EXPECT_EQ(fuse_arms(one, {11}, kFocusBoost)[0].chunk_id, 11);
  EXPECT_EQ(fuse_arms(one, {11}, 0.0)[0].chunk_id, 10);
  // At rank 13 the focus chunk (1/61) ties an unfocused first place and the id decides.
  std::vector<int64_t> thirteen;
  for (int64_t i = 0; i < 12; ++i) thirteen.push_back(100 + i);
  thirteen.push_back(7);
  auto tie = fuse_arms({{SearchArm::Text, {20}}, {SearchArm::Trigram, thirteen}}, {7}, kFocusBoost);
  EXPECT_EQ(tie[0].chunk_id, 7);
  EXPECT_EQ(tie[1].chunk_id, 20);
}

TEST_F(HybridSearchTest, FilterConditionsRestrictHitsButFoldersAndSummariesDoNot) {
  add_source("plaud", "plaud");
  add_source("fold", "local-folder", R"({"path":"/notes/"})");
  note({.id = "a", .modality = "audio", .captured_at = 1000, .starred = true}, "zephyr alpha");
  note({.id = "b", .source = "plaud", .modality = "ink", .captured_at = 2000}, "zephyr beta");
  note({.id = "c", .captured_at = 5000, .trashed = true}, "zephyr gamma");
  note({.id = "d", .source = "fold", .captured_at = 3000}, "zephyr delta");
  // Owned by the recorder, found on disk under the folder source's folder.
  note({.id = "e", .captured_at = 4000}, "zephyr epsilon");
  exec("INSERT INTO document_locations (path, doc_id, source_id, seen_at) VALUES ('/notes/e.txt', 'e', 'fold', 0)");
  exec("INSERT INTO tags (name, created_at) VALUES ('work', 0)");
  exec("INSERT INTO document_tags (doc_id, tag) VALUES ('a', 'work')");
  exec("INSERT INTO speaker_names (doc_id, label, name) VALUES ('a', 'SPEAKER_0', 'Ann')");

  using store::LibraryFilter;
  auto with = [](auto edit) {
    LibraryFilter f;
    edit(f);
    return f;
  };
  struct Case {
    std::string name;
    LibraryFilter filter;
    std::set<std::string> docs;
  };
  const std::set<std::string> live = {"a", "b", "d", "e"};
  const std::vector<Case> cases = {
      {"default keeps live notes", {}, live},
      {"trashed", with([](auto& f) { f.trash = store::TrashScope::Trashed; }), {"c"}},
      {"both", with([](auto& f) { f.trash = store::TrashScope::Both; }), {"a", "b", "c", "d", "e"}},
      {"kinds", with([](auto& f) { f.kinds = {store::SourceKind::Plaud}; }), {"b"}},
      {"own source only", with([](auto& f) { f.source_ids = {"fold"}; }), {"d"}},
      {"modalities", with([](auto& f) { f.modalities = {store::Modality::Ink}; }), {"b"}},
      {"tags", with([](auto& f) { f.tags = {"work"}; }), {"a"}},
      {"speakers", with([](auto& f) { f.speakers = {"Ann"}; }), {"a"}},
      {"captured range", with([](auto& f) { f.captured_after = 1500; f.captured_before = 3000; }), {"b", "d"}},
      {"arrived range", with([](auto& f) { f.arrived_after = 2000; f.arrived_before = 4000; }), {"b", "d"}},
      {"starred", with([](auto& f) { f.starred_only = true; }), {"a"}},
      {"statuses", with([](auto& f) { f.statuses = {store::DocumentStatus::Failed}; }), {}},
      {"folders do not narrow", with([](auto& f) { f.folder_ids = {"no-such-folder"}; }), live},
      {"summaries do not narrow", with([](auto& f) { f.has_summary = true; }), live},
  };
  for (const auto& c : cases) {
    auto rows = search("zephyr", c.filter);
    std::set<std::string> docs;
    for (const auto& r : rows) docs.insert(r["docId"].get<std::string>());
    EXPECT_EQ(docs, c.docs) << c.name;
  }
}

TEST_F(HybridSearchTest, ScopeKeepsEveryArmInsideTheDocument) {
  add_note({.id = "in"});
  auto inside = index("in", {"zephyr at 192.0.2.5", "nothing here"});
  note({.id = "out"}, "zephyr at 192.0.2.5 as well");
  SearchScope scope;
  scope.doc_id = "in";
  auto o = run("zephyr 192.0.2.5", {}, scope, true);
  ASSERT_TRUE(o) << o.error().message();
  ASSERT_FALSE(o->hits.empty());
  for (const auto& h : o->hits) EXPECT_EQ(h.chunk_id, inside[0]);
  EXPECT_TRUE(arm_rank(*o, inside[0], SearchArm::Identifier).has_value());
}

TEST_F(HybridSearchTest, QueriesCannotChangeTheSqlOrTheExpression) {
  int64_t budget = note({.id = "a"}, "budget review for 10.0.0.1");
  note({.id = "b"}, "unrelated words");
  std::string big;
  while (big.size() < 10 * 1024) big += "budget\" OR NEAR(a b) * ^col: -x AND NOT ' ; ";
  std::string many_addresses;
  for (int i = 0; i < 30; ++i) many_addresses += fmt::format("10.0.0.{} ", i);
  struct Case {
    std::string query;
    bool finds_budget;
  };
  const std::vector<Case> cases = {
      {"\"", false},
      {"budget\" OR \"x", true},
      {"NEAR(budget review)", true},
      {"text: budget", true},
      {"^budget -review", true},
      {"* AND OR NOT", false},
      {"'); DROP TABLE chunks; --", false},
      {std::string("budget\0review", 13), true},
      {"\xff\xfe budget \xc3", true},
      {"\u0345 budget", true},  // a letter the tokenizer drops: an empty phrase
      {big, true},
      {many_addresses, true},
      {"", false},
  };
  for (const auto& c : cases) {
    auto rows = search_command(*db_, c.query, std::nullopt, std::nullopt);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_TRUE(rows->is_array());
    auto ids = chunk_ids(*rows);
    EXPECT_EQ(std::find(ids.begin(), ids.end(), budget) != ids.end(), c.finds_budget) << c.query.substr(0, 40);
  }
  EXPECT_EQ(count("SELECT count(*) FROM chunks"), 2);
}

}  // namespace
}  // namespace bm::search

namespace bm::search {
namespace {

// Each tag-list size is a different SQL text; none of them may pile up in the
// connection's statement cache.
TEST_F(HybridSearchTest, VariedFiltersLeaveTheStatementCacheAsItWas) {
  note({.id = "a"}, "zephyr budget at 10.0.0.1");
  exec("INSERT INTO tags (name, created_at) VALUES ('t0', 0)");
  exec("INSERT INTO document_tags (doc_id, tag) VALUES ('a', 't0')");
  store::LibraryFilter filter;
  filter.tags = {"t0"};
  ASSERT_EQ(search("zephyr 10.0.0.1", filter).size(), 1u);
  size_t cached = db_->lock()->statement_cache_size();
  for (int size = 2; size <= 300; ++size) {
    filter.tags.push_back(fmt::format("t{}", size));
    auto o = run("zephyr 10.0.0.1", filter);
    ASSERT_TRUE(o) << o.error().message();
    ASSERT_EQ(o->hits.size(), 1u) << size;
  }
  EXPECT_EQ(db_->lock()->statement_cache_size(), cached);
}

}  // namespace
}  // namespace bm::search
