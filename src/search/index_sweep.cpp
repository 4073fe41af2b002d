// The selection of out-of-step documents and the per-document re-index.
#include "search/index_sweep.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "search/fts_merge.h"
#include "search/held_impacts.h"
#include "search/index_writer.h"
#include "search/phrase_impacts.h"
#include "search/reindex.h"
#include "store/hold_pacer.h"
#include "store/savepoint.h"
#include "store/settings_kv.h"

namespace bm::search {

namespace {

// Documents are examined in runs of rowids, each run under its own short hold
// of the archive lock, so that a search or a command never waits behind a
// pass over the whole archive (one pass over 100,000 notes takes most of a
// second). A run starts at 500 rowids (about 4 ms on a quiet machine), or
// with the worker's memo at the size the last pass ended with, and is
// resized by the time the last one took, so a busy machine, where 500 took
// 20 to 60 ms, still holds the lock for a few ms a run. Between runs the
// sweep steps aside for a moment: a thread that finds the lock free may take
// it ahead of its waiters for a short while (see FairMutex), and one that
// re-locks at once would keep a waiting command out that long run after run.
constexpr int64_t kRowidsPerRun = 500;
constexpr int64_t kFewestRowidsPerRun = 32;
constexpr int64_t kMostRowidsPerRun = 4000;
constexpr auto kRunHold = std::chrono::milliseconds(4);
constexpr auto kPauseBetweenRuns = std::chrono::milliseconds(1);
// Notes indexed under one commit, and the longest a group holds the lock
// once it has one note in.
constexpr size_t kNotesPerCommit = kIndexSweepSize;
constexpr auto kGroupHold = std::chrono::milliseconds(8);

// A document is out of step when its chunks reach past its last line (lines
// were removed), or fall short of it (lines were added, or indexing never
// ran) while some line after its last chunk has text, or it still has chunks
// while no line has any text. Lines after the last chunk that are all blank
// never yield a chunk, so a document whose lines are all blank, or end in
// blank lines, is not picked again at every sweep. Blank means only
// White_Space characters, as the chunker trims them. A document is also out of
// step when its transcript revision is not the one it was last indexed at:
// lines re-written into as many lines leave the chunk spans as they were.
// A document indexed at its first revision has no recorded one, and one
// without a revision at all has none to compare: for those, and for one never
// indexed, the first revision stands in and the spans decide. (Archives from
// before that rule had a key for every indexed revision; the upgrade gave the
// documents without one their current revision, as they were then judged
// by their spans alone.) Lines are read only for documents
// whose chunks and last line disagree, which are few: a document in step
// costs four look-ups by key.
constexpr const char* kNonBlank =
    "trim(s.text, char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, "
    "8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)) <> ''";

const std::string& out_of_step_sql() {
  static const std::string sql = fmt::format(R"(
WITH spans AS (
  SELECT d.id AS id, d.rowid AS rid,
         COALESCE((SELECT max(k.seg_hi) FROM chunks k WHERE k.doc_id = d.id), -1) AS hi,
         (SELECT max(s.ord) FROM segments s WHERE s.doc_id = d.id) AS last,
         (SELECT r.revision FROM transcript_revisions r WHERE r.doc_id = d.id) AS revision,
         COALESCE((SELECT CAST(m.v AS INTEGER) FROM meta m WHERE m.k = ?4 || d.id), ?5) AS indexed
  FROM documents d
  WHERE d.rowid > ?1 AND d.rowid <= ?2 AND +d.deleted_at IS NULL
)
SELECT id, rid FROM spans
WHERE last IS NOT NULL
  AND (hi > last
       OR indexed <> revision
       OR (hi < last AND EXISTS (SELECT 1 FROM segments s
                                 WHERE s.doc_id = spans.id AND s.ord > spans.hi AND {0}))
       OR (hi >= 0 AND NOT EXISTS (SELECT 1 FROM segments s WHERE s.doc_id = spans.id AND {0})))
ORDER BY rid
LIMIT ?3)",
                                             kNonBlank);
  return sql;
}

// Up to kIndexSweepSize out-of-step documents, found run by run with the lock
// released between runs. The pass walks the rowids after the one given (none:
// the last document's), and when it found none there and `wrap_from` is
// given, walks round to those up to it, from `wrap_from` on and for at most
// `wrap_runs` runs (0: all) once it has walked `wrap_least` rowids, so every
// document is looked at in time; it answers the rowid of the last document
// it took when it took a full sweep's worth after the resume point (the next
// pass carries on just after it), else where it began. A sweep that starts
// where the last one stopped does not walk again over the notes its
// predecessors just indexed, which made indexing many notes cost the square
// of their number.
struct Selection {
  std::vector<std::string> ids;
  int64_t stopped_after = 0;
  // Every document was looked at: the walk round was finished, or the pass
  // began at the first.
  bool whole = false;
  // Where the walk round stopped unfinished, for a later pass to carry on.
  std::optional<int64_t> wrap_at;
  // The worker's stop cut the pass short: where it got to tells nothing.
  bool stopped = false;
  // The time the pass held the lock, over all its runs.
  std::chrono::steady_clock::duration held{};
  // The size of run the pass ended with, for the next to begin with.
  int64_t per_run = kRowidsPerRun;
};

bool stopping(const jobs::WorkerStop* stop) { return stop && stop->is_set(); }

// The notes behind the memo's resume point whose lines were replaced since
// its last look, by rowid; none at the worker's first pass, whose walk round
// looks at every note. When there are more than kRevisedPerPass, only where a
// walk round over them would begin.
constexpr size_t kRevisedPerPass = kIndexSweepSize;
struct Revised {
  std::vector<int64_t> rowids;
  std::optional<int64_t> walk_from;
};

Result<Revised> revised_behind(store::Connection& conn, IndexSweepMemo& memo) {
  Revised out;
  // Read before the rows: a revision written after this look is at least as
  // new as what the memo keeps, and is found by the next one.
  BM_TRY(auto newest, conn.query_i64("SELECT max(updated_at) FROM transcript_revisions"));
  const std::optional<int64_t> seen = memo.revisions_seen();
  if (newest) memo.revisions_seen(*newest);
  if (!seen || !memo.begun()) return out;
  // Times are the wall clock's milliseconds: a revision in the millisecond
  // last seen may have come after that look, so that one is read again.
  // Read from the revisions' times outward: left to choose, the planner walked
  // every note up to the resume point by rowid (100 ms a pass at 100,000).
  BM_TRY(auto st, conn.cached("SELECT d.rowid FROM transcript_revisions r CROSS JOIN documents d ON d.id = r.doc_id "
                              "WHERE r.updated_at >= ?1 AND +d.rowid <= ?2 ORDER BY d.rowid LIMIT ?3"));
  st.bind_all(*seen, memo.resume_after(), static_cast<int64_t>(kRevisedPerPass + 1));
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    out.rowids.push_back(st.col_i64(0));
  }
  if (out.rowids.size() > kRevisedPerPass) {
    out.walk_from = out.rowids.front() - 1;
    out.rowids.clear();
  }
  return out;
}

