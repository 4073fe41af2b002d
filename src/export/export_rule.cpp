// Rule records, their JSON forms and their statements.
#include "export/export_rule.h"

#include <array>

#include <fmt/format.h>

#include "core/clock.h"
#include "store/archive_db.h"
#include "store/row_reader.h"

namespace bm::export_ {

namespace {

// Converts an export rule between the ExportRule struct, a JSON object with camelCase keys and a
// row of export_rules. The format list is JSON in both outer forms: the formats column holds the
// text that format_specs_json writes and parse_format_specs reads back. Parsing a rule from JSON
// is strict and ends at the first bad field, while reading a row tolerates an unknown kind and
// unreadable formats. Saving and running touch different columns: upsert_export_rule leaves out
// the run times and counts, which record_rule_run sets, so editing a rule does not reset them.
struct FormatInfo {
  ExportFormat format;
  std::string_view name;
  std::string_view extension;
};

// The lookups below scan this table. A new format needs a row here, a larger array size and its
// name in the list inside export_format_from_json; without a row it would be written out as
// markdown with extension md.
constexpr std::array<FormatInfo, 5> kFormats = {{
    {ExportFormat::Markdown, "markdown", "md"},
    {ExportFormat::Text, "text", "txt"},
    {ExportFormat::Json, "json", "json"},
    {ExportFormat::Srt, "srt", "srt"},
    {ExportFormat::Vtt, "vtt", "vtt"},
}};

// Used for error texts only. The separator depends on whether out is still empty, so two names
// give each in backquotes with one comma and space between them.
std::string expected_variants(std::initializer_list<std::string_view> names) {
  std::string out;
  for (auto n : names) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", n);
  return out;
}

// A unit variant of an enum: its name, or an object whose one key is its name.
template <typename T, typename Parse>
Result<T> unit_variant(const Json& v, std::string_view expected, Parse parse) {
  const Json* name = &v;
  if (v.is_object()) {
    // An object counts as a variant only with exactly one key, so both {} and a two-key object
    // fail here, before begin() is read.
    if (v.size() != 1)
      return fail(AppError::json(fmt::format(
          "invalid type: map with {} entries, expected one of {}", v.size(), expected)));
    // The key must carry null: {"srt": null} means the same as "srt", while {"srt": 1} fails
    // whatever the key is.
    if (!v.begin().value().is_null())
      return fail(AppError::json(fmt::format("invalid type: {}, expected unit variant",
                                             json_type_phrase(v.begin().value()))));
    // The key is held as a Json string of its own so that get_ref has a string to refer to, both
    // for the parse and for the error text.
    Json key = v.begin().key();
    auto parsed = parse(key.get_ref<const std::string&>());
    if (!parsed)
      return fail(AppError::json(fmt::format("unknown variant `{}`, expected one of {}",
                                             key.get_ref<const std::string&>(), expected)));
    return *parsed;
  }
  // Objects have returned by now, so this turns away null, numbers, booleans and arrays before
  // get_ref, which needs a string.
  if (!name->is_string())
    return fail(AppError::json(
        fmt::format("invalid type: {}, expected one of {}", json_type_phrase(*name), expected)));
  auto parsed = parse(name->get_ref<const std::string&>());
  if (!parsed)
    return fail(AppError::json(fmt::format("unknown variant `{}`, expected one of {}",
                                           name->get_ref<const std::string&>(), expected)));
  return *parsed;
}

// Matches exact, lower-case text; "File" gives nullopt, which unit_variant reports as an unknown
// variant. Rows do not come through here.
std::optional<ExportRuleKind> parse_kind(std::string_view text) {
  if (text == "export") return ExportRuleKind::Export;
  if (text == "file") return ExportRuleKind::File;
  return std::nullopt;
}

// This text goes into both the JSON and the kind column, so it has to stay equal to what
// parse_kind and export_rule_from_row compare against.
std::string_view kind_text(ExportRuleKind k) { return k == ExportRuleKind::File ? "file" : "export"; }

// A missing value and an explicit null both mean the fallback; anything else has to pass
// json_to_bool, whose error goes back to the caller.
Result<bool> optional_flag(const Json* v, bool fallback) {
  if (!v || v->is_null()) return fallback;
  return json_to_bool(*v);
}

// Accepts an object or a positional array in the order format, timestamps, speakers, geometry.
// {"format": "srt"} and ["srt"] give the same spec: timestamps and speakers on, geometry off.
// Other keys of an object are ignored, since only these four are looked up.
Result<FormatSpec> format_spec_from_json(const Json& v) {
  FormatSpec spec;
  if (v.is_object()) {
    auto f = v.find("format");
    if (f == v.end()) return fail(AppError::json("missing field `format`"));
    BM_TRY(spec.format, export_format_from_json(*f));
    // Gives a pointer into v, or null for a missing key, which optional_flag turns into the
    // default.
    auto member = [&](const char* key) -> const Json* {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    BM_TRY(spec.timestamps, optional_flag(member("timestamps"), true));
    BM_TRY(spec.speakers, optional_flag(member("speakers"), true));
    BM_TRY(spec.geometry, optional_flag(member("geometry"), false));
    return spec;
  }
  if (v.is_array()) {
    // The length is checked before v[0] is read, because indexing a const array past its end is
    // not checked.
    if (v.empty() || v.size() > 4)
      return fail(AppError::json(
          fmt::format("invalid length {}, expected struct FormatSpec with 1 to 4 elements", v.size())));
    BM_TRY(spec.format, export_format_from_json(v[0]));
    // Trailing elements may be left out: for ["srt", false] positions 2 and 3 give null, so only
    // timestamps differs from the defaults.
    auto at = [&](size_t i) -> const Json* { return i < v.size() ? &v[i] : nullptr; };
    BM_TRY(spec.timestamps, optional_flag(at(1), true));
    BM_TRY(spec.speakers, optional_flag(at(2), true));
    BM_TRY(spec.geometry, optional_flag(at(3), false));
    return spec;
  }
  return fail(AppError::json(
      fmt::format("invalid type: {}, expected struct FormatSpec", json_type_phrase(v))));
}

// Shared by the JSON form of a rule and the formats column, so both accept the same element forms.
Result<std::vector<FormatSpec>> format_specs_from_json(const Json& v) {
  return json_array_of<FormatSpec>(v, format_spec_from_json);
}

// Writes all four fields even when they equal the defaults, so a stored spec keeps its meaning if
// the defaults in format_spec_from_json change.
Json format_spec_to_json(const FormatSpec& s) {
  Json o = Json::object();
  o["format"] = std::string(format_name(s.format));
  o["timestamps"] = s.timestamps;
  o["speakers"] = s.speakers;
  o["geometry"] = s.geometry;
  return o;
}

}  // namespace

std::string_view format_name(ExportFormat f) {
  for (const auto& i : kFormats)
    if (i.format == f) return i.name;
  // Reached only for a value that has no row in kFormats.
  return "markdown";
}

// The extension is not always the name (markdown has md, text has txt), so it cannot be fed back
// to parse_export_format.
std::string_view format_extension(ExportFormat f) {
  for (const auto& i : kFormats)
    if (i.format == f) return i.extension;
  return "md";
}

std::optional<ExportFormat> parse_export_format(std::string_view name) {
  for (const auto& i : kFormats)
    if (i.name == name) return i.format;
  return std::nullopt;
}

// The expected list is built once, on the first call, and serves only the error text;
// parse_export_format decides what is accepted.
Result<ExportFormat> export_format_from_json(const Json& v) {
  static const std::string expected = expected_variants({"markdown", "text", "json", "srt", "vtt"});
  return unit_variant<ExportFormat>(v, expected, parse_export_format);
}

Json scope_to_json(const Scope& s) {
  Json o = Json::object();
  o["folderId"] = json_opt(s.folder_id);
  o["sourceId"] = json_opt(s.source_id);
  o["tag"] = json_opt(s.tag);
  return o;
}

// The keys named here, those read below and those in scope_to_json have to stay in step.
Result<Scope> scope_from_json(const Json& v) {
  BM_TRY(auto r, RecordReader::open(v, "Scope", {"folderId", "sourceId", "tag"}));
  Scope s;
  BM_TRY(s.folder_id, r.opt_str("folderId"));
  BM_TRY(s.source_id, r.opt_str("sourceId"));
  BM_TRY(s.tag, r.opt_str("tag"));
  return s;
}

std::string format_specs_json(const std::vector<FormatSpec>& specs) {
  // Starts as an explicit array, so a rule without formats is stored as an empty array and not as
  // null.
  Json a = Json::array();
  for (const auto& s : specs) a.push_back(format_spec_to_json(s));
  return json_text(a);
}

// Fails on bad syntax and on a bad spec alike, and one bad element fails the whole list.
// export_rule_from_row turns that failure into an empty list.
Result<std::vector<FormatSpec>> parse_format_specs(std::string_view text) {
  BM_TRY(Json v, parse_json_strict(text));
  return format_specs_from_json(v);
}

// Every key is set even when its field is empty, and the keys match the list that
// export_rule_from_json opens its reader with. A field added to one belongs in the other.
Json export_rule_to_json(const ExportRule& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["kind"] = std::string(kind_text(r.kind));
  o["name"] = r.name;
  o["scope"] = scope_to_json(r.scope);
  o["destDir"] = json_opt(r.dest_dir);
  o["nameTemplate"] = r.name_template;
  Json formats = Json::array();
  for (const auto& f : r.formats) formats.push_back(format_spec_to_json(f));
  o["formats"] = std::move(formats);
  o["fileFolderId"] = json_opt(r.file_folder_id);
  o["fileTag"] = json_opt(r.file_tag);
  o["removeOnLeave"] = r.remove_on_leave;
  o["backfilled"] = r.backfilled;
  o["paused"] = r.paused;
  o["pausedReason"] = json_opt(r.paused_reason);
  o["lastRunAt"] = json_opt(r.last_run_at);
  o["lastSweepAt"] = json_opt(r.last_sweep_at);
  o["writtenCount"] = r.written_count;
  o["skippedCount"] = r.skipped_count;
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  return o;
}

// Run times, counts and both timestamps are read from the JSON too, although upsert_export_rule
// does not store those values. The first failure returns at once, so no half-filled rule gets out.
Result<ExportRule> export_rule_from_json(const Json& v) {
  BM_TRY(auto r, RecordReader::open(
                     v, "ExportRule",
                     {"id", "kind", "name", "scope", "destDir", "nameTemplate", "formats",
                      "fileFolderId", "fileTag", "removeOnLeave", "backfilled", "paused",
                      "pausedReason", "lastRunAt", "lastSweepAt", "writtenCount", "skippedCount",
                      "createdAt", "updatedAt"}));
  static const std::string kinds = expected_variants({"export", "file"});
  ExportRule rule;
  BM_TRY(rule.id, r.str("id"));
  // Taken as raw JSON, not through r.str, because a kind may also be a one-key object, which
  // unit_variant handles.
  BM_TRY(const Json* kind, r.require("kind"));
  BM_TRY(rule.kind, unit_variant<ExportRuleKind>(*kind, kinds, parse_kind));
  BM_TRY(rule.name, r.str("name"));
  BM_TRY(const Json* scope, r.require("scope"));
  BM_TRY(rule.scope, scope_from_json(*scope));
  BM_TRY(rule.dest_dir, r.opt_str("destDir"));
  BM_TRY(rule.name_template, r.str("nameTemplate"));
  BM_TRY(const Json* formats, r.require("formats"));
  BM_TRY(rule.formats, format_specs_from_json(*formats));
  BM_TRY(rule.file_folder_id, r.opt_str("fileFolderId"));
  BM_TRY(rule.file_tag, r.opt_str("fileTag"));
  BM_TRY(rule.remove_on_leave, r.boolean("removeOnLeave"));
  BM_TRY(rule.backfilled, r.boolean("backfilled"));
  BM_TRY(rule.paused, r.boolean("paused"));
  BM_TRY(rule.paused_reason, r.opt_str("pausedReason"));
  BM_TRY(rule.last_run_at, r.opt_i64("lastRunAt"));
  BM_TRY(rule.last_sweep_at, r.opt_i64("lastSweepAt"));
  BM_TRY(rule.written_count, r.i64("writtenCount"));
  BM_TRY(rule.skipped_count, r.i64("skippedCount"));
  BM_TRY(rule.created_at, r.i64("createdAt"));
  BM_TRY(rule.updated_at, r.i64("updatedAt"));
  return rule;
}

Result<ExportRule> export_rule_from_row(const store::Statement& st) {
  store::RowReader row(st);
  ExportRule r;
  BM_TRY(r.id, row.text("id"));
  BM_TRY(std::string kind, row.text("kind"));
  // Any text other than "file" reads as Export, whereas the JSON form rejects an unknown kind.
  r.kind = kind == "file" ? ExportRuleKind::File : ExportRuleKind::Export;
  BM_TRY(r.name, row.text("name"));
  BM_TRY(r.scope.folder_id, row.opt_text("scope_folder_id"));
  BM_TRY(r.scope.source_id, row.opt_text("scope_source_id"));
  BM_TRY(r.scope.tag, row.opt_text("scope_tag"));
  BM_TRY(r.dest_dir, row.opt_text("dest_dir"));
  BM_TRY(r.name_template, row.text("name_template"));
  BM_TRY(std::string formats, row.text("formats"));
  // Unreadable formats leave the rule with nothing to write, never a failed read.
  r.formats = parse_format_specs(formats).value_or(std::vector<FormatSpec>{});
  BM_TRY(r.file_folder_id, row.opt_text("file_folder_id"));
  BM_TRY(r.file_tag, row.opt_text("file_tag"));
  // The flags are stored as integers and any nonzero value counts as true.
  BM_TRY(int64_t remove_on_leave, row.i64("remove_on_leave"));
  BM_TRY(int64_t backfilled, row.i64("backfilled"));
  BM_TRY(int64_t paused, row.i64("paused"));
  r.remove_on_leave = remove_on_leave != 0;
  r.backfilled = backfilled != 0;
  r.paused = paused != 0;
  BM_TRY(r.paused_reason, row.opt_text("paused_reason"));
  BM_TRY(r.last_run_at, row.opt_i64("last_run_at"));
  BM_TRY(r.last_sweep_at, row.opt_i64("last_sweep_at"));
  BM_TRY(r.written_count, row.i64("written_count"));
  BM_TRY(r.skipped_count, row.i64("skipped_count"));
  BM_TRY(r.created_at, row.i64("created_at"));
  BM_TRY(r.updated_at, row.i64("updated_at"));
  return r;
}

// Oldest rule first; rules with an equal created_at come in no fixed order. Columns are read by
// name, so SELECT * does not tie the reader to their order in the table.
Result<std::vector<ExportRule>> load_export_rules(store::Connection& conn) {
  BM_TRY(auto st, conn.cached("SELECT * FROM export_rules ORDER BY created_at"));
  return store::collect_rows(st, export_rule_from_row);
}

Result<ExportRule> export_rule_by_id(store::Connection& conn, std::string_view id) {
  BM_TRY(auto st, conn.cached("SELECT * FROM export_rules WHERE id=?1"));
  st.bind(1, id);
  BM_TRY(bool row, st.step());
  // A step without a row means the id is unknown, and the row reader must not run then.
  if (!row) return fail(AppError::not_found(fmt::format("export rule {}", id)));
  return export_rule_from_row(st);
}

// Inserts a rule or overwrites the one with the same id. Parameter 16, the current time, fills
// both timestamps on insert; on conflict only updated_at takes it and created_at stays. The
// timestamps, run times and counts held in r are not used.
Status upsert_export_rule(store::Connection& conn, const ExportRule& r) {
  BM_TRY(auto st, conn.cached(
                      "INSERT INTO export_rules(id,kind,name,scope_folder_id,scope_source_id,"
                      "scope_tag,dest_dir,name_template,formats,file_folder_id,file_tag,"
                      "remove_on_leave,backfilled,paused,paused_reason,created_at,updated_at)\n"
                      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?16)\n"
                      "ON CONFLICT(id) DO UPDATE SET kind=excluded.kind, name=excluded.name,\n"
                      "  scope_folder_id=excluded.scope_folder_id,"
                      " scope_source_id=excluded.scope_source_id, scope_tag=excluded.scope_tag,\n"
                      "  dest_dir=excluded.dest_dir, name_template=excluded.name_template,"
                      " formats=excluded.formats,\n"
                      "  file_folder_id=excluded.file_folder_id, file_tag=excluded.file_tag,\n"
                      "  remove_on_leave=excluded.remove_on_leave, backfilled=excluded.backfilled,\n"
                      "  paused=excluded.paused, paused_reason=excluded.paused_reason,"
                      " updated_at=excluded.updated_at"));
  // Values bind by position, so their order has to follow ?1 to ?16 in the statement.
  st.bind_all(r.id, kind_text(r.kind), r.name, r.scope.folder_id, r.scope.source_id, r.scope.tag,
              r.dest_dir, r.name_template, format_specs_json(r.formats), r.file_folder_id,
              r.file_tag, r.remove_on_leave, r.backfilled, r.paused, r.paused_reason,
              unix_millis_now());
  return st.run();
}

// The reason is overwritten on each call, so resuming a rule without one drops the old reason. An
// id that matches no row changes nothing.
Status pause_export_rule(store::Connection& conn, std::string_view id, bool paused,
                         const std::optional<std::string>& reason) {
  BM_TRY(auto st, conn.cached(
                      "UPDATE export_rules SET paused=?2, paused_reason=?3, updated_at=?4 WHERE id=?1"));
  st.bind_all(id, paused, reason, unix_millis_now());
  return st.run();
}

// The counts replace the stored ones and are not added up: a run that wrote 3 followed by one that
// wrote 0 leaves 0. last_sweep_at moves only when swept is true; otherwise the CASE keeps its old
// value.
Status record_rule_run(store::Connection& conn, std::string_view id, int64_t written,
                       int64_t skipped, bool swept) {
  BM_TRY(auto st, conn.cached(
                      "UPDATE export_rules\n"
                      "            SET last_run_at=?2,\n"
                      "                last_sweep_at=CASE WHEN ?3 THEN ?2 ELSE last_sweep_at END,\n"
                      "                written_count=?4, skipped_count=?5, updated_at=?2\n"
                      "          WHERE id=?1"));
  // The order follows the placeholders and not the parameter list: swept is ?3, ahead of both
  // counts. The time is bound once as ?2, so every timestamp set by a run is identical.
  st.bind_all(id, unix_millis_now(), swept, written, skipped);
  return st.run();
}

}  // namespace bm::export_
