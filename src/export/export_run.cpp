// Export and filing passes.
#include "export/export_run.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "export/export_files.h"
#include "export/export_ledger.h"
#include "export/export_rule.h"
#include "export/export_sweep.h"
#include "export/rule_scope.h"
#include "jobs/queue.h"
#include "store/folders.h"
#include "store/settings_store.h"
#include "store/tags.h"

namespace bm::export_ {

namespace {

// Runs one queued export job, from its payload to a one-line summary. The payload gives a rule id
// and a re-export flag, and the rule's kind decides between filing notes inside the archive and
// bringing files on disk in step with them. Both passes read the rule again, list its notes under
// the archive lock, work through them with the lock released between steps, and record the counts
// at the end. A stop or cancel ends a pass early and keeps the work already done.
constexpr std::string_view kReExportSuffix = ":re-export";

// Times the same note may be found changed between its read and its ledger
// change before it is done under one hold.
constexpr int kReplansBeforeOneHold = 3;

// Clamps instead of overflowing: subtracting a negative can only overflow upwards, a positive only
// downwards. A hugely negative sweep time thus still counts as long ago.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

template <typename F>
auto locked(const RunContext& ctx, F&& body) {
  auto lock = ctx.db->lock();
  return body(*lock);
}

Result<ExportRule> reread(const RunContext& ctx, std::string_view rule_id) {
  return locked(ctx, [&](store::Connection& c) { return export_rule_by_id(c, rule_id); });
}

// Folder, tag and log row share one transaction, so a note is never logged as filed without its
// changes, nor changed without its log row. The caller holds the archive lock.
Status file_one(store::Connection& conn, const ExportRule& rule, const std::string& doc_id) {
  BM_TRY(auto tx, conn.begin());
  if (rule.file_folder_id)
    BM_TRY_STATUS(store::file_document_in_folder(conn, doc_id, *rule.file_folder_id));
  if (rule.file_tag && !rule.file_tag->empty())
    BM_TRY_STATUS(store::tag_document(conn, doc_id, *rule.file_tag));
  {
    BM_TRY(auto st, conn.cached(
                        "INSERT OR IGNORE INTO filing_log(rule_id,doc_id,applied_at) VALUES(?1,?2,?3)"));
    st.bind_all(rule.id, doc_id, unix_millis_now());
    BM_TRY_STATUS(st.run());
  }
  return tx.commit();
}

Result<ExportRunReport> filing_pass(const RunContext& ctx, std::string_view rule_id) {
  BM_TRY(ExportRule rule, reread(ctx, rule_id));
  if (rule.kind != ExportRuleKind::File)
    return fail(AppError::msg("that rule does not file notes"));
  BM_TRY(auto notes, locked(ctx, [&](store::Connection& c) {
           return list_rule_candidates(c, rule.id, rule.scope, !rule.backfilled, rule.created_at);
         }));
  ExportRunReport report;
  for (const auto& doc_id : notes) {
    // Asked before the lock is taken, because this overload takes it itself. Notes filed before a
    // cancel stay filed, each having had its own commit, but the counts are not recorded.
    if (export_should_stop(ctx)) return fail(AppError::cancelled());
    auto lock = ctx.db->lock();
    if (auto ok = file_one(*lock, rule, doc_id); !ok) {
      (void)pause_export_rule(*lock, rule.id, true,
                              std::string("Paused: the folder this rule files into is gone."));
      return fail(ok.error());
    }
    ++report.filed;
  }
  BM_TRY_STATUS(locked(ctx, [&](store::Connection& c) {
    return record_rule_run(c, rule.id, report.filed, 0, true);
  }));
  return report;
}

// The folders a rule writes into are the destination and those its name
// template or its ledger's paths reach below it; a temp file a killed run
// left can only be in one of them.
Status remove_left_temps(const RunContext& ctx, const ExportRule& rule, const std::string& dest) {
  // The depth to search is the larger of two: the slashes in the template, and the folders above
  // the file in a ledger path. Template "{date}/{title}" gives 1; a row at a/b/c.md below the
  // destination has three parts, so 2 wins. The rows cover files written under an earlier
  // template.
  BM_TRY(auto rows, locked(ctx, [&](store::Connection& c) { return export_ledger_for_rule(c, rule.id); }));
  auto depth = static_cast<int>(std::count(rule.name_template.begin(), rule.name_template.end(), '/'));
  for (const auto& row : rows)
    if (auto parts = components_below(dest, row.path))
      depth = std::max(depth, static_cast<int>(parts->size()) - 1);
  auto removed = remove_stale_temps(dest, depth);
  if (!removed) return fail(removed.error());
  if (*removed > 0)
    log::get("brindlemoor.export")
        ->info("removed temporary files an interrupted export left rule={} files={}", rule.id, *removed);
  return {};
}

// Deletes every unedited file of the rule and forgets all its rows.
Status clear_for_re_export(const RunContext& ctx, const ExportRule& rule, const std::string& dest,
                           ExportRunReport& report) {
  BM_TRY(auto rows, locked(ctx, [&](store::Connection& c) {
           return export_ledger_for_rule(c, rule.id);
         }));
  // Each row gets its own hold, so other users of the archive can get in between. A skipped row
  // has no file to delete, so forgetting it is enough.
  for (const auto& row : rows) {
    auto lock = ctx.db->lock();
    if (row.skipped) {
      BM_TRY_STATUS(forget_ledger_row(*lock, rule.id, row.doc_id, row.format));
      continue;
    }
    BM_TRY(bool removed, remove_unedited_file(*lock, dest, rule.id, row.doc_id, row.format, row.path));
    if (removed) ++report.removed;
  }
  return {};
}

// A last sweep in the future, as after the clock was set back, counts as due; otherwise it would
// block sweeps until the clock caught up. The window's end is included: with a last sweep at
// 1,000,000, a run at 1,299,999 does not sweep and one at 1,300,000 does.
bool sweeps(const ExportRule& rule, bool re_export, int64_t now) {
  if (re_export || !rule.last_sweep_at || *rule.last_sweep_at > now) return true;
  return saturating_sub(now, *rule.last_sweep_at) > kSweepWindowMs - 1;
}

Result<ExportRunReport> export_pass(const RunContext& ctx, std::string_view rule_id,
                                    bool re_export) {
  BM_TRY(ExportRule rule, reread(ctx, rule_id));
  if (rule.kind != ExportRuleKind::Export)
    return fail(AppError::msg("that rule does not write files"));
  std::string dest_text = rule.dest_dir.value_or("");
  if (!is_existing_dir(dest_text)) {
    std::string reason =
        fmt::format("Paused: {} is not there. It resumes when the folder is back.", dest_text);
    BM_TRY_STATUS(locked(ctx, [&](store::Connection& c) {
      return pause_export_rule(c, rule.id, true, reason);
    }));
    // The sentence says it all: no "not found: " in front of it.
    return fail(AppError::msg(reason));
  }
  // A pause with a reason was set by a run, and the folder is there, so it is lifted. The user's
  // own pause has no reason and stays.
  if (rule.paused && rule.paused_reason)
    BM_TRY_STATUS(locked(ctx, [&](store::Connection& c) {
      return pause_export_rule(c, rule.id, false, std::nullopt);
    }));
  ExportRunReport report;
  if (auto cleaned = remove_left_temps(ctx, rule, dest_text); !cleaned)
    log::get("brindlemoor.export")
        ->warn("could not look for temporary files an interrupted export left rule={} error={}", rule.id,
               cleaned.error().message());
  if (re_export) BM_TRY_STATUS(clear_for_re_export(ctx, rule, dest_text, report));

  BM_TRY(rule, reread(ctx, rule_id));
  BM_TRY(std::string dest, rule_destination(rule));
  BM_TRY(store::Settings settings,
         locked(ctx, [](store::Connection& c) { return store::load_settings(c); }));
  // Decided once, since it picks the list below and is stored with the run at the end.
  bool swept = sweeps(rule, re_export, unix_millis_now());
  BM_TRY(auto notes, locked(ctx, [&](store::Connection& c) {
           return swept ? ready_scope_documents(c, rule.scope, !rule.backfilled, rule.created_at)
                        : unexported_scope_documents(c, rule.id, rule.scope, !rule.backfilled,
                                                     rule.created_at);
         }));

  // The notes a batch at a time (export_sweep.h). A note that keeps changing
  // between the read and the ledger change is, after a few tries, planned
  // and applied under one hold like a single note.
  NoteSweep sweep(*ctx.db, rule, dest);
  sweep.watch(ctx.steps);
  // Ends the run on an error but keeps the counts so far. Passing false leaves the last sweep time
  // alone, so a broken sweep does not pass for a finished one. Only an Io error pauses the rule.
  // It takes the archive lock, so callers must have let go of theirs.
  auto fail_at = [&](AppError error) -> Result<ExportRunReport> {
    auto lock = ctx.db->lock();
    (void)record_rule_run(*lock, rule.id, report.written + report.updated, report.skipped,
                          false);
    if (error.is(ErrorKind::Io))
      (void)pause_export_rule(
          *lock, rule.id, true,
          fmt::format("Paused: {} could not be written to. {}", dest, error.text()));
    return fail(std::move(error));
  };
  auto add = [&](const ApplyCounts& c) {
    report.written += c.written;
    report.updated += c.updated;
    report.unchanged += c.unchanged;
    report.skipped += c.skipped;
    report.removed += c.removed;
  };
  StopCheck stop = [&](store::Connection& c) { return export_should_stop(ctx, c); };
  size_t next = 0;
  int changed_in_a_row = 0;
  while (next < notes.size()) {
    std::span<const std::string> rest(notes.data() + next, notes.size() - next);
    if (changed_in_a_row >= kReplansBeforeOneHold) {
      changed_in_a_row = 0;
      if (export_should_stop(ctx)) return fail(AppError::cancelled());
      // The note at the front kept changing, so reading, planning and writing happen under one
      // lock here. The lock ends with the lambda, before fail_at takes it again.
      auto counts = [&]() -> Result<ApplyCounts> {
        auto lock = ctx.db->lock();
        BM_TRY(auto items, plan_rule_files(*lock, rule, dest, rest.front(), sweep.claimed(),
                                           settings.hide_fillers));
        for (const auto& item : items)
          if (!item.path.empty()) sweep.claimed().insert(item.path);
        return apply_export_plan(*lock, rule, dest, items);
      }();
      if (!counts) return fail_at(counts.error());
      add(*counts);
      ++next;
      continue;
    }
    auto batch = sweep.read(rest, stop);
    if (!batch) return fail_at(batch.error());
    if (batch->stopped) return fail(AppError::cancelled());
    sweep.plan(*batch);
    ApplyCounts counts;
    auto outcome = sweep.apply(*batch, counts);
    // Added before the error checks: notes ahead of a failure are already carried out and must be
    // counted.
    add(counts);
    if (!outcome) return fail_at(outcome.error());
    if (outcome->error) return fail_at(std::move(*outcome->error));
    next += outcome->done;
    // Counts how often the note now at the front was found changed. Three batches that stop at
    // their first note give 1, 2, 3 and then the single hold; a batch that finishes four notes and
    // then meets a change starts again at 1, as another note is in front.
    changed_in_a_row = outcome->changed ? (outcome->done == 0 ? changed_in_a_row + 1 : 1) : 0;
  }

  if (rule.remove_on_leave) {
    BM_TRY(auto removals, locked(ctx, [&](store::Connection& c) -> Result<std::vector<PreviewItem>> {
             // The list above cannot serve here: outside a sweep it holds just the notes not yet
             // exported, so those already exported would look as if they had left the scope.
             BM_TRY(auto live, live_scope_documents(c, rule.scope));
             return plan_removals(c, rule, std::set<std::string, std::less<>>(live.begin(), live.end()));
           }));
    for (const auto& item : removals) {
      if (export_should_stop(ctx)) return fail(AppError::cancelled());
      BM_TRY(bool removed, locked(ctx, [&](store::Connection& c) {
               return remove_unedited_file(c, dest, rule.id, item.doc_id, item.format, item.path);
             }));
      if (removed) ++report.removed;
    }
  }

  BM_TRY_STATUS(locked(ctx, [&](store::Connection& c) {
    return record_rule_run(c, rule.id, report.written + report.updated, report.skipped, swept);
  }));
  return report;
}

}  // namespace

std::pair<std::string, bool> parse_export_payload(std::string_view payload) {
  if (payload.size() >= kReExportSuffix.size() && payload.ends_with(kReExportSuffix))
    return {std::string(payload.substr(0, payload.size() - kReExportSuffix.size())), true};
  return {std::string(payload), false};
}

// Zero counts leave no part and unchanged files are not mentioned, so a run that met nothing but
// unchanged files gets the up-to-date sentence. One written and two updated files read "Wrote 1
// file, updated 2 files".
std::string summarize_export_run(const ExportRunReport& r) {
  std::vector<std::string> parts;
  auto part = [&](int64_t count, std::string_view verb, std::string_view noun) {
    if (count > 0)
      parts.push_back(fmt::format("{} {} {}{}", verb, count, noun, count == 1 ? "" : "s"));
  };
  part(r.written, "Wrote", "file");
  part(r.updated, "updated", "file");
  part(r.removed, "removed", "file");
  part(r.skipped, "skipped", "note");
  part(r.filed, "Filed", "note");
  if (parts.empty()) return "Everything was already up to date";
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

bool export_should_stop(const RunContext& ctx) {
  if (ctx.stop && ctx.stop->is_set()) return true;
  auto lock = ctx.db->lock();
  return export_should_stop(ctx, *lock);
}

bool export_should_stop(const RunContext& ctx, store::Connection& conn) {
  if (ctx.stop && ctx.stop->is_set()) return true;
  auto state = jobs::read_job_state(conn, ctx.job_id);
  if (!state) return false;
  return !*state || **state == jobs::JobState::Cancelled;
}

// Reads the rule only to choose the pass, which reads it again and checks its kind. The re-export
// flag has no effect on a filing rule.
Result<ExportRunReport> run_export_rule(const RunContext& ctx, std::string_view rule_id,
                                        bool re_export) {
  BM_TRY(ExportRule rule, reread(ctx, rule_id));
  if (rule.kind == ExportRuleKind::File) return filing_pass(ctx, rule_id);
  return export_pass(ctx, rule_id, re_export);
}

Result<std::pair<std::string, bool>> run_export_job(const RunContext& ctx) {
  BM_TRY(auto payload, locked(ctx, [&](store::Connection& c) {
           return jobs::read_job_payload(c, ctx.job_id);
         }));
  if (!payload) return fail(AppError::msg("this export job names no rule"));
  auto [rule_id, re_export] = parse_export_payload(*payload);
  // Searching the whole list keeps a failed read apart from a deleted rule: the first is returned
  // as an error, the second ends the job Cancelled.
  BM_TRY(auto rules, locked(ctx, [](store::Connection& c) { return load_export_rules(c); }));
  bool exists = false;
  for (const auto& r : rules) exists = exists || r.id == rule_id;
  if (!exists) return fail(AppError::cancelled());
  BM_TRY(ExportRunReport report, run_export_rule(ctx, rule_id, re_export));
  // Only filing changes notes, so exported files alone do not report the archive as changed.
  return std::pair{summarize_export_run(report), report.filed > 0};
}

jobs::ClaimBody export_job_body() {
  return [](const jobs::Job& job, const jobs::WorkerEnv& env) -> Result<jobs::JobOutcome> {
    // Borrows the database and the stop flag from env, so the context must not outlive this call.
    RunContext ctx{env.db.get(), job.id, env.stop.get()};
    BM_TRY(auto done, run_export_job(ctx));
    jobs::JobOutcome outcome;
    outcome.final_progress = jobs::JobOutcome::FinalProgress{0, done.first};
    outcome.changed_archive = done.second;
    return outcome;
  };
}

}  // namespace bm::export_
