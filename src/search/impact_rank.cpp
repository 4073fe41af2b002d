#include "search/impact_rank.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "search/bm25_inputs.h"
#include "search/held_impacts.h"
#include "search/phrase_impacts.h"
#include "search/search_filter_clause.h"

namespace bm::search {

namespace {

// A row as one phrase's list gives it: that phrase's part of its score.
struct Row {
  double part = 0;
  int64_t id = 0;
  double f = 0;
  int64_t d = 0;
};

struct Scored {
  double score = 0;
  int64_t id = 0;
};

// bm25's order: the higher score first, ties by ascending id.
bool ahead(double a_score, int64_t a_id, double b_score, int64_t b_id) {
  return a_score > b_score || (a_score == b_score && a_id < b_id);
}

// One frequency's rows of a list, shortest first.
struct Group {
  store::Statement st;
  double f = 0;
  std::optional<Row> head;
};

// One listed phrase's rows in the order of its part of the score: its
// groups merged by their heads.
class Stream {
  // The heap's order: its front is the group whose head is ahead.
  struct Behind {
    const std::vector<Group>* groups;
    bool operator()(size_t a, size_t b) const {
      const Row& x = *(*groups)[a].head;
      const Row& y = *(*groups)[b].head;
      return ahead(y.part, y.id, x.part, x.id);
    }
  };
  Behind behind() const { return Behind{&groups_}; }

 public:
  Status open_listed(store::Connection& conn, int64_t list, double idf, double avgdl) {
    idf_ = idf;
    avgdl_ = avgdl;
    // Looked up once per row taken from another phrase: a statement of its own.
    BM_TRY(auto lookup, conn.prepare("SELECT freq FROM phrase_impacts WHERE chunk_id = ?1 AND phrase_id = ?2"));
    lookup.bind(2, list);
    lookup_.emplace(std::move(lookup));
    BM_TRY(auto next_f, conn.cached("SELECT freq FROM phrase_impacts WHERE phrase_id = ?1 AND freq > ?2 "
                                    "ORDER BY freq LIMIT 1"));
    double after = 0;
    while (true) {
      next_f.bind(1, list).bind(2, after);
      BM_TRY(bool row, next_f.step());
      if (!row) break;
      after = next_f.col_f64(0);
      next_f.reset();
      // Each group steps while the others wait: a statement of its own.
      BM_TRY(auto st, conn.prepare("SELECT tokens, chunk_id FROM phrase_impacts WHERE phrase_id = ?1 AND freq = ?2 "
                                   "ORDER BY tokens, chunk_id"));
      st.bind(1, list).bind(2, after);
      groups_.push_back(Group{std::move(st), after, std::nullopt});
      BM_TRY_STATUS(step(groups_.size() - 1));
    }
    next_f.reset();
    for (size_t g = 0; g < groups_.size(); ++g)
      if (groups_[g].head) heap_.push_back(g);
    std::make_heap(heap_.begin(), heap_.end(), behind());
    return {};
  }

  const Row* head() const { return heap_.empty() ? nullptr : &*groups_[heap_.front()].head; }

  Status advance() {
    std::pop_heap(heap_.begin(), heap_.end(), behind());
    const size_t g = heap_.back();
    heap_.pop_back();
    BM_TRY_STATUS(step(g));
    if (groups_[g].head) {
      heap_.push_back(g);
      std::push_heap(heap_.begin(), heap_.end(), behind());
    }
    return {};
  }

  // The phrase's frequency in a row (0 when the row does not hold it).
  Result<double> frequency(int64_t id) {
    auto& st = *lookup_;
    st.bind(1, id);
    BM_TRY(bool row, st.step());
    const double f = row ? st.col_f64(0) : 0.0;
    st.reset();
    return f;
  }

 private:
  Status step(size_t g) {
    auto& group = groups_[g];
    BM_TRY(bool row, group.st.step());
    if (!row) {
      group.head.reset();
      return {};
    }
    const int64_t d = group.st.col_i64(0);
    group.head = Row{bm25_part(idf_, group.f, static_cast<double>(d), avgdl_), group.st.col_i64(1), group.f, d};
    return {};
  }


