// Ledger statements, planning and applying.
#include "export/export_ledger.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/ids.h"
#include "core/log.h"
#include "export/export_files.h"
#include "export/file_names.h"
#include "export/renderers.h"
#include "store/archive_db.h"
#include "store/documents.h"
#include "store/local_date.h"
#include "store/row_reader.h"
#include "store/settings_store.h"
#include "store/sources.h"

namespace bm::export_ {

namespace {

// Keeps a ledger row for each file a rule wrote, plans what a run does with a note's files, and
// carries the plan out. Planning has three steps: read_note_snapshot reads the database,
// look_at_note renders and inspects the disk, and decide_note joins both into items;
// plan_rule_files runs them in turn and apply_export_plan acts on the items. A file counts as the
// rule's while its bytes hash to the row's content or pending hash; otherwise it is left to the
// user. A write stores a pending row, places the file, then stores the final row, so an
// interrupted run can be recognised later.
std::shared_ptr<spdlog::logger> logger() { return bm::log::get("brindlemoor.export"); }

RenderSwitches switches_of(const FormatSpec& spec, bool hide_fillers) {
  return RenderSwitches{hide_fillers, spec.timestamps, spec.speakers, spec.geometry};
}

Result<TemplateValues> template_values(store::Connection& conn, const store::Document& note) {
  TemplateValues v;
  v.date = store::format_local_date(note.captured_at);
  v.title = note.title;
  // The source's row alone: get_source also counts the source's notes, which
  // made every note of a sweep cost a pass over all of them.
  BM_TRY(auto st, conn.cached("SELECT s.*, 0 AS n FROM sources s WHERE s.id = ?1"));
  st.bind(1, note.source_id);
  // A failed query, a missing row and an unreadable row all leave this empty. The name then falls
  // back to the label of the note's source kind, so the export goes on without the source.
  std::optional<store::Source> source;
  if (auto row = st.step(); row && *row)
    if (auto read = store::source_from_row(st)) source = std::move(*read);
  v.source = source ? source->display_name : std::string(source_kind_label(note.source_kind));
  return v;
}

// A file of the rule as it lies on disk, and the hash of its bytes when it
// is the rule's: the row's hash, or the pending one of a rewrite that a
// killed run placed without recording it.
struct FileFound {
  FileState state = FileState::Missing;
  // Empty unless the state is Intact.
  std::string held_sha256;
};

// Judges a file by its content alone, so one that was saved again with the same bytes is still
// Intact. A read error is passed on and not taken for an edit, because Edited makes the planner
// give up the file.
Result<FileFound> file_state(const std::string& dest, const LedgerEntry& row) {
  BM_TRY(PathState state, look_at(dest, row.path));
  if (state == PathState::Missing) return FileFound{};
  // Never read through a link: whatever lies there is not the rule's file.
  if (state == PathState::Other || state == PathState::Unreachable) return FileFound{FileState::Edited, {}};
  BM_TRY(std::string bytes, read_below(dest, row.path));
  std::string sha = sha256_hex(bytes);
  // Say the row holds hash A with B pending. A run stopped before the rename leaves A on disk, one
  // stopped after it leaves B; both are the rule's own bytes.
  if (sha == row.content_sha256 || (row.pending_sha256 && sha == *row.pending_sha256))
    return FileFound{FileState::Intact, std::move(sha)};
  return FileFound{FileState::Edited, {}};
}

// The pointer leads into rule.formats and holds only while that list is unchanged. A null result
// means the rule does not have the format.
const FormatSpec* spec_for(const ExportRule& rule, ExportFormat format) {
  for (const auto& s : rule.formats)
    if (s.format == format) return &s;
  return nullptr;
}

// Renders the note again, since an item carries no text, and writes it in the order pending row,
// file, final row. The settings of the format are looked up in the rule as it is now, so a format
// removed since planning is an error.
Status write_item(store::Connection& conn, const ExportRule& rule, const std::string& dest,
                  const PreviewItem& item, bool hide_fillers) {
  const FormatSpec* spec = spec_for(rule, item.format);
  if (!spec) return fail(AppError::msg("that format is no longer on this rule"));
  BM_TRY(Rendering r, render_export(conn, item.doc_id, item.format, switches_of(*spec, hide_fillers)));
  BM_TRY(auto previous, ledger_entry(conn, rule.id, item.doc_id, item.format));
  // The final row: its pending hash is unset, so storing it at the end also clears the pending
  // one.
  LedgerEntry row{rule.id, item.doc_id, item.path, sha256_hex(r.text), unix_millis_now(), false,
                  item.format};
  bool update = item.action == PreviewAction::Update;
  // True only when the earlier row describes a file at this very path. Only then is there a state
  // to go back to if the write fails.
  bool old_file = update && previous && !previous->skipped && previous->path == item.path;
  std::string held;
  if (old_file) {
    // The file is hashed again here, as it may have changed since the plan was made. An edited or
    // missing file leaves held empty.
    BM_TRY(FileFound found, file_state(dest, *previous));
    if (found.state == FileState::Intact) held = std::move(found.held_sha256);
  }
  // Must be stored before the file moves. Without it, a run stopped right after the rename would
  // leave bytes that match no row, and they would pass for a user's edit.
  BM_TRY_STATUS(upsert_ledger_entry(
      conn, row_until_placed(rule, item.doc_id, item, previous, held, row.content_sha256)));
  Status written = [&]() -> Status {
    if (update) return replace_below(dest, item.path, r.text);
    // Something may have taken the name since planning. It is not overwritten; the item fails with
    // EEXIST.
    BM_TRY(bool created, create_below(dest, item.path, r.text));
    if (!created) return fail(AppError::io_errno(EEXIST));
    return {};
  }();
  if (!written) {
    // The old file is untouched, so the row that described it is true again.
    if (old_file) {
      BM_TRY_STATUS(upsert_ledger_entry(conn, *previous));
    } else {
      // This row claimed the path for this write alone, so it goes when the write fails.
      BM_TRY_STATUS(forget_ledger_row(conn, rule.id, item.doc_id, item.format));
    }
    return written;
  }
  return upsert_ledger_entry(conn, row);
}

}  // namespace

std::string_view preview_action_text(PreviewAction a) {
  switch (a) {
    case PreviewAction::Write: return "write";
    case PreviewAction::Update: return "update";
    case PreviewAction::Unchanged: return "unchanged";
    case PreviewAction::Skip: return "skip";
    case PreviewAction::Remove: return "remove";
  }
  return "write";
}

Json preview_item_to_json(const PreviewItem& item) {
  Json o = Json::object();
  o["docId"] = item.doc_id;
  o["title"] = item.title;
  o["format"] = std::string(format_name(item.format));
  o["path"] = item.path;
  o["action"] = std::string(preview_action_text(item.action));
  o["reason"] = json_opt(item.reason);
  return o;
}

// A column that cannot be read or a format name that does not parse fails the whole row; there is
// no default format to fall back on.
Result<LedgerEntry> ledger_entry_from_row(const store::Statement& st) {
  store::RowReader row(st);
  LedgerEntry e;
  BM_TRY(e.rule_id, row.text("rule_id"));
  BM_TRY(e.doc_id, row.text("doc_id"));
  BM_TRY(e.path, row.text("path"));
  BM_TRY(e.content_sha256, row.text("content_sha256"));
  BM_TRY(e.written_at, row.i64("written_at"));
  BM_TRY(int64_t skipped, row.i64("skipped"));
  e.skipped = skipped != 0;
  BM_TRY(std::string format, row.text("format"));
  auto parsed = parse_export_format(format);
  if (!parsed) return fail(AppError::db(fmt::format("unknown export format {:?}", format)));
  e.format = *parsed;
  BM_TRY(e.pending_sha256, row.opt_text("pending_sha256"));
  return e;
}

// Skipped rows are included. They are stored with an empty path, so the order by path puts them
// first.
Result<std::vector<LedgerEntry>> export_ledger_for_rule(store::Connection& conn,
                                                        std::string_view rule_id) {
  BM_TRY(auto st, conn.cached("SELECT * FROM export_ledger WHERE rule_id=?1 ORDER BY path"));
  st.bind(1, rule_id);
  return store::collect_rows(st, ledger_entry_from_row);
}

// Rule, note and format together identify a row, as the conflict clause of upsert_ledger_entry
// requires, so one step is enough.
Result<std::optional<LedgerEntry>> ledger_entry(store::Connection& conn, std::string_view rule_id,
                                                std::string_view doc_id, ExportFormat format) {
  BM_TRY(auto st, conn.cached(
                      "SELECT * FROM export_ledger WHERE rule_id=?1 AND doc_id=?2 AND format=?3"));
  st.bind_all(rule_id, doc_id, format_name(format));
  BM_TRY(bool row, st.step());
  if (!row) return std::optional<LedgerEntry>();
  BM_TRY(auto e, ledger_entry_from_row(st));
  return std::optional<LedgerEntry>(std::move(e));
}

// Replaces every column outside the key, so the caller must pass a complete row. An entry without
// a pending hash erases the stored one.
Status upsert_ledger_entry(store::Connection& conn, const LedgerEntry& e) {
  BM_TRY(auto st, conn.cached(
                      "INSERT INTO export_ledger(rule_id,doc_id,format,path,content_sha256,"
                      "written_at,skipped,pending_sha256)\n"
                      "         VALUES(?1,?2,?3,?4,?5,?6,?7,?8)\n"
                      "         ON CONFLICT(rule_id,doc_id,format) DO UPDATE SET\n"
                      "            path=excluded.path, content_sha256=excluded.content_sha256,\n"
                      "            written_at=excluded.written_at, skipped=excluded.skipped,\n"
                      "            pending_sha256=excluded.pending_sha256"));
  st.bind_all(e.rule_id, e.doc_id, format_name(e.format), e.path, e.content_sha256, e.written_at,
              e.skipped, e.pending_sha256);
  return st.run();
}

// Drops the claim only; the file on disk stays. Deleting a row that does not exist is not an
// error.
Status forget_ledger_row(store::Connection& conn, std::string_view rule_id,
                         std::string_view doc_id, ExportFormat format) {
  BM_TRY(auto st, conn.cached(
                      "DELETE FROM export_ledger WHERE rule_id=?1 AND doc_id=?2 AND format=?3"));
  st.bind_all(rule_id, doc_id, format_name(format));
  return st.run();
}

// Asks across all rules, because two rules may share a destination folder. Skipped rows hold no
// file and do not count.
Result<bool> path_is_owned(store::Connection& conn, std::string_view path) {
  BM_TRY(auto st, conn.cached("SELECT rule_id FROM export_ledger WHERE path=?1 AND skipped=0"));
  st.bind(1, path);
  return st.step();
}

// An unset folder and an empty one are the same failure, so callers that get a value have a
// non-empty path.
Result<std::string> rule_destination(const ExportRule& rule) {
  if (!rule.dest_dir || rule.dest_dir->empty())
    return fail(AppError::msg("This rule has no destination folder."));
  return *rule.dest_dir;
}

// Collects through the connection what the next two steps need, as neither look_at_note nor
// decide_note takes one. The entries of snap.rows run parallel to rule.formats; a format without a
// row stays empty there.
Result<NoteSnapshot> read_note_snapshot(store::Connection& conn, const ExportRule& rule,
                                        const std::string& dest, std::string_view doc_id) {
  NoteSnapshot snap;
  snap.doc_id = std::string(doc_id);
  bool json = std::any_of(rule.formats.begin(), rule.formats.end(),
                          [](const FormatSpec& f) { return f.format == ExportFormat::Json; });
  BM_TRY(snap.input, read_render_input(conn, doc_id, json));
  BM_TRY(snap.values, template_values(conn, snap.input.note));
  {
    // The note's rows in one query; a row is read only when it is one of the
    // rule's formats, as a look-up by format would find it.
    snap.rows.resize(rule.formats.size());
    BM_TRY(auto st, conn.cached("SELECT * FROM export_ledger WHERE rule_id=?1 AND doc_id=?2"));
    st.bind_all(rule.id, doc_id);
    for (;;) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      BM_TRY(std::string format, store::RowReader(st).text("format"));
      // No early exit: a format listed twice in the rule gets the same row in both places.
      for (size_t i = 0; i < rule.formats.size(); ++i)
        if (format == format_name(rule.formats[i].format)) {
          BM_TRY(auto entry, ledger_entry_from_row(st));
          snap.rows[i] = std::move(entry);
        }
    }
  }
  // Every name a new file of the note could get begins with one of these;
  // reading the owned ones in one go spares an owner test per candidate.
  std::set<std::string> prefixes;
  // The set merges equal prefixes, so formats that share one cost a single query.
  for (const auto& spec : rule.formats)
    prefixes.insert(candidate_prefix(dest, render_name_template(rule.name_template, snap.values,
                                                                spec.format)));
  for (const auto& prefix : prefixes) {
    // Builds the first string that sorts after everything with the prefix, by raising its last
    // byte. For "/out/Plan" that is "/out/Plao", so the range takes in "/out/Plan-2.md" but not
    // "/out/Plz.md". A trailing 0xFF byte cannot be raised and is dropped first; if nothing
    // remains, the query has no upper bound.
    std::string above = prefix;
    while (!above.empty() && static_cast<unsigned char>(above.back()) == 0xFF) above.pop_back();
    if (!above.empty()) above.back() = static_cast<char>(static_cast<unsigned char>(above.back()) + 1);
    BM_TRY(auto st, conn.cached(above.empty()
                                    ? "SELECT path FROM export_ledger WHERE skipped=0 AND path>=?1"
                                    : "SELECT path FROM export_ledger WHERE skipped=0 AND path>=?1 "
                                      "AND path<?2"));
    st.bind(1, prefix);
    if (!above.empty()) st.bind(2, above);
    for (;;) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      // Paths of every rule are collected, not just this one's, so that no rule takes a name
      // another rule holds.
      snap.owned.insert(st.col_text(0));
    }
  }
  return snap;
}

