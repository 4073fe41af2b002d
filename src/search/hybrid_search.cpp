// The hybrid search: query terms and identifiers, the word, fragment and
// identifier arms under one hold of the archive lock while the query is
// embedded beside them and the meaning arm's scan starts as soon as the
// vector comes, the meaning arm in the same hold when the vector is there by
// then and under a second once it comes otherwise, then fusion and the
// caller's work with the outcome in that last hold.
#include "search/hybrid_search.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <span>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>
#include <sqlite3.h>

#include "search/hybrid_search_internal.h"
#include "search/bm25_inputs.h"
#include "search/fts_rank.h"
#include "search/held_impacts.h"
#include "search/index_writer.h"
#include "search/identifiers.h"
#include "search/impact_rank.h"
#include "search/ip_address.h"
#include "search/query_terms.h"
#include "search/vector_arm.h"
#include "search/vector_scan_beside.h"
#include "store/archive_open.h"
#include "store/settings_kv.h"

namespace bm::search {

namespace {

constexpr size_t kTierCount = 6;
// How many ranked rows a narrowed arm reads before its filter, per row it keeps.
constexpr int64_t kRankedOverfetch = 4;

struct LexicalResult {
  std::vector<int64_t> ids;
  std::string match;  // the expression that produced them
};

// Every term first (in AND mode), then any term when that found nothing.
template <typename Build>
Result<std::optional<LexicalResult>> run_with_fallback(store::Connection& conn, std::string_view table,
                                                       std::string_view weights,
                                                       const std::vector<std::string>& terms,
                                                       Build build, bool any_term,
                                                       const SearchFilterClause& clause,
                                                       int64_t limit, std::span<store::Connection> helpers,
                                                       const HeldImpacts* held_lists, KeptWaitingRows* waiting) {
  auto first = build(terms, any_term ? kAnyTerm : kAllTerms);
  if (!first) return std::optional<LexicalResult>{};
  LexicalResult out;
  out.match = *first;
  BM_TRY(out.ids, run_lexical_arm(conn, table, weights, out.match, clause, limit, helpers, held_lists, waiting));
  if (out.ids.empty() && !any_term) {
    auto either = build(terms, kAnyTerm);
    // One term reads the same either way: nothing new to run.
    if (either && *either != out.match) {
      out.match = *either;
      BM_TRY(out.ids, run_lexical_arm(conn, table, weights, out.match, clause, limit, helpers, held_lists, waiting));
    }
  }
  return std::optional<LexicalResult>{std::move(out)};
}

// Whether the query's last term is a number that closes one of its
// addresses, networks, MAC addresses or dates ("0" of 10.99.117.0, "24" of
// 10.99.117.0/24, "11" of 2024-10-11). Typed whole, it gets no prefix mark in
// the word arm: as a prefix it stands for every number that starts with those
// digits, which no reading of the address or date means, and merging the
// position lists of all of them was most of such a search (about 100 ms for
// "0"* at 100,000 notes, where every note's header holds such numbers). The
// identifier arm finds the value itself.
bool last_term_closes_identifier(std::string_view query, const std::vector<std::string>& terms,
                                 const std::vector<Identifier>& identifiers) {
  // With the terms cut at the most, the last term need not end the query.
  if (terms.empty() || terms.size() >= kMaxQueryTerms) return false;
  const std::string& last = terms.back();
  const bool hex_digits = std::all_of(last.begin(), last.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!hex_digits) return false;
  // The query's end without the characters that belong to no word.
  std::u32string chars = utf8_to_chars(query);
  while (!chars.empty() && !is_query_word_char(chars.back())) chars.pop_back();
  const std::string end = chars_to_utf8(chars);
  for (const auto& id : identifiers) {
    const bool whole_value = id.family || id.kind == IdentifierKind::Mac || id.kind == IdentifierKind::Date;
    if (!whole_value || id.text.empty() || !end.ends_with(id.text)) continue;
    auto own = split_query_terms(id.text);
    if (!own.empty() && own.back() == last) return true;
  }
  return false;
}

ArmHits first_of(SearchArm arm, const std::vector<int64_t>& ids) {
  ArmHits out{arm, {}};
  out.chunk_ids.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), kArmDepth)));
  return out;
}

