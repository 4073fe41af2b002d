// bm25 in one pass. FTS5's bm25 weighs each phrase by its IDF, and to learn a
// phrase's row count it runs the phrase once more over the whole table before
// the first row is scored: on a common word or fragment at 100,000 notes that
// second walk of the position lists is a third of the ranking or more. When
// every matched row holds one of the phrases and every row that holds one
// matches (one phrase, or phrases joined by OR), the counts are the counts of
// the matched rows that hold each phrase. An auxiliary function hands out, per
// row, what bm25 reads of it (the weighted phrase frequencies, the row's token
// count, the table's totals) into a collector of the call, so that nothing
// but an empty row travels back through the statement per match; the scores are
// then made here with bm25's own arithmetic, in its order of operations, so
// they are the same doubles.
//
// A phrase in half the rows or more (a word such as "the") gets bm25's
// floor IDF, 1e-6: it cannot move a row holding a rarer phrase below one
// without. Scoring every row it matches was most of a question's search
// (75-115 ms at 100,000 notes), so the rows scored are the rarer phrases'
// (see rank_by_bm25 in the header). The row counts that tell such a phrase
// are read once per state of the archive: counting "the" walks its whole
// position list, and did so on every search.
#include "search/fts_rank.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include "search/search_filter_clause.h"

namespace bm::search {

namespace {

constexpr const char* kInputsFunction = "bm_bm25_inputs";

// What bm25 reads of the table and of each matched row, gathered by the
// auxiliary function into the statement's collector (bound as a pointer):
// the table's row and token totals, and per row its id, its token count and
// per phrase its weighted frequency; and per phrase how many rows hold it.
struct Collected {
  int64_t rows = 0;
  int64_t tokens = 0;
  size_t phrases = 0;
  std::vector<int64_t> ids;
  std::vector<int64_t> row_tokens;
  std::vector<double> frequencies;  // phrases per row
  std::vector<int64_t> holding;     // rows holding each phrase
};

constexpr const char* kCollectorType = "bm_bm25_collector";

// Arguments: the collector, then the column weights as bm25 takes them.
void collect_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_values,
                      sqlite3_value** values) {
  auto* out = n_values > 0 ? static_cast<Collected*>(sqlite3_value_pointer(values[0], kCollectorType)) : nullptr;
  if (!out) {
    sqlite3_result_error(ctx, "the ranking has no collector", -1);
    return;
  }
  const int weights = n_values - 1;
  sqlite3_value** weight = values + 1;
  const auto phrases = static_cast<size_t>(std::max(api->xPhraseCount(fts), 0));
  int rc = SQLITE_OK;
  if (out->ids.empty()) {
    sqlite3_int64 rows = 0, tokens = 0;
    rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    out->rows = rows;
    out->tokens = tokens;
    out->phrases = phrases;
    out->holding.assign(phrases, 0);
  }
  // The search's expressions hold at most 16 phrases.
  if (rc == SQLITE_OK && (phrases != out->phrases || phrases > 64)) rc = SQLITE_ERROR;
  const size_t first = out->frequencies.size();
  out->frequencies.resize(first + phrases, 0.0);
  double* frequency = out->frequencies.data() + first;
  int instances = 0;
  uint64_t held = 0;  // the phrases the row holds
  if (rc == SQLITE_OK) rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc != SQLITE_OK || phrase < 0 || static_cast<size_t>(phrase) >= phrases) break;
    // The weight of the column, as bm25 reads its arguments.
    frequency[phrase] += (weights > column) ? sqlite3_value_double(weight[column]) : 1.0;
    held |= uint64_t{1} << phrase;
  }
  int row_tokens = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &row_tokens);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  for (size_t i = 0; i < phrases; ++i)
    if (held >> i & 1) ++out->holding[i];
  out->ids.push_back(api->xRowid(fts));
  out->row_tokens.push_back(row_tokens);
  sqlite3_result_null(ctx);
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

constexpr const char* kRowCountFunction = "bm_fts_row_count";

// The table's row count, as bm25 reads it.
void row_count_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_int64 rows = 0;
  const int rc = api->xRowCount(fts, &rows);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_int64(ctx, rows);
}

// A statement using one of this file's auxiliary functions; they are added
// to the connection the first time one is missing there.
Result<store::Statement> with_functions(store::Connection& conn, const std::string& sql) {
  auto st = conn.cached(sql);
  if (st) return st;
  fts5_api* api = fts5_of(conn.raw());
  if (!api || api->xCreateFunction(api, kInputsFunction, nullptr, collect_function, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, kRowCountFunction, nullptr, row_count_function, nullptr) != SQLITE_OK)
    return st;
  return conn.cached(sql);
}