// Renders each format and compares the rule's existing file with its row, without a connection.
// The result follows the order of rule.formats but ends at the first error, so it can be shorter
// than that list.
std::vector<FormatLook> look_at_note(const NoteSnapshot& snap, const ExportRule& rule,
                                     const std::string& dest, bool hide_fillers) {
  std::vector<FormatLook> looks;
  for (size_t i = 0; i < rule.formats.size(); ++i) {
    const FormatSpec& spec = rule.formats[i];
    // The reference is good for this pass only; the next emplace_back may move the elements.
    FormatLook& look = looks.emplace_back();
    auto r = render_input(snap.input, spec.format, switches_of(spec, hide_fillers));
    if (!r) {
      look.error = r.error();
      break;
    }
    bool subtitle = spec.format == ExportFormat::Srt || spec.format == ExportFormat::Vtt;
    if (subtitle && !has_cue(r->text)) {
      look.skip = true;
      continue;
    }
    look.text = std::move(r->text);
    look.sha256 = sha256_hex(look.text);
    // Without a row, or with a skipped one, there is no file of the rule to inspect and the disk
    // is not read.
    const auto& row = i < snap.rows.size() ? snap.rows[i] : std::nullopt;
    if (row && !row->skipped) {
      auto found = file_state(dest, *row);
      if (!found) {
        look.error = found.error();
        break;
      }
      look.file = found->state;
      look.held_sha256 = std::move(found->held_sha256);
    }
  }
  return looks;
}