using Bound = std::variant<std::string, int64_t, Address16>;

struct IdentifierQuery {
  std::string match;  // {M}
  std::vector<Bound> match_values;
  std::string tier;  // {R}
  std::vector<Bound> tier_values;
};

std::optional<IdentifierQuery> identifier_query(const Identifier& id) {
  IdentifierQuery q;
  std::string kind(to_text(id.kind));
  if (id.family && id.addr_lo && id.addr_hi) {
    // A network finds the addresses inside it, an address the networks that
    // hold it; the exact reading ranks first. The overlap test is split so
    // that each part reads a narrow run of an index: rows that start inside
    // the query's range, and networks (the only rows spanning more than one
    // address) that start before it and reach into it. As one range test it
    // read every stored address below the query's upper bound.
    // A network that starts before the range and reaches into it holds the
    // range's first address, and a stored network starts at its own first
    // address (the extraction masks it): it starts at the first address of
    // that address's network at one of the family's prefix lengths. Those
    // few starts are looked up in the address index; read through their
    // kind, every network of the archive was read for each query.
    // The branch that reads the kind-and-norm index names its condition.
    std::string family(to_text(*id.family));
    const bool v4 = *id.family == AddressFamily::V4;
    // Prefix lengths count bits of the 128-bit value: IPv4 is its last 32.
    const unsigned shortest = v4 ? 96 : 0;
    std::vector<Bound> starts;
    for (unsigned bits = shortest; bits < 128; ++bits) starts.emplace_back(network_first(*id.addr_lo, bits));
    q.match = fmt::format(
        "(i.kind = ? AND i.norm = ? AND i.kind <> 'date') OR (i.family = ? AND i.addr_lo BETWEEN ? AND ? "
        "AND i.addr_hi >= ?) OR (i.family = ? AND i.addr_lo IN ({}) AND i.addr_hi >= ? AND +i.kind = 'cidr' "
        "AND +i.addr_lo < ?)",
        store::placeholders(starts.size()));
    q.match_values = {kind, id.norm, family, *id.addr_lo, *id.addr_hi, *id.addr_lo, family};
    q.match_values.insert(q.match_values.end(), starts.begin(), starts.end());
    q.match_values.push_back(*id.addr_lo);
    q.match_values.push_back(*id.addr_lo);
    q.tier = "i.kind = ? AND i.norm = ?";
    q.tier_values = {kind, id.norm};
  } else if (id.kind != IdentifierKind::Date) {
    // The kind-and-norm index holds no dates; the query names that condition
    // so the index can be used.
    q.match = "i.kind = ? AND i.norm = ? AND i.kind <> 'date'";
    q.match_values = {kind, id.norm};
    q.tier = "1";
  } else if (id.epoch_day) {
    // The kind is left out of index choice: every stored date has it. A day
    // fixes its month and day, so the day and the dates whose year was
    // inferred are read from one run of the month-and-day index.
    q.match = "+i.kind = 'date' AND i.month = ? AND i.day = ? AND (i.epoch_day = ? OR i.year_inferred = 1)";
    q.match_values = {int64_t{id.month}, int64_t{id.day}, *id.epoch_day};
    q.tier = "i.epoch_day = ?";
    q.tier_values = {*id.epoch_day};
  } else if (id.month != 0) {
    q.match = "+i.kind = 'date' AND i.month = ? AND i.day = ?";
    q.match_values = {int64_t{id.month}, int64_t{id.day}};
    q.tier = "1";
  } else {
    return std::nullopt;
  }
  return q;
}