// A pass cut short by the stop is not whole: it proves nothing is waiting.
// The `revised` rowids behind the resume point are looked at first, each on
// its own.
Result<Selection> select_out_of_step(store::ArchiveDb& archive, std::optional<int64_t> resume_after,
                                     const std::vector<int64_t>& revised, std::optional<int64_t> wrap_from,
                                     int wrap_runs, int64_t wrap_least, int64_t run_size,
                                     const jobs::WorkerStop* stop) {
  int64_t last_rowid = 0;
  {
    auto lock = archive.lock();
    BM_TRY(auto top, lock->query_i64("SELECT max(rowid) FROM documents"));
    last_rowid = top.value_or(0);
  }
  Selection out;
  int64_t start_after = resume_after.value_or(last_rowid);
  // A resume point at the last document leaves nothing after it (the walk
  // round looks behind it when due); one past the last is left from rows
  // since removed, whose rowids new notes may take again: start over.
  // Starting over at the last document too made every pass that had just
  // caught up with an import a pass over the whole archive.
  if (start_after < 0 || start_after > last_rowid) start_after = 0;
  out.stopped_after = start_after;
  out.whole = start_after == 0;
  bool first_run = true;
  bool stopped = false;
  int64_t per_run = std::clamp(run_size, kFewestRowidsPerRun, kMostRowidsPerRun);
  const auto full = [&] { return out.ids.size() == static_cast<size_t>(kIndexSweepSize); };
  int64_t filled_at = 0;  // the rowid of the note that made the sweep's fill
  // Walks (lo, end] in runs, at most `max_runs` of them (0: no bound) once
  // `least` rowids are walked; answers the rowid it got to.
  auto walk = [&](int64_t lo, int64_t end, int max_runs, int64_t least) -> Result<int64_t> {
    int64_t from = lo;
    for (int runs = 0; from < end && !full() && (max_runs == 0 || runs < max_runs || from - lo < least); ++runs) {
      if (!first_run) std::this_thread::sleep_for(kPauseBetweenRuns);
      first_run = false;
      if (stopping(stop)) {
        stopped = true;
        break;
      }
      const int64_t to = std::min(from + per_run, end);
      auto lock = archive.lock();
      const auto started = std::chrono::steady_clock::now();
      BM_TRY(auto st, lock->cached(out_of_step_sql()));
      st.bind_all(from, to, int64_t{kIndexSweepSize} - static_cast<int64_t>(out.ids.size()),
                  kIndexedRevisionKey, kUnrecordedIndexedRevision);
      while (true) {
        BM_TRY(bool row, st.step());
        if (!row) break;
        out.ids.push_back(st.col_text(0));
        if (full()) filled_at = st.col_i64(1);
      }
      const auto took = std::chrono::steady_clock::now() - started;
      out.held += took;
      // A run that stopped at the sweep's fill did not go through its range:
      // its time says nothing about a longer one.
      if (took > 2 * kRunHold)
        per_run = std::max(kFewestRowidsPerRun, per_run / 2);
      else if (took < kRunHold / 2 && !full())
        per_run = std::min(kMostRowidsPerRun, per_run * 2);
      out.per_run = per_run;
      from = to;
    }
    return from;
  };
  // A pass from the first note looks at the revised ones in its course.
  // They lie behind the resume point, which stays where it is.
  if (start_after > 0)
    for (int64_t rowid : revised)
      if (rowid <= start_after && !stopped) BM_TRY_STATUS(walk(rowid - 1, rowid, 1, 0));
  if (!stopped && !full()) {
    BM_TRY_STATUS(walk(start_after, last_rowid, 0, 0));
    if (full()) out.stopped_after = filled_at;
  }
  if (!stopped && out.ids.empty() && wrap_from && start_after > 0) {
    // A mark past the resume point is left from before the resume point
    // moved back: the walk round starts again.
    BM_TRY(int64_t at, walk(*wrap_from < start_after ? *wrap_from : 0, start_after, wrap_runs, wrap_least));
    // A full sweep's worth leaves the walk round unfinished, to carry on just
    // after the last note taken: moving the resume point back there made the
    // next pass walk all the way from it in one go.
    if (full())
      out.wrap_at = filled_at;
    else if (at >= start_after)
      out.whole = true;
    else if (!stopped)
      out.wrap_at = at;
  }
  if (stopped) {
    out.stopped = true;
    out.whole = false;
    out.wrap_at.reset();
  }
  return out;
}