  double idf_ = 0;
  double avgdl_ = 1;
  std::vector<Group> groups_;
  std::vector<size_t> heap_;
  std::optional<store::Statement> lookup_;
};

// The best `fetch` scores seen, the worst at the front.
class Best {
 public:
  explicit Best(size_t fetch) : fetch_(fetch) {}
  void offer(double score, int64_t id) {
    auto worse = [](const Scored& a, const Scored& b) { return ahead(a.score, a.id, b.score, b.id); };
    if (fetch_ == 0) return;
    if (best_.size() < fetch_) {
      best_.push_back(Scored{score, id});
      std::push_heap(best_.begin(), best_.end(), worse);
      return;
    }
    if (!ahead(score, id, best_.front().score, best_.front().id)) return;
    std::pop_heap(best_.begin(), best_.end(), worse);
    best_.back() = Scored{score, id};
    std::push_heap(best_.begin(), best_.end(), worse);
  }
  bool full() const { return best_.size() >= fetch_; }
  const Scored& worst() const { return best_.front(); }
  std::vector<int64_t> ids() {
    std::sort(best_.begin(), best_.end(),
              [](const Scored& a, const Scored& b) { return ahead(a.score, a.id, b.score, b.id); });
    std::vector<int64_t> out;
    for (const auto& s : best_) out.push_back(s.id);
    return out;
  }

 private:
  size_t fetch_;
  std::vector<Scored> best_;
};

// A held list's rows from a place on: the first at or past an id is found
// by galloping, which costs the log of the rows passed over.
struct Cursor {
  const HeldList* list = nullptr;
  size_t at = 0;

