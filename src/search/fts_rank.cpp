// bm25 in one pass. FTS5's bm25 weighs each phrase by its IDF, and to learn a
// phrase's row count it runs the phrase once more over the whole table before
// the first row is scored: on a common word or fragment at 100,000 notes that
// second walk of the position lists is a third of the ranking or more. When
// every matched row holds one of the phrases and every row that holds one
// matches (one phrase, or phrases joined by OR), the counts are the counts of
// the matched rows that hold each phrase. What bm25 reads of each row is
// gathered in one pass (see bm25_inputs.h) and scored here with bm25's own
// arithmetic, in its order of operations, so they are the same doubles.
//
// A phrase in many rows (a word such as "the", or "with" in a third of the
// notes) cost a score for every row it matches: 80-250 ms at 120,000-200,000
// notes. The word table keeps a list for each such phrase (see
// phrase_impacts.h) from which its best rows are read in bm25's order (see
// impact_rank.h). The row counts that tell such a phrase are read once per
// state of the archive: counting "the" walks its whole position list, and
// did so on every search.
#include "search/fts_rank.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include "search/bm25_inputs.h"
#include "search/held_impacts.h"
#include "search/impact_rank.h"
#include "search/phrase_impacts.h"
#include "search/query_terms.h"
#include "search/search_filter_clause.h"

namespace bm::search {

namespace {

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
// them (see ConnectionState).
// The key of the count of chunks waiting for their rows in the lists.
constexpr std::string_view kPendingKey = "\tpending";

struct KeptRowCounts {
  ConnectionState state;
  std::unordered_map<std::string, int64_t> rows;  // table, a blank, then the phrase; the table alone for its rows
  std::unordered_map<std::string, std::vector<std::string>> tokens;  // table, a blank, then the phrase
  // Phrases' own rows: table, weights, a tab, then the phrase; and their
  // keys in the order they were kept, the oldest first.
  std::unordered_map<std::string, Bm25Inputs> phrase_rows;
  std::deque<std::string> phrase_rows_kept;
  int64_t phrase_rows_total = 0;
};

constexpr size_t kKeptRowCountsMax = 4096;
// Rows of phrases kept on a connection (24 bytes each) past which the
// oldest are let go at the next call, and read for one ranking at the most.
constexpr int64_t kKeptPhraseRowsMost = 262144;
constexpr int64_t kKeptPhraseRowsEach = 131072;
// A phrase of several tokens sampled in at most this many rows has its rows
// read as it is counted.
constexpr int64_t kReadWhileCountingMost = kKeptPhraseRowsEach * 3 / 4;

// Below this many rows a phrase's matches are scored as bm25 does.
constexpr int64_t kRowsAlwaysScored = 1000;
// Past this many rows of the phrases left in an any-phrase match, the weaker ones go.
constexpr int64_t kRowsScoredAtMost = 4000;
// Every phrase required and in many rows, but this few rows expected to hold
// them all: those rows are scored whole rather than found in the lists,
// which would walk many rows holding only some of the phrases.
constexpr double kAllListedLeast = 2000;
// With helpers, every phrase required and expected together in up to this
// many rows: the lists look at kAllListedBeforePass rows at the most before
// the rows are scored whole in a split pass.
constexpr double kAllSplitMost = 40000;
constexpr int64_t kAllListedBeforePass = 1000;
// Rows of the strongest phrases of an any-phrase match scored in a split
// pass at the most (and a quarter of the table's).
constexpr int64_t kAnyPassRowsMost = 40000;

class RowCounts {
 public:
  RowCounts(store::Connection& conn, std::string_view table) : conn_(conn), table_(table) {}

  Status open() {
    BM_TRY(const auto state, connection_state(conn_));
    kept_ = &conn_.kept<KeptRowCounts>();
    if (!still_holds(kept_->state, state) || kept_->rows.size() > kKeptRowCountsMax ||
        kept_->tokens.size() > kKeptRowCountsMax) {
      kept_->rows.clear();
      kept_->tokens.clear();
      kept_->phrase_rows.clear();
      kept_->phrase_rows_kept.clear();
      kept_->phrase_rows_total = 0;
      kept_->state = state;
    }
    // Let go between calls only: within one, the rows handed out are in use.
    // The oldest go first: letting all go at once, a word typed as far as
    // two letters ("vo"*, 78,000 rows at 200,000 notes) lost its rows to
    // the next search of it, which read them again (30 ms).
    while (kept_->phrase_rows_total > kKeptPhraseRowsMost && !kept_->phrase_rows_kept.empty()) {
      auto it = kept_->phrase_rows.find(kept_->phrase_rows_kept.front());
      kept_->phrase_rows_kept.pop_front();
      if (it == kept_->phrase_rows.end()) continue;
      kept_->phrase_rows_total -= static_cast<int64_t>(it->second.ids.size());
      kept_->phrase_rows.erase(it);
    }
    return {};
  }