Result<int64_t> chunks_of(store::Connection& conn, std::string_view doc_id) {
  BM_TRY(auto st, conn.cached("SELECT count(*) FROM chunks WHERE doc_id = ?1"));
  st.bind(1, doc_id);
  BM_TRY(bool row, st.step());
  return row ? st.col_i64(0) : 0;
}

// Moves the chunk count in meta by the chunks the sweep's notes gained or
// lost; recounts them when there is no count to move.
Status move_chunk_count(store::Connection& conn, int64_t delta) {
  BM_TRY(auto stored, store::meta_get_i64(conn, "chunk_count"));
  if (!stored) return index_chunk_count(conn);
  if (delta == 0) return {};
  return store::meta_set_i64(conn, "chunk_count", std::max<int64_t>(0, *stored + delta));
}

// The lists' upkeep for at most `budget` while the archive is not still, at
// its mark now. No review begins (every write would begin its read of the
// vocabulary again).
Status keep_lists_beside(store::ArchiveDb& archive, IndexSweepMemo& memo, const jobs::WorkerStop* stop,
                         std::chrono::steady_clock::duration budget) {
  std::optional<ArchiveMark> at;
  {
    auto lock = archive.lock();
    BM_TRY(at, store::archive_mark(*lock));
  }
  bool more = false;
  memo.impact_pace().choose = false;
  auto kept = keep_phrase_impacts_while_still(archive, memo, *at, stop, &more, budget);
  memo.impact_pace().choose = true;
  if (!kept) return fail(std::move(kept).error());
  return {};
}

}  // namespace

