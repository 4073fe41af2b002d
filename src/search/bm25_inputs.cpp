// bm25's inputs in one pass. FTS5's bm25 weighs each phrase by its IDF, and
// to learn a phrase's row count it runs the phrase once more over the whole
// table before the first row is scored. An auxiliary function hands out, per
// row, what bm25 reads of it (the weighted phrase frequencies, the row's
// token count, the table's totals) into a collector of the call, so that
// nothing but an empty row travels back through the statement per match.
#include "search/bm25_inputs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <future>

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

Result<Bm25Inputs> collect_bm25_inputs_in_parts(store::Connection& conn, std::span<store::Connection> helpers,
                                                std::string_view table, std::string_view weights,
                                                const std::string& match) {
  if (helpers.empty()) return collect_bm25_inputs(conn, table, weights, match);
  // The table's rowid span, from its row-size table: a seek to each end (one
  // SELECT of both would read the whole table).
  BM_TRY(auto span_st,
         conn.cached(fmt::format("SELECT (SELECT min(id) FROM {0}_docsize), (SELECT max(id) FROM {0}_docsize)", table)));
  BM_TRY(bool spanned, span_st.step());
  const bool empty = !spanned || span_st.col_is_null(0);
  const int64_t lowest = empty ? 0 : span_st.col_i64(0);
  const int64_t highest = empty ? 0 : span_st.col_i64(1);
  span_st.reset();
  const auto parts = static_cast<int64_t>(helpers.size()) + 1;
  if (empty || highest - lowest + 1 < parts) return collect_bm25_inputs(conn, table, weights, match);
  // Equal ranges of ids; the last one reaches the highest.
  const int64_t width = (highest - lowest + 1) / parts;
  auto range = [&](int64_t part) {
    const int64_t from = lowest + part * width;
    return std::array<int64_t, 2>{from, part + 1 == parts ? highest : from + width - 1};
  };
  constexpr std::string_view kRange = " AND rowid BETWEEN ?3 AND ?4";
  std::vector<std::future<Result<Bm25Inputs>>> beside;
  beside.reserve(helpers.size());
  for (size_t h = 0; h < helpers.size(); ++h)
    beside.push_back(std::async(std::launch::async, [&, h, bounds = range(static_cast<int64_t>(h) + 1)] {
      return collect_bm25_inputs(helpers[h], table, weights, match, kRange, bounds);
    }));
  auto first = collect_bm25_inputs(conn, table, weights, match, kRange, range(0));
  // Every part is waited for before any is read: the threads use this call's arguments.
  std::vector<Result<Bm25Inputs>> rest;
  for (auto& f : beside) rest.push_back(f.get());
  BM_TRY(Bm25Inputs out, std::move(first));
  for (auto& part : rest) {
    BM_TRY(Bm25Inputs in, std::move(part));
    if (in.ids.empty()) continue;
    if (out.ids.empty()) {
      out = std::move(in);
      continue;
    }
    if (in.phrases != out.phrases) return fail(AppError::db("the parts of a ranking disagree on its phrases"));
    out.ids.insert(out.ids.end(), in.ids.begin(), in.ids.end());
    out.row_tokens.insert(out.row_tokens.end(), in.row_tokens.begin(), in.row_tokens.end());
    out.frequencies.insert(out.frequencies.end(), in.frequencies.begin(), in.frequencies.end());
    for (size_t i = 0; i < out.phrases; ++i) out.holding[i] += in.holding[i];
  }
  return out;
}

double bm25_idf(int64_t rows, int64_t hits, bool* floor) {
  double v = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
  if (floor) *floor = v <= 0.0;
  if (v <= 0.0) v = kBm25FloorIdf;
  return v;
}

}  // namespace bm::search
