// Export and filing rules: the rule record with its scope and formats, its
// row in `export_rules`, its JSON forms, and the statements that store it.
// Rules are the user's decisions, so every write keeps what it does not own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "jobs/rule_scope.h"

namespace bm::store {
class Connection;
class Statement;
}  // namespace bm::store

namespace bm::export_ {

enum class ExportFormat { Markdown, Text, Json, Srt, Vtt };
enum class ExportRuleKind { Export, File };

// "markdown", "text", "json", "srt", "vtt".
std::string_view format_name(ExportFormat f);
// "md", "txt", "json", "srt", "vtt".
std::string_view format_extension(ExportFormat f);
std::optional<ExportFormat> parse_export_format(std::string_view name);
// A format name, or an object whose one key names it.
Result<ExportFormat> export_format_from_json(const Json& v);

// A folder, a source and a tag, each optional, combined with AND; the
// scheduler reads the same record.
using Scope = jobs::RuleScope;

// None of the three is present (an empty present value counts as present).
inline bool scope_is_empty(const Scope& s) { return !s.folder_id && !s.source_id && !s.tag; }

struct FormatSpec {
  ExportFormat format = ExportFormat::Markdown;
  bool timestamps = true;
  bool speakers = true;
  bool geometry = false;
  bool operator==(const FormatSpec&) const = default;
};

struct ExportRule {
  std::string id;
  ExportRuleKind kind = ExportRuleKind::Export;
  std::string name;
  Scope scope;
  std::optional<std::string> dest_dir;
  std::string name_template = "{date} {title}";
  std::vector<FormatSpec> formats;
  std::optional<std::string> file_folder_id;
  std::optional<std::string> file_tag;
  bool remove_on_leave = false;
  bool backfilled = false;
  bool paused = false;
  std::optional<std::string> paused_reason;
  std::optional<int64_t> last_run_at;
  std::optional<int64_t> last_sweep_at;
  int64_t written_count = 0;
  int64_t skipped_count = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  bool operator==(const ExportRule&) const = default;
};

// {"folderId", "sourceId", "tag"}, absent values null.
Json scope_to_json(const Scope& s);
// An object with the three optional keys, or an array of the three values.
Result<Scope> scope_from_json(const Json& v);

// The `formats` column: compact [{"format","timestamps","speakers","geometry"}].
std::string format_specs_json(const std::vector<FormatSpec>& specs);
// Reads the column; unreadable text is a Json error (callers turn it into an
// empty list).
Result<std::vector<FormatSpec>> parse_format_specs(std::string_view text);

// The nineteen keys in field order.
Json export_rule_to_json(const ExportRule& r);
// Thirteen required keys ("missing field `{}`"), six optional; or an array of
// all nineteen values in order.
Result<ExportRule> export_rule_from_json(const Json& v);

// Reads a `SELECT *` row by column name; a column of the wrong class is Db.
Result<ExportRule> export_rule_from_row(const store::Statement& st);

// Every rule, oldest first. The caller holds the archive lock.
Result<std::vector<ExportRule>> load_export_rules(store::Connection& conn);
// NotFound "export rule {id}" when no row has the id.
Result<ExportRule> export_rule_by_id(store::Connection& conn, std::string_view id);
// Inserts the rule or updates the row with its id. An update never touches
// created_at, last_run_at, last_sweep_at or the two counts.
Status upsert_export_rule(store::Connection& conn, const ExportRule& rule);
// Sets paused and its reason (none when the user paused or resumed it).
Status pause_export_rule(store::Connection& conn, std::string_view id, bool paused,
                         const std::optional<std::string>& reason);
// Records the end of a run: the counts replace the stored ones; the sweep
// time moves only when `swept`.
Status record_rule_run(store::Connection& conn, std::string_view id, int64_t written,
                       int64_t skipped, bool swept);

}  // namespace bm::export_
