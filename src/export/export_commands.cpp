// Export view commands.
#include "export/export_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/respond.h"
#include "export/export_files.h"
#include "export/export_ledger.h"
#include "export/file_names.h"
#include "export/export_run.h"
#include "export/renderers.h"
#include "export/rule_scope.h"
#include "jobs/queue.h"
#include "store/records.h"
#include "store/settings_store.h"
#include "store/text_trim.h"
#include "store/watched_files.h"
#include "core/unique_fd.h"

namespace bm::export_ {

namespace {

namespace fs = std::filesystem;

// Carries out the export view's commands: saving, listing, pausing, deleting, running and
// previewing rules, and exporting chosen notes once. A rule is checked, with a trial write into
// its folder, before the database lock is taken to store it. Running a rule only queues a job,
// whereas a one-off export renders its notes under the lock and writes the files after letting it
// go. Commands that change rows make the commit their last database step, so an earlier failure
// returns before anything is committed.
constexpr std::string_view kProbeText = "Brindlemoor checks it can write here.";

AppError no_such_folder(const std::string& path) {
  return AppError::not_found(fmt::format("no such folder: {}", path));
}

bool blank(std::string_view s) { return store::trim_unicode_space(s).empty(); }

// Creates and deletes a file of our own in the folder: the folder takes writes.
Status probe_writable(const std::string& dir) {
  // The fresh id keeps two probes of the same folder apart, and O_EXCL makes the open fail rather
  // than touch a file that is already there.
  std::string path = (fs::path(dir) / (".brindlemoor-write-test-" + uuid_v4())).string();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(AppError::io_errno(errno));
  // Creating the file is not proof enough: a full disk can accept the name and still refuse the
  // bytes. The file is deleted on this path too, and the write's failure is the one reported.
  if (auto written = write_all(fd.get(), kProbeText); !written) {
    fd.reset();
    ::unlink(path.c_str());
    return written;
  }
  fd.reset();
  if (::unlink(path.c_str()) != 0) return fail(AppError::io_errno(errno));
  return {};
}

// Fills a blank id and template in the caller's rule, then refuses what cannot work, leaving the
// checks that touch the disk until last. A rule of kind File returns early, so it needs no
// destination or format and keeps its pause as given.
Status check_rule(ExportRule& rule) {
  if (blank(rule.id)) rule.id = uuid_v4();
  if (blank(rule.name_template)) rule.name_template = "{date} {title}";
  if (scope_is_empty(rule.scope))
    return fail(AppError::msg("Choose a folder, a source or a tag for this rule to be about."));
  if (rule.kind == ExportRuleKind::File) {
    if (!rule.file_folder_id && !(rule.file_tag && !rule.file_tag->empty()))
      return fail(AppError::msg("Choose a folder to file into, a tag to add, or both."));
    return {};
  }
  if (!rule.dest_dir || rule.dest_dir->empty())
    return fail(AppError::msg("Choose a folder on disk to write the files into."));
  BM_TRY_STATUS(refuse_control_path(*rule.dest_dir, "the rule cannot write there"));
  if (rule.formats.empty()) return fail(AppError::msg("Choose at least one format to write."));
  TemplateValues sample{"2026-01-01", "A note", "A source"};
  // Untitled.md from the sample values is taken to mean that the template gave no name, unless the
  // template itself contains that word.
  if (render_name_template(rule.name_template, sample, ExportFormat::Markdown) == "Untitled.md" &&
      rule.name_template.find("Untitled") == std::string::npos)
    return fail(AppError::msg("That name template does not produce a file name."));
  // Looked at before the probe so that a missing folder gets its own message instead of a bare
  // errno.
  if (!is_existing_dir(*rule.dest_dir)) return fail(no_such_folder(*rule.dest_dir));
  BM_TRY_STATUS(probe_writable(*rule.dest_dir));
  // The destination has just passed the probe, so a pause that carries a reason is lifted. A pause
  // without a reason stays.
  if (rule.paused_reason) {
    rule.paused = false;
    rule.paused_reason.reset();
  }
  return {};
}

// The caller holds the lock. Clearing the ledger and storing the rule share one transaction, so
// the new folder is never committed with the old folder's ledger rows still in place.
Status store_rule(store::Connection& conn, const ExportRule& rule) {
  BM_TRY(auto tx, conn.begin());
  // A failed lookup is not an error here: the rule is treated as having no earlier destination and
  // goes on to the upsert.
  auto stored = export_rule_by_id(conn, rule.id);
  if (stored && stored->dest_dir != rule.dest_dir) {
    // The old folder's files stay there but are no longer the rule's.
    BM_TRY(auto st, conn.cached("DELETE FROM export_ledger WHERE rule_id=?1"));
    st.bind(1, rule.id);
    BM_TRY_STATUS(st.run());
  }
  BM_TRY_STATUS(upsert_export_rule(conn, rule));
  return tx.commit();
}

// A name no earlier file of this export took and nothing on disk holds.
Result<std::string> write_once(const std::string& dest, const std::string& file_name,
                               std::string_view text, std::set<std::string>& used) {
  auto [stem, ext] = split_stem(file_name);
  std::string name = file_name;
  for (int64_t counter = 2;; ++counter) {
    std::string path = (fs::path(dest) / name).string();
    auto state = look_at(dest, path);
    // A look that fails does not count as taken; create_below then runs and its error ends the
    // export.
    bool taken = used.count(name) > 0 ||
                 (state && (*state == PathState::Regular || *state == PathState::Other));
    if (!taken) {
      // Created exclusively: a file that appeared since the look is stepped around too.
      BM_TRY(bool created, create_below(dest, path, text));
      if (created) {
        used.insert(name);
        return path;
      }
    }
    // Built from the first stem each time, so a.md is followed by a (2).md and a (3).md, not by a
    // (2) (3).md.
    name = fmt::format("{} ({}).{}", stem, counter, ext);
  }
}

}  // namespace

// The check works on this function's own copy and can wait on a disk, so it runs before the lock.
// The row is read back afterwards, which gives the caller the stored form with any id or template
// filled in.
Result<ExportRule> save_export_rule(store::ArchiveDb& db, ExportRule rule) {
  BM_TRY_STATUS(check_rule(rule));
  {
    auto lock = db.lock();
    BM_TRY_STATUS(store_rule(*lock, rule));
  }
  auto lock = db.lock();
  return export_rule_by_id(*lock, rule.id);
}

Result<Json> export_rules_list(store::ArchiveDb& db) {
  std::vector<ExportRule> rules;
  {
    auto lock = db.read();
    BM_TRY(rules, load_export_rules(*lock));
  }
  Json out = Json::array();
  for (const auto& r : rules) out.push_back(export_rule_to_json(r));
  return out;
}

Result<Json> export_rule_save(store::ArchiveDb& db, const ExportRule& rule) {
  BM_TRY(ExportRule stored, save_export_rule(db, rule));
  return export_rule_to_json(stored);
}

// Cancels the rule's active export jobs in the transaction that deletes the rule, so neither
// change is committed without the other. The count of deleted rows is not looked at.
Result<Json> export_rule_delete(store::ArchiveDb& db, const std::string& rule_id) {
  auto lock = db.lock();
  BM_TRY(auto tx, lock->begin());
  BM_TRY(auto active, jobs::list_active_jobs(*lock));
  for (const auto& job : active) {
    if (job.kind != jobs::JobKind::Export) continue;
    BM_TRY(auto payload, jobs::read_job_payload(*lock, job.id));
    if (!payload) continue;
    // The first part of the payload is the rule id; jobs of other rules are left alone.
    if (parse_export_payload(*payload).first == rule_id)
      BM_TRY_STATUS(jobs::cancel_job_row(*lock, job.id));
  }
  {
    BM_TRY(auto st, lock->cached("DELETE FROM export_rules WHERE id=?1"));
    st.bind(1, rule_id);
    BM_TRY_STATUS(st.run());
  }
  BM_TRY_STATUS(tx.commit());
  return Json(nullptr);
}

Result<Json> export_rule_set_paused(store::ArchiveDb& db, const std::string& rule_id, bool paused) {
  auto lock = db.lock();
  BM_TRY(auto tx, lock->begin());
  BM_TRY_STATUS(pause_export_rule(*lock, rule_id, paused, std::nullopt));
  // Read inside the transaction, so an id that finds no rule returns its failure before the
  // commit.
  BM_TRY(ExportRule rule, export_rule_by_id(*lock, rule_id));
  BM_TRY_STATUS(tx.commit());
  return export_rule_to_json(rule);
}

Result<Json> export_scope_count(store::ArchiveDb& db, const Scope& scope) {
  // The lambda gathers the early returns into one Result, which respond_i64 turns into JSON or
  // passes on as a failure.
  auto count = [&]() -> Result<int64_t> {
    auto lock = db.lock();
    jobs::RuleScopeSql cond = export_scope_sql(scope);
    // Without this an empty condition would leave the query counting every ready document.
    if (cond.condition.empty()) return 0;
    BM_TRY(auto st, lock->cached("SELECT count(*) FROM documents d\n"
                                 "          WHERE +d.deleted_at IS NULL AND d.status = 'ready'" +
                                 cond.condition));
    // Parameters are numbered from 1 and bound in the order the scope's condition lists them.
    int i = 1;
    for (const auto& p : cond.params) st.bind(i++, p);
    BM_TRY(bool row, st.step());
    return row ? st.col_i64(0) : 0;
  };
  return respond_i64(count());
}

// Writes no files itself: it queues a job and returns the job's id. The backfilled flag is set in
// the same transaction, so it is not committed unless the job was queued.
Result<Json> export_rule_run(store::ArchiveDb& db, const std::string& rule_id, bool re_export) {
  auto lock = db.lock();
  BM_TRY(auto tx, lock->begin());
  BM_TRY(ExportRule rule, export_rule_by_id(*lock, rule_id));
  if (!rule.backfilled) {
    rule.backfilled = true;
    BM_TRY_STATUS(upsert_export_rule(*lock, rule));
  }
  BM_TRY(std::string job_id, enqueue_export_job(*lock, rule, re_export));
  BM_TRY_STATUS(tx.commit());
  return Json(job_id);
}

Result<Json> ledger_recipients(store::ArchiveDb& db) {
  // The set drops repeated vendors and puts the answer in sorted order.
  std::set<std::string> vendors;
  {
    auto lock = db.lock();
    // Notes embedded or sent in one batch share one ledger text: each
    // distinct text is read once (at 100,000 notes, a tenth of the parses).
    BM_TRY(auto st, lock->cached("SELECT DISTINCT processed_by FROM documents\n"
                                 "          WHERE processed_by IS NOT NULL AND processed_by <> '[]'"));
    for (;;) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      auto entries = store::parse_processed_by(st.col_text(0));
      // Text that does not parse is skipped, so one bad row does not fail the whole list.
      if (!entries) continue;
      for (const auto& e : *entries) vendors.insert(e.vendor);
    }
  }
  Json out = Json::array();
  for (const auto& v : vendors) out.push_back(v);
  return out;
}