// The one statement that runs the collector over every matched row, or over
// the newest `?3` of them when `newest` is set.
Result<store::Statement> collect_statement(store::Connection& conn, std::string_view table,
                                           std::string_view weights, bool newest) {
  // FTS5 refuses its auxiliary functions inside an aggregate: one row, with
  // nothing in it, comes back per match.
  return with_functions(conn, fmt::format("SELECT {2}({0}, ?2{1}) FROM {0} WHERE {0} MATCH ?1{3}", table, weights,
                                          kInputsFunction, newest ? " ORDER BY rowid DESC LIMIT ?3" : ""));
}

Result<Collected> collect(store::Connection& conn, std::string_view table, std::string_view weights,
                          const std::string& match, std::optional<int64_t> newest) {
  BM_TRY(auto st, collect_statement(conn, table, weights, newest.has_value()));
  Collected in;
  st.bind(1, match);
  sqlite3_bind_pointer(st.raw(), 2, &in, kCollectorType, nullptr);
  if (newest) st.bind(3, *newest);
  auto ran = st.run();
  // The collector dies with this call: no binding may point at it after.
  sqlite3_bind_null(st.raw(), 2);
  BM_TRY_STATUS(std::move(ran));
  return in;
}

// One of the search's expressions: quoted phrases ("..." with inner quotes
// doubled, a prefix marked by a trailing *) joined by one joiner.
struct Expression {
  std::vector<std::string> phrases;  // as written, quotes and mark included
  bool all = false;                  // joined by AND
};

std::optional<Expression> parse_expression(std::string_view match) {
  Expression out;
  std::optional<bool> all;
  size_t at = 0;
  while (true) {
    if (at >= match.size() || match[at] != '"') return std::nullopt;
    size_t end = at + 1;
    while (true) {
      end = match.find('"', end);
      if (end == std::string_view::npos) return std::nullopt;
      if (end + 1 < match.size() && match[end + 1] == '"') {
        end += 2;
        continue;
      }
      break;
    }
    ++end;
    if (end < match.size() && match[end] == '*') ++end;
    out.phrases.emplace_back(match.substr(at, end - at));
    if (end == match.size()) break;
    bool and_next = match.substr(end).starts_with(" AND \"");
    if (!and_next && !match.substr(end).starts_with(" OR \"")) return std::nullopt;
    if (all && *all != and_next) return std::nullopt;
    all = and_next;
    at = end + (and_next ? 5 : 4);
  }
  out.all = all.value_or(false);
  return out;
}

// Row counts kept on the connection for as long as nothing may have changed
// them: no other connection committed (PRAGMA data_version) and, unless the
// connection is read-only, it changed no row itself (a rolled-back change
// still counts, which only costs a count again).
struct KeptRowCounts {
  int64_t data_version = -1;
  int64_t own_changes = -1;
  std::unordered_map<std::string, int64_t> rows;  // table, a blank, then the phrase; the table alone for its rows
};

constexpr size_t kKeptRowCountsMax = 4096;

// Below this many rows a phrase's matches are scored as bm25 does.
constexpr int64_t kRowsAlwaysScored = 1000;
// Past this many rows of the phrases left in an any-phrase match, the weaker ones go.
constexpr int64_t kRowsScoredAtMost = 4000;
constexpr double kBm25K1 = 1.2;

class RowCounts {
 public:
  RowCounts(store::Connection& conn, std::string_view table) : conn_(conn), table_(table) {}

  Status open() {
    BM_TRY(auto st, conn_.cached("PRAGMA data_version"));
    BM_TRY(bool row, st.step());
    const int64_t version = row ? st.col_i64(0) : -1;
    st.reset();
    const int64_t own =
        sqlite3_db_readonly(conn_.raw(), "main") == 1 ? 0 : static_cast<int64_t>(sqlite3_total_changes64(conn_.raw()));
    kept_ = &conn_.kept<KeptRowCounts>();
    if (kept_->data_version != version || kept_->own_changes != own || kept_->rows.size() > kKeptRowCountsMax) {
      kept_->rows.clear();
      kept_->data_version = version;
      kept_->own_changes = own;
    }
    return {};
  }