// Chooses an action and a path for each format, changing neither the ledger nor the disk. Rows to
// be forgotten are only listed in plan.let_go, and the caller has to delete them. The lists items,
// texts and held grow together, so one index fits all three.
NotePlan decide_note(const NoteSnapshot& snap, std::vector<FormatLook> looks,
                     const ExportRule& rule, const std::string& dest,
                     const ClaimedPaths& claimed_so_far, const ClaimedPaths& also_claimed) {
  const store::Document& note = snap.input.note;
  // Paths this note takes, beside the run's: copying the run's set for every
  // note made a sweep quadratic in the number of files.
  ClaimedPaths claimed_here;
  // A row let go here owns its path no longer.
  ClaimedPaths owned = snap.owned;
  NotePlan plan;
  for (size_t i = 0; i < rule.formats.size() && i < looks.size(); ++i) {
    const FormatSpec& spec = rule.formats[i];
    FormatLook& look = looks[i];
    if (look.error) {
      // The plan goes back with what was decided so far, including let_go, so the caller can still
      // drop those rows.
      plan.error = std::move(look.error);
      return plan;
    }
    PreviewItem item{note.id, note.title, spec.format, "", PreviewAction::Write, std::nullopt};
    if (look.skip) {
      item.action = PreviewAction::Skip;
      item.reason = fmt::format("no line times, so there is nothing to write as {}",
                                format_name(spec.format));
      plan.items.push_back(std::move(item));
      // Empty entries keep texts and held in step with items.
      plan.texts.emplace_back();
      plan.held.emplace_back();
      continue;
    }
    const auto& row = snap.rows[i];
    bool planned = false;
    // A row with a file leads to one of three ends: an edited file is given up and a new name is
    // sought, a file never placed is created at its claimed path, and the rest stay at their path
    // as Unchanged or Update. A recorded file that has since been deleted falls in the last group
    // and is written again.
    if (row && !row->skipped) {
      if (look.file == FileState::Edited) {
        // The file is the user's now: leave it and write ours beside it.
        plan.let_go.push_back(spec.format);
        // The old name is still not reused while the edited file lies there, because the look at
        // the disk below finds it.
        owned.erase(row->path);
      } else if (row->awaits_file() && look.file == FileState::Missing) {
        // A new file an interrupted run never placed: created where its row
        // already claims the name.
        item.path = row->path;
        item.action = PreviewAction::Write;
        planned = true;
      } else {
        item.path = row->path;
        // A file that holds a rewrite a killed run never recorded is updated
        // in place, which puts its row right.
        bool current = look.file == FileState::Intact && look.sha256 == row->content_sha256 &&
                       look.held_sha256 == row->content_sha256 && !row->pending_sha256;
        // A pending hash alone is enough for Update, even when the bytes are already right,
        // because only a write stores the final row that clears it.
        item.action = current ? PreviewAction::Unchanged : PreviewAction::Update;
        planned = true;
      }
    }
    // Reached without a row, with a skipped row, or after an edited file was given up.
    if (!planned) {
      std::string rendered = render_name_template(rule.name_template, snap.values, spec.format);
      auto taken = [&](const std::string& candidate) -> Result<bool> {
        // The sets in memory are asked first, which spares a look at the disk for names this run
        // has already taken.
        if (claimed_so_far.count(candidate) || also_claimed.count(candidate) ||
            claimed_here.count(candidate))
          return true;
        // A way through a link counts as free: the write refuses it and pauses the rule.
        auto state = look_at(dest, candidate);
        // A failed look does not end the search; the candidate is then judged by the ledger alone.
        if (state && (*state == PathState::Regular || *state == PathState::Other)) return true;
        // A name stays reserved for its owner even while the file is missing from disk, since a
        // later run may write it again.
        return owned.count(candidate) > 0;
      };
      auto path = choose_new_path(dest, rendered, taken);
      if (!path) {
        plan.error = path.error();
        return plan;
      }
      item.path = std::move(*path);
      item.action = PreviewAction::Write;
    }
    // Kept paths are claimed as well as new ones, so a later format of the same note cannot choose
    // one of them.
    claimed_here.insert(item.path);
    // Only an update replaces existing bytes, so only it carries their hash; it is empty when the
    // file was missing.
    plan.held.push_back(item.action == PreviewAction::Update ? std::move(look.held_sha256)
                                                             : std::string());
    plan.texts.push_back(item.action == PreviewAction::Unchanged ? std::string()
                                                                 : std::move(look.text));
    plan.items.push_back(std::move(item));
  }
  return plan;
}