// Renders every note before writing the first file, so a note that cannot be rendered leaves
// nothing in the folder. If a write fails partway, the files already written stay and are recorded
// before the failure is returned.
Result<Json> export_documents(store::ArchiveDb& db, const OneOffExport& req) {
  BM_TRY_STATUS(refuse_control_path(req.dest_dir, "nothing was written there"));
  if (!is_existing_dir(req.dest_dir)) return fail(no_such_folder(req.dest_dir));
  // The lock ends with the lambda and is taken again for rendering.
  BM_TRY(store::Settings settings, [&] {
    auto lock = db.lock();
    return store::load_settings(*lock);
  }());
  RenderSwitches sw{settings.hide_fillers, req.timestamps.value_or(true),
                    req.speakers.value_or(true), req.geometry.value_or(false)};
  std::vector<Rendering> renderings;
  {
    auto lock = db.lock();
    for (const auto& id : req.doc_ids) {
      BM_TRY(Rendering r, render_export(*lock, id, req.format, sw));
      renderings.push_back(std::move(r));
    }
  }
  if (req.format == ExportFormat::Srt || req.format == ExportFormat::Vtt) {
    size_t before = renderings.size();
    // Notes without a cue are dropped from subtitle exports. Three such notes out of three give
    // the error below, two out of three leave one file, and an empty request gives an empty list.
    std::erase_if(renderings, [](const Rendering& r) { return !has_cue(r.text); });
    size_t skipped = before - renderings.size();
    if (renderings.empty() && skipped > 0)
      return fail(AppError::msg(fmt::format(
          "none of those {} notes have line times, so there is nothing to write as {}", skipped,
          format_name(req.format))));
  }
  // One-off files go straight into the folder; a killed export may have left temps there.
  if (auto cleaned = remove_stale_temps(req.dest_dir, 0); !cleaned)
    log::get("brindlemoor.export")
        ->warn("could not look for temporary files an interrupted export left folder={} error={}", req.dest_dir,
               cleaned.error().message());
  std::set<std::string> used;
  Json paths = Json::array();
  std::vector<store::WrittenFile> written;
  // Holds the failure until the finished files have been remembered.
  Status wrote;
  for (const auto& r : renderings) {
    auto path = write_once(req.dest_dir, r.file_name, r.text, used);
    if (!path) {
      wrote = fail(std::move(path).error());
      break;
    }
    paths.push_back(*path);
    // The path was copied into the answer just above, because it is moved from here.
    written.push_back(store::WrittenFile{std::move(*path), sha256_hex(r.text)});
  }
  // The files are the user's, and nothing of them is kept but what tells a
  // walk of a watched folder they landed in that they are copies of notes.
  if (!written.empty()) {
    auto lock = db.lock();
    BM_TRY(auto tx, lock->begin());
    BM_TRY_STATUS(store::remember_written_files(*lock, written));
    BM_TRY_STATUS(tx.commit());
  }
  BM_TRY_STATUS(wrote);
  return paths;
}

