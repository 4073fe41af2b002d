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
#include "search/fts_rank.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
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

// The one statement that runs the function over every matched row; the
// function is added to the connection the first time it is missing there.
Result<store::Statement> collect_statement(store::Connection& conn, std::string_view table,
                                           std::string_view weights) {
  // FTS5 refuses its auxiliary functions inside an aggregate: one row, with
  // nothing in it, comes back per match.
  const std::string sql =
      fmt::format("SELECT {2}({0}, ?2{1}) FROM {0} WHERE {0} MATCH ?1", table, weights, kInputsFunction);
  auto st = conn.cached(sql);
  if (st) return st;
  fts5_api* api = fts5_of(conn.raw());
  if (!api || api->xCreateFunction(api, kInputsFunction, nullptr, collect_function, nullptr) != SQLITE_OK)
    return st;
  return conn.cached(sql);
}

struct Scored {
  double score;
  size_t at;  // arrival
  int64_t id;
};

}  // namespace

Result<std::vector<int64_t>> rank_by_bm25(store::Connection& conn, std::string_view table, std::string_view weights,
                                          const std::string& match, int64_t fetch, bool any_phrase) {
  if (!any_phrase) {
    BM_TRY(auto st, conn.cached(fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1 ORDER BY bm25({0}{1}) LIMIT ?2",
                                            table, weights)));
    st.bind(1, match);
    st.bind(2, fetch);
    return read_chunk_ids(st);
  }
  BM_TRY(auto st, collect_statement(conn, table, weights));
  Collected in;
  st.bind(1, match);
  sqlite3_bind_pointer(st.raw(), 2, &in, kCollectorType, nullptr);
  auto ran = st.run();
  // The collector dies with this call: no binding may point at it after.
  sqlite3_bind_null(st.raw(), 2);
  BM_TRY_STATUS(std::move(ran));
  const auto& ids = in.ids;
  if (ids.empty()) return std::vector<int64_t>{};
  const size_t phrases = in.phrases;
  // bm25's own constants and arithmetic, in its order of operations.
  const double k1 = 1.2;
  const double b = 0.75;
  const double avgdl = static_cast<double>(in.tokens) / static_cast<double>(in.rows);
  std::vector<double> idf(phrases);
  for (size_t i = 0; i < phrases; ++i) {
    const int64_t hits = in.holding[i];
    double v = std::log((static_cast<double>(in.rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    if (v <= 0.0) v = 1e-6;
    idf[i] = v;
  }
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

}  // namespace bm::search
