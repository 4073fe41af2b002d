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
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include "search/bm25_inputs.h"
#include "search/impact_rank.h"
#include "search/phrase_impacts.h"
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
struct KeptRowCounts {
  ConnectionState state;
  std::unordered_map<std::string, int64_t> rows;  // table, a blank, then the phrase; the table alone for its rows
};

constexpr size_t kKeptRowCountsMax = 4096;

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
    if (kept_->state != state || kept_->rows.size() > kKeptRowCountsMax) {
      kept_->rows.clear();
      kept_->state = state;
    }
    return {};
  }

  // Rows holding the phrase.
  Result<int64_t> phrase(const std::string& phrase) {
    return kept_or(fmt::format("{} {}", table_, phrase), &phrase, [&] {
      return conn_.cached(fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH ?1", table_));
    });
  }

  // The table's rows, read through a row of the phrase (which must have one).
  Result<int64_t> table(const std::string& phrase) {
    return kept_or(std::string(table_), &phrase, [&] {
      return with_bm25_functions(conn_, fmt::format("SELECT {1}({0}) FROM {0} WHERE {0} MATCH ?1 LIMIT 1", table_,
                                                    kRowCountFunction));
    });
  }

  // The table's tokens over every column, read through a row of the phrase.
  Result<int64_t> tokens(const std::string& phrase) {
    return kept_or(fmt::format("{}\ttokens", table_), &phrase, [&] {
      return with_bm25_functions(conn_, fmt::format("SELECT {1}({0}) FROM {0} WHERE {0} MATCH ?1 LIMIT 1", table_,
                                                    kTokenCountFunction));
    });
  }

  // The id of the phrase's completed kept list in the table, -1 for none.
  Result<int64_t> impact_list(const std::string& phrase) {
    return kept_or(fmt::format("{}\timpacts {}", table_, phrase), &phrase, [&] {
      return conn_.cached(fmt::format(
          "SELECT coalesce((SELECT id FROM impact_phrases WHERE tbl = '{}' AND phrase = ?1 AND complete = 1), -1)",
          table_));
    });
  }

  // The chunks waiting for their rows in the kept lists.
  Result<int64_t> impacts_pending() {
    return kept_or("\tpending", nullptr, [&] { return conn_.cached("SELECT count(*) FROM impact_pending"); });
  }

 private:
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

  store::Connection& conn_;
  std::string_view table_;
  KeptRowCounts* kept_ = nullptr;
};

struct Scored {
  double score;
  size_t at;  // arrival
  int64_t id;
};