// The identifier's rows ranked by their best tier per chunk, with the filter
// joined in when one is given. A chunk's rows are in chunk_identifiers or,
// above the identifier mark, in the connection's table of the rows not
// written yet (see refresh_unindexed_identifiers): each table is grouped alone. Its values bind in order: each table's share (see
// bind_identifier_arm), then the limit. Grouping on +chunk_id keeps the
// planner from walking the whole table in chunk order to save a sort of the
// few rows that match.
std::string identifier_select(const IdentifierQuery& q, const SearchFilterClause* filter) {
  auto arm = [&](std::string_view table) {
    return fmt::format(
        "SELECT i.chunk_id AS chunk_id, MIN(i.confidence * 2 + (CASE WHEN {} THEN 0 ELSE 1 END)) AS tier FROM "
        "{} i {}WHERE ({}){} GROUP BY +i.chunk_id",
        q.tier, table,
        filter ? "JOIN chunks c ON c.id = i.chunk_id JOIN documents d ON d.id = c.doc_id JOIN sources s ON "
                 "s.id = d.source_id "
               : "",
        q.match, filter ? fmt::format(" AND ({})", filter->sql) : std::string());
  };
  return fmt::format("SELECT chunk_id, tier FROM ({} UNION ALL {}) ORDER BY tier, chunk_id LIMIT ?",
                     arm("chunk_identifiers"), arm(kUnindexedIdentifiersTable));
}

int bind_bounds(store::Statement& st, const std::vector<Bound>& values, int index) {
  for (const auto& v : values) {
    if (const auto* s = std::get_if<std::string>(&v))
      st.bind(index++, *s);
    else if (const auto* n = std::get_if<int64_t>(&v))
      st.bind(index++, *n);
    else {
      const auto& a = std::get<Address16>(v);
      st.bind(index++, store::Blob(a.data(), a.size()));
    }
  }
  return index;
}

// One table's values in identifier_select: the tier's, the match's, the
// filter's. Answers the next index.
int bind_identifier_arm(store::Statement& st, const IdentifierQuery& q, const SearchFilterClause* filter,
                        int at) {
  at = bind_bounds(st, q.tier_values, at);
  at = bind_bounds(st, q.match_values, at);
  return filter ? store::bind_params(st, filter->values, at) : at;
}

// How many ranked rows an arm reads to keep `limit` that pass the filter.
// Without a narrowing filter nearly every row passes (only notes in the Trash
// are dropped), so a small margin is enough; a larger one costs the bounded
// sort more insertions.
int64_t ranked_fetch(const SearchFilterClause& clause, int64_t limit) {
  return clause.unrestricted ? limit + limit / 8 + 8 : limit * kRankedOverfetch;
}

Result<std::vector<int64_t>> focus_chunks(store::Connection& conn, const SearchScope& scope) {
  if (!scope.focus_doc_id) return std::vector<int64_t>{};
  BM_TRY(auto st, conn.cached("SELECT id FROM chunks WHERE doc_id = ?1"));
  st.bind(1, *scope.focus_doc_id);
  return read_chunk_ids(st);
}

}  // namespace

std::span<store::Connection> side_readers(const store::ArchiveLock& lock, size_t count) {
  auto& pool = lock.side_readers();
  const char* file = sqlite3_db_filename(lock->raw(), "main");
  while (pool.size() < count && file && *file) {
    auto side = store::open_archive_reader(file);
    if (!side) break;
    pool.push_back(std::move(*side));
  }
  return std::span<store::Connection>(pool.data(), std::min(pool.size(), count));
}