// Plans a rule's files and removals without writing, and returns an empty list for a rule of kind
// File.
Result<Json> export_rule_preview(store::ArchiveDb& db, const std::string& rule_id) {
  auto lock = db.lock();
  BM_TRY(ExportRule rule, export_rule_by_id(*lock, rule_id));
  if (rule.kind == ExportRuleKind::File) return Json::array();
  BM_TRY(std::string dest, rule_destination(rule));
  BM_TRY(store::Settings settings, store::load_settings(*lock));
  BM_TRY(auto notes, ready_scope_documents(*lock, rule.scope, false, 0));
  ClaimedPaths claimed;
  Json out = Json::array();
  for (const auto& id : notes) {
    BM_TRY(auto items, plan_rule_files(*lock, rule, dest, id, claimed, settings.hide_fillers));
    for (const auto& item : items) {
      // Nothing is created during a preview, so claimed paths are how a later note's plan learns
      // which names earlier ones took. Items without a path are shown but claim nothing.
      if (!item.path.empty()) claimed.insert(item.path);
      out.push_back(preview_item_to_json(item));
    }
  }
  // Removals are planned against the live documents of the scope, a separate query from the ready
  // ones used above.
  BM_TRY(auto live, live_scope_documents(*lock, rule.scope));
  BM_TRY(auto removals,
         plan_removals(*lock, rule, std::set<std::string, std::less<>>(live.begin(), live.end())));
  for (const auto& item : removals) out.push_back(preview_item_to_json(item));
  return out;
}

Result<Json> export_preview(store::ArchiveDb& db, const std::string& doc_id, ExportFormat format) {
  auto lock = db.lock();
  // Uses the default switches and does not load the settings, so the text can differ from what a
  // one-off export writes.
  BM_TRY(Rendering r, render_export(*lock, doc_id, format, RenderSwitches{}));
  return Json(r.text);
}

}  // namespace bm::export_
