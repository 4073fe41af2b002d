// One sweep of the index worker: finds live documents whose chunks no longer
// match their lines and re-indexes up to kIndexSweepSize of them, in groups
// under short holds of the archive lock. The worker loop that repeats it lives with the
// other worker loops.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/app_error.h"
#include "jobs/worker_stop.h"
#include "search/chunker_slot.h"
#include "search/phrase_impacts.h"
#include "store/archive_db.h"
#include "store/archive_mark.h"

namespace bm::search {

// As many as one commit takes (kNotesPerCommit): a sweep of eight made a
// backlog of new notes cost a selection, a commit and a segment of each
// full-text table per eight notes, and the sweep fell behind an import. The
// group's hold stays bounded by time.
inline constexpr int kIndexSweepSize = 32;

// The worker's wait after a pass that found nothing while the archive is
// being written, in place of its idle wait: an import records a batch of
// notes every tenth of a second or so, and a sweep that slept two seconds
// left the last of them unsearchable that long after the import ended.
inline constexpr std::chrono::milliseconds kSweepWhileWriting{100};

// While the archive's mark does not move, what the sweep selects cannot change.
using store::ArchiveMark;

// Kept by the worker between sweeps: how the archive looked when a sweep last
// found nothing to do. A sweep that sees the archive unchanged since skips the
// pass over every document, so an idle archive costs nothing to watch; a full
// pass still runs every ten minutes. (Taken once a minute, its short holds of
// the lock, a second or two of them at 200,000 notes, kept each search in
// them waiting a few milliseconds, on an archive where nothing had moved.)
// It also keeps where the last pass stopped, so the next one carries on from
// there.
class IndexSweepMemo {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFullPassEvery = std::chrono::minutes(10);

  bool unchanged_since_quiet(const ArchiveMark& now, Clock::time_point at) const;
  void quiet(const ArchiveMark& mark, Clock::time_point at);

  // Where the next pass over the documents begins: just after the rowid of
  // the last document the previous pass took. The worker's first pass begins
  // after the last document, with a walk round due from the first: at
  // 100,000 notes its walk from the first took 3 s on a quiet machine and 8
  // to 17 s beside an import, and the notes the import brought meanwhile
  // waited for it.
  int64_t resume_after() const { return resume_after_.value_or(0); }
  bool begun() const { return resume_after_.has_value(); }
  void resume_after(int64_t rowid);

  // The number of rowids the last pass ended its runs with: the next pass
  // begins there rather than at the default, so on a busy machine, where
  // the default took 20 to 50 ms, its first run is as short as the rest.
  std::optional<int64_t> rowids_per_run() const { return rowids_per_run_; }
  void rowids_per_run(int64_t n) { rowids_per_run_ = n; }

  // The archive's mark right after the counts in meta were last recounted,
  // carried forward across the sweep's own notes (which change no document,
  // source or line); none once anything else may have written. While it
  // holds, a sweep recounts only the chunks: counting every document and line
  // again after each sweep made a backlog of new notes cost the square of
  // their number.
  const std::optional<ArchiveMark>& counted() const { return counted_; }
  void set_counted(std::optional<ArchiveMark> mark) { counted_ = mark; }

  // Set when a sweep indexed notes while the counts were not vouched for;
  // the documents and lines are then recounted at the next sweep that finds
  // the archive unchanged since a pass found nothing to do, and that
  // recount (with the mark after it, none when unknown) clears it.
  bool counts_owed() const { return counts_owed_; }
  void owe_counts() { counts_owed_ = true; }
  void counts_taken(std::optional<ArchiveMark> after);

  // The first sweep gives the full-text tables their own merging back
  // where it was switched off (see restore_table_merging).
  bool merging_checked() const { return merging_checked_; }
  void merging_checked(bool done) { merging_checked_ = done; }

  // The walk over the documents before the resume point, which only finds
  // notes changed behind the sweep, is taken at most this often while notes
  // keep arriving at the end: at every catch-up with an import it was a
  // pass over the whole archive per batch of new notes. A pass that skipped
  // it never counts as finding nothing to do.
  static constexpr Clock::duration kWrapEvery = std::chrono::seconds(5);
  // Nor sooner, after a walk, than this many times the lock time that walk
  // held: its cost grows with the archive (about a second in its runs at
  // 100,000 notes), and taken every 5 s it was a fifth of an import's time,
  // so the pace fell as the archive grew. This keeps it near a twentieth of
  // the time at any size.
  static constexpr int kWrapGapPerHeld = 20;
  bool may_wrap(Clock::time_point at) const;
  void wrapped(Clock::time_point at, Clock::duration held = Clock::duration::zero());

