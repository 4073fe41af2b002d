// The completed phrase lists (see phrase_impacts.h) held in memory, each
// phrase's rows by ascending chunk id, for ranking document-at-a-time (see
// rank_from_held in impact_rank.h). Walking the lists through SQLite cost
// 1-3 us a row; a question's common words beside rare ones, or two common
// words, walked thousands of rows and gave up into a pass over tens of
// thousands at 200,000 notes. From memory a row costs a few nanoseconds.
//
// The copy is kept on the connection that writes the archive
// (Connection::kept), so the archive lock that guards the connection guards
// it. It is read a part at a time once the index sweep finds the archive
// still and its tables merged (read_impacts_ahead_while_idle), and answers
// only while the archive file is as it was read (HeldMark, checked under the
// lock at search time): any commit to it since, a chunk written, changed or
// removed, a phrase chosen again, makes it unused until it is read again
// whole. It is not taken in row by row: rows leave the lists through the
// chunks' triggers and enter through the upkeep, and a copy that followed
// them would need both mirrored exactly, where one missed delete puts a
// removed chunk in an answer; reading it again costs about 4 s of idle time
// at 200,000 notes (11 M rows), in parts, once the archive is still.
//
// One commit is carried: an upkeep step that only listed waiting chunks,
// on an archive as the copy was read (HeldCarry). Nothing left the lists;
// the chunks it listed are named (HeldImpacts::listed_since), and searches
// score them from the table as they scored them while they waited, so the
// copy answers on while the lists catch up after an import or a relaunch
// (without it every search walked the lists through SQLite, 56 ms at the
// median at 200,000 notes). The copy is read then too, between upkeep
// steps, and read again once it names many chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/app_error.h"
#include "store/archive_db.h"
#include "store/archive_mark.h"

namespace bm::jobs {
class WorkerStop;
}

namespace bm::search {

// Rows to a block of a held list: each block keeps a bound of its parts.
inline constexpr size_t kHeldBlockRows = 128;
// Rows of each frequency's front (see HeldList): the word arm ranks 120
// rows of a search without a narrowing filter.
inline constexpr size_t kHeldFrontRows = 128;

// One phrase's rows, ascending chunk id, with their weighted frequency and
// length (each exact in 16 bits, or the phrase is not held).
struct HeldList {
  std::vector<uint32_t> ids;
  std::vector<uint16_t> freq;
  std::vector<uint16_t> tokens;
  // Per block of kHeldBlockRows rows, its largest frequency and its
  // shortest length: no row of the block has a larger part than the two give.
  std::vector<uint16_t> block_freq;
  std::vector<uint16_t> block_tokens;
  // Per frequency held, front_freq[g] (ascending), its shortest rows, ties
  // by ascending id: front_ids and front_tokens from front_at[g] up to
  // front_at[g + 1], at least kHeldFrontRows of them and every row as short
  // as the last (up to four times as many). Within one frequency a row's
  // part falls with its length, whatever the average length: the phrase's
  // largest part is at one of the fronts' first rows, and a phrase ranked
  // alone takes its best rows from the fronts. front_past[g] is the length
  // of the frequency's first row past its front, or kNonePast when none is.
  static constexpr uint32_t kNonePast = 0xFFFFFFFF;
  std::vector<uint16_t> front_freq;
  std::vector<uint32_t> front_at;
  std::vector<uint32_t> front_ids;
  std::vector<uint16_t> front_tokens;
  std::vector<uint32_t> front_past;

  size_t size() const { return ids.size(); }
  // The largest part any row gives, with bm25's arithmetic.
  double most(double idf, double avgdl) const;
  size_t bytes() const;
};

// What the copy was read at (see store::FileMark).
using HeldMark = store::FileMark;

// The lists as they were at `mark`, by impact_phrases id; a phrase whose
// values do not fit is absent.
struct HeldImpacts {
  HeldMark mark;
  std::unordered_map<int64_t, HeldList> lists;
  size_t bytes = 0;
  // Chunks listed by the upkeep since the copy was read (or since its read
  // began), ascending: their rows may be missing from the copy, so they are
  // scored from the table beside those still waiting.
  std::vector<int64_t> listed_since;

