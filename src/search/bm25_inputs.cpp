// bm25's inputs in one pass. FTS5's bm25 weighs each phrase by its IDF, and
// to learn a phrase's row count it runs the phrase once more over the whole
// table before the first row is scored. An auxiliary function hands out, per
// row, what bm25 reads of it (the weighted phrase frequencies, the row's
// token count, the table's totals) into a collector of the call, so that
// nothing but an empty row travels back through the statement per match.
#include "search/bm25_inputs.h"

#include <algorithm>
#include <system_error>
#include <array>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

namespace bm::search {

namespace {

constexpr const char* kInputsFunction = "bm_bm25_inputs";
constexpr const char* kCollectorType = "bm_bm25_collector";
constexpr const char* kTokensFunction = "bm_fts_tokens";
constexpr const char* kTokensType = "bm_fts_token_list";
constexpr const char* kTermCountsFunction = "bm_term_counts";
constexpr const char* kTermCounterType = "bm_term_counter";

// A row's length not kept (no such row when the lengths were read).
constexpr uint32_t kNoLength = UINT32_MAX;

// The token counts of a range of rowids of one table, by rowid less `first`.
struct RowLengths {
  int64_t first = 0;
  std::vector<uint32_t> tokens;
  uint32_t of(int64_t id) const {
    return id >= first && id - first < static_cast<int64_t>(tokens.size()) ? tokens[static_cast<size_t>(id - first)]
                                                                          : kNoLength;
  }
};

// Per table, the range of lengths the connection read last and the state it read them in.
struct KeptRowLengths {
  struct Kept {
    ConnectionState state;
    int64_t last = -1;
    RowLengths lengths;
  };
  std::unordered_map<std::string, Kept> tables;
};

// What the collecting statement is handed: where the inputs go, and the
// rows' lengths when kept.
struct Collector {
  Bm25Inputs* out = nullptr;
  const RowLengths* lengths = nullptr;
};

// Arguments: the collector, then the column weights as bm25 takes them.
void collect_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_values,
                      sqlite3_value** values) {
  auto* collector =
      n_values > 0 ? static_cast<Collector*>(sqlite3_value_pointer(values[0], kCollectorType)) : nullptr;
  Bm25Inputs* out = collector ? collector->out : nullptr;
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
  const int64_t id = api->xRowid(fts);
  const uint32_t kept = collector->lengths ? collector->lengths->of(id) : kNoLength;
  int row_tokens = kept == kNoLength ? 0 : static_cast<int>(kept);
  if (rc == SQLITE_OK && kept == kNoLength) rc = api->xColumnSize(fts, -1, &row_tokens);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  for (size_t i = 0; i < phrases; ++i)
    if (held >> i & 1) ++out->holding[i];
  out->ids.push_back(id);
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

// Arguments: where the tokens go (a vector of strings), then the text.
void tokens_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_values,
                     sqlite3_value** values) {
  auto* out = n_values == 2 ? static_cast<std::vector<std::string>*>(sqlite3_value_pointer(values[0], kTokensType))
                            : nullptr;
  if (!out) {
    sqlite3_result_error(ctx, "the tokens have nowhere to go", -1);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[1]));
  const int bytes = sqlite3_value_bytes(values[1]);
  auto each = [](void* to, int flags, const char* token, int n, int, int) {
    // A synonym at the same place is not a list of its own to walk.
    if (!(flags & FTS5_TOKEN_COLOCATED)) static_cast<std::vector<std::string>*>(to)->emplace_back(token, n);
    return SQLITE_OK;
  };
  const int rc = api->xTokenize(fts, text ? text : "", text ? bytes : 0, out, each);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_null(ctx);
}

// What the counting statement is handed: where the inputs go, and the terms
// by their text, each to its index among them.
struct TermCounter {
  Bm25Inputs* out = nullptr;
  std::unordered_map<std::string_view, size_t> whole;
  std::unordered_map<std::string_view, size_t> begins;
  std::vector<size_t> begin_bytes;  // the prefixes' lengths, ascending, each once
  // The phrases of several tokens by their last token, and the column's
  // last tokens (`longest` of them, the longest phrase's, in a ring).
  std::unordered_map<std::string_view, std::vector<const CountedTerm*>> ends;
  const CountedTerm* terms = nullptr;
  size_t longest = 0;
  std::vector<std::string> recent;
  size_t seen = 0;  // tokens of the column so far
  // The rows' lengths as the table keeps them (FTS5 reads them only in a match).
  const RowLengths* lengths = nullptr;
  // The row being counted: its frequencies, the weight of its column and its tokens so far.
  double* frequency = nullptr;
  double weight = 1.0;
  int64_t tokens = 0;
};