Result<std::optional<ArmHits>> run_identifier_arm(store::Connection& conn,
                                                  const std::vector<Identifier>& identifiers,
                                                  const SearchFilterClause& clause) {
  if (identifiers.empty()) return std::optional<ArmHits>{};
  BM_TRY_STATUS(refresh_unindexed_identifiers(conn));
  // Per chunk: how many rows met it at each tier, 0 (exact literal) to 5.
  std::map<int64_t, std::array<uint32_t, kTierCount>> tiers;
  auto count = [&](int64_t chunk_id, int64_t tier) {
    tier = std::clamp<int64_t>(tier, 0, kTierCount - 1);
    auto [it, fresh] = tiers.try_emplace(chunk_id);
    if (fresh) it->second.fill(0);
    ++it->second[static_cast<size_t>(tier)];
  };
  for (const auto& id : identifiers) {
    auto q = identifier_query(id);
    if (!q) continue;
    // Ranked first without the filter, which joins three tables for each
    // row: a date or a network can meet thousands of rows. The filter is
    // checked on the best chunks in order, as the lexical arms do; the
    // filter-driven query runs only when few of them pass. The text varies
    // with the identifier's kind alone: cached.
    const int64_t fetch = ranked_fetch(clause, kRowsPerQueryIdentifier);
    BM_TRY(auto ranked_st, conn.cached(identifier_select(*q, nullptr)));
    int at = bind_identifier_arm(ranked_st, *q, nullptr, 1);
    at = bind_identifier_arm(ranked_st, *q, nullptr, at);
    ranked_st.bind(at, fetch);
    std::vector<int64_t> ranked;
    std::unordered_map<int64_t, int64_t> tier_of;
    while (true) {
      BM_TRY(bool row, ranked_st.step());
      if (!row) break;
      ranked.push_back(ranked_st.col_i64(0));
      tier_of.emplace(ranked_st.col_i64(0), ranked_st.col_i64(1));
    }
    const auto want = static_cast<size_t>(kRowsPerQueryIdentifier);
    BM_TRY(auto kept, first_passing_ids(conn, ranked, clause, want));
    if (kept.size() == want || ranked.size() < static_cast<size_t>(fetch)) {
      for (int64_t chunk_id : kept) count(chunk_id, tier_of.at(chunk_id));
      continue;
    }

    // The text varies with the filter's list sizes: prepared, not cached.
    BM_TRY(auto st, conn.prepare(identifier_select(*q, &clause)));
    int next = bind_identifier_arm(st, *q, &clause, 1);
    next = bind_identifier_arm(st, *q, &clause, next);
    st.bind(next, kRowsPerQueryIdentifier);
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      count(st.col_i64(0), st.col_i64(1));
    }
  }
  std::vector<std::pair<int64_t, std::array<uint32_t, kTierCount>>> ordered(tiers.begin(), tiers.end());
  // More rows at a better tier first; the map gave ascending ids for ties.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  ArmHits arm{SearchArm::Identifier, {}};
  for (size_t i = 0; i < ordered.size() && i < kArmDepth; ++i) arm.chunk_ids.push_back(ordered[i].first);
  return std::optional<ArmHits>{std::move(arm)};
}

Result<std::vector<int64_t>> run_lexical_arm(store::Connection& conn, std::string_view table,
                                             std::string_view weights, const std::string& match,
                                             const SearchFilterClause& clause, int64_t limit,
                                             std::span<store::Connection> helpers,
                                             const HeldImpacts* held_lists, KeptWaitingRows* waiting) {
  // The filter joins three tables for each row it looks at. Joined to the
  // match it ran on every matching row, which for a common word is much of
  // the archive; ranking first and checking the best rows in order looks at
  // about `limit` of them. The answer is the same: SQLite's bounded sort
  // keeps ties in arrival order, and rows arrive in the same order both ways.
  // The table and weights come from this file's constants; the MATCH text is
  // bound.
  const int64_t fetch = ranked_fetch(clause, limit);
  BM_TRY(auto ranking, rank_by_bm25(conn, table, weights, match, fetch, helpers, held_lists, waiting));
  const auto& ranked = ranking.ids;
  const auto want = static_cast<size_t>(limit);
  BM_TRY(auto kept, first_passing_ids(conn, ranked, clause, want));
  if (kept.size() == want || ranked.size() < static_cast<size_t>(fetch)) return kept;

  // Few of the best rows pass: let the filter drive. The clause is fixed
  // fragments and every value is bound. The text varies with the filter, so
  // it is prepared rather than kept in the cache.
  std::string sql = fmt::format(
      "SELECT {0}.rowid FROM {0} JOIN chunks c ON c.id = {0}.rowid JOIN documents d ON d.id = "
      "c.doc_id JOIN sources s ON s.id = d.source_id WHERE {0} MATCH ?1 AND ({2}) ORDER BY "
      "bm25({0}{1}) LIMIT ?",
      table, weights, clause.sql);
  BM_TRY(auto st, conn.prepare(sql));
  st.bind(1, match);
  int next = store::bind_params(st, clause.values, 2);
  st.bind(next, limit);
  return read_chunk_ids(st);
}

