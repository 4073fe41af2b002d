// bm25 in one pass. FTS5's bm25 weighs each phrase by its IDF, and to learn a
// phrase's row count it runs the phrase once more over the whole table before
// the first row is scored: on a common word or fragment at 100,000 notes that
// second walk of the position lists is a third of the ranking or more. When
// every matched row holds one of the phrases and every row that holds one
// matches (one phrase, or phrases joined by OR), the counts are the counts of
// the matched rows that hold each phrase. An auxiliary function hands out, per
// row, what bm25 reads of it (the weighted phrase frequencies, the row's token
// count, the table's totals); the scores are then made here with bm25's own
// arithmetic, in its order of operations, so they are the same doubles.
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

// One row's inputs, as the function writes them: the table's row and token
// totals, the row's token count, then per phrase its weighted frequency and
// whether the row holds it.
struct RowHead {
  int64_t rows;
  int64_t tokens;
  int64_t row_tokens;
  int64_t phrases;
};
struct PhraseIn {
  double frequency;
  int64_t held;
};

void inputs_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_values,
                     sqlite3_value** values) {
  const auto phrases = static_cast<size_t>(std::max(api->xPhraseCount(fts), 0));
  // Called for every matched row: no allocation for the search's at most 16 phrases.
  constexpr size_t kInline = 16;
  std::array<PhraseIn, kInline> inline_in{};
  std::vector<PhraseIn> more;
  if (phrases > kInline) more.assign(phrases, PhraseIn{0.0, 0});
  PhraseIn* in = phrases > kInline ? more.data() : inline_in.data();
  RowHead head{};
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  head.rows = rows;
  head.tokens = tokens;
  int instances = 0;
  if (rc == SQLITE_OK) rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc != SQLITE_OK) break;
    // The weight of the column, as bm25 reads its arguments.
    const double w = (n_values > column) ? sqlite3_value_double(values[column]) : 1.0;
    if (phrase < 0 || static_cast<size_t>(phrase) >= phrases) continue;
    in[phrase].frequency += w;
    in[phrase].held = 1;
  }
  int row_tokens = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &row_tokens);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  head.row_tokens = row_tokens;
  head.phrases = static_cast<int64_t>(phrases);
  std::array<unsigned char, sizeof(RowHead) + kInline * sizeof(PhraseIn)> inline_out;
  std::vector<unsigned char> more_out;
  const size_t size = sizeof head + phrases * sizeof(PhraseIn);
  unsigned char* out = inline_out.data();
  if (size > inline_out.size()) {
    more_out.resize(size);
    out = more_out.data();
  }
  std::memcpy(out, &head, sizeof head);
  if (phrases > 0) std::memcpy(out + sizeof head, in, phrases * sizeof(PhraseIn));
  sqlite3_result_blob(ctx, out, static_cast<int>(size), SQLITE_TRANSIENT);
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

// The statement reading every matched row's inputs; the function is added
// to the connection the first time it is missing there.
Result<store::Statement> inputs_statement(store::Connection& conn, std::string_view table,
                                          std::string_view weights) {
  const std::string sql =
      fmt::format("SELECT rowid, {2}({0}{1}) FROM {0} WHERE {0} MATCH ?1", table, weights, kInputsFunction);
  auto st = conn.cached(sql);
  if (st) return st;
  fts5_api* api = fts5_of(conn.raw());
  if (!api || api->xCreateFunction(api, kInputsFunction, nullptr, inputs_function, nullptr) != SQLITE_OK)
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
  BM_TRY(auto st, inputs_statement(conn, table, weights));
  st.bind(1, match);
  // Every row's inputs, in the order the rows arrive.
  std::vector<int64_t> ids;
  std::vector<int64_t> row_tokens;
  std::vector<double> frequencies;  // phrases per row
  std::vector<int64_t> holding;     // rows holding each phrase
  RowHead head{};
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(st.raw(), 1));
    const auto size = static_cast<size_t>(sqlite3_column_bytes(st.raw(), 1));
    if (!bytes || size < sizeof head) return fail(AppError::db("the ranking inputs of a row are missing"));
    std::memcpy(&head, bytes, sizeof head);
    const auto phrases = static_cast<size_t>(head.phrases);
    if (size != sizeof head + phrases * sizeof(PhraseIn)) return fail(AppError::db("the ranking inputs of a row are damaged"));
    if (holding.size() < phrases) holding.resize(phrases, 0);
    ids.push_back(st.col_i64(0));
    row_tokens.push_back(head.row_tokens);
    for (size_t i = 0; i < phrases; ++i) {
      PhraseIn p;
      std::memcpy(&p, bytes + sizeof head + i * sizeof p, sizeof p);
      frequencies.push_back(p.frequency);
      holding[i] += p.held;
    }
  }
  if (ids.empty()) return ids;
  const size_t phrases = holding.size();
  // bm25's own constants and arithmetic, in its order of operations.
  const double k1 = 1.2;
  const double b = 0.75;
  const double avgdl = static_cast<double>(head.tokens) / static_cast<double>(head.rows);
  std::vector<double> idf(phrases);
  for (size_t i = 0; i < phrases; ++i) {
    const int64_t hits = holding[i];
    double v = std::log((static_cast<double>(head.rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    if (v <= 0.0) v = 1e-6;
    idf[i] = v;
  }
  std::vector<Scored> scored(ids.size());
  for (size_t r = 0; r < ids.size(); ++r) {
    const double d = static_cast<double>(row_tokens[r]);
    double score = 0.0;
    for (size_t i = 0; i < phrases; ++i) {
      const double f = frequencies[r * phrases + i];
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