// Plans one note in a single call. No file is touched, but the ledger is: rows of edited files are
// deleted along the way.
Result<std::vector<PreviewItem>> plan_rule_files(store::Connection& conn, const ExportRule& rule,
                                                 const std::string& dest,
                                                 std::string_view doc_id,
                                                 const ClaimedPaths& claimed_so_far,
                                                 bool hide_fillers) {
  BM_TRY(NoteSnapshot snap, read_note_snapshot(conn, rule, dest, doc_id));
  NotePlan plan = decide_note(snap, look_at_note(snap, rule, dest, hide_fillers), rule, dest,
                              claimed_so_far, {});
  // Done before the error is reported, since an edited file belongs to the user whether or not the
  // rest of the plan succeeds.
  for (ExportFormat format : plan.let_go)
    BM_TRY_STATUS(forget_ledger_row(conn, rule.id, snap.doc_id, format));
  if (plan.error) return fail(std::move(*plan.error));
  return std::move(plan.items);
}

// Builds the row that stands while a file is on its way. With A recorded, B found on disk from an
// interrupted rewrite and C about to be written, it holds content B and pending C, so the file is
// recognised before and after the rename. A new file gets an empty content hash, which no file can
// match.
LedgerEntry row_until_placed(const ExportRule& rule, std::string_view doc_id,
                             const PreviewItem& item, const std::optional<LedgerEntry>& before,
                             std::string_view held, std::string new_sha256) {
  LedgerEntry row{rule.id, std::string(doc_id), item.path, "", unix_millis_now(), false,
                  item.format};
  if (item.action == PreviewAction::Update && before && !before->skipped &&
      before->path == item.path) {
    row = *before;
    // An empty held means nothing of the rule's was found on disk, so the recorded hash stays.
    if (!held.empty()) row.content_sha256 = std::string(held);
  }
  row.pending_sha256 = std::move(new_sha256);
  return row;
}