std::vector<SearchHit> fuse_arms(const std::vector<ArmHits>& arms, const std::vector<int64_t>& focus,
                                 double boost) {
  struct Scored {
    SearchHit hit;
    double score = 0;
  };
  std::vector<Scored> fused;
  std::unordered_map<int64_t, size_t> at;
  const std::unordered_set<int64_t> focus_set(focus.begin(), focus.end());
  for (const auto& arm : arms) {
    for (size_t i = 0; i < arm.chunk_ids.size(); ++i) {
      int64_t id = arm.chunk_ids[i];
      bool favoured = boost > 0.0 && focus_set.contains(id);
      double k = favoured ? kRrfK - boost : kRrfK;
      double contribution = 1.0 / (k + static_cast<double>(i) + 1.0);
      auto [it, fresh] = at.try_emplace(id, fused.size());
      if (fresh) {
        fused.push_back(Scored{SearchHit{id, 0, {{arm.arm, i + 1}}}, contribution});
        continue;
      }
      auto& hit = fused[it->second];
      bool held = std::any_of(hit.hit.arm_ranks.begin(), hit.hit.arm_ranks.end(),
                              [&](const auto& r) { return r.first == arm.arm; });
      if (held) continue;
      hit.score += contribution;
      hit.hit.arm_ranks.emplace_back(arm.arm, i + 1);
    }
  }
  std::sort(fused.begin(), fused.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.hit.chunk_id < b.hit.chunk_id;
  });
  std::vector<SearchHit> hits;
  hits.reserve(fused.size());
  for (size_t i = 0; i < fused.size(); ++i) {
    fused[i].hit.rank = i + 1;
    hits.push_back(std::move(fused[i].hit));
  }
  return hits;
}

