// The export ledger: the record of every file a rule put into its folder and
// of the bytes it wrote there. It is the whole safety argument of rule runs:
// a rule writes only to a path in its ledger or to a path nothing occupies,
// and deletes only a path in its ledger whose bytes still hash to what it
// wrote. This file also decides, per note and format, what a run does
// (write, update, unchanged, skip, remove) and carries those decisions out.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "export/export_rule.h"
#include "export/file_names.h"
#include "export/renderers.h"

namespace bm::store {
class Connection;
class Statement;
}  // namespace bm::store

namespace bm::export_ {

struct LedgerEntry {
  std::string rule_id;
  std::string doc_id;
  std::string path;  // empty for a skipped row
  // Empty for a skipped row, and for a new file not yet in place: no bytes
  // hash to it, so nothing on disk is taken for what the row wrote.
  std::string content_sha256;
  int64_t written_at = 0;
  bool skipped = false;
  ExportFormat format = ExportFormat::Markdown;
  // The hash of the bytes on their way to `path`: set before the file is
  // created or replaced and cleared once it is in place, so that a run killed
  // in between finds the file holding one of the two hashes (or, for a new
  // file, nothing yet) and still knows it as its own.
  std::optional<std::string> pending_sha256;
  // A new file whose bytes never reached its path: the note has nothing
  // written yet, and its next run writes it there.
  bool awaits_file() const { return !skipped && content_sha256.empty() && pending_sha256.has_value(); }
  bool operator==(const LedgerEntry&) const = default;
};

enum class PreviewAction { Write, Update, Unchanged, Skip, Remove };
std::string_view preview_action_text(PreviewAction a);

struct PreviewItem {
  std::string doc_id;
  std::string title;
  ExportFormat format = ExportFormat::Markdown;
  std::string path;
  PreviewAction action = PreviewAction::Write;
  std::optional<std::string> reason;
  bool operator==(const PreviewItem&) const = default;
};

// {docId, title, format, path, action, reason}.
Json preview_item_to_json(const PreviewItem& item);

struct ApplyCounts {
  int64_t written = 0;
  int64_t updated = 0;
  int64_t unchanged = 0;
  int64_t skipped = 0;  // notes with at least one skipped format
  int64_t removed = 0;
};

// Paths planned so far in one run or preview.
using ClaimedPaths = std::set<std::string, std::less<>>;

// Every operation below runs on a connection whose archive lock the caller holds.

Result<LedgerEntry> ledger_entry_from_row(const store::Statement& st);
// The rule's rows by path.
Result<std::vector<LedgerEntry>> export_ledger_for_rule(store::Connection& conn,
                                                        std::string_view rule_id);
Result<std::optional<LedgerEntry>> ledger_entry(store::Connection& conn, std::string_view rule_id,
                                                std::string_view doc_id, ExportFormat format);
Status upsert_ledger_entry(store::Connection& conn, const LedgerEntry& entry);
Status forget_ledger_row(store::Connection& conn, std::string_view rule_id,
                         std::string_view doc_id, ExportFormat format);
// Whether an unskipped row of any rule holds the path.
Result<bool> path_is_owned(store::Connection& conn, std::string_view path);

// The rule's destDir; Msg "This rule has no destination folder." when absent or empty.
Result<std::string> rule_destination(const ExportRule& rule);

// One item per format of the rule, in the rule's order. A file of the rule
// that was edited since it was written is let go here (its row is deleted)
// and a new path is planned beside it.
Result<std::vector<PreviewItem>> plan_rule_files(store::Connection& conn, const ExportRule& rule,
                                                 const std::string& dest,
                                                 std::string_view doc_id,
                                                 const ClaimedPaths& claimed, bool hide_fillers);

// Planning in three steps, so that only the first needs the archive lock:
// read_note_snapshot (under the lock), look_at_note (renders and reads the
// rule's files; no lock, and notes may be looked at side by side) and
// decide_note (chooses paths against the run's claimed ones, in note order).
// plan_rule_files is the three in a row. Equal snapshots give equal plans, so
// a plan still holds when a snapshot read later equals the one it came from.

// What planning one note reads from the archive.
struct NoteSnapshot {
  std::string doc_id;
  RenderInput input;
  TemplateValues values;
  // The rule's row for each of its formats, in the rule's order.
  std::vector<std::optional<LedgerEntry>> rows;
  // The paths some rule owns among those a new file of this note could get.
  ClaimedPaths owned;
  bool operator==(const NoteSnapshot&) const = default;
};

Result<NoteSnapshot> read_note_snapshot(store::Connection& conn, const ExportRule& rule,
                                        const std::string& dest, std::string_view doc_id);

// A file of the rule as planning finds it on disk: Intact when its bytes hash
// to the row's content_sha256 or to its pending_sha256.
enum class FileState { Missing, Intact, Edited };

// One format of a note, rendered and compared with the rule's file.
struct FormatLook {
  std::optional<AppError> error;  // the first failure; nothing below is set then
  bool skip = false;              // a subtitle without a cue
  std::string text;
  std::string sha256;
  std::optional<FileState> file;  // for an unskipped row
  std::string held_sha256;        // the hash of the bytes of an Intact file
};

// Every format of the rule, in order; stops at the first failure.
std::vector<FormatLook> look_at_note(const NoteSnapshot& snap, const ExportRule& rule,
                                     const std::string& dest, bool hide_fillers);

// One note's plan: its items, the text each write or update puts on disk,
// and the formats whose row goes because the user edited the file.
struct NotePlan {
  std::vector<PreviewItem> items;
  std::vector<std::string> texts;  // per item; empty unless write or update
  // Per item: for an update, the hash the file at its path holds now (empty
  // when it is missing), which the row names until the new bytes are in place.
  std::vector<std::string> held;
  std::vector<ExportFormat> let_go;
  std::optional<AppError> error;  // planning stopped here; let_go still holds
};

// `claimed_so_far` and `also_claimed` together are the run's claimed paths.
NotePlan decide_note(const NoteSnapshot& snap, std::vector<FormatLook> looks,
                     const ExportRule& rule, const std::string& dest,
                     const ClaimedPaths& claimed_so_far, const ClaimedPaths& also_claimed);

// The row of a write or an update until its file is in place: it claims the
// path and names what the file holds now, the new hash pending. A new file
// holds nothing yet; a rewrite of the rule's own file at that path keeps
// `before`, naming `held` (the hash the file was found holding) when given.
LedgerEntry row_until_placed(const ExportRule& rule, std::string_view doc_id,
                             const PreviewItem& item, const std::optional<LedgerEntry>& before,
                             std::string_view held, std::string new_sha256);

// Carries one note's items out, in order, stopping at the first failure.
// A write or an update first records its row as row_until_placed gives it,
// and the new hash alone once the file is in place; a failed write takes a
// new file's row out again and puts a rewrite's previous row back (the old
// file stays as it was).
Result<ApplyCounts> apply_export_plan(store::Connection& conn, const ExportRule& rule,
                                      const std::string& dest,
                                      const std::vector<PreviewItem>& items);

// Deletes the file of (rule, note, format) at `path` when it still holds the
// rule's bytes (either hash of its row); true when it deleted it. An edited file, or anything that is
// not a regular file, is left where it is and its row forgotten.
Result<bool> remove_unedited_file(store::Connection& conn, const std::string& dest,
                                  std::string_view rule_id, std::string_view doc_id,
                                  ExportFormat format, const std::string& path);

// The remove items of the rule's files whose note is not among `live`
// (nothing unless the rule has removeOnLeave), by path.
Result<std::vector<PreviewItem>> plan_removals(store::Connection& conn, const ExportRule& rule,
                                               const std::set<std::string, std::less<>>& live);

}  // namespace bm::export_