// Applies the items in order and stops at the first failure. Files already written or removed stay
// so, and the counts are then not returned.
Result<ApplyCounts> apply_export_plan(store::Connection& conn, const ExportRule& rule,
                                      const std::string& dest,
                                      const std::vector<PreviewItem>& items) {
  BM_TRY(store::Settings settings, store::load_settings(conn));
  ApplyCounts counts;
  bool note_skipped = false;
  for (const auto& item : items) {
    switch (item.action) {
      case PreviewAction::Skip: {
        // Remembers that the format gave nothing to write. The flag keeps the row out of the
        // ownership queries and away from removals.
        LedgerEntry row{rule.id, item.doc_id, "", "", unix_millis_now(), true, item.format};
        BM_TRY_STATUS(upsert_ledger_entry(conn, row));
        note_skipped = true;
        break;
      }
      case PreviewAction::Remove: {
        BM_TRY(bool removed,
               remove_unedited_file(conn, dest, rule.id, item.doc_id, item.format, item.path));
        // An edited or already missing file is not counted, as nothing was deleted.
        if (removed) ++counts.removed;
        break;
      }
      case PreviewAction::Unchanged:
        ++counts.unchanged;
        break;
      case PreviewAction::Write:
      case PreviewAction::Update:
        BM_TRY_STATUS(write_item(conn, rule, dest, item, settings.hide_fillers));
        ++(item.action == PreviewAction::Write ? counts.written : counts.updated);
        break;
    }
  }
  // Skips count per call, not per format: a note without line times adds 1 even if both SRT and
  // VTT were skipped.
  if (note_skipped) counts.skipped = 1;
  return counts;
}