  // The phrases' own rows (`rows` of them together), weighted with
  // `weights` (each above 0, so that a row holds a phrase where its
  // frequency is above 0), kept for as long as their counts; those not kept
  // yet are read in one pass of their OR, in parts over `helpers` when they
  // are many. In the order of `phrases`.
  Result<std::vector<const Bm25Inputs*>> phrase_rows(const std::vector<std::string>& phrases,
                                                     std::string_view weights, int64_t rows,
                                                     std::span<store::Connection> helpers) {
    auto key = [&](const std::string& phrase) { return rows_key(weights, phrase); };
    std::vector<std::string> unread;
    for (const auto& phrase : phrases)
      if (!kept_->phrase_rows.contains(key(phrase)) &&
          std::find(unread.begin(), unread.end(), phrase) == unread.end())
        unread.push_back(phrase);
    if (!unread.empty()) {
      BM_TRY(const auto in,
             collect_bm25_inputs_in_parts(conn_, rows >= kRowsSplitLeast ? helpers : std::span<store::Connection>{},
                                          table_, weights, fmt::format("{}", fmt::join(unread, " OR "))));
      const size_t n = unread.size();
      if (!in.ids.empty() && in.phrases != n) return fail(AppError::db("a phrase's rows read other phrases"));
      for (size_t p = 0; p < n; ++p) {
        Bm25Inputs own{.rows = in.rows, .tokens = in.tokens, .phrases = 1};
        for (size_t r = 0; r < in.ids.size(); ++r) {
          const double f = in.frequencies[r * n + p];
          if (f <= 0.0) continue;
          own.ids.push_back(in.ids[r]);
          own.row_tokens.push_back(in.row_tokens[r]);
          own.frequencies.push_back(f);
        }
        own.holding.assign(1, static_cast<int64_t>(own.ids.size()));
        keep_phrase_rows(weights, unread[p], std::move(own));
      }
    }
    std::vector<const Bm25Inputs*> out;
    for (const auto& phrase : phrases) {
      auto it = kept_->phrase_rows.find(key(phrase));
      if (it == kept_->phrase_rows.end()) return fail(AppError::db("a phrase's rows were not kept"));
      out.push_back(&it->second);
    }
    return out;
  }

  // Whether the phrase's rows, weighted with `weights`, are kept.
  bool rows_kept(std::string_view weights, const std::string& phrase) const {
    return kept_->phrase_rows.contains(rows_key(weights, phrase));
  }

  // Where a phrase of several tokens is counted: the weights its rows are
  // read with, and the helpers sharing its walk.
  struct Walk {
    std::string_view weights;
    std::span<store::Connection> helpers;
  };

  // Rows holding the phrase. With `held_lists`, the copy of the table's
  // lists as the archive is now, and no chunk waiting for its rows in them
  // (nor listed since the copy was read, which it may lack),
  // a listed phrase's rows are its list's: counting a common one walked its
  // whole list (40 ms for "with" in the fragment table at 200,000 notes).
  // Otherwise, with `walk`, a phrase of several tokens is counted in parts
  // (see counted_in_parts).
  Result<int64_t> phrase(const std::string& phrase, const HeldImpacts* held_lists = nullptr,
                         const Walk* walk = nullptr) {
    auto key = fmt::format("{} {}", table_, phrase);
    if (held_lists && !kept_->rows.contains(key)) {
      BM_TRY(const int64_t pending, impacts_pending());
      int64_t list = -1;
      if (pending == 0 && held_lists->listed_since.empty()) {
        BM_TRY(list, impact_list(phrase));
      }
      if (const HeldList* listed = list < 0 ? nullptr : held_lists->list(list))
        return kept_->rows[std::move(key)] = static_cast<int64_t>(listed->size());
    }
    if (walk && !walk->helpers.empty() && !kept_->rows.contains(key) && several_tokens(phrase, walk->weights))
      return counted_in_parts(key, phrase, *walk);
    return kept_or(key, &phrase, [&] {
      return conn_.cached(fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH ?1", table_));
    });
  }

  // The table's rows and its tokens over every column, read through a row
  // of the phrase.
  Result<int64_t> table(const std::string& phrase) {
    return total_through(rows_total_key(), phrase, kRowCountFunction);
  }
  Result<int64_t> tokens(const std::string& phrase) {
    return total_through(tokens_total_key(), phrase, kTokenCountFunction);
  }

  // The id of the phrase's completed kept list in the table, -1 for none.
  Result<int64_t> impact_list(const std::string& phrase) {
    return kept_or(fmt::format("{}\timpacts {}", table_, phrase), &phrase, [&] {
      return conn_.cached(fmt::format(
          "SELECT coalesce((SELECT id FROM impact_phrases WHERE tbl = '{}' AND phrase = ?1 AND complete = 1), -1)",
          table_));
    });
  }

  // The tokens of the phrase as the table's index keeps them, read through a
  // row of `held`.
  Result<const std::vector<std::string>*> tokens_of(const std::string& phrase, const std::string& held) {
    const auto key = fmt::format("{} {}", table_, phrase);
    if (auto it = kept_->tokens.find(key); it != kept_->tokens.end()) return &it->second;
    BM_TRY(auto tokens, table_tokens(conn_, table_, held, phrase_text(phrase)));
    return &(kept_->tokens[key] = std::move(tokens));
  }

  // About how many rows hold the token: counted in four windows spread over
  // the rowids, each a 128th of them, and scaled (a count of the whole list
  // walks it all, what the estimate is there to spare); in a small table, counted.
  Result<int64_t> list_rows(const std::string& token) {
    const auto key = fmt::format("{}\tlist {}", table_, token);
    if (auto it = kept_->rows.find(key); it != kept_->rows.end()) return it->second;
    BM_TRY(const auto ids, rowid_span());
    BM_TRY(auto st, conn_.cached(fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH ?1 AND rowid BETWEEN ?2 AND ?3",
                                             table_)));
    const int64_t lowest = ids.lowest;
    const int64_t span = ids.rows();
    const bool sampled = span >= kSampledSpanLeast;
    const int64_t width = sampled ? span / 128 : span;
    const int windows = sampled ? 4 : 1;
    int64_t counted = 0;
    for (int w = 0; w < windows; ++w) {
      const int64_t from = sampled ? lowest + span * (2 * w + 1) / 8 - width / 2 : lowest;
      st.bind(1, quote_fts_term(token)).bind(2, from).bind(3, from + width - 1);
      BM_TRY(bool row, st.step());
      counted += row ? st.col_i64(0) : 0;
      st.reset();
    }
    const int64_t n = sampled ? counted * span / (width * windows) : counted;
    kept_->rows[key] = n;
    return n;
  }