// Arguments: the counter, the rowid (FTS5 answers xRowid only in a match,
// and the rows are read by a scan), then the column weights as bm25 takes them.
void term_counts_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_values,
                          sqlite3_value** values) {
  auto* counter =
      n_values > 1 ? static_cast<TermCounter*>(sqlite3_value_pointer(values[0], kTermCounterType)) : nullptr;
  Bm25Inputs* out = counter ? counter->out : nullptr;
  if (!out) {
    sqlite3_result_error(ctx, "the count has no counter", -1);
    return;
  }
  const int64_t id = sqlite3_value_int64(values[1]);
  const int weights = n_values - 2;
  sqlite3_value** weight = values + 2;
  const size_t first = out->frequencies.size();
  out->frequencies.resize(first + out->phrases, 0.0);
  counter->frequency = out->frequencies.data() + first;
  auto each = [](void* to, int flags, const char* token, int n, int, int) {
    auto& c = *static_cast<TermCounter*>(to);
    if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
    ++c.tokens;
    const std::string_view text(token, static_cast<size_t>(n));
    if (auto found = c.whole.find(text); found != c.whole.end()) c.frequency[found->second] += c.weight;
    for (size_t bytes : c.begin_bytes) {
      if (bytes > text.size()) break;
      if (auto found = c.begins.find(text.substr(0, bytes)); found != c.begins.end())
        c.frequency[found->second] += c.weight;
    }
    if (c.longest > 1) {
      const size_t at = c.seen++ % c.longest;
      c.recent[at].assign(text);
      if (auto found = c.ends.find(text); found != c.ends.end())
        for (const CountedTerm* term : found->second) {
          const size_t n = term->sequence.size();
          if (c.seen < n) continue;
          bool holds = true;
          for (size_t back = 1; holds && back < n; ++back)
            holds = c.recent[(at + c.longest - back) % c.longest] == term->sequence[n - 1 - back];
          if (holds) c.frequency[term - c.terms] += c.weight;
        }
    }
    return SQLITE_OK;
  };
  int rc = SQLITE_OK;
  counter->tokens = 0;
  const int columns = api->xColumnCount(fts);
  for (int column = 0; rc == SQLITE_OK && column < columns; ++column) {
    const char* text = nullptr;
    int bytes = 0;
    rc = api->xColumnText(fts, column, &text, &bytes);
    if (rc != SQLITE_OK) break;
    // The weight of the column, as bm25 reads its arguments.
    counter->weight = (weights > column) ? sqlite3_value_double(weight[column]) : 1.0;
    counter->seen = 0;  // no phrase runs on from one column into the next
    if (text && bytes > 0) rc = api->xTokenize(fts, text, bytes, counter, each);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  // A length the table keeps none of is the tokens as counted, which is how FTS5 counts them.
  const uint32_t kept = counter->lengths ? counter->lengths->of(id) : kNoLength;
  const int64_t row_tokens = kept == kNoLength ? counter->tokens : int64_t{kept};
  for (size_t i = 0; i < out->phrases; ++i)
    if (counter->frequency[i] > 0) ++out->holding[i];
  out->ids.push_back(id);
  out->row_tokens.push_back(row_tokens);
  sqlite3_result_null(ctx);
}

// A row-size record's token count over every column: one varint per
// column, as FTS5 writes them (SQLite's varint, big-endian groups of seven
// bits). Lengths past 28 bits are not kept.
uint32_t record_tokens(const unsigned char* p, int n) {
  uint64_t total = 0;
  for (int at = 0; at < n;) {
    uint32_t v = 0;
    int bytes = 0;
    while (true) {
      if (at >= n || bytes == 4) return kNoLength;
      const unsigned char c = p[at++];
      v = (v << 7) | (c & 0x7f);
      ++bytes;
      if (!(c & 0x80)) break;
    }
    total += v;
  }
  return total < kNoLength ? static_cast<uint32_t>(total) : kNoLength;
}

// The lengths of the table's rows from `first` to `last`, as kept on the
// connection or read again when its state moved or the range changed.
Result<const RowLengths*> kept_row_lengths(store::Connection& conn, std::string_view table, int64_t first,
                                           int64_t last) {
  BM_TRY(const auto state, connection_state(conn));
  auto& kept = conn.kept<KeptRowLengths>().tables[std::string(table)];
  if (still_holds(kept.state, state) && kept.lengths.first == first && kept.last == last) return &kept.lengths;
  BM_TRY(auto st, conn.cached(fmt::format("SELECT id, sz FROM {}_docsize WHERE id BETWEEN ?1 AND ?2", table)));
  st.bind(1, first).bind(2, last);
  kept = KeptRowLengths::Kept{};
  kept.lengths.first = first;
  kept.lengths.tokens.assign(static_cast<size_t>(last - first + 1), kNoLength);
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(st.raw(), 1));
    const int bytes = sqlite3_column_bytes(st.raw(), 1);
    kept.lengths.tokens[static_cast<size_t>(st.col_i64(0) - first)] = record_tokens(blob, bytes);
  }
  st.reset();
  kept.state = state;
  kept.last = last;
  return &kept.lengths;
}

