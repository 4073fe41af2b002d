// The notes of one export run, a batch at a time, holding the archive lock
// only for database work. A batch's notes are read under one short hold;
// they are rendered, compared with the rule's files and planned with no lock
// held; their ledger rows change under a second short hold, which first makes
// sure that nothing the plans were made from changed in between; then their
// files are written, again with no lock held, and a last short hold records
// the files now in place and puts back the rows of any file that could not be
// written. A note that changed between
// the read and the ledger change is read and planned again, so no note gets a
// file or a row made from what it no longer says.
//
// What a run leaves behind is what planning and applying one note after the
// other under one hold each would leave (export_ledger.h): the same files,
// rows, counts and first failure; only the ledger rows go in before the files
// of a whole batch are written instead of one file at a time. Until that last
// hold, a row names what its file holds (a rewritten file its old bytes, a new
// file nothing), with the new hash pending: at no point does a kill leave a
// row that says written for a file that is not there, nor one that knows
// neither what its file holds nor what it was about to hold. A new file that
// never arrived leaves its note among those with nothing written, so the next
// run writes it, sweep or not.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "export/export_ledger.h"
#include "export/export_rule.h"
#include "store/archive_db.h"
#include "store/archive_mark.h"
#include "store/hold_pacer.h"

namespace bm::export_ {

// A batch ends at `notes` notes, or sooner when reading them has held the
// lock for `read_hold`: a command waiting for the lock waits about that long.
struct BatchLimits {
  size_t notes = 32;
  std::chrono::steady_clock::duration read_hold = std::chrono::milliseconds(4);
};
// Notes rendered and compared side by side, and temp files written and synced
// side by side (fsync waits on the disk; a few at once take little longer
// than one).
inline constexpr unsigned kLookThreads = 4;
inline constexpr unsigned kWriteThreads = 4;

struct SweepNote {
  NoteSnapshot snap;
  NotePlan plan;
};

struct SweepBatch {
  std::vector<SweepNote> notes;
  // The note after the last one could not be read.
  std::optional<AppError> read_error;
  // The stop check, made in the same hold, said stop.
  bool stopped = false;
  bool hide_fillers = false;
  store::ArchiveMark mark;
};

// How a batch ended.
struct BatchOutcome {
  size_t done = 0;  // notes finished, from the start of the batch
  // The note at `done` changed since it was read: read and plan it again.
  bool changed = false;
  // The run fails with this at the note at `done` (or after the batch).
  std::optional<AppError> error;
};

// Asked under the lock at the start of each batch: stop the run here.
using StopCheck = std::function<bool(store::Connection&)>;

// The points between a batch's steps, where a process killed leaves the
// ledger and the folder apart: after the ledger hold committed, and after
// the batch's files were moved into place (before their rows are final).
enum class SweepStep { LedgerChanged, FilesPlaced };
using StepWatch = std::function<void(SweepStep)>;

class NoteSweep {
 public:
  NoteSweep(store::ArchiveDb& db, const ExportRule& rule, std::string dest,
            BatchLimits limits = {})
      : pacer_(db), rule_(rule), dest_(std::move(dest)), limits_(limits) {}

  // Reads the notes from the start of `ids` on, under one hold.
  Result<SweepBatch> read(std::span<const std::string> ids, const StopCheck& stop);
  // Renders, compares and plans the batch's notes; takes no lock.
  void plan(SweepBatch& batch) const;
  // Carries the plans out in note order; adds the finished notes' counts to
  // `counts` and their paths to the run's claimed ones.
  Result<BatchOutcome> apply(SweepBatch& batch, ApplyCounts& counts);

  // Called at each SweepStep of every batch (tests stop the process there).
  void watch(StepWatch watch) { watch_ = std::move(watch); }

  const ClaimedPaths& claimed() const { return claimed_; }
  ClaimedPaths& claimed() { return claimed_; }

 private:
  store::HoldPacer pacer_;  // the batches' holds, a gap apart
  const ExportRule& rule_;
  std::string dest_;
  BatchLimits limits_;
  ClaimedPaths claimed_;  // paths of the notes finished so far in the run
  StepWatch watch_;
};

}  // namespace bm::export_
