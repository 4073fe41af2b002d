// Upkeep of the kept phrase lists: waiting chunks first (a search scores them
// itself, at a cost that grows with their number), then the choice of
// phrases once due, then the filling of a newly chosen phrase.
#include "search/phrase_impacts.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include "core/log.h"
#include "search/bm25_inputs.h"
#include "search/held_impacts.h"
#include "search/index_sweep.h"
#include "search/query_terms.h"
#include "search/search_filter_clause.h"
#include "store/lock_windows.h"
#include "store/wal_checkpointer.h"
#include "store/settings_kv.h"

namespace bm::search {

namespace {

struct KeptPhrase {
  int64_t id = 0;
  std::string table;
  std::string phrase;
  int64_t filled_through = 0;
  bool complete = false;
};

Result<std::vector<KeptPhrase>> kept_phrases(store::Connection& conn) {
  BM_TRY(auto st, conn.cached("SELECT id, tbl, phrase, filled_through, complete FROM impact_phrases ORDER BY id"));
  std::vector<KeptPhrase> out;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    // A table this build keeps no lists for is passed over.
    std::string table = st.col_text(1);
    if (std::none_of(std::begin(kListedTables), std::end(kListedTables),
                     [&](const ListedTable& t) { return t.table == table; }))
      continue;
    out.push_back(KeptPhrase{st.col_i64(0), std::move(table), st.col_text(2), st.col_i64(3), st.col_i64(4) != 0});
  }
  return out;
}

// Stores every row's frequency of each of `phrases` (the inputs' phrases, in
// order) that it holds, of the rows in `only` when given; with `past_filled`,
// only the rows past each phrase's filled_through (a fill of several
// phrases from the lowest of them).
Status store_rows(store::Connection& conn, const Bm25Inputs& in, std::span<const KeptPhrase* const> phrases,
                  const std::unordered_set<int64_t>* only, bool past_filled = false) {
  BM_TRY(auto insert, conn.cached("INSERT OR IGNORE INTO phrase_impacts(phrase_id, freq, tokens, chunk_id) "
                                  "VALUES (?1, ?2, ?3, ?4)"));
  for (size_t r = 0; r < in.ids.size(); ++r) {
    if (only && !only->contains(in.ids[r])) continue;
    for (size_t i = 0; i < phrases.size(); ++i) {
      const double f = in.frequencies[r * in.phrases + i];
      if (f <= 0) continue;
      if (past_filled && in.ids[r] <= phrases[i]->filled_through) continue;
      insert.bind(1, phrases[i]->id).bind(2, f).bind(3, in.row_tokens[r]).bind(4, in.ids[r]);
      BM_TRY_STATUS(insert.run());
      insert.reset();
    }
  }
  return {};
}

// A kept phrase's text ("term", "two words", or "term"* with `prefix`, as
// the review and the tests write them), none for any other form.
std::optional<CountedTerm> counted_term(std::string_view phrase) {
  CountedTerm term;
  if (phrase.ends_with('*')) {
    term.prefix = true;
    phrase.remove_suffix(1);
  }
  if (phrase.size() < 2 || phrase.front() != '"' || phrase.back() != '"') return std::nullopt;
  phrase = phrase.substr(1, phrase.size() - 2);
  for (size_t i = 0; i < phrase.size(); ++i) {
    if (phrase[i] == '"' && (i + 1 >= phrase.size() || phrase[++i] != '"')) return std::nullopt;
    term.text += phrase[i];
  }
  if (term.text.empty()) return std::nullopt;
  return term;
}

// The tokens of each kept phrase as its table's tokenizer makes them, read
// once per connection: a phrase's tokens never change. A phrase no row
// holds has none to read them through, and is not kept.
struct KeptPhraseTokens {
  std::unordered_map<std::string, std::vector<std::string>> of;
};

// The phrase as the rows' own tokens are counted for it (see
// count_terms_in_rows): a prefix as it is written, any other phrase by its
// tokens. None when it cannot be counted so (a prefix of several words),
// and an empty sequence when no row holds it.
Result<std::optional<CountedTerm>> term_to_count(store::Connection& conn, const KeptPhrase& p) {
  auto term = counted_term(p.phrase);
  if (!term) return std::optional<CountedTerm>{};
  if (term->prefix) {
    if (term->text.find_first_of(" \t-.") != std::string::npos) return std::optional<CountedTerm>{};
    return term;
  }
  auto& kept = conn.kept<KeptPhraseTokens>().of;
  const std::string key = p.table + '\t' + p.phrase;
  auto it = kept.find(key);
  if (it == kept.end()) {
    BM_TRY(auto tokens, table_tokens(conn, p.table, p.phrase, term->text));
    if (tokens.empty()) return std::optional<CountedTerm>{CountedTerm{.text = term->text, .sequence = {}}};
    it = kept.emplace(key, std::move(tokens)).first;
  }
  term->sequence = it->second;
  return term;
}

// Lists the rows of `phrases` among the chunks the condition selects (see
// collect_bm25_inputs), at most 64 phrases per pass of the table. With
// `span` (the condition's range of ids, every row in it to be read), the
// phrases are counted in the rows' own tokens instead, each row read once
// for all of them (see count_terms_in_rows): what a batch costs is then the
// text of its own rows, where a match over a range of ids seeks every
// phrase's list in every segment of the table (at 200,000 notes, a batch of
// a few chunks against 497 phrases took longer than a step's hold).
Status list_rows(store::Connection& conn, const std::vector<const KeptPhrase*>& phrases,
                 std::string_view rowid_condition, std::span<const int64_t> values,
                 const std::unordered_set<int64_t>* only = nullptr,
                 std::optional<std::array<int64_t, 2>> span = std::nullopt, bool past_filled = false) {
  constexpr size_t kPerPass = 64;
  for (const ListedTable& listed : kListedTables) {
    std::vector<const KeptPhrase*> of_table;
    std::vector<const KeptPhrase*> counted;
    std::vector<CountedTerm> terms;
    for (const KeptPhrase* p : phrases) {
      if (p->table != listed.table) continue;
      std::optional<CountedTerm> term;
      if (span) {
        BM_TRY(term, term_to_count(conn, *p));
      }
      if (!term) {
        of_table.push_back(p);
      } else if (term->prefix || !term->sequence.empty()) {
        counted.push_back(p);
        terms.push_back(std::move(*term));
      }
      // (A phrase no row holds has no rows to list.)
    }
    if (!terms.empty()) {
      BM_TRY(auto in, count_terms_in_rows(conn, listed.table, listed.weights, terms, (*span)[0], (*span)[1]));
      BM_TRY_STATUS(store_rows(conn, in, counted, only, past_filled));
    }
    for (size_t from = 0; from < of_table.size(); from += kPerPass) {
      const size_t n = std::min(kPerPass, of_table.size() - from);
      std::vector<std::string_view> texts;
      for (size_t i = 0; i < n; ++i) texts.push_back(of_table[from + i]->phrase);
      BM_TRY(auto in, collect_bm25_inputs(conn, listed.table, listed.weights,
                                          fmt::format("{}", fmt::join(texts, " OR ")), rowid_condition, values));
      BM_TRY_STATUS(store_rows(conn, in, std::span(of_table).subspan(from, n), only, past_filled));
    }
  }
  return {};
}

using Clock = std::chrono::steady_clock;

// Writes the pages a batch changed to the log now, inside the batch's own
// time. Left to the commit, they were not in any batch's time: a fill batch
// of 500 chunk ids changes a page of the chunk index for every few chunks,
// so the batches grew while the step's commit wrote them all, 200-250 ms on
// a busy disk behind fills of 30 ms.
Status write_batch_out(store::Connection& conn) {
  if (sqlite3_db_cacheflush(conn.raw()) != SQLITE_OK) return fail(conn.db_error());
  return {};
}

// Runs `batch` with a batch size (`pace.size`, grown or shrunk by the time
// each batch takes, to a quarter of `first` at the least; see
// kImpactHoldMost) until it answers false (nothing left), the next batch,
// at the pace of the last, would end past `until`, or something waits for
// the archive lock (`step.asked`). The first batch of a step is fitted to
// the time left too, at the pace the last step's batches went. The batch
// may set the size back to `first` before it starts (work of another cost
// per item). True when a batch did something.
template <typename Batch>
Result<bool> batches_until(Clock::time_point until, ImpactStepPace& step, ImpactBatchPace& pace,
                           int64_t first, Batch batch) {
  const Clock::duration hold = step.hold;
  const int64_t least = std::max<int64_t>(first / 4, 1);
  int64_t& size = pace.size;
  bool did = false;
  while (true) {
    const auto from = Clock::now();
    if (pace.per_item > Clock::duration::zero()) {
      const auto end = did ? std::max(until, step.idle_until) : until;
      const int64_t fit = end > from ? (end - from) / pace.per_item : 0;
      size = std::max(least, std::min(size, fit));
    }
    const int64_t was = size;
    BM_TRY(bool more, batch(size));
    if (!more) break;
    did = true;
    const auto now = Clock::now();
    const auto took = now - from;
    // Items differ in cost (a note of 2,000 words beside one of 20): after
    // a slow batch the pace lets go of it a quarter a batch, not at once.
    pace.per_item = std::max<Clock::duration>({took / std::max<int64_t>(was, 1), pace.per_item * 3 / 4,
                                               std::chrono::nanoseconds(1)});
    if (took * 4 <= hold)
      size = std::min(was * 2, kImpactBatchMost);
    else if (took * 2 > hold)
      size = std::max<int64_t>(was / 2, least);
    if (step.asked && step.asked()) break;
    step.look(now);
    const auto end = std::max(until, step.idle_until);
    if (now + took * size / was >= end) break;
  }
  return did;
}

// The waiting chunks with the lowest ids get their rows in every list, a
// batch at a time while the step's time lasts; the rest go on waiting (a
// search scores them itself). Each batch is the waiting chunks of a narrow
// range of ids, read in their own tokens, so that chunks changed far apart
// cost no walk over those between.
Result<bool> list_pending(store::Connection& conn, const std::vector<KeptPhrase>& phrases, Clock::time_point until,
                          ImpactStepPace& pace, std::vector<int64_t>& listed) {
  std::vector<const KeptPhrase*> all;
  for (const auto& p : phrases) all.push_back(&p);
  return batches_until(until, pace, pace.pending, kImpactPendingFirstBatch, [&](int64_t& size) -> Result<bool> {
    BM_TRY(auto waiting, conn.cached("SELECT chunk_id FROM impact_pending WHERE chunk_id <= "
                                     "(SELECT min(chunk_id) FROM impact_pending) + ?2 ORDER BY chunk_id LIMIT ?1"));
    waiting.bind(1, size).bind(2, 4 * size);
    BM_TRY(auto ids, read_chunk_ids(waiting));
    if (ids.empty()) return false;
    const std::array<int64_t, 2> span{ids.front(), ids.back()};
    const std::unordered_set<int64_t> wanted(ids.begin(), ids.end());
    BM_TRY_STATUS(list_rows(conn, all, " AND rowid BETWEEN ?3 AND ?4", span, &wanted, span));
    BM_TRY(auto done, conn.cached("DELETE FROM impact_pending WHERE chunk_id BETWEEN ?1 AND ?2"));
    done.bind(1, span[0]).bind(2, span[1]);
    BM_TRY_STATUS(done.run());
    BM_TRY_STATUS(write_batch_out(conn));
    listed.insert(listed.end(), ids.begin(), ids.end());
    return true;
  });
}

// The chunks, as the index keeps their count (a count of the table itself
// when it keeps none): read at every still sweep, under the lock.
Result<int64_t> table_rows(store::Connection& conn) {
  BM_TRY(auto kept, store::meta_get_i64(conn, "chunk_count"));
  if (kept) return *kept;
  BM_TRY(auto n, conn.query_i64("SELECT count(*) FROM chunks"));
  return n.value_or(0);
}

// The short prefixes of one length in characters (one to three): the rows each
// is kept at, how many at the most, and each prefix's rows over the terms it
// begins, a row counted once per term.
struct ShortPrefixes {
  int64_t keep_at;
  size_t most;
  std::map<std::string, int64_t> begun;
};

// A review under way: what the vocabulary read so far gave, through the
// term `after`, kept on the connection from step to step while the archive
// stays as `mark` (the review then begins again).
struct ReviewUnderway {
  std::optional<store::ArchiveMark> mark;
  int64_t rows = 0;
  int64_t keep_at = 0;
  std::optional<std::string> after;
  std::array<ShortPrefixes, 3> short_prefixes;
  std::vector<std::pair<int64_t, std::string>> common;
};

// Vocabulary rows read between two looks at the clock.
// (512 of them took up to 240 ms at 200,000 notes, each term's row merged
// from every segment that holds it.)
constexpr int kVocabRowsPerLook = 32;

enum class Review { NotDue, Reading, Chosen };

// Chooses the phrases again when the table has grown by a quarter since they
// were last chosen, or when they were chosen by an earlier rule: the words in
// kImpactShare of the rows, as words and as prefixes, and the short prefixes
// of kImpactPrefixShare (see there), are kept;
// one kept falls out only below half its share, so a phrase near the line
// does not come and go. Every term of the table is read (1.2 s at 200,000
// notes), a piece a step while the step's time lasts, in term order; the
// phrases are chosen at the step that reads the last.
Result<Review> review_if_due(store::Connection& conn, const std::vector<KeptPhrase>& phrases,
                             Clock::time_point until, const std::function<bool()>& asked) {
  auto& review = conn.kept<ReviewUnderway>();
  BM_TRY(const auto mark, store::archive_mark(conn));
  if (review.mark != mark) {
    review = ReviewUnderway{};
    BM_TRY(const int64_t rows, table_rows(conn));
    BM_TRY(auto stored, store::meta_get_i64(conn, kImpactReviewedKey));
    BM_TRY(auto rule, store::meta_get_i64(conn, kImpactRuleKey));
    const int64_t reviewed = stored.value_or(-1);
    const bool due = reviewed < 0 || rule.value_or(0) != kImpactRule ||
                     (rows != reviewed && (rows * 4 >= reviewed * 5 || rows * 5 <= reviewed * 4));
    if (!due) return Review::NotDue;
    review.rows = rows;
    review.keep_at = std::max(kImpactLeastRows, rows / kImpactShare);
    review.short_prefixes = {
        {{review.keep_at * kImpactShare / kImpactPrefixShare, kImpactPrefixesMost, {}},
         {std::max(kImpactLeastRows, rows / kImpactPrefixShare), kImpactPairPrefixesMost, {}},
         {std::max(kImpactLeastRows, rows / kImpactPrefixShare), kImpactTriplePrefixesMost, {}}}};
    BM_TRY_STATUS(
        conn.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.bm_impact_vocab USING fts5vocab(main, chunks_fts, row)"));
  }
  auto& short_prefixes = review.short_prefixes;
  const int64_t keep_at = review.keep_at;
  {
    // fts5vocab gives its terms in order and seeks to the first after a bound.
    BM_TRY(auto vocab, conn.cached(review.after ? "SELECT term, doc FROM temp.bm_impact_vocab WHERE term > ?1"
                                                : "SELECT term, doc FROM temp.bm_impact_vocab"));
    if (review.after) vocab.bind(1, *review.after);
    bool whole = false;
    for (int n = 1;; ++n) {
      BM_TRY(bool row, vocab.step());
      if (!row) {
        whole = true;
        break;
      }
      const int64_t doc = vocab.col_i64(1);
      std::string term = vocab.col_text(0);
      const std::u32string chars = utf8_to_chars(term);
      for (size_t k = 1; k <= short_prefixes.size() && k <= chars.size(); ++k)
        short_prefixes[k - 1].begun[chars_to_utf8(chars.substr(0, k))] += doc;
      if (doc >= keep_at / 2) review.common.emplace_back(doc, term);
      review.after = std::move(term);
      if (n % kVocabRowsPerLook == 0 && (Clock::now() >= until || (asked && asked()))) break;
    }
    if (!whole) {
      review.mark = mark;
      return Review::Reading;
    }
  }
  // Read whole: chosen now, and the next review begins afresh.
  ReviewUnderway read = std::exchange(review, ReviewUnderway{});
  auto common = std::move(read.common);
  const int64_t rows = read.rows;
  // The commonest first, `most` of them at the most.
  auto commonest = [](std::vector<std::pair<int64_t, std::string>>& v, size_t most) {
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (v.size() > most) v.resize(most);
  };
  commonest(common, kImpactPhrasesMost / 2);
  // Table and phrase, and whether it is at its full share.
  std::map<std::pair<std::string, std::string>, bool> wanted;
  auto want = [&](std::string_view table, std::string phrase, bool full) {
    bool& at = wanted[{std::string(table), std::move(phrase)}];
    at = at || full;
  };
  for (const auto& [doc, term] : common) {
    const std::string quoted = quote_fts_term(term);
    for (const ListedTable& listed : kListedTables) {
      // The fragment table's phrases are of three characters or more.
      if (!listed.prefixes && utf8_to_chars(term).size() < 3) continue;
      want(listed.table, quoted, doc >= keep_at);
      if (listed.prefixes) want(listed.table, quoted + "*", doc >= keep_at);
    }
  }
  for (size_t n = 1; n <= read.short_prefixes.size(); ++n) {
    const auto& length = read.short_prefixes[n - 1];
    std::vector<std::pair<int64_t, std::string>> chosen;
    for (const auto& [prefix, doc] : length.begun)
      if (doc >= length.keep_at / 2) chosen.emplace_back(doc, prefix);
    commonest(chosen, length.most);
    for (const auto& [doc, prefix] : chosen)
      for (const ListedTable& listed : kListedTables) {
        if (listed.prefixes) want(listed.table, quote_fts_term(prefix) + "*", doc >= length.keep_at);
        // Three characters are one fragment, and every row holding a word
        // they begin holds it.
        if (listed.trigrams && n == 3) want(listed.table, quote_fts_term(prefix), doc >= length.keep_at);
      }
  }
  // A phrase let go is only marked here; its rows go in later steps (see
  // drop_some): deleted at once, the rows of every list chosen again held
  // the lock for 24 s at 50,000 notes.
  BM_TRY(auto drop, conn.cached(fmt::format("UPDATE impact_phrases SET tbl = '{}', phrase = id, complete = 0 "
                                             "WHERE id = ?1",
                                             kDroppedTable)));
  for (const auto& p : phrases) {
    if (wanted.erase({p.table, p.phrase}) > 0) continue;
    drop.bind(1, p.id);
    BM_TRY_STATUS(drop.run());
    drop.reset();
  }
  BM_TRY(auto add, conn.cached("INSERT INTO impact_phrases(tbl, phrase) VALUES (?1, ?2)"));
  for (const auto& [key, full] : wanted) {
    if (!full) continue;
    add.bind(1, key.first).bind(2, key.second);
    BM_TRY_STATUS(add.run());
    add.reset();
  }
  BM_TRY_STATUS(store::meta_set_i64(conn, kImpactReviewedKey, rows));
  BM_TRY_STATUS(store::meta_set_i64(conn, kImpactRuleKey, kImpactRule));
  return Review::Chosen;
}

// Ranges of chunk ids of every phrase not yet complete, from the lowest
// filled through, while the step's time lasts: each range's rows are read
// once, in their own tokens, for all of those phrases. (Filled one phrase
// at a time, every prefix read every row of the archive again, and at
// 200,000 notes 497 newly chosen lists took hours.) A list is complete once
// its range reaches the newest chunk: later chunks wait in impact_pending
// (the phrase is listed there), and every chunk changed meanwhile waits
// there too.
Result<bool> fill_some(store::Connection& conn, std::vector<KeptPhrase>& phrases, Clock::time_point until,
                       ImpactStepPace& pace) {
  BM_TRY(auto newest_id, conn.query_i64("SELECT max(id) FROM chunks"));
  const int64_t newest = newest_id.value_or(0);
  return batches_until(until, pace, pace.fill, kImpactFillFirstBatch, [&](int64_t& size) -> Result<bool> {
    std::vector<KeptPhrase*> open;
    int64_t low = newest;
    for (auto& p : phrases)
      if (!p.complete) {
        open.push_back(&p);
        low = std::min(low, p.filled_through);
      }
    if (open.empty()) return false;
    const int64_t through = std::min(newest, low + size);
    std::vector<const KeptPhrase*> group;
    for (const KeptPhrase* p : open)
      if (p->filled_through < through) group.push_back(p);
    if (!group.empty()) {
      const std::array<int64_t, 2> span{low, through};
      BM_TRY_STATUS(list_rows(conn, group, " AND rowid > ?3 AND rowid <= ?4", span, nullptr,
                              std::array<int64_t, 2>{low + 1, through}, true));
    }
    // One statement for every list filled (hundreds, after a review).
    static_assert(std::size(kListedTables) == 2);
    BM_TRY(auto st, conn.cached(fmt::format("UPDATE impact_phrases SET filled_through = max(filled_through, ?1), "
                                            "complete = max(filled_through, ?1) >= ?2 "
                                            "WHERE complete = 0 AND tbl IN ('{}', '{}')",
                                            kListedTables[0].table, kListedTables[1].table)));
    st.bind(1, through).bind(2, newest);
    BM_TRY_STATUS(st.run());
    for (KeptPhrase* p : open) {
      p->filled_through = std::max(p->filled_through, through);
      p->complete = p->filled_through >= newest;
    }
    BM_TRY_STATUS(write_batch_out(conn));
    return true;
  });
}

// The rows of the phrases let go, the lowest id's first, a batch at a time
// while the step's time lasts; a phrase's own row goes with its last, so no
// phrase chosen meanwhile can take its id while rows of it are left.
Result<bool> drop_some(store::Connection& conn, Clock::time_point until, ImpactStepPace& pace) {
  return batches_until(until, pace, pace.drop, kImpactDropFirstBatch, [&](int64_t& size) -> Result<bool> {
    BM_TRY(auto first,
           conn.query_i64(fmt::format("SELECT min(id) FROM impact_phrases WHERE tbl = '{}'", kDroppedTable)));
    if (!first) return false;
    const int64_t id = *first;
    // The batch's last row in the list's own order, which the deletion then
    // takes as one range of it.
    BM_TRY(auto last, conn.cached("SELECT freq, tokens, chunk_id FROM phrase_impacts WHERE phrase_id = ?1 "
                                  "ORDER BY freq, tokens, chunk_id LIMIT 1 OFFSET ?2"));
    last.bind(1, id).bind(2, size - 1);
    BM_TRY(bool more, last.step());
    if (more) {
      BM_TRY(auto some, conn.cached("DELETE FROM phrase_impacts WHERE phrase_id = ?1 AND "
                                    "(freq, tokens, chunk_id) <= (?2, ?3, ?4)"));
      some.bind(1, id).bind(2, last.col_f64(0)).bind(3, last.col_i64(1)).bind(4, last.col_i64(2));
      last.reset();
      BM_TRY_STATUS(some.run());
      BM_TRY_STATUS(write_batch_out(conn));
      return true;
    }
    last.reset();
    BM_TRY(auto rest, conn.cached("DELETE FROM phrase_impacts WHERE phrase_id = ?1"));
    rest.bind(1, id);
    BM_TRY_STATUS(rest.run());
    BM_TRY(auto gone, conn.cached("DELETE FROM impact_phrases WHERE id = ?1"));
    gone.bind(1, id);
    BM_TRY_STATUS(gone.run());
    return true;
  });
}

}  // namespace

const ListedTable* listed_table(std::string_view table, std::string_view weights) {
  for (const ListedTable& listed : kListedTables)
    if (listed.table == table && listed.weights == weights) return &listed;
  return nullptr;
}

Result<bool> phrase_impacts_step(store::Connection& conn, ImpactStepPace* pace) {
  ImpactStepPace own;
  if (!pace) pace = &own;
  const auto began = Clock::now();
  const auto until = began + pace->hold;
  // The batches leave the time the last commit took.
  const auto work_until = until - std::min(pace->commit, pace->hold);
  // The commit, timed for the next step; and past the hold, the batch size
  // just used halved (the batches' own pace left the commit out).
  auto commit = [&](store::Transaction& tx, ImpactBatchPace* batch, int64_t first) -> Status {
    const auto from = Clock::now();
    BM_TRY_STATUS(tx.commit());
    const auto now = Clock::now();
    pace->commit = now - from;
    if (batch && now - began > pace->hold && now > pace->idle_until)
      batch->size = std::max<int64_t>(batch->size / 2, std::max<int64_t>(first / 4, 1));
    return {};
  };
  // A step that only lists waiting chunks leaves the lists' held copy
  // answering (see held_impacts.h).
  BM_TRY(auto carry, HeldCarry::before_step(conn));
  BM_TRY(auto tx, conn.begin());
  BM_TRY(auto phrases, kept_phrases(conn));
  bool wrote = false;
  std::vector<int64_t> listed;
  if (phrases.empty()) {
    // Nothing to list them in: waiting chunks (left from phrases since let go) go.
    BM_TRY_STATUS(conn.exec("DELETE FROM impact_pending"));
  } else {
    BM_TRY(wrote, list_pending(conn, phrases, work_until, *pace, listed));
  }
  if (wrote) {
    BM_TRY_STATUS(commit(tx, &pace->pending, kImpactPendingFirstBatch));
    BM_TRY_STATUS(carry.listed(conn, listed));
    return true;
  }
  if (!wrote && pace->choose) {
    BM_TRY(const Review review, review_if_due(conn, phrases, until, pace->asked));
    wrote = review != Review::NotDue;
  }
  bool filled = false;
  if (!wrote) {
    BM_TRY(filled, fill_some(conn, phrases, work_until, *pace));
  }
  bool dropped = false;
  if (!wrote && !filled) {
    BM_TRY(dropped, drop_some(conn, work_until, *pace));
  }
  BM_TRY_STATUS(commit(tx, filled ? &pace->fill : dropped ? &pace->drop : nullptr,
                       dropped ? kImpactDropFirstBatch : kImpactFillFirstBatch));
  return wrote || filled || dropped;
}

Result<std::optional<store::ArchiveMark>> keep_phrase_impacts_while_still(store::ArchiveDb& db,
                                                                          IndexSweepMemo& memo,
                                                                          const store::ArchiveMark& mark,
                                                                          const jobs::WorkerStop* stop, bool* more,
                                                                          Clock::duration budget) {
  const auto until = Clock::now() + budget;
  std::optional<store::ArchiveMark> at = mark;
  int steps = 0;
  int yielded = 0;
  ImpactStepPace& pace = memo.impact_pace();
  Clock::time_point window_began{};
  pace.asked = [&db, &pace, &window_began] {
    return db.lock_waiters() > 0 && Clock::now() - window_began >= pace.least_window;
  };
  pace.longest_wait = Clock::duration::zero();
  *more = false;
  // While chunks wait, the lists' held copy is read when it is wanted (see
  // held_impacts.h), a part before a step that lists them (which carries it;
  // a fill, a review or a deletion would leave it behind): before every
  // such step while no copy answers, every other one while the copy that
  // answers is read again. The steps that follow carry it, so the searches
  // use it long before the lists have caught up.
  bool read_turn = true;
  bool reads_failed = false;
  int read_windows = 0;
  Clock::duration longest_read{};
  bool done = false;
  Status ran;
  while (!done) {
    if (stop && stop->is_set()) break;
    {
      // Steps follow one another under one hold while nothing waits for the
      // lock, and it is let go the moment something does; a hold that went
      // on this long is let go all the same, so the log's checkpoints may
      // hold the upkeep back as a bulk writer (see WalCheckpointer::drain).
      const auto bulk = store::drain_archive_log(db);
      auto lock = db.lock();
      store::Connection& conn = *lock;
      const auto window_from = Clock::now();
      window_began = window_from;
      pace.last_look = window_from;
      ran = [&]() -> Status {
        while (true) {
          if (stop && stop->is_set()) {
            done = true;
            return {};
          }
          BM_TRY(auto now, store::archive_mark(conn));
          if (now != *at) {
            at.reset();
            done = true;
            return {};
          }
          const auto held_from = Clock::now();
          const bool turn = std::exchange(read_turn, false);
          // A step while the copy is being read stays within its hold, so
          // that the next part is read soon after.
          pace.idle_until = std::min(window_from + kImpactWindowMost, until);
          if (!reads_failed) {
            BM_TRY(auto lists, conn.query_i64("SELECT EXISTS(SELECT 1 FROM impact_pending)"));
            auto answering = held_impacts_now(conn);
            const bool first = answering && !*answering;
            Result<bool> wanted = false;
            if (!answering)
              wanted = fail(std::move(answering).error());
            else if (lists.value_or(0) != 0 && (turn || first))
              wanted = held_impacts_wanted(conn);
            while (wanted && *wanted) {
              auto part = read_held_impacts_ahead(conn, kHeldImpactsRowsPerHold / 4, kHeldImpactsBytesMost,
                                                  kHeldListedSinceMost);
              if (!part) wanted = fail(std::move(part).error());
              if (!part || !*part || Clock::now() - held_from >= (first ? pace.hold : pace.hold / 2)) break;
            }
            if (!wanted) {
              reads_failed = true;
              bm::log::get("brindlemoor.search")
                  ->warn("could not read the phrase lists beside their upkeep error={}", wanted.error().message());
            } else if (*wanted) {
              ++read_windows;
              pace.idle_until = {};
              longest_read = std::max(longest_read, Clock::now() - held_from);
              pace.look(Clock::now());
              if (pace.asked()) return {};
            }
          }
          if (!turn) read_turn = true;
          BM_TRY(bool wrote, phrase_impacts_step(conn, &pace));
          BM_TRY(at, store::archive_mark(conn));
          const auto after = Clock::now();
          pace.look(after);
          if (!wrote) {
            done = true;
            return {};
          }
          ++steps;
          if (after >= until) {
            *more = true;
            done = true;
            return {};
          }
          if (pace.asked() || after - window_from >= kImpactWindowMost) return {};
        }
      }();
      pace.look(Clock::now());
      pace.last_look = {};
    }
    if (!ran || done) break;
    // Let the waiters in before the next hold: one that has waited less
    // than FairMutex's barging window would be taken over otherwise.
    ++yielded;
    const auto yield_from = Clock::now();
    do {
      std::this_thread::sleep_for(store::kPauseBetweenLockWindows);
    } while (db.lock_waiters() > 0 && Clock::now() - yield_from < kImpactHoldMost);
  }
  pace.asked = nullptr;
  pace.idle_until = {};
  // The longest any waiter can have waited behind the upkeep: from one look
  // for waiters to the next, the lock's release included.
  const Clock::duration longest = pace.longest_wait;
  if (!ran) {
    if (store::archive_cannot_write(ran.error())) {
      carry_past_failed_upkeep(db, memo, mark);
      return fail(std::move(ran).error());
    }
    bm::log::get("brindlemoor.search")->warn("phrase lists not kept error={}", ran.error().message());
    return std::nullopt;
  }
  if (!at) return std::nullopt;
  memo.carried_by_upkeep(mark, *at);
  bool copy_whole = false;
  if (steps > 0) {
    auto lock = db.lock();
    auto now = held_impacts_now(*lock);
    copy_whole = now && *now;
  }
  using us = std::chrono::duration<double, std::micro>;
  if (steps > 0)
    bm::log::get("brindlemoor.search")
        ->info("kept phrase lists steps={} more={} longest_hold_ms={:.1f} yielded={} held_copy_reads={} "
               "longest_read_ms={:.1f} held_copy_whole={} listing_us_per_chunk={:.0f} filling_us_per_chunk={:.0f} "
               "commit_ms={:.1f}",
               steps, *more, std::chrono::duration<double, std::milli>(longest).count(), yielded, read_windows,
               std::chrono::duration<double, std::milli>(longest_read).count(), copy_whole,
               us(pace.pending.per_item).count(), us(pace.fill.per_item).count(),
               std::chrono::duration<double, std::milli>(pace.commit).count());
  return at;
}

}  // namespace bm::search