  // The chunks waiting for their rows in the kept lists.
  Result<int64_t> impacts_pending() {
    return kept_or(std::string(kPendingKey), nullptr,
                   [&] { return conn_.cached("SELECT count(*) FROM impact_pending"); });
  }

 private:
  std::string rows_key(std::string_view weights, const std::string& phrase) const {
    return fmt::format("{}{}\t{}", table_, weights, phrase);
  }
  // The kept totals of the table: its rows and its tokens.
  std::string rows_total_key() const { return std::string(table_); }
  std::string tokens_total_key() const { return fmt::format("{}\ttokens", table_); }

  // One phrase's own rows, kept beside the counts (let go past their bound at the next open).
  void keep_phrase_rows(std::string_view weights, const std::string& phrase, Bm25Inputs own) {
    auto key = rows_key(weights, phrase);
    auto [it, added] = kept_->phrase_rows.try_emplace(key);
    if (!added) kept_->phrase_rows_total -= static_cast<int64_t>(it->second.ids.size());
    kept_->phrase_rows_total += static_cast<int64_t>(own.ids.size());
    it->second = std::move(own);
    if (added) kept_->phrase_rows_kept.push_back(std::move(key));
  }

  // Whether the phrase likely has several tokens in the table, from its
  // text alone: more than three characters of the fragment table (a token
  // of each three), a mark between words of the other. A prefix merges its
  // terms' lists in each part, so it is left whole.
  bool several_tokens(std::string_view phrase, std::string_view weights) const {
    if (phrase.ends_with('*')) return false;
    const auto text = phrase_text(phrase);
    if (const ListedTable* listed = listed_table(table_, weights); listed && listed->trigrams) {
      size_t characters = 0;
      for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
      return characters > 3;
    }
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return c < 0x80 && !std::isalnum(c); });
  }

  // A phrase of several tokens costs FTS5 a walk of every token's list to
  // be found: a rare word's fragments, each in up to half the notes, took
  // 7-17 ms at 200,000 notes, and a ranking then walked them again to read
  // its rows. Counted in parts over the helpers; and when a sample finds it
  // in few enough rows for the kept rows, its rows are read in that walk and
  // kept (its count is theirs), so the ranking joins them.
  Result<int64_t> counted_in_parts(const std::string& key, const std::string& phrase, const Walk& walk) {
    BM_TRY(const auto span, rowid_span());
    BM_TRY(const int64_t about, newest_rows(phrase, span));
    if (about <= kReadWhileCountingMost) {
      const auto parts = static_cast<int64_t>(walk.helpers.size()) + 1;
      BM_TRY(auto in, collect_bm25_inputs_in_parts(conn_, walk.helpers, table_, walk.weights, phrase,
                                                   kKeptPhraseRowsEach / parts));
      if (!in.cut) {
        const auto n = static_cast<int64_t>(in.ids.size());
        if (n > 0) {
          if (in.phrases != 1) return fail(AppError::db("a phrase's rows read other phrases"));
          kept_->rows.try_emplace(rows_total_key(), in.rows);
          kept_->rows.try_emplace(tokens_total_key(), in.tokens);
        }
        in.phrases = 1;
        in.holding.assign(1, n);
        keep_phrase_rows(walk.weights, phrase, std::move(in));
        return kept_->rows[key] = n;
      }
    }
    BM_TRY(const int64_t n, count_matches_in_parts(conn_, walk.helpers, table_, phrase));
    return kept_->rows[key] = n;
  }