Result<bool> run_index_sweep(store::ArchiveDb& archive, const ChunkerSlot& slot, IndexSweepMemo* memo,
                             const jobs::WorkerStop* stop) {
  auto log = bm::log::get("brindlemoor.search");
  std::optional<ArchiveMark> mark;
  const auto now = std::chrono::steady_clock::now();
  bool still = false;
  Revised revised;
  if (memo) {
    auto lock = archive.lock();
    if (!memo->merging_checked()) {
      BM_TRY_STATUS(restore_table_merging(*lock));
      memo->merging_checked(true);
    }
    BM_TRY(mark, store::archive_mark(*lock));
    memo->passed(*mark);
    if (memo->unchanged_since_quiet(*mark, now)) {
      // Nothing has been written since the last pass found nothing to do:
      // the counts the sweeps left owing are taken now, once, rather than
      // after every sweep while notes keep coming in.
      if (memo->counts_owed()) {
        BM_TRY_STATUS(index_counts(*lock));
        BM_TRY(auto after, store::archive_mark(*lock));
        memo->counts_taken(after);
        return false;
      }
      still = true;
    }
    if (!still) {
      BM_TRY(revised, revised_behind(*lock, *memo));
    }
  }
  if (still) {
    // The phrase lists first: until they are current a search scores the
    // chunks they lack itself.
    bool more = false;
    BM_TRY(auto after, keep_phrase_impacts_while_still(archive, *memo, *mark, stop, &more));
    if (more || !after) return more;
    BM_TRY_STATUS(merge_full_text_while_still(archive, *memo, *after, stop));
    // Once the tables are merged as far as they go at this mark, the lists'
    // copy is read: read before, the merge's next step would move the mark
    // past it and it would be read again whole.
    if (memo->merged() == after) read_impacts_ahead_while_idle(archive, stop);
    return false;
  }
  // Without the memo every pass walks the whole archive at once; with it,
  // an unfinished walk round carries on, and a new one begins when it is
  // due, and with the worker's first pass.
  std::optional<int64_t> resume_after = 0;
  std::optional<int64_t> wrap_from;
  if (memo) {
    resume_after = memo->begun() ? std::optional<int64_t>(memo->resume_after()) : std::nullopt;
    if (memo->wrap_at())
      wrap_from = memo->wrap_at();
    else if (!memo->begun() || memo->may_wrap(now))
      wrap_from = 0;
    if (revised.walk_from) wrap_from = std::min(wrap_from.value_or(*revised.walk_from), *revised.walk_from);
  }
  BM_TRY(auto selection,
         select_out_of_step(archive, resume_after, revised.rowids, wrap_from,
                            memo ? IndexSweepMemo::kWrapRunsPerPass : 0,
                            IndexSweepMemo::kWrapLeastRowidsPerPass,
                            (memo ? memo->rowids_per_run() : std::nullopt).value_or(kRowidsPerRun), stop));
  if (memo && !selection.stopped) {
    memo->resume_after(selection.stopped_after);
    memo->rowids_per_run(selection.per_run);
    if (selection.wrap_at)
      memo->wrap_paused(*selection.wrap_at, selection.held);
    else if (selection.whole)
      memo->wrapped(now, selection.held);
  }
  const auto& ids = selection.ids;
  if (ids.empty()) {
    // Only a pass that looked at every document may say none is waiting.
    if (memo && selection.whole) memo->quiet(*mark, now);
    // Other writers (vectors stored, a folder's files looked at) keep the
    // archive from being still with no note to index: the lists' upkeep
    // takes a window of that time all the same.
    if (memo && !selection.wrap_at) BM_TRY_STATUS(keep_lists_beside(archive, *memo, stop, kImpactWindowMost));
    // An unfinished walk round carries on at once.
    return selection.wrap_at.has_value();
  }
  auto chunker = slot.installed();
  if (!chunker) return false;

  // Without the worker's memo the counts in meta are recounted once a sweep,
  // with its last document, not after each one: counting every line and
  // chunk of a large archive costs far more than indexing a short note
  // (milliseconds at two million lines, under the lock), and nothing reads
  // them between two documents of one sweep. With the memo the chunk count
  // moves by what each group of notes gained or lost, in the group's commit,
  // and documents and lines are recounted only when something besides the
  // sweep wrote since they were last counted, and then once the archive is
  // still: during an import every sweep follows a write of the import, and
  // a recount of every note and line after each sweep made the import slow
  // down as the archive grew. A sweep that stops early recounts what it did.
  size_t done = 0;
  bool one_by_one = false;
  const auto indexing_from = std::chrono::steady_clock::now();
  store::HoldPacer pacer(archive);
  while (done < ids.size()) {
    if (stopping(stop)) {
      // Without the memo the counts are taken with the last note: take them
      // for the notes done.
      if (!memo && done > 0) {
        auto lock = archive.lock();
        BM_TRY_STATUS(index_counts(*lock));
      }
      return true;
    }
    // Short notes are indexed several to a commit, under one hold of the
    // lock kept short by time: a commit of its own for each note cost more
    // than indexing it. Each note runs under a savepoint, so a sweep that
    // stops half-way still leaves each note fully re-indexed or untouched,
    // and the notes before a failing one keep their new index. The group's
    // new chunks go in together after its last note (see IndexBatch); when
    // that write fails, the group is undone and done again with each note's
    // chunks written under its own savepoint, so the failing note is found
    // and the ones before it are kept.
    std::optional<AppError> failed;
    bool undone = false;
    auto group = [&]() -> Status {
      auto lock = pacer.hold();
      // Anything written since this sweep's last commit (a command, another
      // connection) may have changed what the counts count.
      if (memo && memo->counted()) {
        BM_TRY(auto at, store::archive_mark(*lock));
        if (at != *memo->counted()) memo->set_counted(std::nullopt);
      }
      BM_TRY(auto tx, lock->begin());
      const auto started = std::chrono::steady_clock::now();
      size_t in_group = 0;
      int64_t chunk_delta = 0;
      std::vector<size_t> chunk_counts;
      IndexBatch batch;
      while (done + in_group < ids.size()) {
        const std::string& id = ids[done + in_group];
        BM_TRY(auto one, store::Savepoint::begin(*lock, "bm_index_note"));
        // What the note had, for the chunk count's move (only the memo's
        // sweeps move it).
        Result<int64_t> before = memo ? chunks_of(*lock, id) : Result<int64_t>(0);
        Result<size_t> chunks = before ? stage_document_with(batch, *lock, *chunker, id)
                                       : Result<size_t>(fail(before.error()));
        if (chunks && one_by_one) {
          if (auto written = batch.flush(*lock); !written) chunks = fail(written.error());
        }
        if (!chunks) {
          one.rollback();
          failed = chunks.error();
          break;
        }
        BM_TRY_STATUS(one.release());
        ++in_group;
        chunk_counts.push_back(*chunks);
        chunk_delta += static_cast<int64_t>(*chunks) - *before;
        if (in_group >= kNotesPerCommit || std::chrono::steady_clock::now() - started >= kGroupHold) break;
      }
      if (!batch.empty()) {
        if (auto written = batch.flush(*lock); !written) {
          log->warn("index group undone to be written note by note error={}", written.error().message());
          failed.reset();
          undone = true;
          return {};  // the transaction rolls back with tx
        }
      }
      const bool last = !failed && done + in_group == ids.size();
      if (!memo) {
        if (last) BM_TRY_STATUS(index_counts(*lock));
      } else if (in_group > 0) {
        BM_TRY_STATUS(move_chunk_count(*lock, chunk_delta));
        if (!memo->counted()) memo->owe_counts();
      }
      BM_TRY_STATUS(tx.commit());
      for (size_t k = 0; k < in_group; ++k)
        log->info("indexed doc={} chunks={}", ids[done + k], chunk_counts[k]);
      done += in_group;
      if (memo && memo->counted()) {
        auto after = store::archive_mark(*lock);
        memo->set_counted(after ? std::optional<ArchiveMark>(*after) : std::nullopt);
      }
      return {};
    }();
    if (group && undone) {
      one_by_one = true;
      continue;
    }
    if (group && !failed) continue;
    if (memo) memo->set_counted(std::nullopt);
    if (done > 0) {
      auto lock = archive.lock();
      if (auto counted = index_counts(*lock); !counted)
        log->warn("index counts not refreshed error={}", counted.error().message());
      else if (memo)
        memo->counts_taken(std::nullopt);
    }
    return fail(failed ? *failed : group.error());
  }
  // While notes keep coming in the archive is never still, and the chunks
  // waiting for the lists grew with the import, every search scoring them
  // itself: the upkeep takes as long as the sweep's indexing took, so the
  // lists keep pace with the notes.
  if (memo)
    BM_TRY_STATUS(keep_lists_beside(archive, *memo, stop, std::chrono::steady_clock::now() - indexing_from));
  return true;
}