Result<SearchOutcome> hybrid_search(store::ArchiveDb& archive, std::string_view query,
                                    const store::LibraryFilter& filter, const SearchScope& scope,
                                    const EmbedderHandle& embedder, double boost, bool any_term,
                                    const WhileLocked& while_locked, const WhileScanning& while_scanning) {
  SearchOutcome outcome;
  outcome.terms = split_query_terms(query);
  auto identifiers = extract_identifiers(query, std::nullopt);
  if (identifiers.size() > kMaxQueryIdentifiers) identifiers.resize(kMaxQueryIdentifiers);
  SearchFilterClause clause = search_filter_clause(filter, scope);

  // The query is embedded on a thread of its own while the other arms run
  // (the embedding is often a network request, as long as a text arm), and
  // handed to the meaning arm's scan, which runs beside the text arms once
  // the vector is there. The lock is never held while waiting for it: a
  // vector still on its way when the text arms are done is waited for after
  // their hold, and the meaning arm takes the lock again. Its scan then runs
  // beside the caller's hydrating of the text arms' first rows, on the scan
  // thread started here for both holds: one started in that hold waited for
  // a core behind the search's own, about a millisecond.
  std::future<std::optional<QueryVector>> embedding;
  auto handoff = std::make_shared<QueryVectorHandoff>();
  VectorScanBeside scan_beside(handoff);
  if (embedder && !outcome.terms.empty()) {
    BM_TRY(bool wanted, query_vector_wanted(archive, *embedder));
    if (wanted) {
      embedding = std::async(std::launch::async, [embedder, handoff, text = std::string(query)] {
        auto vector = embed_query_vector(*embedder, text);
        handoff->put(vector);
        return vector;
      });
      scan_beside.start();
    }
  }

  std::optional<ArmHits> words_arm, fragments_arm, vector_arm, identifier_arm;
  std::vector<int64_t> candidates;
  std::vector<int64_t> focus;
  bool large = false;
  // Whether the word arm fetches the candidates deep: only where the copy
  // of the vectors cannot be held. While it is being read (a few seconds
  // after a launch or once it was let go) the meaning arm re-ranks the word
  // arm's own rows: the deep fetch took 100-250 ms a search at 200,000
  // notes, and searches sent every 100 ms fell seconds behind.
  bool deep = false;
  // Fusion is a few tens of microseconds: done in the last hold, so that the
  // caller's work with the outcome shares it.
  auto fuse_then = [&](const store::ArchiveLock* held) -> Result<SearchOutcome> {
    std::vector<ArmHits> arms;
    for (auto* arm : {&words_arm, &fragments_arm, &vector_arm, &identifier_arm})
      if (*arm) arms.push_back(std::move(**arm));
    outcome.hits = fuse_arms(arms, focus, boost);
    if (held && while_locked) BM_TRY_STATUS(while_locked(*held, outcome));
    return std::move(outcome);
  };
  // The text arms' fused order handed to the caller while a long scan runs.
  auto ahead_of_scan = [&](const store::ArchiveLock& held, const VectorArmPlan& plan) -> Status {
    if (!while_scanning || !scan_runs_long(plan)) return {};
    SearchOutcome text;
    text.terms = outcome.terms;
    text.match_query = outcome.match_query;
    std::vector<ArmHits> arms;
    for (auto* arm : {&words_arm, &fragments_arm, &identifier_arm})
      if (*arm) arms.push_back(**arm);
    text.hits = fuse_arms(arms, focus, boost);
    return while_scanning(held, text);
  };
  {
    auto lock = archive.lock();
    if (embedder) {
      BM_TRY(int64_t eligible, eligible_chunk_count(*lock));
      large = ranks_candidates_now(*lock, eligible, embedder->dims());
      deep = reranks_candidates(eligible, embedder->dims());
    }

    // The fragment arm runs beside the other arms, on a thread and a
    // connection of its own: the arms are independent, and on a long or common
    // word the word and fragment arms each take tens of milliseconds at
    // 100,000 notes, so one after the other they made most of a slow search.
    // The connection is the hold's side reader, kept between searches: opened
    // for each one, it cost a connection's settings, the schema read again
    // and cold caches, several milliseconds a search. Without one the arm
    // runs here after the others.
    // A scoring pass over thousands of rows (a fragment inside a common
    // word, a question's rarer words) is split by rowid over more side
    // readers, each arm with its own (see kArmHelpers); an archive of fewer
    // chunks than such a pass never has one, and opens none of them.
    BM_TRY(const auto chunks, store::meta_get_i64(*lock, "chunk_count"));
    const bool splits = chunks.value_or(0) >= kRowsSplitLeast;
    const auto readers = side_readers(lock, splits ? 2 * kArmHelpers + 1 : 1);
    auto some_of = [&](size_t from) {
      return from < readers.size() ? readers.subspan(from, std::min(kArmHelpers, readers.size() - from))
                                   : std::span<store::Connection>{};
    };
    // The phrase lists' copy in memory, if it is as the archive is now: both text arms read it in this hold.
    BM_TRY(const HeldImpacts* held_lists, held_impacts_now(*lock));
    // The waiting chunks' rows each arm keeps, on this connection whatever
    // connection the arm reads on: the upkeep's listing carries them there.
    BM_TRY(KeptWaitingRows* fragments_waiting, kept_waiting_rows(*lock, "chunks_tri"));
    BM_TRY(KeptWaitingRows* words_waiting, kept_waiting_rows(*lock, "chunks_fts"));
    const auto fragment_helpers = some_of(1);
    const auto word_helpers = some_of(kArmHelpers + 1);
    auto run_fragments = [&](store::Connection& conn, std::span<store::Connection> helpers) {
      return run_with_fallback(conn, "chunks_tri", "", outcome.terms, build_trigram_query, any_term, clause,
                               static_cast<int64_t>(kArmDepth), helpers, held_lists, fragments_waiting);
    };
    using FragmentsResult = Result<std::optional<LexicalResult>>;
    std::future<std::optional<FragmentsResult>> fragments_beside;
    if (build_trigram_query(outcome.terms, kAllTerms)) {
      fragments_beside = std::async(std::launch::async, [&]() -> std::optional<FragmentsResult> {
        if (readers.empty()) return std::nullopt;
        return run_fragments(readers.front(), fragment_helpers);
      });
    }

    // The meaning arm's SQL before its scan runs here, on the connection; the
    // scan then reads only the held copy, on a thread of its own beside the
    // text arms, and is joined below, still in this hold, which keeps every
    // writer of the copy out.
    std::optional<VectorArmPlan> vector_plan;
    std::optional<VectorScanBeside::Offer> offered;
    if (embedding.valid()) {
      vector_plan = plan_vector_arm(*lock, *embedder, large, clause, clause.unrestricted);
      offered.emplace(scan_beside.offer(*vector_plan));
    }

    const bool last_as_prefix = !last_term_closes_identifier(query, outcome.terms, identifiers);
    auto build_words = [last_as_prefix](const std::vector<std::string>& terms, std::string_view joiner) {
      return build_match_query_with(terms, joiner, last_as_prefix);
    };
    BM_TRY(auto words, run_with_fallback(*lock, "chunks_fts", ", 1, 2", outcome.terms, build_words, any_term,
                                         clause,
                                         deep ? kWordArmCandidates : static_cast<int64_t>(kArmDepth),
                                         word_helpers, held_lists, words_waiting));
    if (words) {
      words_arm = first_of(SearchArm::Text, words->ids);
      outcome.match_query = words->match;
      candidates = std::move(words->ids);
    }

    BM_TRY(identifier_arm, run_identifier_arm(*lock, identifiers, clause));
    BM_TRY(focus, focus_chunks(*lock, scope));

    // Taken last, so the fragment arm runs beside the other arms too; still
    // in this hold, so that it read what they read.
    if (fragments_beside.valid()) {
      auto beside = fragments_beside.get();
      std::optional<LexicalResult> fragments;
      if (beside) {
        BM_TRY(fragments, std::move(*beside));
      } else {
        BM_TRY(fragments, run_fragments(*lock, {}));
      }
      if (fragments) fragments_arm = first_of(SearchArm::Trigram, fragments->ids);
    }

    // A query vector there by now: its arm ends in this hold, and the search
    // does not queue for the lock once more behind whatever upkeep took it
    // in between. Its scan is running beside, and the caller's work goes
    // ahead meanwhile.
    if (vector_plan) {
      if (handoff->vector_now()) BM_TRY_STATUS(ahead_of_scan(lock, *vector_plan));
      auto scanned = offered->take();
      if (scanned || handoff->vector_now() ||
          embedding.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        if (auto query_vector = embedding.get()) {
          if (!scanned) scanned = scan_planned(*vector_plan, *query_vector);
          vector_arm = finish_vector_arm(*lock, *vector_plan, *query_vector, std::move(*scanned), candidates,
                                         clause, clause.unrestricted);
        }
      }
    }
    if (!embedding.valid()) return fuse_then(&lock);
  }

  auto query_vector = embedding.get();
  if (!query_vector && !while_locked) return fuse_then(nullptr);
  auto lock = archive.lock();
  if (query_vector) {
    const auto plan = plan_vector_arm(*lock, *embedder, large, clause, clause.unrestricted);
    std::optional<std::vector<int64_t>> scanned;
    if (while_scanning && scan_runs_long(plan)) {
      auto offer = scan_beside.offer(plan);
      BM_TRY_STATUS(ahead_of_scan(lock, plan));
      scanned = offer.take();
    }
    if (!scanned) scanned = scan_planned(plan, *query_vector);
    vector_arm = finish_vector_arm(*lock, plan, *query_vector, std::move(*scanned), candidates, clause,
                                   clause.unrestricted);
  }
  return fuse_then(&lock);
}

}  // namespace bm::search