  // Rows holding the phrase.
  Result<int64_t> phrase(const std::string& phrase) {
    return kept_or(fmt::format("{} {}", table_, phrase), phrase, [&] {
      return conn_.cached(fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH ?1", table_));
    });
  }

  // The table's rows, read through a row of the phrase (which must have one).
  Result<int64_t> table(const std::string& phrase) {
    return kept_or(std::string(table_), phrase, [&] {
      return with_functions(conn_, fmt::format("SELECT {1}({0}) FROM {0} WHERE {0} MATCH ?1 LIMIT 1", table_,
                                               kRowCountFunction));
    });
  }

 private:
  // The kept number, or the one the statement answers with the phrase bound, kept.
  template <typename Prepare>
  Result<int64_t> kept_or(const std::string& key, const std::string& phrase, Prepare prepare) {
    if (auto it = kept_->rows.find(key); it != kept_->rows.end()) return it->second;
    BM_TRY(auto st, prepare());
    st.bind(1, phrase);
    BM_TRY(bool row, st.step());
    const int64_t n = row ? st.col_i64(0) : 0;
    st.reset();
    kept_->rows[key] = n;
    return n;
  }

  store::Connection& conn_;
  std::string_view table_;
  KeptRowCounts* kept_ = nullptr;
};

// bm25's IDF of a phrase in `hits` of `rows` rows, and whether it is at the
// floor (the phrase is in half the rows or more).
double bm25_idf(int64_t rows, int64_t hits, bool* floor = nullptr) {
  double v = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
  if (floor) *floor = v <= 0.0;
  if (v <= 0.0) v = 1e-6;
  return v;
}

struct Scored {
  double score;
  size_t at;  // arrival
  int64_t id;
};

// The best `fetch` of the collected rows under bm25 with these IDFs (one per
// phrase; none: each from the rows that hold it among those collected).
std::vector<int64_t> best_of(const Collected& in, std::optional<std::vector<double>> given_idf, int64_t fetch) {
  const auto& ids = in.ids;
  if (ids.empty()) return {};
  const size_t phrases = in.phrases;
  // bm25's own constants and arithmetic, in its order of operations.
  const double k1 = kBm25K1;
  const double b = 0.75;
  const double avgdl = static_cast<double>(in.tokens) / static_cast<double>(in.rows);
  std::vector<double> idf(phrases);
  for (size_t i = 0; i < phrases; ++i)
    idf[i] = given_idf && i < given_idf->size() ? (*given_idf)[i] : bm25_idf(in.rows, in.holding[i]);
  std::vector<Scored> scored(ids.size());
  for (size_t r = 0; r < ids.size(); ++r) {
    const double d = static_cast<double>(in.row_tokens[r]);
    double score = 0.0;
    for (size_t i = 0; i < phrases; ++i) {
      const double f = in.frequencies[r * phrases + i];
      score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * d / avgdl)));
    }
    scored[r] = Scored{-1.0 * score, r, ids[r]};
  }
  // Ascending, ties in arrival order, as the bounded sort of the query keeps them.
  const auto keep = std::min(scored.size(), static_cast<size_t>(std::max<int64_t>(fetch, 0)));
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                    [](const Scored& x, const Scored& y) { return x.score < y.score || (x.score == y.score && x.at < y.at); });
  std::vector<int64_t> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(scored[i].id);
  return out;
}

Result<Bm25Ranking> ranked_by_sqlite(store::Connection& conn, std::string_view table, std::string_view weights,
                                     const std::string& match, int64_t fetch) {
  BM_TRY(auto st, conn.cached(fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1 ORDER BY bm25({0}{1}) LIMIT ?2",
                                          table, weights)));
  st.bind(1, match);
  st.bind(2, fetch);
  Bm25Ranking out;
  BM_TRY(out.ids, read_chunk_ids(st));
  return out;
}

Result<Bm25Ranking> ranked_here(store::Connection& conn, std::string_view table, std::string_view weights,
                                const std::string& match, int64_t fetch, std::optional<std::vector<double>> idf,
                                std::optional<int64_t> newest) {
  BM_TRY(auto in, collect(conn, table, weights, match, newest));
  if (newest) {
    // Taken newest first; ranked with ties in the order of the rows, as SQLite keeps them.
    const size_t phrases = in.phrases;
    std::reverse(in.ids.begin(), in.ids.end());
    std::reverse(in.row_tokens.begin(), in.row_tokens.end());
    for (size_t a = 0, z = in.ids.size(); a + 1 < z; ++a, --z)
      std::swap_ranges(in.frequencies.begin() + static_cast<std::ptrdiff_t>(a * phrases),
                       in.frequencies.begin() + static_cast<std::ptrdiff_t>((a + 1) * phrases),
                       in.frequencies.begin() + static_cast<std::ptrdiff_t>((z - 1) * phrases));
  }
  Bm25Ranking out;
  out.scored = in.ids.size();
  out.ids = best_of(in, std::move(idf), fetch);
  return out;
}

}  // namespace