bool IndexSweepMemo::unchanged_since_quiet(const ArchiveMark& now, Clock::time_point at) const {
  return quiet_ && *quiet_ == now && at - quiet_at_ < kFullPassEvery;
}

void IndexSweepMemo::quiet(const ArchiveMark& mark, Clock::time_point at) {
  quiet_ = mark;
  quiet_at_ = at;
}

void IndexSweepMemo::resume_after(int64_t rowid) { resume_after_ = rowid; }

bool IndexSweepMemo::may_wrap(Clock::time_point at) const {
  return !wrapped_at_ || at - *wrapped_at_ >= std::max<Clock::duration>(kWrapEvery, kWrapGapPerHeld * wrap_held_);
}

void IndexSweepMemo::wrapped(Clock::time_point at, Clock::duration held) {
  wrapped_at_ = at;
  wrap_held_ = held + unfinished_wrap_held_;
  wrap_at_.reset();
  unfinished_wrap_held_ = Clock::duration::zero();
}

void IndexSweepMemo::wrap_paused(int64_t rowid, Clock::duration held) {
  wrap_at_ = rowid;
  unfinished_wrap_held_ += held;
}

void IndexSweepMemo::passed(const ArchiveMark& mark) {
  moving_ = last_pass_ && *last_pass_ != mark;
  last_pass_ = mark;
}

void carry_past_failed_upkeep(store::ArchiveDb& db, IndexSweepMemo& memo, const ArchiveMark& before) {
  auto lock = db.lock();
  if (auto now = store::archive_mark(*lock)) memo.carried_by_upkeep(before, *now);
}

void IndexSweepMemo::carried_by_upkeep(const ArchiveMark& before, const ArchiveMark& after) {
  if (quiet_ == before) quiet_ = after;
  if (counted_ == before) counted_ = after;
}

void IndexSweepMemo::counts_taken(std::optional<ArchiveMark> after) {
  counts_owed_ = false;
  counted_ = after;
  // The recount's own writes are no change the next pass needs to look at.
  if (after && quiet_) quiet_ = after;
}

}  // namespace bm::search
