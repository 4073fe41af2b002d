// Batches of an export run: read, plan, change the ledger, write, put back.
#include "export/export_sweep.h"

#include <algorithm>

#include "core/clock.h"
#include "core/ids.h"
#include "core/parallel_for.h"
#include "export/export_files.h"
#include "store/settings_store.h"

namespace bm::export_ {

namespace {

bool changes_ledger(const NotePlan& plan) {
  return !plan.let_go.empty() ||
         std::any_of(plan.items.begin(), plan.items.end(),
                     [](const PreviewItem& i) { return i.action != PreviewAction::Unchanged; });
}

// The row a note's snapshot holds for a format: what it was before the batch.
std::optional<LedgerEntry> row_before(const ExportRule& rule, const NoteSnapshot& snap,
                                      ExportFormat format) {
  for (size_t i = 0; i < rule.formats.size() && i < snap.rows.size(); ++i)
    if (rule.formats[i].format == format) return snap.rows[i];
  return std::nullopt;
}

Status put_back(store::Connection& conn, const ExportRule& rule, const std::string& doc_id,
                ExportFormat format, const std::optional<LedgerEntry>& row) {
  if (row) return upsert_ledger_entry(conn, *row);
  return forget_ledger_row(conn, rule.id, doc_id, format);
}

constexpr size_t kLetGo = static_cast<size_t>(-1);

// A row the ledger hold changed: an item's row, or (item kLetGo) a row let go.
struct Change {
  size_t note;
  size_t item;
  ExportFormat format;
};

// Where a batch stopped: the first item not carried out, and why.
struct Stop {
  size_t note = 0;
  size_t item = 0;
  AppError error;
  bool failed_write = false;  // the item's file could not be written
};

}  // namespace

Result<SweepBatch> NoteSweep::read(std::span<const std::string> ids, const StopCheck& stop) {
  SweepBatch batch;
  auto lock = pacer_.hold();
  auto started = std::chrono::steady_clock::now();
  if (stop && stop(*lock)) {
    batch.stopped = true;
    return batch;
  }
  BM_TRY(store::Settings settings, store::load_settings(*lock));
  batch.hide_fillers = settings.hide_fillers;
  for (size_t i = 0; i < ids.size() && i < limits_.notes; ++i) {
    if (i > 0 && std::chrono::steady_clock::now() - started >= limits_.read_hold) break;
    auto snap = read_note_snapshot(*lock, rule_, dest_, ids[i]);
    if (!snap) {
      batch.read_error = snap.error();
      break;
    }
    batch.notes.push_back(SweepNote{std::move(*snap), {}});
  }
  BM_TRY(batch.mark, store::archive_mark(*lock));
  return batch;
}

void NoteSweep::plan(SweepBatch& batch) const {
  std::vector<std::vector<FormatLook>> looks(batch.notes.size());
  parallel_for(batch.notes.size(), kLookThreads, [&](size_t i) {
    looks[i] = look_at_note(batch.notes[i].snap, rule_, dest_, batch.hide_fillers);
  });
  // Paths of the batch's earlier notes, beside the run's.
  ClaimedPaths batch_claimed;
  for (size_t i = 0; i < batch.notes.size(); ++i) {
    SweepNote& note = batch.notes[i];
    note.plan = decide_note(note.snap, std::move(looks[i]), rule_, dest_, claimed_, batch_claimed);
    if (note.plan.error) {
      // The run ends at this note: nothing after it is carried out.
      batch.notes.resize(i + 1);
      batch.read_error.reset();
      return;
    }
    for (const auto& item : note.plan.items)
      if (!item.path.empty()) batch_claimed.insert(item.path);
  }
}

Result<BatchOutcome> NoteSweep::apply(SweepBatch& batch, ApplyCounts& counts) {
  BatchOutcome out;
  auto& notes = batch.notes;
  size_t upto = notes.size();  // the notes to carry out: [0, upto)
  std::optional<Stop> stop;
  std::vector<Change> changes;

  // The ledger first, as one note after the other would change it: rows let
  // go, skipped rows, and the rows of the files about to be written.
  if (std::any_of(notes.begin(), notes.end(),
                  [](const SweepNote& n) { return changes_ledger(n.plan); })) {
    auto lock = pacer_.hold();
    BM_TRY(auto mark, store::archive_mark(*lock));
    if (mark != batch.mark) {
      // Something was written meanwhile: carry out the notes that still read
      // as they did; the first that does not is read and planned again.
      BM_TRY(store::Settings settings, store::load_settings(*lock));
      for (size_t i = 0; i < notes.size(); ++i) {
        bool same = settings.hide_fillers == batch.hide_fillers;
        if (same && changes_ledger(notes[i].plan)) {
          auto again = read_note_snapshot(*lock, rule_, dest_, notes[i].snap.doc_id);
          same = again && *again == notes[i].snap;
        }
        if (!same) {
          upto = i;
          out.changed = true;
          break;
        }
      }
    }
    // One transaction for the batch: one commit instead of one per row.
    BM_TRY(auto tx, lock->begin());
    Status recorded = [&]() -> Status {
      for (size_t i = 0; i < upto; ++i) {
        const SweepNote& note = notes[i];
        const std::string& doc_id = note.snap.doc_id;
        for (ExportFormat format : note.plan.let_go) {
          BM_TRY_STATUS(forget_ledger_row(*lock, rule_.id, doc_id, format));
          changes.push_back({i, kLetGo, format});
        }
        if (note.plan.error) {
          stop = Stop{i, 0, *note.plan.error};
          return {};
        }
        for (size_t k = 0; k < note.plan.items.size(); ++k) {
          const PreviewItem& item = note.plan.items[k];
          if (item.action == PreviewAction::Skip) {
            BM_TRY_STATUS(upsert_ledger_entry(
                *lock,
                LedgerEntry{rule_.id, doc_id, "", "", unix_millis_now(), true, item.format}));
          } else if (item.action == PreviewAction::Write || item.action == PreviewAction::Update) {
            // Until the batch's writes the row claims the path and names what
            // the file holds now (nothing, for a new one), the new hash pending.
            BM_TRY_STATUS(upsert_ledger_entry(
                *lock, row_until_placed(rule_, doc_id, item, row_before(rule_, note.snap, item.format),
                                        note.plan.held[k], sha256_hex(note.plan.texts[k]))));
          } else {
            continue;
          }
          changes.push_back({i, k, item.format});
        }
      }
      return {};
    }();
    if (recorded) recorded = tx.commit();
    if (!recorded) {
      // Rolled back whole: none of the batch is carried out.
      tx.rollback();
      changes.clear();
      stop = Stop{0, 0, recorded.error()};
    }
  } else if (!notes.empty() && notes.back().plan.error) {
    stop = Stop{notes.size() - 1, 0, *notes.back().plan.error};
  }

  // The files, with no lock held, in order up to where the ledger stopped.
  struct At {
    size_t note;
    size_t item;
  };
  std::vector<FileWrite> writes;
  std::vector<At> where;
  size_t end = stop ? stop->note + 1 : upto;
  for (size_t i = 0; i < end; ++i)
    for (size_t k = 0; k < notes[i].plan.items.size(); ++k) {
      if (stop && i == stop->note && k >= stop->item) break;
      const PreviewItem& item = notes[i].plan.items[k];
      if (item.action != PreviewAction::Write && item.action != PreviewAction::Update) continue;
      writes.push_back({item.path, notes[i].plan.texts[k], item.action == PreviewAction::Update});
      where.push_back({i, k});
    }
  if (watch_ && !changes.empty()) watch_(SweepStep::LedgerChanged);
  size_t placed = 0;
  if (!writes.empty()) {
    WriteOutcome written = write_files_below(dest_, writes, kWriteThreads);
    placed = written.placed;
    if (written.error) {
      if (written.placed < writes.size())
        stop = Stop{where[written.placed].note, where[written.placed].item, *written.error, true};
      else if (!stop)
        stop = Stop{end, 0, *written.error};  // every file is in place; a folder sync failed
    }
  }
  if (watch_ && placed > 0) watch_(SweepStep::FilesPlaced);

  // The files now in place: their rows name the new bytes alone.
  std::vector<LedgerEntry> placed_rows;
  for (size_t w = 0; w < placed; ++w) {
    const SweepNote& note = notes[where[w].note];
    const PreviewItem& item = note.plan.items[where[w].item];
    placed_rows.push_back(LedgerEntry{rule_.id, note.snap.doc_id, item.path,
                                    sha256_hex(note.plan.texts[where[w].item]), unix_millis_now(),
                                    false, item.format});
  }
  std::optional<AppError> unrecorded;
  if (!placed_rows.empty() || stop) {
    auto lock = pacer_.hold();
    if (!placed_rows.empty()) {
      // Left pending on a failure: the next run knows the files by that hash.
      Status recorded = [&]() -> Status {
        BM_TRY(auto tx, lock->begin());
        for (const LedgerEntry& row : placed_rows) BM_TRY_STATUS(upsert_ledger_entry(*lock, row));
        return tx.commit();
      }();
      if (!recorded) unrecorded = recorded.error();
    }
    // What was not carried out: its rows go back to what they were.
    if (stop) {
      for (const Change& c : changes) {
        if (c.note < stop->note || (c.note == stop->note && (c.item == kLetGo || c.item < stop->item)))
          continue;
        const NoteSnapshot& snap = notes[c.note].snap;
        std::optional<LedgerEntry> before = row_before(rule_, snap, c.format);
        if (c.note == stop->note) {
          const NotePlan& plan = notes[c.note].plan;
          // The stopped note's rows let go stay let go, as planning left them.
          if (std::find(plan.let_go.begin(), plan.let_go.end(), c.format) != plan.let_go.end())
            before.reset();
          if (c.item == stop->item) {
            // The failed write itself: a rewrite leaves the old file, so its row
            // is true again; a new file leaves nothing, so its row goes.
            const PreviewItem& item = plan.items[c.item];
            bool old_file_stays = item.action == PreviewAction::Update && before &&
                                  !before->skipped && before->path == item.path;
            if (!old_file_stays) before.reset();
          }
        }
        if (auto ok = put_back(*lock, rule_, snap.doc_id, c.format, before); !ok) {
          // As a single failed write whose row cannot be put back: that error.
          stop->error = ok.error();
          break;
        }
      }
    }
  }
  if (stop) {
    upto = std::min(upto, stop->note);
    out.changed = false;
    out.error = std::move(stop->error);
  } else if (unrecorded) {
    out.changed = false;
    out.error = std::move(unrecorded);
  } else if (!out.changed && batch.read_error) {
    out.error = std::move(batch.read_error);
  }

  for (size_t i = 0; i < upto; ++i) {
    bool skipped = false;
    for (const auto& item : notes[i].plan.items) {
      switch (item.action) {
        case PreviewAction::Write: ++counts.written; break;
        case PreviewAction::Update: ++counts.updated; break;
        case PreviewAction::Unchanged: ++counts.unchanged; break;
        case PreviewAction::Skip: skipped = true; break;
        case PreviewAction::Remove: break;
      }
      if (!item.path.empty()) claimed_.insert(item.path);
    }
    if (skipped) ++counts.skipped;
  }
  out.done = upto;
  return out;
}

}  // namespace bm::export_