  const HeldList* list(int64_t id) const {
    auto it = lists.find(id);
    return it == lists.end() ? nullptr : &it->second;
  }
};

// The copy's memory at the most. At 200,000 notes the lists hold 24.1 M rows
// (4.4 M of them the one-character prefixes', 7.3 M the two-character
// ones', 6.0 M the three-character ones' in both tables), 195 MB at 8 bytes
// a row; 384 MiB holds them for about 400,000 notes, beside the meaning
// arm's copy of the vectors (380 MB at 200,000), on a machine the program
// expects to share. Past it the copy is not held and the lists are read
// through SQLite as before.
inline constexpr size_t kHeldImpactsBytesMost = size_t{384} << 20;
// Rows read a hold of the lock: a few milliseconds, which a search arriving
// meanwhile waits for.
inline constexpr size_t kHeldImpactsRowsPerHold = 8192;
// A copy that names this many chunks listed since its read is read again,
// while it still answers: each search scores those chunks from the table.
// Nor does a copy answer while more chunks than this wait or are named
// (it is not read beside the upkeep then): with 20,000 of them scored
// beside it, searches took longer than through the lists in SQLite.
inline constexpr size_t kHeldListedSinceMost = 2000;

// `ids` (ascending) added to `into` (ascending), no id twice.
void merge_chunk_ids(std::vector<int64_t>& into, std::span<const int64_t> ids);

// An upkeep step's carry of the copy over its commit: made before the
// step's transaction, under the same hold of the lock; listed() after its
// commit, when the step did nothing but list the waiting chunks `ids`
// (ascending), takes the copy, and a read under way, on to the archive as
// it is then. Without that call the commit leaves them behind, as any other.
class HeldCarry {
 public:
  static Result<HeldCarry> before_step(store::Connection& conn);
  Status listed(store::Connection& conn, std::span<const int64_t> ids);

 private:
  bool whole_ = false;
  bool reading_ = false;
  std::optional<store::FileMark> before_;
};

// Whether the copy is to be read (read_held_impacts_ahead would read a
// part): none whole for the archive now, or one naming `listed_most` listed
// chunks or more. The caller holds the archive lock.
Result<bool> held_impacts_wanted(store::Connection& conn, size_t listed_most = kHeldListedSinceMost);

// The copy when it is whole, the archive is as it was read (but for carried
// listing) and few chunks wait or are named (kHeldListedSinceMost); null
// otherwise. The caller holds the archive lock on `conn`, the writing
// connection; the copy then stays as it is for as long as the hold lasts.
Result<const HeldImpacts*> held_impacts_now(store::Connection& conn);

// Reads the copy a part of at most `rows` rows, each call meant for a hold
// of the lock of its own; a change between calls begins the read again (a
// few times, then it waits for the next call after one that answered
// false), but for a carried upkeep step. True while more is left; false
// once the copy is whole for the archive now (naming fewer than
// kHeldListedSinceMost listed chunks), or when it does not fit in
// `bytes_most`. A copy read again answers until its new read is whole.
// `listed_most` is the count of listed chunks at which a copy is read again
// (any, by default: the archive is still).
Result<bool> read_held_impacts_ahead(store::Connection& conn, size_t rows = kHeldImpactsRowsPerHold,
                                     size_t bytes_most = kHeldImpactsBytesMost, size_t listed_most = 1);

// read_held_impacts_ahead until the copy is whole or `stop` (when given) is
// set, each part under a hold of its own; errors are logged. The index sweep
// calls it once the archive is still and its tables merged.
void read_impacts_ahead_while_idle(store::ArchiveDb& archive, const jobs::WorkerStop* stop);

}  // namespace bm::search