  bool done() const { return at >= list->ids.size(); }
  uint32_t id() const { return list->ids[at]; }
  void seek(uint32_t id) {
    const auto& ids = list->ids;
    if (at >= ids.size() || ids[at] >= id) return;
    size_t lo = at, hi = at + 1, step = 1;
    while (hi < ids.size() && ids[hi] < id) {
      lo = hi;
      step *= 2;
      hi = at + step;
    }
    hi = std::min(hi, ids.size());
    at = static_cast<size_t>(std::lower_bound(ids.begin() + static_cast<std::ptrdiff_t>(lo) + 1,
                                              ids.begin() + static_cast<std::ptrdiff_t>(hi), id) -
                             ids.begin());
  }
};

// The waiting chunks' rows of a match, read from the table over the span of
// their ids, kept on the connection for as long as the full-text tables stay
// as they were read (see ConnectionState), and carried over the upkeep's
// listing of waiting chunks, which leaves those tables as they are: the
// chunks it lists leave the waiting ones, so the span kept still holds every
// one left. Scored again at each search (the IDFs and the average length
// move with the table), they cost a few nanoseconds a row, where reading
// them cost FTS5 a walk of the match's lists over the span: with 150,000
// chunks waiting, every search of a common word walked them again.
struct WaitingRows {
  RowidSpan span;
  Bm25Inputs in;
  bool counted = false;  // counted in the rows' own tokens
};

}  // namespace

struct KeptWaitingRows {
  bool keeps = false;  // false inside a transaction: nothing is kept past the call
  std::unordered_map<std::string, WaitingRows> rows;  // weights, a tab, then the match
  std::deque<std::string> kept;                       // their keys, the oldest first
  int64_t total = 0;   // bytes of `rows`
  WaitingRows unkept;  // read inside a transaction, for that call alone
};

namespace {

// Each listed table's, as the writer read the archive at `state`.
struct KeptWaitingTables {
  ConnectionState state;
  std::unordered_map<std::string, KeptWaitingRows> tables;
};

// Bytes of rows kept for a table at the most, together: past it the oldest
// matches' rows go. 16 bytes a row and 8 a phrase: 1,000,000 rows of one
// phrase, and far fewer of a question's many words.
constexpr int64_t kWaitingBytesKeptMost = int64_t{24} << 20;

int64_t bytes_of(const Bm25Inputs& in) {
  return static_cast<int64_t>(in.ids.size() * 16 + in.frequencies.size() * 8);
}

// The span of the chunks whose rows are to be read from the table: those
// waiting (the lowest and the highest id, two seeks) and those named.
Result<std::optional<RowidSpan>> waiting_span(store::Connection& conn, int64_t pending,
                                              std::span<const int64_t> named) {
  std::optional<RowidSpan> out;
  if (pending > 0) {
    BM_TRY(auto st, conn.cached("SELECT min(chunk_id), max(chunk_id) FROM impact_pending"));
    BM_TRY(bool row, st.step());
    if (row && !st.col_is_null(0)) out = RowidSpan{st.col_i64(0), st.col_i64(1)};
    st.reset();
  }
  if (!named.empty()) {
    if (!out) out = RowidSpan{named.front(), named.back()};
    out->lowest = std::min(out->lowest, named.front());
    out->highest = std::max(out->highest, named.back());
  }
  return out;
}

// Spans of up to this many rows whose match holds a prefix of the word
// table are counted in the rows' own tokens (see count_terms_in_rows): FTS5
// merges the lists of every word a prefix begins in full, whatever the
// range, and "t"* cost 200-400 ms over the newest 300 rows at 50,000 notes,
// "no"* and "th"* 40-120 ms.
constexpr int64_t kCountedSpanMost = 8192;

// The terms of `terms` as the rows' tokens are counted, when each is one
// word of plain letters and digits (as the table folds them already) and
// one is a prefix; none otherwise.
std::optional<std::vector<CountedTerm>> counted_terms(const std::vector<ImpactTerm>& terms) {
  std::vector<CountedTerm> out;
  bool prefix = false;
  for (const auto& t : terms) {
    std::string_view phrase = t.phrase;
    CountedTerm term;
    if (phrase.ends_with('*')) {
      term.prefix = prefix = true;
      phrase.remove_suffix(1);
    }
    if (phrase.size() < 3 || phrase.front() != '"' || phrase.back() != '"') return std::nullopt;
    term.text = phrase.substr(1, phrase.size() - 2);
    const bool plain = std::all_of(term.text.begin(), term.text.end(),
                                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
    if (!plain) return std::nullopt;
    // Each text counted once: a term written twice would count for one of them.
    for (const auto& other : out)
      if (other.text == term.text && other.prefix == term.prefix) return std::nullopt;
    out.push_back(std::move(term));
  }
  if (!prefix) return std::nullopt;
  return out;
}

// The rows of `in` the match takes: holding every term (`all`) or any.
Bm25Inputs matched_rows(Bm25Inputs in, bool all) {
  const size_t n = in.phrases;
  size_t kept = 0;
  for (size_t r = 0; r < in.ids.size(); ++r) {
    const double* f = in.frequencies.data() + r * n;
    bool takes = all;
    for (size_t j = 0; j < n; ++j) takes = all ? takes && f[j] > 0.0 : takes || f[j] > 0.0;
    if (!takes) continue;
    in.ids[kept] = in.ids[r];
    in.row_tokens[kept] = in.row_tokens[r];
    std::copy(f, f + n, in.frequencies.begin() + static_cast<std::ptrdiff_t>(kept * n));
    ++kept;
  }
  in.ids.resize(kept);
  in.row_tokens.resize(kept);
  in.frequencies.resize(kept * n);
  return in;
}

// The match's rows over a span holding `span`, kept or read (in parts over
// `helpers`, as they are many); `read` is set when they were read now.
Result<const WaitingRows*> waiting_rows(store::Connection& conn, std::string_view table, std::string_view weights,
                                        const std::string& match, const std::vector<ImpactTerm>& terms, bool all,
                                        RowidSpan span, std::span<store::Connection> helpers, KeptWaitingRows* keep,
                                        bool* read) {
  if (!keep) {
    BM_TRY(keep, kept_waiting_rows(conn, table));
  }
  auto& kept = *keep;
  const auto key = fmt::format("{}\t{}", weights, match);
  if (auto it = kept.rows.find(key);
      it != kept.rows.end() && it->second.span.lowest <= span.lowest && it->second.span.highest >= span.highest)
    return &it->second;
  Bm25Inputs in;
  const ListedTable* listed = listed_table(table, weights);
  auto counted = listed && !listed->trigrams && span.rows() <= kCountedSpanMost
                     ? counted_terms(terms)
                     : std::optional<std::vector<CountedTerm>>{};
  if (counted) {
    BM_TRY(auto every, count_terms_in_rows(conn, table, weights, *counted, span.lowest, span.highest));
    in = matched_rows(std::move(every), all);
  } else {
    const auto split = span.rows() >= kRowsSplitLeast ? helpers : std::span<store::Connection>{};
    BM_TRY(in, collect_bm25_inputs_in_parts(conn, split, table, weights, match, 0, span));
  }
  *read = true;
  if (!kept.keeps) {
    kept.unkept = WaitingRows{span, std::move(in), counted.has_value()};
    return &kept.unkept;
  }
  while (kept.total + bytes_of(in) > kWaitingBytesKeptMost && !kept.kept.empty()) {
    auto old = kept.rows.find(kept.kept.front());
    kept.kept.pop_front();
    if (old == kept.rows.end()) continue;
    kept.total -= bytes_of(old->second.in);
    kept.rows.erase(old);
  }
  auto [it, added] = kept.rows.try_emplace(key);
  if (!added) kept.total -= bytes_of(it->second.in);
  kept.total += bytes_of(in);
  it->second = WaitingRows{span, std::move(in), counted.has_value()};
  if (added) kept.kept.push_back(key);
  return &it->second;
}

// Whether a row lies in the span whose rows were all scored from the table.
bool within(const std::optional<RowidSpan>& span, int64_t id) {
  return span && id >= span->lowest && id <= span->highest;
}

// The rows scored from the table before any list is walked: the chunks
// still waiting for their rows, and every row holding a phrase without a
// list (a row not seen after this holds listed phrases only). Their ids go
// to `seen`. With `held`, each term's held list (null for none), the pass
// reads the unlisted phrases alone (joined as the match joins them, `all`)
// and the listed phrases' frequencies come from the lists: FTS5 then steps
// no common phrase's list, which in the fragment table cost more than the
// rare phrases' rows themselves. When every unlisted phrase's own rows are
// kept (ImpactTerm::rows), they are joined here instead, and `rows_kept` set.
// The pass's rows scored go to `passed` then, ascending, rather than to
// `seen`: a hash set of tens of thousands of rows cost more to fill and free
// than the scoring.
Status score_from_table_first(store::Connection& conn, std::string_view table, std::string_view weights,
                              const std::vector<ImpactTerm>& terms, double avgdl, int64_t pending,
                              const std::string& match, std::span<store::Connection> helpers, Best& best,
                              std::unordered_set<int64_t>& seen, std::optional<RowidSpan>& scored_span,
                              size_t& waiting_scored, size_t& table_rows, bool& counted, KeptWaitingRows* keep,
                              std::span<const HeldList* const> held = {},
                              bool all = false, bool* rows_kept = nullptr, std::vector<int64_t>* passed = nullptr,
                              std::span<const int64_t> listed_since = {}) {
  const size_t n = terms.size();
  std::vector<std::string> unlisted;
  std::vector<const Bm25Inputs*> unlisted_kept;
  int64_t unlisted_rows = 0;
  for (const auto& t : terms) {
    if (t.hits == 0 || t.list) continue;
    unlisted.push_back(t.phrase);
    unlisted_kept.push_back(t.rows);
    unlisted_rows += t.hits;
  }
  const bool kept = std::find(unlisted_kept.begin(), unlisted_kept.end(), nullptr) == unlisted_kept.end();
  // Rows scored from the table: `in` holds the match's phrases last; those
  // `take` lets through are offered.
  auto score_collected = [&](const Bm25Inputs& in, auto take) {
    if (in.ids.empty() || in.phrases < n) return;
    const size_t lead = in.phrases - n;
    for (size_t r = 0; r < in.ids.size(); ++r) {
      if (!take(in.ids[r])) continue;
      double score = 0.0;
      for (size_t j = 0; j < n; ++j)
        score += bm25_part(terms[j].idf, in.frequencies[r * in.phrases + lead + j],
                           static_cast<double>(in.row_tokens[r]), avgdl);
      best.offer(score, in.ids[r]);
    }
  };
  // The chunks without their rows yet, and those whose rows the held copy
  // may lack (listed since it was read): every row of the span of their ids
  // is scored from the table, those listed too (their scores are the same
  // either way), so a list's row in that span is passed over, and no
  // waiting id is read or looked up.
  if (pending > 0 || !listed_since.empty()) {
    BM_TRY(const auto span, waiting_span(conn, pending, listed_since));
    if (span) {
      bool read = false;
      BM_TRY(const WaitingRows* rows,
             waiting_rows(conn, table, weights, match, terms, all, *span, helpers, keep, &read));
      score_collected(rows->in, [](int64_t) { return true; });
      scored_span = rows->span;
      waiting_scored = rows->in.ids.size();
      if (read) table_rows = rows->in.ids.size();
      counted = read && rows->counted;
    }
  }
  // Every row holding a phrase without a list, in one pass of the table:
  // those phrases choose the rows and the whole match beside them gives each
  // its frequencies (FTS5 steps the common phrases' lists only to those
  // rows).
  if (unlisted.empty()) return {};
  const auto split = unlisted_rows >= kRowsSplitLeast ? helpers : std::span<store::Connection>{};
  if (held.empty()) {
    BM_TRY(auto in, collect_bm25_inputs_in_parts(conn, split, table, weights,
                                                 fmt::format("({}) AND ({})", fmt::join(unlisted, " OR "), match)));
    score_collected(in, [&](int64_t id) { return !within(scored_span, id) && seen.insert(id).second; });
    return {};
  }
  Bm25Inputs joined;
  if (kept) {
    // One phrase's own rows are the pass's.
    if (unlisted_kept.size() > 1) joined = join_phrase_inputs(unlisted_kept, all);
    if (rows_kept) *rows_kept = true;
  } else {
    BM_TRY(joined, collect_bm25_inputs_in_parts(conn, split, table, weights,
                                                fmt::format("{}", fmt::join(unlisted, all ? " AND " : " OR "))));
  }
  const Bm25Inputs& in = kept && unlisted_kept.size() == 1 ? *unlisted_kept.front() : joined;
  // No row holds them (together, every one required): phrases unknown.
  if (in.ids.empty()) return {};
  if (in.phrases != unlisted.size()) return fail(AppError::db("the rare phrases' pass read other phrases"));
  // Rows come in ascending id: each list's cursor only moves on.
  if (passed) passed->reserve(in.ids.size());
  std::vector<Cursor> cursors(n);
  for (size_t j = 0; j < n; ++j) cursors[j].list = held[j];
  for (size_t r = 0; r < in.ids.size(); ++r) {
    const int64_t id = in.ids[r];
    if (within(scored_span, id) || seen.contains(id)) continue;
    const double d = static_cast<double>(in.row_tokens[r]);
    double score = 0.0;
    bool holds = true;
    size_t u = 0;  // the next unlisted phrase's place in the pass
    for (size_t j = 0; j < n; ++j) {
      const auto& t = terms[j];
      double f = 0.0;
      if (t.hits == 0) {
        f = 0.0;
      } else if (!t.list) {
        f = in.frequencies[r * in.phrases + u++];
      } else {
        // A held list's ids all fit in 32 bits.
        Cursor& c = cursors[j];
        if (id <= std::numeric_limits<uint32_t>::max()) c.seek(static_cast<uint32_t>(id));
        f = !c.done() && c.id() == id ? c.list->freq[c.at] : 0.0;
      }
      holds = holds && (!all || f > 0.0);
      score += bm25_part(t.idf, f, d, avgdl);
    }
    if (!holds) continue;
    if (passed) {
      passed->push_back(id);
    } else {
      seen.insert(id);
    }
    best.offer(score, id);
  }
  return {};
}

}  // namespace

Result<KeptWaitingRows*> kept_waiting_rows(store::Connection& writer, std::string_view table) {
  BM_TRY(const auto state, connection_state(writer));
  auto& kept = writer.kept<KeptWaitingTables>();
  if (!still_holds(kept.state, state)) {
    kept = KeptWaitingTables{};
    kept.state = state;
  }
  KeptWaitingRows& out = kept.tables[std::string(table)];
  // Inside a transaction nothing read is kept past the call.
  out.keeps = state.has_value();
  return &out;
}

void carry_waiting_rows(store::Connection& conn, const store::FileMark& before, const store::FileMark& after) {
  auto& kept = conn.kept<KeptWaitingTables>();
  if (!kept.state || !store::reads_as_at(*kept.state, before)) return;
  kept.state = after;
}

size_t kept_waiting_matches(store::Connection& conn) {
  auto& kept = conn.kept<KeptWaitingTables>();
  auto now = connection_state(conn);
  if (!now || !still_holds(kept.state, *now)) return 0;
  size_t n = 0;
  for (const auto& [table, rows] : kept.tables) n += rows.rows.size();
  return n;
}

Result<std::optional<ImpactRanking>> rank_from_impacts(store::Connection& conn, std::string_view table,
                                                std::string_view weights, const std::vector<ImpactTerm>& terms,
                                                bool all, double avgdl, int64_t pending, const std::string& match,
                                                int64_t fetch, std::span<store::Connection> helpers,
                                                int64_t looked_most, KeptWaitingRows* waiting) {
  using Answer = std::optional<ImpactRanking>;
  if (terms.size() > 64) return Answer{};
  if (fetch <= 0) return Answer{ImpactRanking{}};
  for (const auto& t : terms)
    if (!t.list && t.hits > kImpactUnlistedRowsMost) return Answer{};
  const size_t n = terms.size();
  std::vector<std::optional<Stream>> streams(n);
  for (size_t j = 0; j < n; ++j) {
    if (terms[j].hits == 0 || !terms[j].list) continue;
    streams[j].emplace();
    BM_TRY_STATUS(streams[j]->open_listed(conn, *terms[j].list, terms[j].idf, avgdl));
  }
  Best best(static_cast<size_t>(std::max<int64_t>(fetch, 0)));
  std::unordered_set<int64_t> seen;
  std::optional<RowidSpan> scored_span;
  size_t waiting_scored = 0, table_rows = 0;
  bool counted = false;
  BM_TRY_STATUS(score_from_table_first(conn, table, weights, terms, avgdl, pending, match, helpers, best, seen,
                                       scored_span, waiting_scored, table_rows, counted, waiting, {}, all));
  std::vector<double> f(n);
  auto score_of = [&](int64_t id, int64_t d, size_t given, double given_f) -> Result<std::optional<double>> {
    for (size_t j = 0; j < n; ++j) {
      if (j == given) {
        f[j] = given_f;
      } else if (!streams[j]) {
        f[j] = 0.0;
      } else {
        BM_TRY(f[j], streams[j]->frequency(id));
      }
      if (all && f[j] <= 0.0) return std::optional<double>{};
    }
    double score = 0.0;
    for (size_t j = 0; j < n; ++j) score += bm25_part(terms[j].idf, f[j], static_cast<double>(d), avgdl);
    return std::optional<double>{score};
  };
  size_t listed = 0;
  for (size_t j = 0; j < n; ++j) listed += streams[j].has_value();
  int64_t looked = 0;
  while (true) {
    double bound = 0.0;
    std::optional<size_t> next;
    bool ended = false;  // every row holding all the phrases is seen
    for (size_t j = 0; j < n; ++j) {
      if (!streams[j]) continue;
      const Row* head = streams[j]->head();
      if (!head) {
        ended = ended || all;
        continue;
      }
      bound += head->part;
      if (!next || head->part > streams[*next]->head()->part) next = j;
    }
    if (ended || !next) break;
    const Row row = *streams[*next]->head();
    if (best.full()) {
      // One listed phrase: its rows come in bm25's order, the next one is the best unseen.
      if (listed == 1 && !ahead(row.part, row.id, best.worst().score, best.worst().id)) break;
      if (best.worst().score > bound) break;
    }
    BM_TRY_STATUS(streams[*next]->advance());
    if (within(scored_span, row.id) || !seen.insert(row.id).second) continue;
    if (++looked > looked_most) return Answer{};
    // A row not seen before holds each other phrase at most as its stream's
    // head (its part there is not yet taken), and no unlisted one: when even
    // that sum, in bm25's order, falls short of the worst of the best, the
    // row is passed over without looking up its other phrases.
    if (best.full()) {
      double most = 0.0;
      for (size_t j = 0; j < n; ++j) {
        const Row* head = j == *next || !streams[j] ? nullptr : streams[j]->head();
        most += j == *next ? row.part : head ? head->part : 0.0;
      }
      if (most < best.worst().score) continue;
    }
    BM_TRY(auto score, score_of(row.id, row.d, *next, row.f));
    if (score) best.offer(*score, row.id);
  }
  return Answer{ImpactRanking{best.ids(), seen.size() + waiting_scored, false, false, table_rows, counted}};
}

// A phrase ranked alone, from the fronts of its frequencies (see HeldList):
// within one frequency a row's part never rises with its length, in doubles
// too, so the best row not yet taken is at the head of some front. The
// answer is bm25's once the best head falls below the worst of the best
// `fetch`, if every row past a front (at least as long as the first of them)
// falls below it too; none when one may not, and the list is walked.
std::optional<ImpactRanking> rank_alone(const HeldList& list, double idf, double avgdl, int64_t fetch) {
  struct Head {
    double part;
    size_t group;
    size_t at;
  };
  auto lower = [](const Head& a, const Head& b) { return a.part < b.part; };
  auto head_at = [&](size_t group, size_t at) {
    return Head{bm25_part(idf, list.front_freq[group], list.front_tokens[at], avgdl), group, at};
  };
  std::vector<Head> heads;
  for (size_t g = 0; g + 1 < list.front_at.size(); ++g)
    if (list.front_at[g] < list.front_at[g + 1]) heads.push_back(head_at(g, list.front_at[g]));
  std::make_heap(heads.begin(), heads.end(), lower);
  Best best(static_cast<size_t>(fetch));
  size_t looked = 0;
  while (!heads.empty()) {
    const Head head = heads.front();
    if (best.full() && head.part < best.worst().score) break;
    std::pop_heap(heads.begin(), heads.end(), lower);
    heads.pop_back();
    best.offer(head.part, list.front_ids[head.at]);
    ++looked;
    if (head.at + 1 < list.front_at[head.group + 1]) {
      heads.push_back(head_at(head.group, head.at + 1));
      std::push_heap(heads.begin(), heads.end(), lower);
    }
  }
  for (size_t g = 0; g < list.front_past.size(); ++g) {
    if (list.front_past[g] == HeldList::kNonePast) continue;
    if (!best.full() || !(bm25_part(idf, list.front_freq[g], list.front_past[g], avgdl) < best.worst().score))
      return std::nullopt;
  }
  return ImpactRanking{best.ids(), looked, true};
}

Result<std::optional<ImpactRanking>> rank_from_held(store::Connection& conn, const HeldImpacts& held,
                                                   std::string_view table, std::string_view weights,
                                                   const std::vector<ImpactTerm>& terms, bool all, double avgdl,
                                                   int64_t pending, const std::string& match, int64_t fetch,
                                                   std::span<store::Connection> helpers, KeptWaitingRows* waiting) {
  using Answer = std::optional<ImpactRanking>;
  if (pending + static_cast<int64_t>(held.listed_since.size()) > kImpactPendingMost || terms.size() > 64)
    return Answer{};
  if (fetch <= 0) return Answer{ImpactRanking{{}, 0, true}};
  const size_t n = terms.size();
  std::vector<Cursor> cursors(n);
  std::vector<size_t> listed;  // the phrases walked here
  bool unlisted = false;
  bool unlisted_kept = true;
  int64_t unlisted_rows = 0;
  for (size_t j = 0; j < n; ++j) {
    const auto& t = terms[j];
    if (t.hits == 0) continue;
    if (!t.list) {
      unlisted = true;
      unlisted_rows += t.hits;
      unlisted_kept = unlisted_kept && t.rows;
      continue;
    }
    cursors[j].list = held.list(*t.list);
    if (!cursors[j].list) return Answer{};
    listed.push_back(j);
  }
  // Kept rows are joined in memory, at a few nanoseconds a row, however many.
  if (unlisted_rows > kHeldUnlistedRowsMost && !unlisted_kept) return Answer{};
  Best best(static_cast<size_t>(fetch));
  std::unordered_set<int64_t> seen;
  std::vector<const HeldList*> lists(n);
  for (size_t j : listed) lists[j] = cursors[j].list;
  bool rows_kept = false;
  std::vector<int64_t> passed;
  std::optional<RowidSpan> scored_span;
  size_t waiting_scored = 0, table_rows = 0;
  bool counted = false;
  BM_TRY_STATUS(score_from_table_first(conn, table, weights, terms, avgdl, pending, match, helpers, best, seen,
                                       scored_span, waiting_scored, table_rows, counted, waiting, lists, all,
                                       &rows_kept, &passed,
                                       held.listed_since));
  const size_t first_scored = seen.size() + passed.size() + waiting_scored;
  // Whether a row was scored above; both walks below ask in ascending id.
  size_t passed_at = 0;
  auto scored_first = [&](uint32_t id) {
    if (within(scored_span, id)) return true;
    while (passed_at < passed.size() && passed[passed_at] < id) ++passed_at;
    return (passed_at < passed.size() && passed[passed_at] == id) || (!seen.empty() && seen.contains(id));
  };
  // Every phrase required and one without a list: the pass found every row.
  if ((all && unlisted) || listed.empty())
    return Answer{ImpactRanking{best.ids(), first_scored, true, rows_kept, table_rows, counted}};
  // One phrase held by any row, and none scored from the table: its best
  // rows are at the fronts of its frequencies ("the" alone, or beside a typo).
  if (!unlisted && listed.size() == 1 && first_scored == 0) {
    const size_t l = listed.front();
    if (auto alone = rank_alone(*cursors[l].list, terms[l].idf, avgdl, fetch)) return Answer{std::move(*alone)};
  }

  std::vector<double> most(n, 0.0);
  for (size_t j : listed) most[j] = cursors[j].list->most(terms[j].idf, avgdl);
  // Per phrase of a candidate row: its part, and whether it is known yet
  // (else `most` stands for it in a bound).
  std::vector<double> part(n, 0.0);
  std::vector<char> known(n, 1);
  // Summed in the match's order, as bm25 sums them: a sum of parts each no
  // larger than another's is no larger than that sum in doubles too, since
  // rounding keeps the order of what it rounds.
  auto sum = [&] {
    double out = 0.0;
    for (size_t j = 0; j < n; ++j) out += known[j] ? part[j] : most[j];
    return out;
  };
  // A row whose bound does not put it ahead of the worst of the best `fetch` cannot be among them.
  auto beaten = [&](uint32_t id) { return best.full() && !ahead(sum(), id, best.worst().score, best.worst().id); };
  auto part_at = [&](size_t j, const Cursor& c) {
    return bm25_part(terms[j].idf, c.list->freq[c.at], c.list->tokens[c.at], avgdl);
  };
  size_t looked = 0;
  auto offer = [&](uint32_t id) {
    if (scored_first(id)) return;
    ++looked;
    best.offer(sum(), id);
  };

  if (all) {
    // Intersection led by the shortest list; the others galloped to its ids.
    std::stable_sort(listed.begin(), listed.end(),
                     [&](size_t a, size_t b) { return cursors[a].list->size() < cursors[b].list->size(); });
    Cursor& lead = cursors[listed.front()];
    const size_t l = listed.front();
    while (!lead.done()) {
      // Past the lead's block when even its bound falls short.
      if (best.full() && lead.at % kHeldBlockRows == 0) {
        const size_t block = lead.at / kHeldBlockRows;
        std::fill(known.begin(), known.end(), 0);
        known[l] = 1;
        part[l] = bm25_part(terms[l].idf, lead.list->block_freq[block], lead.list->block_tokens[block], avgdl);
        const size_t end = std::min(lead.list->size(), lead.at + kHeldBlockRows);
        if (!ahead(sum(), 0, best.worst().score, best.worst().id)) {
          lead.at = end;
          continue;
        }
      }
      const uint32_t id = lead.id();
      std::fill(known.begin(), known.end(), 0);
      for (size_t j = 0; j < n; ++j)
        if (!cursors[j].list) known[j] = 1, part[j] = 0.0;
      known[l] = 1;
      part[l] = part_at(l, lead);
      if (beaten(id)) {
        ++lead.at;
        continue;
      }
      std::optional<uint32_t> jump;
      bool ended = false;
      for (size_t k = 1; k < listed.size(); ++k) {
        Cursor& c = cursors[listed[k]];
        c.seek(id);
        if (c.done()) {
          ended = true;
          break;
        }
        if (c.id() != id) {
          jump = c.id();
          break;
        }
        known[listed[k]] = 1;
        part[listed[k]] = part_at(listed[k], c);
      }
      if (ended) break;
      if (jump) {
        lead.seek(*jump);
        continue;
      }
      ++lead.at;
      offer(id);
    }
    return Answer{ImpactRanking{best.ids(), first_scored + looked, true, rows_kept, table_rows, counted}};
  }

  // Any phrase: MaxScore. The phrases in order of their largest part; the
  // first of them, as many as together could not put a row ahead of the
  // worst of the best, are not walked (a row holding only those cannot come
  // in) but looked up for the rows the others give.
  std::vector<size_t> by_most = listed;
  std::stable_sort(by_most.begin(), by_most.end(), [&](size_t a, size_t b) { return most[a] < most[b]; });
  size_t passive = 0;
  std::optional<Scored> split_at;  // the worst when `passive` was set
  // Every part known and zero (not held), but the passive set's unknown (at `most`).
  auto only_passive_unknown = [&] {
    std::fill(known.begin(), known.end(), 1);
    std::fill(part.begin(), part.end(), 0.0);
    for (size_t k = 0; k < passive; ++k) known[by_most[k]] = 0;
  };
  auto resplit = [&] {
    if (!best.full()) return;
    const Scored& worst = best.worst();
    if (split_at && split_at->score == worst.score && split_at->id == worst.id) return;
    split_at = worst;
    only_passive_unknown();
    size_t k = passive;
    while (k < by_most.size()) {
      known[by_most[k]] = 0;
      if (!(sum() < worst.score)) break;
      ++k;
    }
    passive = k;
  };
  while (true) {
    resplit();
    if (passive == by_most.size()) break;
    // One phrase walked (a common word alone, or the others passive): past
    // its block when even the block's bound falls short.
    if (best.full() && passive + 1 == by_most.size()) {
      const size_t j = by_most.back();
      Cursor& c = cursors[j];
      if (!c.done() && c.at % kHeldBlockRows == 0) {
        only_passive_unknown();
        const size_t block = c.at / kHeldBlockRows;
        part[j] = bm25_part(terms[j].idf, c.list->block_freq[block], c.list->block_tokens[block], avgdl);
        if (sum() < best.worst().score) {
          c.at = std::min(c.list->size(), c.at + kHeldBlockRows);
          continue;
        }
      }
    }
    uint32_t id = std::numeric_limits<uint32_t>::max();
    bool any = false;
    for (size_t k = passive; k < by_most.size(); ++k) {
      const Cursor& c = cursors[by_most[k]];
      if (c.done()) continue;
      any = true;
      id = std::min(id, c.id());
    }
    if (!any) break;
    only_passive_unknown();
    for (size_t k = passive; k < by_most.size(); ++k) {
      Cursor& c = cursors[by_most[k]];
      if (c.done() || c.id() != id) continue;
      part[by_most[k]] = part_at(by_most[k], c);
      ++c.at;
    }
    if (scored_first(id)) continue;
    bool out = beaten(id);
    // The passive phrases looked up, the largest first, while the row may still come in.
    for (size_t k = passive; !out && k-- > 0;) {
      const size_t j = by_most[k];
      Cursor& c = cursors[j];
      c.seek(id);
      known[j] = 1;
      part[j] = !c.done() && c.id() == id ? part_at(j, c) : 0.0;
      out = beaten(id);
    }
    if (!out) offer(id);
  }
  return Answer{ImpactRanking{best.ids(), first_scored + looked, true, rows_kept, table_rows, counted}};
}

}  // namespace bm::search