Result<Bm25Ranking> rank_by_bm25(store::Connection& conn, std::string_view table, std::string_view weights,
                                 const std::string& match, int64_t fetch) {
  auto expression = parse_expression(match);
  if (!expression) return ranked_by_sqlite(conn, table, weights, match, fetch);
  RowCounts rows(conn, table);
  BM_TRY_STATUS(rows.open());
  const auto& phrases = expression->phrases;
  std::vector<int64_t> hits(phrases.size());
  const std::string* held = nullptr;  // a phrase some row holds
  for (size_t i = 0; i < phrases.size(); ++i) {
    BM_TRY(hits[i], rows.phrase(phrases[i]));
    if (hits[i] > 0) held = &phrases[i];
    // Every phrase required and one held nowhere: nothing matches.
    if (expression->all && hits[i] == 0) return Bm25Ranking{};
  }
  if (!held) return Bm25Ranking{};
  BM_TRY(const int64_t total, rows.table(*held));
  std::vector<double> idf(phrases.size());
  int64_t floor_rows = 0;  // rows of the phrases at the floor, with repeats
  int64_t largest = 0;
  double strongest = 0;
  for (size_t i = 0; i < phrases.size(); ++i) {
    bool floor = false;
    idf[i] = bm25_idf(total, hits[i], &floor);
    if (floor) floor_rows += hits[i];
    largest = std::max(largest, hits[i]);
    if (hits[i] > 0) strongest = std::max(strongest, idf[i]);
  }
  // A phrase held by few rows costs little to score, or to count as bm25
  // does for every query: a small table is ranked whole. A phrase no row
  // holds (a typo beside "the") scores nothing, so it leaves the others
  // common.
  bool all_floor = floor_rows >= kRowsAlwaysScored;
  for (size_t i = 0; i < phrases.size(); ++i) all_floor = all_floor && (hits[i] == 0 || idf[i] <= 1e-6);
  const int64_t window = std::max<int64_t>(fetch, 0) * 2;
  if (expression->all) {
    if (largest < kRowsAlwaysScored) return ranked_by_sqlite(conn, table, weights, match, fetch);
    // The rarest phrase bounds the rows; the others still filter them, and
    // their kept counts spare bm25's count of each.
    return ranked_here(conn, table, weights, match, fetch, std::move(idf),
                       all_floor ? std::optional<int64_t>(window) : std::nullopt);
  }
  if (all_floor) return ranked_here(conn, table, weights, match, fetch, std::move(idf), window);
  // The weak phrases: the weakest ones that, all of them at the most a row
  // can give (k1 + 1 times the IDF), still weigh less than one plain
  // occurrence of the strongest phrase. They are left out of the match once
  // they hold enough rows to matter.
  std::vector<size_t> by_weight(phrases.size());
  for (size_t i = 0; i < by_weight.size(); ++i) by_weight[i] = i;
  std::stable_sort(by_weight.begin(), by_weight.end(), [&](size_t a, size_t b) { return idf[a] < idf[b]; });
  std::vector<bool> weak(phrases.size(), false);
  double weak_weight = 0;
  int64_t weak_rows = 0;
  for (size_t i : by_weight) {
    if (hits[i] == 0) continue;
    if ((kBm25K1 + 1.0) * (weak_weight + idf[i]) >= strongest) break;
    weak_weight += idf[i];
    weak_rows += hits[i];
    weak[i] = true;
  }
  // While the rest would still score many rows, a phrase weighing at most
  // half the strongest is let go too, weakest first: its rows' order then
  // rests on the stronger phrases, and the rows scored stay near the
  // strongest phrases' own however large the archive.
  int64_t kept_rows = 0;
  for (size_t i = 0; i < phrases.size(); ++i)
    if (!weak[i]) kept_rows += hits[i];
  for (size_t i : by_weight) {
    if (kept_rows <= kRowsScoredAtMost || 2.0 * idf[i] > strongest) break;
    if (weak[i] || hits[i] == 0) continue;
    weak[i] = true;
    weak_rows += hits[i];
    kept_rows -= hits[i];
  }
  if (weak_rows < kRowsAlwaysScored) return ranked_here(conn, table, weights, match, fetch, std::nullopt, std::nullopt);
  std::vector<std::string> kept;
  for (size_t i = 0; i < phrases.size(); ++i)
    if (!weak[i] && hits[i] > 0) kept.push_back(phrases[i]);
  // The kept phrases choose the rows; the whole expression beside them, which
  // every such row also matches, gives each its full score (the kept
  // phrases' own instances count nothing the second time). FTS5 only steps
  // the weak phrases' lists to those rows.
  std::vector<double> full_idf(kept.size(), 0.0);
  full_idf.insert(full_idf.end(), idf.begin(), idf.end());
  return ranked_here(conn, table, weights, fmt::format("({}) AND ({})", fmt::join(kept, " OR "), match), fetch,
                     std::move(full_idf), std::nullopt);
}

}  // namespace bm::search