  // A walk round takes at most kWrapRunsPerPass runs in one pass, and only
  // in a pass that found no new note: at 100,000 notes a walk round under an
  // import took 5 to 17 s, and no note that came in meanwhile was indexed
  // until it was done. An unfinished walk carries on, from where it stopped,
  // in the next pass that finds nothing new; the walk round is done, and the
  // pass may find nothing to do, once it reaches the resume point.
  static constexpr int kWrapRunsPerPass = 16;
  // Nor less than this many rowids, so that a small archive is walked round
  // in one pass however short a busy machine makes the runs.
  static constexpr int64_t kWrapLeastRowidsPerPass = 4000;
  const std::optional<int64_t>& wrap_at() const { return wrap_at_; }
  void wrap_paused(int64_t rowid, Clock::duration held);

  // The newest time of a transcript revision the sweep has looked at: the
  // notes revised since (behind the resume point, where no pass looks but a
  // walk round) are looked at first in the next pass.
  const std::optional<int64_t>& revisions_seen() const { return revisions_seen_; }
  void revisions_seen(int64_t at) { revisions_seen_ = at; }

  // Whether the archive moved between the last two passes: while an import
  // writes, a pass that finds nothing is soon followed by one that does.
  bool moving() const { return moving_; }
  void passed(const ArchiveMark& mark);

  // Upkeep run while the archive is still (the full-text tables' merging,
  // see fts_merge.h) writes, and its writes are no change a pass needs to
  // look at: the marks that stood at `before` move to `after`. The mark at
  // which the tables were last found merged as far as they go is kept, so a
  // still archive is not asked again.
  void carried_by_upkeep(const ArchiveMark& before, const ArchiveMark& after);
  const std::optional<ArchiveMark>& merged() const { return merged_; }
  void set_merged(std::optional<ArchiveMark> mark) { merged_ = mark; }

  // The phrase lists' upkeep's batch sizes and their pace, carried from
  // sweep to sweep: begun afresh at every sweep, each began at its first
  // sizes again and spent its time finding its pace.
  ImpactStepPace& impact_pace() { return impact_pace_; }

 private:
  std::optional<ArchiveMark> counted_;
  bool counts_owed_ = false;
  bool merging_checked_ = false;
  std::optional<Clock::time_point> wrapped_at_;
  Clock::duration wrap_held_{};
  std::optional<int64_t> wrap_at_;
  Clock::duration unfinished_wrap_held_{};
  std::optional<ArchiveMark> last_pass_;
  std::optional<int64_t> revisions_seen_;
  bool moving_ = false;
  std::optional<ArchiveMark> quiet_;
  std::optional<ArchiveMark> merged_;
  Clock::time_point quiet_at_{};
  std::optional<int64_t> resume_after_;
  std::optional<int64_t> rowids_per_run_;
  ImpactStepPace impact_pace_;
};

// Upkeep that failed because the archive cannot write (its disk full) rolled
// back, so it changed nothing, but its rows moved the mark: the memo's marks
// are carried to the mark now, so the next sweep finds the archive still and
// fails the same way (its worker waiting longer each time) rather than take
// the failure for a writer at work and go on at once.
void carry_past_failed_upkeep(store::ArchiveDb& db, IndexSweepMemo& memo, const ArchiveMark& before);

// True when documents were found and all of them re-indexed; false when there
// was nothing to do (or no chunker is installed). The first failure ends the
// sweep; the documents after it wait for the next one. The pass over the
// documents takes the archive lock in short runs, never for the whole pass.
// With a memo, an archive unchanged since a sweep that found nothing is not
// looked at again (see IndexSweepMemo). A set `stop` ends the pass between
// two runs or two groups: the notes not reached wait for the next sweep.
Result<bool> run_index_sweep(store::ArchiveDb& archive, const ChunkerSlot& slot,
                             IndexSweepMemo* memo = nullptr, const jobs::WorkerStop* stop = nullptr);

}  // namespace bm::search
