// The best rows of a word-arm expression read from the kept phrase lists
// (see phrase_impacts.h), in bm25's order, without scoring every row that
// holds its common phrases.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "store/archive_db.h"
#include "store/archive_mark.h"

namespace bm::search {

struct Bm25Inputs;
struct KeptWaitingRows;

struct ImpactTerm {
  std::string phrase;           // as written in the match
  std::optional<int64_t> list;  // its completed list, if kept
  int64_t hits = 0;             // rows holding it
  double idf = 0;               // bm25's IDF of it
  // Without a list, its own rows in the table (one phrase's inputs, see
  // bm25_inputs.h) when the caller keeps them: the held copy then joins
  // them instead of running a pass of FTS5 over them.
  const Bm25Inputs* rows = nullptr;
};

// Past this many rows a phrase without a list is left to the full ranking,
// and so is a search once it has looked at this many listed rows (ties and
// phrases that rank nothing apart can make the lists no shorter a way).
inline constexpr int64_t kImpactUnlistedRowsMost = 4000;
inline constexpr int64_t kImpactRowsLookedAtMost = 40000;
// Chunks waiting for their rows (or named since the held copy was read) past
// which the held copy is not used.
inline constexpr int64_t kImpactPendingMost = 20000;

// The ids bm25 puts first for `match` (the terms' phrases joined by AND when
// `all`, else by OR) in a table with lists, ranked with `weights`, best first, at most `fetch`; ties in
// ascending id, the order FTS5 hands rows out. `avgdl` is the table's average
// row length and `pending` the number of chunks waiting for their rows. None
// when the lists cannot answer (see the constants above): the caller ranks
// the match in full.
//
// Each list is read as groups of one weighted frequency, each ordered by row
// length: within a group a shorter row scores more, so merging the groups'
// heads gives the phrase's rows in bm25's order of that phrase's part of the
// score, for whatever the table's average length is now. The chunks still
// waiting for their rows, and every row of a phrase without a list (one in
// few rows, beside common ones in an any-word match), are scored first, from
// the table itself; a row not seen then holds only listed phrases. One listed
// phrase: its rows then come in bm25's order, and the answer is the best
// `fetch` of them and those scored first. Several: rows are taken from the
// phrase whose next row could add the most, each scored whole (the other
// phrases' frequencies looked up by row), until the worst of the best `fetch`
// scores more than any row not yet seen could (the sum of every listed
// phrase's next part, summed in bm25's order, so the bound holds for the
// doubles too: rounding never makes a sum of smaller parts larger). The
// scores are bm25's own arithmetic, so the rows and their order are bm25's,
// ties in ascending id as FTS5 hands them out.
struct ImpactRanking {
  std::vector<int64_t> ids;  // best first
  size_t looked = 0;         // rows scored: the lists' rows looked at and the waiting chunks
  bool held = false;         // walked in the held copy of the lists
  bool rows_kept = false;    // the unlisted phrases' rows joined from those kept, no pass over them run
  size_t waiting_read = 0;   // the waiting chunks' rows read from the table now (0: kept from before)
  bool waiting_counted = false;  // those read by counting their own tokens (a prefix's), not through FTS5
};

// The waiting chunks' rows kept for the searches of `table` (see
// impact_rank.cpp) on `writer`, the connection that writes the archive,
// made current for it. The caller holds the archive lock: each table's may
// then serve a search on another connection reading in that hold (a side
// reader), one thread at a time, and stays kept on the writer, so the
// upkeep's carry reaches it too.
Result<KeptWaitingRows*> kept_waiting_rows(store::Connection& writer, std::string_view table);

// The waiting chunks' rows a search keeps (see impact_rank.cpp), taken on
// from the archive as it read at `before` to `after`, over a commit that
// wrote neither the chunks nor their full-text tables (the upkeep's listing
// of waiting chunks).
void carry_waiting_rows(store::Connection& conn, const store::FileMark& before, const store::FileMark& after);
// How many matches' waiting rows are kept on `conn` for the archive as it reads now.
size_t kept_waiting_matches(store::Connection& conn);

// `helpers` (see rank_by_bm25) share the pass over the unlisted phrases'
// rows; past `looked_most` listed rows looked at the lists give up.
Result<std::optional<ImpactRanking>> rank_from_impacts(store::Connection& conn, std::string_view table,
                                                std::string_view weights, const std::vector<ImpactTerm>& terms,
                                                bool all, double avgdl, int64_t pending, const std::string& match,
                                                int64_t fetch, std::span<store::Connection> helpers = {},
                                                int64_t looked_most = kImpactRowsLookedAtMost,
                                                KeptWaitingRows* waiting = nullptr);

struct HeldImpacts;

// Rows of the phrases without a list, together, past which the held copy
// leaves a match to the other paths. Read alone (the listed phrases'
// frequencies come from the copy), a pass over them costs about what FTS5
// takes to find them: 40,000 rows split over the helpers take about 10 ms
// at 200,000 notes.
inline constexpr int64_t kHeldUnlistedRowsMost = 40000;

// The same answer from the held copy of the lists (see held_impacts.h),
// document-at-a-time over each phrase's rows by chunk id: the waiting chunks
// and the unlisted phrases' rows scored from the table first, as above;
// then, every phrase required, the lists intersected (the shortest one leads
// and the others are galloped to its ids), or, any phrase, MaxScore (the
// phrases whose largest parts together cannot put a row ahead of the worst
// of the best are only looked up for the rows the others give). A row is
// passed over once a bound on its score (each phrase not yet read at its
// largest part, or a block's, summed in bm25's order) does not put it ahead
// of the worst of the best; the others are scored in full with bm25_part in
// the match's order, the same doubles as bm25's, ties in ascending id. None
// when a listed phrase is not held, past kHeldUnlistedRowsMost unless every
// unlisted phrase's rows are kept (ImpactTerm::rows), or past
// kImpactPendingMost waiting chunks.
Result<std::optional<ImpactRanking>> rank_from_held(store::Connection& conn, const HeldImpacts& held,
                                                   std::string_view table, std::string_view weights,
                                                   const std::vector<ImpactTerm>& terms, bool all, double avgdl,
                                                   int64_t pending, const std::string& match, int64_t fetch,
                                                   std::span<store::Connection> helpers = {},
                                                   KeptWaitingRows* waiting = nullptr);

}  // namespace bm::search