Result<Bm25Inputs> collect(store::Connection& conn, std::string_view table, std::string_view weights,
                           const std::string& match, std::string_view rowid_condition,
                           std::span<const int64_t> values, const RowLengths* lengths) {
  // FTS5 refuses its auxiliary functions inside an aggregate: one row, with
  // nothing in it, comes back per match.
  BM_TRY(auto st, with_bm25_functions(conn, fmt::format("SELECT {2}({0}, ?2{1}) FROM {0} WHERE {0} MATCH ?1{3}",
                                                         table, weights, kInputsFunction, rowid_condition)));
  Bm25Inputs in;
  Collector collector{&in, lengths};
  st.bind(1, match);
  sqlite3_bind_pointer(st.raw(), 2, &collector, kCollectorType, nullptr);
  for (size_t i = 0; i < values.size(); ++i) st.bind(static_cast<int>(i) + 3, values[i]);
  auto ran = st.run();
  // The collector dies with this call: no binding may point at it after.
  sqlite3_bind_null(st.raw(), 2);
  BM_TRY_STATUS(std::move(ran));
  return in;
}

// One part of collect_bm25_inputs_in_parts: the rows from `range[0]` to
// `range[1]`, with their kept lengths, at most `most` of them when above 0.
Result<Bm25Inputs> collect_part(store::Connection& conn, std::string_view table, std::string_view weights,
                                const std::string& match, std::array<int64_t, 2> range, int64_t most) {
  BM_TRY(const RowLengths* lengths, kept_row_lengths(conn, table, range[0], range[1]));
  if (most <= 0) return collect(conn, table, weights, match, " AND rowid BETWEEN ?3 AND ?4", range, lengths);
  const std::array<int64_t, 3> values{range[0], range[1], most};
  BM_TRY(auto in, collect(conn, table, weights, match, " AND rowid BETWEEN ?3 AND ?4 LIMIT ?5", values, lengths));
  in.cut = static_cast<int64_t>(in.ids.size()) >= most;
  return in;
}

// `part` run on each range of the table's rowids, one per connection
// (`conn`, then `helpers`), each on a thread of its own: its answers in
// ascending range order. One part of the whole table (no range) without
// helpers, inside a transaction (the connection may read rows the helpers
// cannot see) or in a table of fewer rows than parts.
template <typename T, typename Part>
Result<std::vector<T>> in_parts(store::Connection& conn, std::span<store::Connection> helpers,
                                std::string_view table, Part part, std::optional<RowidSpan> within = std::nullopt) {
  using Range = std::optional<std::array<int64_t, 2>>;
  std::vector<T> out;
  const auto parts = static_cast<int64_t>(helpers.size()) + 1;
  RowidSpan span;
  if (!helpers.empty() && sqlite3_get_autocommit(conn.raw()) != 0) {
    if (within) {
      span = *within;
    } else {
      BM_TRY(span, table_rowid_span(conn, table));
    }
  }
  if (span.rows() < parts) {
    auto whole = part(conn, within ? Range{{within->lowest, within->highest}} : Range{});
    if (!whole) return fail(std::move(whole).error());
    out.push_back(std::move(*whole));
    return out;
  }
  // Equal ranges of ids; the last one reaches the highest.
  const int64_t width = span.rows() / parts;
  auto range = [&](int64_t at) {
    const int64_t from = span.lowest + at * width;
    return Range{{from, at + 1 == parts ? span.highest : from + width - 1}};
  };
  std::vector<std::future<Result<T>>> beside(helpers.size());
  for (size_t h = 0; h < helpers.size(); ++h) {
    try {
      beside[h] = std::async(std::launch::async, [&, h, bounds = range(static_cast<int64_t>(h) + 1)] {
        return part(helpers[h], bounds);
      });
    } catch (const std::system_error&) {
      // No thread to be had: that part is run here, in its turn.
    }
  }
  std::vector<Result<T>> each;
  each.push_back(part(conn, range(0)));
  // Every part is waited for before any is read: the threads use this call's arguments.
  for (size_t h = 0; h < beside.size(); ++h)
    each.push_back(beside[h].valid() ? beside[h].get() : part(conn, range(static_cast<int64_t>(h) + 1)));
  for (auto& answer : each) {
    if (!answer) return fail(std::move(answer).error());
    out.push_back(std::move(*answer));
  }
  return out;
}

}  // namespace