// The best `fetch` of the collected rows under bm25 with these IDFs (one per
// phrase; none: each from the rows that hold it among those collected), and
// in `worst` the score of the last of them.
std::vector<int64_t> best_of(const Bm25Inputs& in, std::optional<std::vector<double>> given_idf, int64_t fetch,
                             double* worst = nullptr) {
  const auto& ids = in.ids;
  if (ids.empty()) return {};
  const size_t phrases = in.phrases;
  const double avgdl = static_cast<double>(in.tokens) / static_cast<double>(in.rows);
  std::vector<double> idf(phrases);
  for (size_t i = 0; i < phrases; ++i)
    idf[i] = given_idf && i < given_idf->size() ? (*given_idf)[i] : bm25_idf(in.rows, in.holding[i]);
  std::vector<Scored> scored(ids.size());
  for (size_t r = 0; r < ids.size(); ++r) {
    const double d = static_cast<double>(in.row_tokens[r]);
    double score = 0.0;
    for (size_t i = 0; i < phrases; ++i) score += bm25_part(idf[i], in.frequencies[r * phrases + i], d, avgdl);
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

// The connections a pass over about `rows` rows is split over: none below
// kRowsSplitLeast, where a part's threads and statements cost about what they save.
std::span<store::Connection> helpers_for(std::span<store::Connection> helpers, int64_t rows) {
  return rows >= kRowsSplitLeast ? helpers : std::span<store::Connection>{};
}

// Every matching row scored here, or the `newest` of them when above 0;
// `rows` is about how many match, and above kRowsSplitLeast the pass is
// split over the helpers.
Result<Bm25Ranking> ranked_here(store::Connection& conn, std::string_view table, std::string_view weights,
                                const std::string& match, int64_t fetch, std::optional<std::vector<double>> idf,
                                std::span<store::Connection> helpers, int64_t rows, int64_t newest = 0,
                                double* worst = nullptr) {
  Bm25Inputs in;
  if (newest > 0) {
    const std::array<int64_t, 1> window{newest};
    BM_TRY(in, collect_bm25_inputs(conn, table, weights, match, " ORDER BY rowid DESC LIMIT ?3", window));
    // Taken newest first; ranked with ties in the order of the rows, as SQLite keeps them.
    const size_t phrases = in.phrases;
    std::reverse(in.ids.begin(), in.ids.end());
    std::reverse(in.row_tokens.begin(), in.row_tokens.end());
    for (size_t a = 0, z = in.ids.size(); a + 1 < z; ++a, --z)
      std::swap_ranges(in.frequencies.begin() + static_cast<std::ptrdiff_t>(a * phrases),
                       in.frequencies.begin() + static_cast<std::ptrdiff_t>((a + 1) * phrases),
                       in.frequencies.begin() + static_cast<std::ptrdiff_t>((z - 1) * phrases));
  } else {
    BM_TRY(in, collect_bm25_inputs_in_parts(conn, helpers_for(helpers, rows), table, weights, match));
  }
  Bm25Ranking out;
  out.scored = in.ids.size();
  out.ids = best_of(in, std::move(idf), fetch, worst);
  return out;
}

// The expression's best rows from the kept phrase lists (see impact_rank.h),
// none when they cannot answer it.
Result<std::optional<Bm25Ranking>> ranked_from_lists(store::Connection& conn, RowCounts& rows,
                                                     const ListedTable& lists, const Expression& expression,
                                                     const std::string& match,
                                                     const std::vector<int64_t>& hits, const std::vector<double>& idf,
                                                     const std::string& held, int64_t total, int64_t fetch,
                                                     std::span<store::Connection> helpers, int64_t looked_most,
                                                     const HeldImpacts* held_lists = nullptr) {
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
  BM_TRY(const int64_t tokens, rows.tokens(held));
  const double avgdl = static_cast<double>(tokens) / static_cast<double>(total);
  BM_TRY(auto ranked, held_lists ? rank_from_held(conn, *held_lists, lists.table, lists.weights, terms,
                                                   expression.all, avgdl, pending, match, fetch, helpers)
                                  : rank_from_impacts(conn, lists.table, lists.weights, terms, expression.all, avgdl,
                                                      pending, match, fetch, helpers, looked_most));
  if (!ranked) return std::optional<Bm25Ranking>{};
  return std::optional<Bm25Ranking>{Bm25Ranking{std::move(ranked->ids), ranked->looked, true, ranked->held}};
}

}  // namespace

Result<Bm25Ranking> rank_by_bm25(store::Connection& conn, std::string_view table, std::string_view weights,
                                 const std::string& match, int64_t fetch, std::span<store::Connection> helpers,
                                 const HeldImpacts* held_lists) {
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
  // A prefix in half the rows or more (a one-letter one such as "b"*) has its
  // terms' lists merged in full by every statement that reads it, whatever
  // its rowid range (130 ms at 200,000 notes): split, every part would pay that.
  for (size_t i = 0; i < phrases.size(); ++i)
    if (phrases[i].ends_with('*') && hits[i] * 2 >= total) helpers = {};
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
  // Every phrase at the floor in the fragment table (fragments such as
  // "the" are in most rows): the newest matching rows, twice `fetch` of
  // them, are the ones ranked. Here the order is not bm25's: such a fragment
  // tells the rows apart by little but their length, and scoring all of them
  // was most of such a search. The word table scores every row then, unless
  // its lists answer: bm25's order.
  const ListedTable* lists = listed_table(table, weights);
  const bool newest_only = all_floor && (!lists || lists->newest_at_floor);
  const int64_t window = newest_only ? std::max<int64_t>(fetch, 1) * 2 : 0;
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
  if (held_lists && lists && !newest_only && largest > kImpactUnlistedRowsMost) {
    BM_TRY(auto from_held, ranked_from_lists(conn, rows, *lists, *expression, match, hits, idf, *held, total, fetch,
                                             helpers, kImpactRowsLookedAtMost, held_lists));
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
  if (lists && !newest_only && !expression->all && !helpers.empty() && largest > kImpactUnlistedRowsMost) {
    std::vector<size_t> strong_first(phrases.size());
    for (size_t i = 0; i < strong_first.size(); ++i) strong_first[i] = i;
    std::stable_sort(strong_first.begin(), strong_first.end(), [&](size_t a, size_t b) { return idf[a] > idf[b]; });
    const int64_t rows_most = std::min<int64_t>(kAnyPassRowsMost, total / 4);
    std::vector<std::string> chosen;
    int64_t chosen_rows = 0;
    double rest = 0.0;  // the most a row holding none of the chosen can score
    for (size_t i : strong_first) {
      if (hits[i] == 0) continue;
      if (rest == 0.0 && chosen_rows + hits[i] <= rows_most) {
        chosen.push_back(phrases[i]);
        chosen_rows += hits[i];
      } else {
        rest += (kBm25K1 + 1.0) * idf[i];
      }
    }
    if (!chosen.empty() && chosen_rows >= fetch) {
      std::vector<double> full_idf(chosen.size(), 0.0);
      full_idf.insert(full_idf.end(), idf.begin(), idf.end());
      double worst = 0.0;
      BM_TRY(auto pass, ranked_here(conn, table, weights,
                                    fmt::format("({}) AND ({})", fmt::join(chosen, " OR "), match), fetch,
                                    std::move(full_idf), helpers, chosen_rows, 0, &worst));
      // With a margin for the rounding of the sum.
      if (rest == 0.0 || (static_cast<int64_t>(pass.ids.size()) >= fetch && worst > rest * (1.0 + 1e-9)))
        return pass;
    }
  }
  if (lists && !newest_only && !few_hold_all &&
      (expression->all ? smallest > kImpactUnlistedRowsMost : largest > kImpactUnlistedRowsMost)) {
    BM_TRY(auto from_lists, ranked_from_lists(conn, rows, *lists, *expression, match, hits, idf, *held, total,
                                              fetch, helpers,
                                              pass_after ? kAllListedBeforePass : kImpactRowsLookedAtMost));
    if (from_lists) return std::move(*from_lists);
  }
  if (expression->all) {
    if (largest < kRowsAlwaysScored) return ranked_by_sqlite(conn, table, weights, match, fetch);
    // The rarest phrase bounds the rows; the others still filter them, and
    // their kept counts spare bm25's count of each.
    return ranked_here(conn, table, weights, match, fetch, std::move(idf), helpers, smallest, window);
  }
  if (all_floor) return ranked_here(conn, table, weights, match, fetch, std::move(idf), helpers, largest, window);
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
  if (weak_rows < kRowsAlwaysScored)
    return ranked_here(conn, table, weights, match, fetch, std::nullopt, helpers, sum_rows);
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
                     std::move(full_idf), helpers, kept_rows);
}

}  // namespace bm::search
