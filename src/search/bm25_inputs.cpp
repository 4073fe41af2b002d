// bm25's inputs in one pass. FTS5's bm25 weighs each phrase by its IDF, and
// to learn a phrase's row count it runs the phrase once more over the whole
// table before the first row is scored. An auxiliary function hands out, per
// row, what bm25 reads of it (the weighted phrase frequencies, the row's
// token count, the table's totals) into a collector of the call, so that
// nothing but an empty row travels back through the statement per match.
#include "search/bm25_inputs.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <sqlite3.h>

namespace bm::search {

namespace {

constexpr const char* kInputsFunction = "bm_bm25_inputs";
constexpr const char* kCollectorType = "bm_bm25_collector";

// Arguments: the collector, then the column weights as bm25 takes them.
void collect_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_values,
                      sqlite3_value** values) {
  auto* out = n_values > 0 ? static_cast<Bm25Inputs*>(sqlite3_value_pointer(values[0], kCollectorType)) : nullptr;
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
  // The held phrases are marked in 64 bits.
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

// The table's token count over every column, as bm25 reads it.
void token_count_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int,
                          sqlite3_value**) {
  sqlite3_int64 tokens = 0;
  const int rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_int64(ctx, tokens);
}

}  // namespace

Result<store::Statement> with_bm25_functions(store::Connection& conn, const std::string& sql) {
  auto st = conn.cached(sql);
  if (st) return st;
  fts5_api* api = fts5_of(conn.raw());
  if (!api || api->xCreateFunction(api, kInputsFunction, nullptr, collect_function, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, kRowCountFunction, nullptr, row_count_function, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, kTokenCountFunction, nullptr, token_count_function, nullptr) != SQLITE_OK)
    return st;
  return conn.cached(sql);
}

Result<Bm25Inputs> collect_bm25_inputs(store::Connection& conn, std::string_view table, std::string_view weights,
                                       const std::string& match, std::string_view rowid_condition,
                                       std::span<const int64_t> values) {
  // FTS5 refuses its auxiliary functions inside an aggregate: one row, with
  // nothing in it, comes back per match.
  BM_TRY(auto st, with_bm25_functions(conn, fmt::format("SELECT {2}({0}, ?2{1}) FROM {0} WHERE {0} MATCH ?1{3}",
                                                         table, weights, kInputsFunction, rowid_condition)));
  Bm25Inputs in;
  st.bind(1, match);
  sqlite3_bind_pointer(st.raw(), 2, &in, kCollectorType, nullptr);
  for (size_t i = 0; i < values.size(); ++i) st.bind(static_cast<int>(i) + 3, values[i]);
  auto ran = st.run();
  // The collector dies with this call: no binding may point at it after.
  sqlite3_bind_null(st.raw(), 2);
  BM_TRY_STATUS(std::move(ran));
  return in;
}

double bm25_idf(int64_t rows, int64_t hits, bool* floor) {
  double v = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
  if (floor) *floor = v <= 0.0;
  if (v <= 0.0) v = kBm25FloorIdf;
  return v;
}

}  // namespace bm::search
