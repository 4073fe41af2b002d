#include "search/impact_rank.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "search/bm25_inputs.h"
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

}  // namespace

Result<std::optional<ImpactRanking>> rank_from_impacts(store::Connection& conn, std::string_view table,
                                                std::string_view weights, const std::vector<ImpactTerm>& terms,
                                                bool all, double avgdl, int64_t pending, const std::string& match,
                                                int64_t fetch, std::span<store::Connection> helpers,
                                                int64_t looked_most) {
  using Answer = std::optional<ImpactRanking>;
  if (pending > kImpactPendingMost || terms.size() > 64) return Answer{};
  if (fetch <= 0) return Answer{ImpactRanking{}};
  for (const auto& t : terms)
    if (!t.list && t.hits > kImpactUnlistedRowsMost) return Answer{};
  const size_t n = terms.size();
  std::vector<std::optional<Stream>> streams(n);
  std::vector<std::string> unlisted;
  int64_t unlisted_rows = 0;
  for (size_t j = 0; j < n; ++j) {
    if (terms[j].hits == 0) continue;
    if (!terms[j].list) {
      unlisted.push_back(terms[j].phrase);
      unlisted_rows += terms[j].hits;
      continue;
    }
    streams[j].emplace();
    BM_TRY_STATUS(streams[j]->open_listed(conn, *terms[j].list, terms[j].idf, avgdl));
  }
  Best best(static_cast<size_t>(std::max<int64_t>(fetch, 0)));
  std::unordered_set<int64_t> seen;
  // Rows scored from the table: `in` holds the match's phrases last.
  auto score_collected = [&](const Bm25Inputs& in, const std::unordered_set<int64_t>* only) {
    if (in.ids.empty() || in.phrases < n) return;
    const size_t lead = in.phrases - n;
    for (size_t r = 0; r < in.ids.size(); ++r) {
      if (only && !only->contains(in.ids[r])) continue;
      if (!seen.insert(in.ids[r]).second) continue;
      double score = 0.0;
      for (size_t j = 0; j < n; ++j)
        score += bm25_part(terms[j].idf, in.frequencies[r * in.phrases + lead + j],
                           static_cast<double>(in.row_tokens[r]), avgdl);
      best.offer(score, in.ids[r]);
    }
  };
  // The chunks without their rows yet: one range of ids, the waiting ones
  // picked from it (see phrase_impacts.cpp).
  if (pending > 0) {
    BM_TRY(auto st, conn.cached("SELECT chunk_id FROM impact_pending ORDER BY chunk_id"));
    BM_TRY(auto waiting, read_chunk_ids(st));
    if (!waiting.empty()) {
      const std::unordered_set<int64_t> wanted(waiting.begin(), waiting.end());
      const std::array<int64_t, 2> span{waiting.front(), waiting.back()};
      BM_TRY(auto in, collect_bm25_inputs(conn, table, weights, match,
                                          " AND rowid BETWEEN ?3 AND ?4", span));
      score_collected(in, &wanted);
    }
  }
  // Every row holding a phrase without a list, in one pass of the table:
  // those phrases choose the rows and the whole match beside them gives each
  // its frequencies (FTS5 steps the common phrases' lists only to those
  // rows). A row not seen after this holds listed phrases only.
  if (!unlisted.empty()) {
    const auto split = unlisted_rows >= kRowsSplitLeast ? helpers : std::span<store::Connection>{};
    BM_TRY(auto in, collect_bm25_inputs_in_parts(conn, split, table, weights,
                                                 fmt::format("({}) AND ({})", fmt::join(unlisted, " OR "), match)));
    score_collected(in, nullptr);
  }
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
    if (!seen.insert(row.id).second) continue;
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
  return Answer{ImpactRanking{best.ids(), seen.size()}};
}

}  // namespace bm::search