Result<ConnectionState> connection_state(store::Connection& conn) { return store::file_mark(conn); }

bool still_holds(ConnectionState& kept, const ConnectionState& now) {
  return kept && now && store::still_reads_as(*kept, *now);
}

Result<store::Statement> with_bm25_functions(store::Connection& conn, const std::string& sql) {
  auto st = conn.cached(sql);
  if (st) return st;
  fts5_api* api = fts5_of(conn.raw());
  if (!api || api->xCreateFunction(api, kInputsFunction, nullptr, collect_function, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, kRowCountFunction, nullptr, row_count_function, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, kTokenCountFunction, nullptr, token_count_function, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, kTokensFunction, nullptr, tokens_function, nullptr) != SQLITE_OK ||
      api->xCreateFunction(api, kTermCountsFunction, nullptr, term_counts_function, nullptr) != SQLITE_OK)
    return st;
  return conn.cached(sql);
}

Result<std::vector<std::string>> table_tokens(store::Connection& conn, std::string_view table,
                                              const std::string& through, std::string_view text) {
  BM_TRY(auto st, with_bm25_functions(conn, fmt::format("SELECT {1}({0}, ?2, ?3) FROM {0} WHERE {0} MATCH ?1 LIMIT 1",
                                                         table, kTokensFunction)));
  std::vector<std::string> out;
  st.bind(1, through);
  sqlite3_bind_pointer(st.raw(), 2, &out, kTokensType, nullptr);
  sqlite3_bind_text(st.raw(), 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  auto ran = st.run();
  // The list dies with this call: no binding may point at it after.
  sqlite3_bind_null(st.raw(), 2);
  BM_TRY_STATUS(std::move(ran));
  return out;
}

Result<Bm25Inputs> count_terms_in_rows(store::Connection& conn, std::string_view table, std::string_view weights,
                                       std::span<const CountedTerm> terms, int64_t first, int64_t last) {
  Bm25Inputs in;
  in.phrases = terms.size();
  in.holding.assign(terms.size(), 0);
  TermCounter counter;
  counter.out = &in;
  BM_TRY(counter.lengths, kept_row_lengths(conn, table, first, last));
  counter.terms = terms.data();
  for (size_t i = 0; i < terms.size(); ++i) {
    const auto& sequence = terms[i].sequence;
    if (sequence.size() > 1) {
      counter.ends[sequence.back()].push_back(&terms[i]);
      counter.longest = std::max(counter.longest, sequence.size());
      continue;
    }
    // A phrase of one token is a term.
    const std::string_view text = sequence.empty() ? std::string_view(terms[i].text) : sequence.front();
    if (!terms[i].prefix) {
      counter.whole.emplace(text, i);
    } else if (counter.begins.emplace(text, i).second) {
      counter.begin_bytes.push_back(text.size());
    }
  }
  counter.recent.resize(counter.longest);
  std::ranges::sort(counter.begin_bytes);
  counter.begin_bytes.erase(std::unique(counter.begin_bytes.begin(), counter.begin_bytes.end()),
                            counter.begin_bytes.end());
  BM_TRY(auto st, with_bm25_functions(conn, fmt::format("SELECT {2}({0}, ?1, rowid{1}) FROM {0} WHERE rowid BETWEEN ?2 AND ?3",
                                                         table, weights, kTermCountsFunction)));
  sqlite3_bind_pointer(st.raw(), 1, &counter, kTermCounterType, nullptr);
  st.bind(2, first).bind(3, last);
  auto ran = st.run();
  // The counter dies with this call: no binding may point at it after.
  sqlite3_bind_null(st.raw(), 1);
  BM_TRY_STATUS(std::move(ran));
  return in;
}

Result<Bm25Inputs> collect_bm25_inputs(store::Connection& conn, std::string_view table, std::string_view weights,
                                       const std::string& match, std::string_view rowid_condition,
                                       std::span<const int64_t> values) {
  return collect(conn, table, weights, match, rowid_condition, values, nullptr);
}

Bm25Inputs join_phrase_inputs(std::span<const Bm25Inputs* const> each, bool all) {
  Bm25Inputs out;
  const size_t n = each.size();
  out.phrases = n;
  out.holding.assign(n, 0);
  if (n == 0) return out;
  out.rows = each.front()->rows;
  out.tokens = each.front()->tokens;
  std::vector<size_t> at(n, 0);
  std::vector<double> frequency(n);
  std::vector<char> holds(n);
  while (true) {
    int64_t id = std::numeric_limits<int64_t>::max();
    bool any = false, ended = false;
    for (size_t p = 0; p < n; ++p) {
      if (at[p] >= each[p]->ids.size()) {
        ended = ended || all;
        continue;
      }
      any = true;
      id = std::min(id, each[p]->ids[at[p]]);
    }
    if (!any || ended) break;
    size_t holders = 0;
    int64_t row_tokens = 0;
    for (size_t p = 0; p < n; ++p) {
      const Bm25Inputs& in = *each[p];
      frequency[p] = 0.0;
      holds[p] = at[p] < in.ids.size() && in.ids[at[p]] == id;
      if (!holds[p]) continue;
      frequency[p] = in.frequencies[at[p] * in.phrases];
      row_tokens = in.row_tokens[at[p]];
      ++holders;
      ++at[p];
    }
    if (all && holders < n) continue;
    out.ids.push_back(id);
    out.row_tokens.push_back(row_tokens);
    out.frequencies.insert(out.frequencies.end(), frequency.begin(), frequency.end());
    for (size_t p = 0; p < n; ++p) out.holding[p] += holds[p];
  }
  return out;
}

Result<RowidSpan> table_rowid_span(store::Connection& conn, std::string_view table) {
  BM_TRY(auto st,
         conn.cached(fmt::format("SELECT (SELECT min(id) FROM {0}_docsize), (SELECT max(id) FROM {0}_docsize)", table)));
  BM_TRY(bool row, st.step());
  RowidSpan out;
  if (row && !st.col_is_null(0)) out = RowidSpan{st.col_i64(0), st.col_i64(1)};
  st.reset();
  return out;
}

Result<Bm25Inputs> collect_bm25_inputs_in_parts(store::Connection& conn, std::span<store::Connection> helpers,
                                                std::string_view table, std::string_view weights,
                                                const std::string& match, int64_t per_part_most,
                                                std::optional<RowidSpan> within) {
  using Range = std::optional<std::array<int64_t, 2>>;
  BM_TRY(auto parts, in_parts<Bm25Inputs>(conn, helpers, table, [&](store::Connection& on, Range range) {
    if (range) return collect_part(on, table, weights, match, *range, per_part_most);
    if (per_part_most <= 0) return collect_bm25_inputs(on, table, weights, match);
    const std::array<int64_t, 1> most{per_part_most};
    auto in = collect_bm25_inputs(on, table, weights, match, " LIMIT ?3", most);
    if (in) in->cut = static_cast<int64_t>(in->ids.size()) >= per_part_most;
    return in;
  }, within));
  Bm25Inputs out = std::move(parts.front());
  bool cut = out.cut;
  for (size_t p = 1; p < parts.size(); ++p) {
    Bm25Inputs& in = parts[p];
    cut = cut || in.cut;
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
  out.cut = cut;
  out.parts = parts.size();
  return out;
}

Result<int64_t> count_matches_in_parts(store::Connection& conn, std::span<store::Connection> helpers,
                                       std::string_view table, const std::string& match) {
  using Range = std::optional<std::array<int64_t, 2>>;
  auto count = [&](store::Connection& on, Range range) -> Result<int64_t> {
    BM_TRY(auto st, on.cached(fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH ?1{1}", table,
                                          range ? " AND rowid BETWEEN ?2 AND ?3" : "")));
    st.bind(1, match);
    if (range) st.bind(2, (*range)[0]).bind(3, (*range)[1]);
    BM_TRY(bool row, st.step());
    const int64_t n = row ? st.col_i64(0) : 0;
    st.reset();
    return n;
  };
  BM_TRY(const auto parts, in_parts<int64_t>(conn, helpers, table, count));
  int64_t out = 0;
  for (int64_t n : parts) out += n;
  return out;
}

double bm25_idf(int64_t rows, int64_t hits, bool* floor) {
  double v = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
  if (floor) *floor = v <= 0.0;
  if (v <= 0.0) v = kBm25FloorIdf;
  return v;
}

}  // namespace bm::search