  // About how many rows hold the phrase, counted in the newest 32nd of the
  // rowids and scaled. A phrase's walk goes on past a window's end to the
  // next row holding it (FTS5 checks the bound only on rows that hold it),
  // so a window elsewhere could walk to the table's end for a rare one.
  Result<int64_t> newest_rows(const std::string& phrase, RowidSpan span) {
    const int64_t width = std::max<int64_t>(span.rows() / 32, 1);
    BM_TRY(auto st, conn_.cached(fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH ?1 AND rowid >= ?2", table_)));
    st.bind(1, phrase).bind(2, span.highest - width + 1);
    BM_TRY(bool row, st.step());
    const int64_t n = row ? st.col_i64(0) : 0;
    st.reset();
    return n * span.rows() / width;
  }

  // The table's rowid span, kept with the counts.
  Result<RowidSpan> rowid_span() {
    const auto low_key = fmt::format("{}\tlowest", table_), high_key = fmt::format("{}\thighest", table_);
    auto low = kept_->rows.find(low_key), high = kept_->rows.find(high_key);
    if (low != kept_->rows.end() && high != kept_->rows.end()) return RowidSpan{low->second, high->second};
    BM_TRY(const auto span, table_rowid_span(conn_, table_));
    kept_->rows[low_key] = span.lowest;
    kept_->rows[high_key] = span.highest;
    return span;
  }

  // A total of the table, `function`'s answer on the first row a match of
  // the phrase finds: any row gives it. A prefix has its terms' lists merged
  // in full before its first row comes (13 ms for "folder"* at 200,000
  // notes, 250 ms for "n"*), so its whole word is tried first, then the
  // table's first row in a scan, which reads the same totals.
  Result<int64_t> total_through(const std::string& key, const std::string& phrase, const char* function) {
    if (auto it = kept_->rows.find(key); it != kept_->rows.end()) return it->second;
    BM_TRY(auto st, with_bm25_functions(
                        conn_, fmt::format("SELECT {1}({0}) FROM {0} WHERE {0} MATCH ?1 LIMIT 1", table_, function)));
    const bool prefix = phrase.ends_with('*');
    st.bind(1, prefix ? phrase.substr(0, phrase.size() - 1) : phrase);
    BM_TRY(bool row, st.step());
    int64_t n = row ? st.col_i64(0) : 0;
    st.reset();
    if (!row && prefix) {
      BM_TRY(auto scan, with_bm25_functions(conn_, fmt::format("SELECT {1}({0}) FROM {0} LIMIT 1", table_, function)));
      BM_TRY(row, scan.step());
      n = row ? scan.col_i64(0) : 0;
      scan.reset();
    }
    return kept_->rows[key] = n;
  }

  // The kept number, or the one the statement answers with the phrase bound, kept.
  template <typename Prepare>
  Result<int64_t> kept_or(const std::string& key, const std::string* phrase, Prepare prepare) {
    if (auto it = kept_->rows.find(key); it != kept_->rows.end()) return it->second;
    BM_TRY(auto st, prepare());
    if (phrase) st.bind(1, *phrase);
    BM_TRY(bool row, st.step());
    const int64_t n = row ? st.col_i64(0) : 0;
    st.reset();
    kept_->rows[key] = n;
    return n;
  }

  // A phrase's text: its quotes and prefix mark taken off, inner quotes single.
  static std::string phrase_text(std::string_view phrase) {
    if (phrase.ends_with('*')) phrase.remove_suffix(1);
    if (phrase.size() >= 2) phrase = phrase.substr(1, phrase.size() - 2);
    std::string out;
    for (size_t i = 0; i < phrase.size(); ++i) {
      out += phrase[i];
      if (phrase[i] == '"' && i + 1 < phrase.size() && phrase[i + 1] == '"') ++i;
    }
    return out;
  }

  // Below this many rowids a token's rows are counted, not estimated.
  static constexpr int64_t kSampledSpanLeast = 8192;

  store::Connection& conn_;
  std::string_view table_;
  KeptRowCounts* kept_ = nullptr;
};

// A scoring pass: the match FTS5 runs, and how each phrase of the written
// expression is scored from what it collects.
struct Pass {
  static constexpr size_t kNotRun = std::numeric_limits<size_t>::max();
  std::string match;
  // Per written phrase, the phrase of the match holding its instances;
  // kNotRun for a phrase no row holds, left out of the match.
  std::vector<size_t> columns;
  // Per written phrase; none: each from the matched rows holding it.
  std::optional<std::vector<double>> idf;
  int64_t rows = 0;     // expected to be scored
  int64_t entries = 0;  // of the token lists expected to be stepped over
};

// The entries stepped over in a phrase's lists (one per token, with its
// rows), each sought to at most `lead` rows: a phrase of several tokens is
// led by its rarest one.
int64_t walked(std::span<const int64_t> lists, int64_t lead) {
  int64_t rarest = lead;
  for (int64_t n : lists) rarest = std::min(rarest, n);
  const int64_t most = rarest > std::numeric_limits<int64_t>::max() / kEntriesPerSeek
                           ? std::numeric_limits<int64_t>::max()
                           : rarest * kEntriesPerSeek;
  int64_t out = 0;
  for (int64_t n : lists) out += std::min(n, most);
  return out;
}

struct Scored {
  double score;
  size_t at;  // arrival
  int64_t id;
};

// The best `fetch` of the rows the pass collected under bm25 of its written
// expression, and in `worst` the score of the last of them. The parts are
// summed in the written order, a phrase written twice twice, as bm25 sums
// them, so the scores are its doubles.
std::vector<int64_t> best_of(const Bm25Inputs& in, const Pass& pass, int64_t fetch, double* worst = nullptr) {
  const auto& ids = in.ids;
  if (ids.empty()) return {};
  const size_t phrases = in.phrases;
  const size_t written = pass.columns.size();
  const double avgdl = static_cast<double>(in.tokens) / static_cast<double>(in.rows);
  std::vector<double> idf(written);
  for (size_t i = 0; i < written; ++i) {
    const size_t c = pass.columns[i];
    idf[i] = pass.idf ? (*pass.idf)[i] : bm25_idf(in.rows, c == Pass::kNotRun ? 0 : in.holding[c]);
  }
  std::vector<Scored> scored(ids.size());
  for (size_t r = 0; r < ids.size(); ++r) {
    const double d = static_cast<double>(in.row_tokens[r]);
    const double* frequency = in.frequencies.data() + r * phrases;
    double score = 0.0;
    for (size_t i = 0; i < written; ++i) {
      const size_t c = pass.columns[i];
      score += bm25_part(idf[i], c == Pass::kNotRun ? 0.0 : frequency[c], d, avgdl);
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
  if (worst && keep > 0) *worst = -scored[keep - 1].score;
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

// Whether a pass is split over the helpers: from a cost of kRowsSplitLeast
// scored rows, where a part's threads and statements cost about what they save.
bool split_worth(const Pass& pass) { return pass_cost(pass.rows, pass.entries) >= kRowsSplitLeast; }

// Every row the pass matches scored here; split over the helpers when its
// cost is worth it.
Result<Bm25Ranking> ranked_here(store::Connection& conn, std::string_view table, std::string_view weights,
                                const Pass& pass, int64_t fetch, std::span<store::Connection> helpers,
                                double* worst = nullptr) {
  BM_TRY(const auto in, collect_bm25_inputs_in_parts(conn, split_worth(pass) ? helpers : std::span<store::Connection>{},
                                                     table, weights, pass.match));
  if (!in.ids.empty())
    for (size_t c : pass.columns)
      if (c != Pass::kNotRun && c >= in.phrases) return fail(AppError::db("a ranking pass lost track of its phrases"));
  Bm25Ranking out;
  out.scored = in.ids.size();
  out.parts = in.parts;
  out.ids = best_of(in, pass, fetch, worst);
  return out;
}

// The passes over an expression's rows, and what each costs FTS5.
class Passes {
 public:
  Passes(RowCounts& rows, const Expression& expression, const std::vector<int64_t>& hits, const std::string& held,
         bool helped)
      : rows_(rows), expression_(expression), hits_(hits), held_(held), helped_(helped),
        lists_(expression.phrases.size()) {}

  // The written expression, each phrase in it once and those no row holds
  // left out; `rows` are about how many it scores.
  Result<Pass> whole(std::optional<std::vector<double>> idf, int64_t rows) {
    const auto& phrases = expression_.phrases;
    Pass out;
    out.idf = std::move(idf);
    out.rows = rows;
    std::vector<size_t> run;  // the written phrases the match runs
    out.columns = columns_of(run, {});
    std::vector<std::string_view> written;
    for (size_t i : run) written.push_back(phrases[i]);
    out.match = fmt::format("{}", fmt::join(written, expression_.all ? " AND " : " OR "));
    if (!costed(out)) return out;
    // An AND is led by its rarest list, whose rows the others are sought to.
    int64_t lead = std::numeric_limits<int64_t>::max();
    if (expression_.all)
      for (size_t i : run) {
        BM_TRY(const auto* lists, lists_of(i));
        for (int64_t n : *lists) lead = std::min(lead, n);
      }
    for (size_t i : run) {
      BM_TRY(const auto* lists, lists_of(i));
      out.entries += walked(*lists, lead);
    }
    return out;
  }

  // The rows holding one of the `chosen` phrases (of those some row holds,
  // `chosen_rows` rows together), scored with the whole expression: the
  // chosen phrases OR-ed, AND-ed with the others OR-ed beside a witness of
  // each chosen one, which every row holding it holds (its rarest token,
  // cheaper to seek than the phrase's walk of every token; before, each
  // chosen phrase was walked twice, once on each side). Every row of the
  // first side matches the second, where the others' instances are read.
  Result<Pass> narrowed(const std::vector<size_t>& chosen, std::vector<double> idf, int64_t chosen_rows) {
    const auto& phrases = expression_.phrases;
    Pass out;
    out.idf = std::move(idf);
    out.rows = chosen_rows;
    std::vector<size_t> first;
    for (size_t i : chosen)
      if (std::find_if(first.begin(), first.end(), [&](size_t f) { return phrases[f] == phrases[i]; }) == first.end())
        first.push_back(i);
    std::vector<size_t> second;
    out.columns = columns_of(second, first);
    std::vector<std::string> left, right;
    for (size_t i : first) left.push_back(phrases[i]);
    for (size_t i : second) right.push_back(phrases[i]);
    std::vector<int64_t> witness_lists;
    for (size_t i : first) {
      BM_TRY(const auto* tokens, rows_.tokens_of(phrases[i], held_));
      std::string witness = phrases[i];
      int64_t witness_rows = hits_[i];
      if (!phrases[i].ends_with('*') && tokens->size() > 1) {
        BM_TRY(const auto* lists, lists_of(i));
        const auto rarest = std::min_element(lists->begin(), lists->end()) - lists->begin();
        witness = quote_fts_term((*tokens)[static_cast<size_t>(rarest)]);
        witness_rows = (*lists)[static_cast<size_t>(rarest)];
      }
      if (std::find(right.begin(), right.end(), witness) != right.end()) continue;
      right.push_back(std::move(witness));
      witness_lists.push_back(witness_rows);
    }
    out.match = fmt::format("({}) AND ({})", fmt::join(left, " OR "), fmt::join(right, " OR "));
    if (!costed(out)) return out;
    for (size_t i : first) {
      BM_TRY(const auto* lists, lists_of(i));
      out.entries += walked(*lists, std::numeric_limits<int64_t>::max());
    }
    for (size_t i : second) {
      BM_TRY(const auto* lists, lists_of(i));
      out.entries += walked(*lists, chosen_rows);
    }
    for (int64_t n : witness_lists) out.entries += walked(std::span<const int64_t>(&n, 1), chosen_rows);
    return out;
  }

 private:
  // Each written phrase's column: those in `first` first, in its order,
  // then the others some row holds, once each, appended to `rest`.
  std::vector<size_t> columns_of(std::vector<size_t>& rest, const std::vector<size_t>& first) const {
    const auto& phrases = expression_.phrases;
    std::vector<size_t> out(phrases.size(), Pass::kNotRun);
    for (size_t i = 0; i < phrases.size(); ++i) {
      if (hits_[i] == 0) continue;
      auto column_of = [&](const std::vector<size_t>& among, size_t offset) {
        for (size_t c = 0; c < among.size(); ++c)
          if (phrases[among[c]] == phrases[i]) return offset + c;
        return Pass::kNotRun;
      };
      out[i] = column_of(first, 0);
      if (out[i] == Pass::kNotRun) out[i] = column_of(rest, first.size());
      if (out[i] == Pass::kNotRun) {
        out[i] = first.size() + rest.size();
        rest.push_back(i);
      }
    }
    return out;
  }

  // Whether the pass's split rests on the lists it walks: with helpers, and
  // below the rows that split it anyway.
  bool costed(const Pass& pass) const { return helped_ && pass.rows < kRowsSplitLeast; }

  // The rows of each of the phrase's token lists: the phrase's own for one
  // token or a prefix (its terms' lists merged), and no fewer than the
  // phrase's for each token.
  Result<const std::vector<int64_t>*> lists_of(size_t i) {
    if (lists_[i]) return &*lists_[i];
    const auto& phrase = expression_.phrases[i];
    std::vector<int64_t> out;
    BM_TRY(const auto* tokens, rows_.tokens_of(phrase, held_));
    if (phrase.ends_with('*') || tokens->size() <= 1) {
      out.push_back(hits_[i]);
    } else {
      for (const auto& token : *tokens) {
        BM_TRY(const int64_t n, rows_.list_rows(token));
        out.push_back(std::max(n, hits_[i]));
      }
    }
    lists_[i] = std::move(out);
    return &*lists_[i];
  }

  RowCounts& rows_;
  const Expression& expression_;
  const std::vector<int64_t>& hits_;
  const std::string& held_;
  const bool helped_;
  std::vector<std::optional<std::vector<int64_t>>> lists_;
};

// The expression's best rows from the kept phrase lists (see impact_rank.h),
// none when they cannot answer it.
Result<std::optional<Bm25Ranking>> ranked_from_lists(store::Connection& conn, RowCounts& rows,
                                                     const ListedTable& lists, const Expression& expression,
                                                     const std::string& match,
                                                     const std::vector<int64_t>& hits, const std::vector<double>& idf,
                                                     const std::string& held, int64_t total, int64_t fetch,
                                                     std::span<store::Connection> helpers, int64_t looked_most,
                                                     const HeldImpacts* held_lists = nullptr,
                                                     KeptWaitingRows* waiting = nullptr) {
  std::vector<ImpactTerm> terms(expression.phrases.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    terms[i].phrase = expression.phrases[i];
    terms[i].hits = hits[i];
    terms[i].idf = idf[i];
    if (hits[i] <= kImpactUnlistedRowsMost) continue;
    BM_TRY(const int64_t list, rows.impact_list(expression.phrases[i]));
    // The held copy reads the rows of phrases without a list in its pass.
    if (list < 0 && held_lists) continue;
    if (list < 0) return std::optional<Bm25Ranking>{};
    terms[i].list = list;
  }
  BM_TRY(const int64_t pending, rows.impacts_pending());
  // The held copy joins the unlisted phrases' kept rows rather than run a
  // pass over them; read once, they serve every later search in this state
  // (a phrase of fragments walks every trigram's list to be found).
  if (held_lists && pending + static_cast<int64_t>(held_lists->listed_since.size()) <= kImpactPendingMost) {
    std::vector<std::string> unlisted;
    int64_t unlisted_rows = 0;
    for (const auto& t : terms) {
      if (t.hits == 0 || t.list) continue;
      unlisted.push_back(t.phrase);
      unlisted_rows += t.hits;
    }
    if (!unlisted.empty() && unlisted_rows <= kKeptPhraseRowsEach) {
      BM_TRY(const auto own, rows.phrase_rows(unlisted, lists.weights, unlisted_rows, helpers));
      size_t u = 0;
      for (auto& t : terms)
        if (t.hits > 0 && !t.list) t.rows = own[u++];
    }
  }
  BM_TRY(const int64_t tokens, rows.tokens(held));
  const double avgdl = static_cast<double>(tokens) / static_cast<double>(total);
  BM_TRY(auto ranked, held_lists ? rank_from_held(conn, *held_lists, lists.table, lists.weights, terms,
                                                   expression.all, avgdl, pending, match, fetch, helpers, waiting)
                                  : rank_from_impacts(conn, lists.table, lists.weights, terms, expression.all, avgdl,
                                                      pending, match, fetch, helpers, looked_most, waiting));
  if (!ranked) return std::optional<Bm25Ranking>{};
  Bm25Ranking out{.ids = std::move(ranked->ids), .scored = ranked->looked, .listed = true};
  out.held = ranked->held;
  out.rows_kept = ranked->rows_kept;
  out.waiting_read = ranked->waiting_read;
  out.waiting_counted = ranked->waiting_counted;
  return std::optional<Bm25Ranking>{std::move(out)};
}

}  // namespace

void carry_kept_counts(store::Connection& conn, const store::FileMark& before, const store::FileMark& after) {
  carry_waiting_rows(conn, before, after);
  auto& kept = conn.kept<KeptRowCounts>();
  if (!kept.state || !store::reads_as_at(*kept.state, before)) return;
  kept.state = after;
  kept.rows.erase(std::string(kPendingKey));
}

size_t kept_count_entries(store::Connection& conn) {
  auto& kept = conn.kept<KeptRowCounts>();
  auto now = connection_state(conn);
  return now && still_holds(kept.state, *now) ? kept.rows.size() : 0;
}

Result<Bm25Ranking> rank_by_bm25(store::Connection& conn, std::string_view table, std::string_view weights,
                                 const std::string& match, int64_t fetch, std::span<store::Connection> helpers,
                                 const HeldImpacts* held_lists, KeptWaitingRows* waiting) {
  auto expression = parse_expression(match);
  if (!expression) return ranked_by_sqlite(conn, table, weights, match, fetch);
  RowCounts rows(conn, table);
  BM_TRY_STATUS(rows.open());
  const auto& phrases = expression->phrases;
  std::vector<int64_t> hits(phrases.size());
  // A phrase some row holds, through whose rows the table's totals are read:
  // the rarest, a whole word before a prefix, whose first row comes soonest.
  const std::string* held = nullptr;
  size_t held_at = 0;
  auto sooner = [&](size_t i) {
    const bool prefix = phrases[i].ends_with('*'), held_prefix = held->ends_with('*');
    return prefix != held_prefix ? !prefix : hits[i] < hits[held_at];
  };
  const HeldImpacts* counted_from = listed_table(table, weights) ? held_lists : nullptr;
  // With the held lists, the rows a rare phrase's walk finds are joined there.
  const RowCounts::Walk walk{weights, helpers};
  for (size_t i = 0; i < phrases.size(); ++i) {
    BM_TRY(hits[i], rows.phrase(phrases[i], counted_from, counted_from ? &walk : nullptr));
    if (hits[i] > 0 && (!held || sooner(i))) {
      held = &phrases[i];
      held_at = i;
    }
    // Every phrase required and one held nowhere: nothing matches.
    if (expression->all && hits[i] == 0) return Bm25Ranking{};
  }
  if (!held) return Bm25Ranking{};
  BM_TRY(const int64_t total, rows.table(*held));
  // A prefix in half the rows or more (a one-letter one such as "b"*) has its
  // terms' lists merged in full by every statement that reads it, whatever
  // its rowid range (130 ms at 200,000 notes): split, every part would pay that.
  for (size_t i = 0; i < phrases.size(); ++i)
    if (phrases[i].ends_with('*') && hits[i] * 2 >= total) helpers = {};
  Passes passes(rows, *expression, hits, *held, !helpers.empty());
  std::vector<double> idf(phrases.size());
  int64_t floor_rows = 0;  // rows of the phrases at the floor, with repeats
  int64_t largest = 0;
  int64_t smallest = -1;  // of the phrases some row holds
  double strongest = 0;
  int64_t sum_rows = 0;
  // The rows holding every phrase, were the phrases found in rows apart.
  double all_expected = static_cast<double>(total);
  for (size_t i = 0; i < phrases.size(); ++i) {
    sum_rows += hits[i];
    all_expected *= static_cast<double>(hits[i]) / static_cast<double>(std::max<int64_t>(total, 1));
    bool floor = false;
    idf[i] = bm25_idf(total, hits[i], &floor);
    if (floor) floor_rows += hits[i];
    largest = std::max(largest, hits[i]);
    if (hits[i] > 0) smallest = smallest < 0 ? hits[i] : std::min(smallest, hits[i]);
    if (hits[i] > 0) strongest = std::max(strongest, idf[i]);
  }
  // A phrase held by few rows costs little to score, or to count as bm25
  // does for every query: a small table is ranked whole. A phrase no row
  // holds (a typo beside "the") scores nothing, so it leaves the others
  // common.
  bool all_floor = floor_rows >= kRowsAlwaysScored;
  for (size_t i = 0; i < phrases.size(); ++i) all_floor = all_floor && (hits[i] == 0 || idf[i] <= kBm25FloorIdf);
  // Every phrase at the floor (a word or fragment such as "the", in most
  // rows): its lists answer, or every row is scored. Ranking only the newest
  // rows holding a common fragment put rows first that bm25 puts far down,
  // and the fused top ten then shared as few as none of the exact one's.
  const ListedTable* lists = listed_table(table, weights);
  // The common phrases of the word and fragment tables have kept lists: a
  // match whose every phrase in many rows has one is answered from them in
  // bm25's order, scoring about `fetch` rows however many hold the phrases.
  // Every phrase required with one in few rows: that phrase bounds the rows,
  // scored below. So are common phrases that few rows hold together (a
  // date's year, month and day, each in a seventh of the notes, are together
  // in a few hundred): walking the lists met tens of thousands of rows
  // holding only some of them before giving up (150 ms at 200,000 notes).
  const bool few_hold_all = expression->all && all_expected < kAllListedLeast;
  // Together in up to tens of thousands of rows, a pass split over the
  // helpers scores them all in about 10 ms at 200,000 notes, where the
  // lists answer within a thousand rows or take longer than that pass (a
  // pair such as "we" and "eur", whose rows are more alike, looked at 8,000
  // rows in 28 ms): the lists get that many rows, then the pass is made.
  const bool pass_after = expression->all && !helpers.empty() && all_expected <= kAllSplitMost;
  // The lists held in memory answer first where they hold every common
  // phrase: their walk costs a few nanoseconds a row, less than any pass,
  // and a pass over the rare phrases' rows takes the common ones'
  // frequencies from them.
  // So do phrases all in few rows whose rows are kept: joined in memory, not walked again.
  bool kept_all = true;
  for (size_t i = 0; i < phrases.size(); ++i)
    kept_all = kept_all && (hits[i] == 0 || rows.rows_kept(weights, phrases[i]));
  if (held_lists && lists && (largest > kImpactUnlistedRowsMost || kept_all)) {
    BM_TRY(auto from_held, ranked_from_lists(conn, rows, *lists, *expression, match, hits, idf, *held, total, fetch,
                                             helpers, kImpactRowsLookedAtMost, held_lists, waiting));
    if (from_held) return std::move(*from_held);
  }
  // Any phrase, with helpers: the strongest phrases, as many as hold up to
  // kAnyPassRowsMost rows together, choose the rows of a split pass that
  // scores each in full. A row holding none of them scores less than the
  // other phrases' IDFs summed, each k1 + 1 times (the most a phrase can
  // give), so when the worst of the pass's best scores more, they are bm25's
  // answer. A question's common words beside a rare one walked thousands of
  // the lists' rows to fill the places the rare one left (67 ms at 200,000
  // notes). Otherwise the lists answer.
  if (lists && !expression->all && !helpers.empty() && largest > kImpactUnlistedRowsMost) {
    std::vector<size_t> strong_first(phrases.size());
    for (size_t i = 0; i < strong_first.size(); ++i) strong_first[i] = i;
    std::stable_sort(strong_first.begin(), strong_first.end(), [&](size_t a, size_t b) { return idf[a] > idf[b]; });
    const int64_t rows_most = std::min<int64_t>(kAnyPassRowsMost, total / 4);
    std::vector<size_t> chosen;
    int64_t chosen_rows = 0;
    double rest = 0.0;  // the most a row holding none of the chosen can score
    for (size_t i : strong_first) {
      if (hits[i] == 0) continue;
      if (rest == 0.0 && chosen_rows + hits[i] <= rows_most) {
        chosen.push_back(i);
        chosen_rows += hits[i];
      } else {
        rest += (kBm25K1 + 1.0) * idf[i];
      }
    }
    if (!chosen.empty() && chosen_rows >= fetch) {
      double worst = 0.0;
      BM_TRY(const auto narrowed, passes.narrowed(chosen, idf, chosen_rows));
      BM_TRY(auto pass, ranked_here(conn, table, weights, narrowed, fetch, helpers, &worst));
      // With a margin for the rounding of the sum.
      if (rest == 0.0 || (static_cast<int64_t>(pass.ids.size()) >= fetch && worst > rest * (1.0 + 1e-9)))
        return pass;
    }
  }
  if (lists && !few_hold_all &&
      (expression->all ? smallest > kImpactUnlistedRowsMost : largest > kImpactUnlistedRowsMost)) {
    BM_TRY(auto from_lists, ranked_from_lists(conn, rows, *lists, *expression, match, hits, idf, *held, total,
                                              fetch, helpers,
                                              pass_after ? kAllListedBeforePass : kImpactRowsLookedAtMost, nullptr,
                                              waiting));
    if (from_lists) return std::move(*from_lists);
  }
  if (expression->all) {
    // The rarest phrase bounds the rows; the others still filter them, and
    // their kept counts spare bm25's count of each. Few rows are ranked by
    // SQLite, unless their phrases walk lists worth a split: bm25 would walk
    // each phrase once more to count it.
    BM_TRY(const auto pass, passes.whole(std::move(idf), smallest));
    if (largest < kRowsAlwaysScored && (helpers.empty() || !split_worth(pass)))
      return ranked_by_sqlite(conn, table, weights, match, fetch);
    return ranked_here(conn, table, weights, pass, fetch, helpers);
  }
  if (all_floor) {
    BM_TRY(const auto pass, passes.whole(std::move(idf), largest));
    return ranked_here(conn, table, weights, pass, fetch, helpers);
  }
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
  if (weak_rows < kRowsAlwaysScored) {
    BM_TRY(const auto pass, passes.whole(std::nullopt, sum_rows));
    return ranked_here(conn, table, weights, pass, fetch, helpers);
  }
  std::vector<size_t> kept;
  for (size_t i = 0; i < phrases.size(); ++i)
    if (!weak[i] && hits[i] > 0) kept.push_back(i);
  // The kept phrases choose the rows; the weak ones beside them give each
  // its full score. FTS5 only steps the weak phrases' lists to those rows.
  BM_TRY(const auto pass, passes.narrowed(kept, std::move(idf), kept_rows));
  return ranked_here(conn, table, weights, pass, fetch, helpers);
}

}  // namespace bm::search