// Checks the file once more right before deleting it, since it may have changed after planning.
// True means a file was really deleted. If the row is gone, skipped or names another path, the
// item is out of date and nothing happens.
Result<bool> remove_unedited_file(store::Connection& conn, const std::string& dest,
                                  std::string_view rule_id, std::string_view doc_id,
                                  ExportFormat format, const std::string& path) {
  BM_TRY(auto row, ledger_entry(conn, rule_id, doc_id, format));
  if (!row || row->skipped || row->path != path) return false;
  BM_TRY(PathState state, look_at(dest, path));
  // Somebody already deleted the file, so only the row is left to clear.
  if (state == PathState::Missing) {
    BM_TRY_STATUS(forget_ledger_row(conn, rule_id, doc_id, format));
    return false;
  }
  bool edited = state == PathState::Other || state == PathState::Unreachable;
  if (!edited) {
    BM_TRY(std::string bytes, read_below(dest, path));
    std::string sha = sha256_hex(bytes);
    // The same test as in file_state: bytes matching either hash are the rule's own.
    edited = sha != row->content_sha256 && (!row->pending_sha256 || sha != *row->pending_sha256);
  }
  if (edited) {
    logger()->info("left a file the rule wrote but somebody has since edited path={}", path);
    BM_TRY_STATUS(forget_ledger_row(conn, rule_id, doc_id, format));
    return false;
  }
  // The file goes before its row. If the run stops in between, the next attempt finds the file
  // missing and clears the row; the other way round, the file would stay behind with no owner.
  BM_TRY_STATUS(remove_below(dest, path));
  BM_TRY_STATUS(forget_ledger_row(conn, rule_id, doc_id, format));
  return true;
}

// Lists the files of notes whose ids are not in live. An empty live set therefore lists every file
// the rule still holds, so the caller must pass the complete set. Nothing is deleted here, and
// edited files are listed too; remove_unedited_file sorts them out later.
Result<std::vector<PreviewItem>> plan_removals(store::Connection& conn, const ExportRule& rule,
                                               const std::set<std::string, std::less<>>& live) {
  std::vector<PreviewItem> items;
  if (!rule.remove_on_leave) return items;
  BM_TRY(auto rows, export_ledger_for_rule(conn, rule.id));
  for (const auto& row : rows) {
    if (row.skipped || live.count(row.doc_id)) continue;
    // A note that cannot be read is still listed, with its id in place of the title, so its file
    // can be removed.
    auto note = store::get_document(conn, row.doc_id);
    items.push_back({row.doc_id, note ? note->title : row.doc_id, row.format, row.path,
                     PreviewAction::Remove, std::nullopt});
  }
  return items;
}

}  // namespace bm::export_
