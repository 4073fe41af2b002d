// Rows of `sources`: reading with live counts, names, configuration, and the
// on/off switch with its family rule, failure reset and sync-job purge.
#include "store/sources.h"

#include <fmt/format.h>

#include "core/log.h"
#include "store/archive_db.h"
#include "store/row_reader.h"
#include "store/text_trim.h"

namespace bm::store {

namespace {

constexpr const char* kSyncStatusTexts[] = {"never", "ok", "running", "failed"};

// Stored configuration: one JSON value and only white space after it; a
// repeated key keeps its last value. Anything else reads as {}.
Json parse_config(std::string_view text) {
  JsonReadOptions options;
  options.all_duplicates_keep_last = true;
  auto v = parse_json_strict(text, options);
  return v ? std::move(*v) : Json::object();
}

std::string count_query(std::string_view tail) {
  return fmt::format("SELECT s.*, ({}) AS n FROM sources s{}", live_document_count_sql(), tail);
}

}  // namespace

std::string_view to_text(SyncStatus v) { return kSyncStatusTexts[static_cast<size_t>(v)]; }

SyncStatus sync_status_from_text(std::string_view text) {
  if (text == "ok") return SyncStatus::Ok;
  if (text == "running") return SyncStatus::Running;
  if (text == "failed") return SyncStatus::Failed;
  return SyncStatus::Never;
}

Json source_to_json(const Source& s) {
  Json o = Json::object();
  o["id"] = s.id;
  serialize_source_kind_field(o, "kind", s.kind);
  o["enabled"] = s.enabled;
  o["cursor"] = json_opt(s.cursor);
  o["lastSyncAt"] = json_opt(s.last_sync_at);
  o["displayName"] = s.display_name;
  o["config"] = s.config;
  o["cloudTranscribe"] = s.cloud_transcribe;
  o["cloudAnswer"] = s.cloud_answer;
  o["cloudNarrate"] = s.cloud_narrate;
  o["ownServerAnswer"] = s.own_server_answer;
  o["ownServerTranscribe"] = s.own_server_transcribe;
  o["ownServerEmbed"] = s.own_server_embed;
  o["cloudEmbed"] = s.cloud_embed;
  o["syncStatus"] = std::string(to_text(s.sync_status));
  o["lastError"] = json_opt(s.last_error);
  o["documentCount"] = s.document_count;
  return o;
}

std::optional<std::string_view> device_family(SourceKind kind) {
  switch (kind) {
    case SourceKind::Plaud:
      return "plaud";
    case SourceKind::HiDock:
    case SourceKind::HiDockUsb:
      return "hidock";
    case SourceKind::ReMarkable:
    case SourceKind::ReMarkableUsb:
      return "remarkable";
    case SourceKind::Inq:
      return "inq";
    case SourceKind::LocalFolder:
      return std::nullopt;
    case SourceKind::Recorder:
      return "recorder";
    case SourceKind::Authored:
      return "authored";
    case SourceKind::Sample:
      return "sample";
  }
  return std::nullopt;
}

std::string_view default_display_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::Plaud:
      return "Plaud";
    case SourceKind::HiDock:
      return "HiDock";
    case SourceKind::HiDockUsb:
      return "HiDock over USB";
    case SourceKind::ReMarkable:
      return "reMarkable";
    case SourceKind::ReMarkableUsb:
      return "reMarkable over USB";
    case SourceKind::Inq:
      return "inq";
    case SourceKind::LocalFolder:
      return "Folder";
    case SourceKind::Recorder:
      return "Recorder";
    case SourceKind::Authored:
      return "Authored";
    case SourceKind::Sample:
      return "Sample notes";
  }
  return "Folder";
}

namespace {

// The folder path of a watched-folder source `s`; NULL for any other source
// and for a configuration that is not valid JSON or has no path. json_extract
// is only reached for valid JSON, whatever order SQLite picks.
std::string folder_path_sql(std::string_view s) {
  return fmt::format(
      "CASE WHEN {0}.kind = 'local-folder' AND json_valid({0}.config) THEN json_extract({0}.config, "
      "'$.path') END",
      s);
}

}  // namespace

std::string folder_covers_location_sql(std::string_view s, std::string_view l) {
  std::string path = folder_path_sql(s);
  return fmt::format(
      "{0}.kind = 'local-folder' AND ({2}) IS NOT NULL AND "
      "substr({1}.path, 1, length(rtrim({2}, '/')) + 1) = rtrim({2}, '/') || '/'",
      s, l, path);
}

std::string live_document_count_sql() {
  // Two arms rather than one condition with OR, which reads every document
  // once per source (and every location once per document): the source's
  // live documents, from the counts the archive keeps per source, plus, for
  // a watched folder, the live documents of other sources found under its
  // folder.
  return "COALESCE((SELECT c.live FROM source_note_counts c WHERE c.source_id = s.id), 0) + " +
         live_documents_found_in_folder_sql();
}

std::string live_documents_found_in_folder_sql() {
  // Read owner by owner from the locations' index by owner
  // and path: paths under a folder F/ lie between F/ and F0 in byte order
  // ("0" follows "/"), so each owner is one range of the index holding just
  // its notes' files under F, and the folder's own files, however many, are
  // never read. The prefix test itself still decides. CROSS JOIN keeps the
  // sources outside.
  std::string path = folder_path_sql("s");
  std::string range = fmt::format("l.path >= rtrim({0}, '/') || '/' AND l.path < rtrim({0}, '/') || '0'", path);
  return fmt::format(
      "CASE WHEN ({0}) IS NULL THEN 0"
      " ELSE (SELECT count(DISTINCT l.doc_id) FROM sources o CROSS JOIN document_locations l"
      " INDEXED BY ix_doc_locations_owner CROSS JOIN documents d"
      " WHERE o.id IS NOT s.id AND l.owner_id = o.id AND {1} AND {2}"
      " AND d.id = l.doc_id AND +d.deleted_at IS NULL) END",
      path, range, folder_covers_location_sql("s", "l"));
}

Result<Source> source_from_row(const Statement& st) {
  RowReader r(st);
  Source s;
  BM_TRY(s.id, r.text("id"));
  BM_TRY(auto kind, r.text("kind"));
  s.kind = parse_source_kind(kind).value_or(SourceKind::LocalFolder);
  BM_TRY(auto enabled, r.i64("enabled"));
  s.enabled = enabled != 0;
  BM_TRY(s.cursor, r.opt_text("cursor"));
  BM_TRY(s.last_sync_at, r.opt_i64("last_sync_at"));
  BM_TRY(s.display_name, r.text("display_name"));
  BM_TRY(auto config, r.text("config"));
  s.config = parse_config(config);
  struct Switch {
    const char* column;
    bool Source::*field;
  };
  static constexpr Switch kSwitches[] = {
      {"cloud_transcribe", &Source::cloud_transcribe},
      {"cloud_answer", &Source::cloud_answer},
      {"cloud_narrate", &Source::cloud_narrate},
      {"own_server_answer", &Source::own_server_answer},
      {"own_server_transcribe", &Source::own_server_transcribe},
      {"own_server_embed", &Source::own_server_embed},
      {"cloud_embed", &Source::cloud_embed},
  };
  for (const auto& sw : kSwitches) {
    BM_TRY(auto v, r.i64(sw.column));
    s.*sw.field = v != 0;
  }
  BM_TRY(auto status, r.text("sync_status"));
  s.sync_status = sync_status_from_text(status);
  BM_TRY(s.last_error, r.opt_text("last_error"));
  if (r.has("n")) {
    BM_TRY(s.document_count, r.i64("n"));
  }
  return s;
}

Result<std::vector<Source>> list_source_rows(Connection& conn) {
  BM_TRY(auto st, conn.cached(count_query(" ORDER BY s.kind")));
  return collect_rows(st, source_from_row);
}

namespace {

// One row by id; only a failure to prepare is Db, anything else NotFound.
Result<Source> source_by_id(Connection& conn, std::string_view sql, std::string_view id) {
  BM_TRY(auto st, conn.cached(sql));
  auto not_found = [&] { return fail(AppError::not_found(fmt::format("source {}", id))); };
  st.bind(1, id);
  auto row = st.step();
  if (!row || !*row) return not_found();
  auto s = source_from_row(st);
  if (!s) return not_found();
  return s;
}

}  // namespace

Result<Source> get_source(Connection& conn, std::string_view id) {
  static const std::string sql = count_query(" WHERE s.id = ?1");
  return source_by_id(conn, sql, id);
}

Result<Source> get_source_uncounted(Connection& conn, std::string_view id) {
  return source_by_id(conn, "SELECT s.*, 0 AS n FROM sources s WHERE s.id = ?1", id);
}

Result<std::vector<Source>> list_sources_uncounted(Connection& conn) {
  BM_TRY(auto st, conn.cached("SELECT s.*, 0 AS n FROM sources s ORDER BY s.kind"));
  return collect_rows(st, source_from_row);
}

Result<std::vector<Source>> sources_of_kind(Connection& conn, SourceKind kind) {
  BM_TRY(auto st, conn.cached("SELECT s.*, 0 AS n FROM sources s WHERE s.kind = ?1 ORDER BY s.id"));
  st.bind(1, to_text(kind));
  return collect_rows(st, source_from_row);
}

Status set_source_config(Connection& conn, std::string_view id, const Json& config) {
  BM_TRY(auto st, conn.cached("UPDATE sources SET config = ?2 WHERE id = ?1"));
  st.bind(1, id).bind(2, json_text(config));
  return st.run();
}

Status set_source_display_name(Connection& conn, std::string_view id, std::string_view name) {
  BM_TRY(auto source, get_source_uncounted(conn, id));
  std::string_view trimmed = trim_unicode_space(name);
  std::string_view stored = trimmed.empty() ? default_display_name(source.kind) : trimmed;
  BM_TRY(auto st, conn.cached("UPDATE sources SET display_name = ?2 WHERE id = ?1"));
  st.bind(1, id).bind(2, stored);
  return st.run();
}

Status update_cloud_consent(Connection& conn, std::string_view id, bool cloud_transcribe,
                            bool cloud_answer, bool cloud_narrate) {
  BM_TRY(auto st, conn.cached(
                      "UPDATE sources SET cloud_transcribe = ?2, cloud_answer = ?3, cloud_narrate = ?4\n"
                      "          WHERE id = ?1"));
  st.bind_all(id, cloud_transcribe, cloud_answer, cloud_narrate);
  return st.run();
}

Status set_source_enabled(Connection& conn, std::string_view id, bool enabled) {
  {
    BM_TRY(auto st, conn.cached("UPDATE sources SET enabled = ?2 WHERE id = ?1"));
    st.bind(1, id).bind(2, enabled ? int64_t{1} : int64_t{0});
    BM_TRY_STATUS(st.run());
  }
  if (enabled) {
    BM_TRY(auto source, get_source_uncounted(conn, id));
    if (auto family = device_family(source.kind)) {
      std::vector<std::string> rivals;
      {
        BM_TRY(auto st, conn.cached("SELECT id, kind FROM sources WHERE id != ?1"));
        st.bind(1, id);
        while (true) {
          BM_TRY(bool row, st.step());
          if (!row) break;
          // A kind text that names no kind never joins a family.
          auto kind = parse_source_kind(st.col_text(1));
          if (kind && device_family(*kind) == family) rivals.push_back(st.col_text(0));
        }
      }
      auto log = bm::log::get("brindlemoor.store");
      for (const auto& rival : rivals) {
        BM_TRY(auto st, conn.cached("UPDATE sources SET enabled = 0 WHERE id = ?1"));
        st.bind(1, rival);
        BM_TRY_STATUS(st.run());
        log->info("one way in at a time turned_off={} for_device={}", rival, *family);
      }
    }
  }
  BM_TRY_STATUS(clear_disabled_source_failures(conn));
  return purge_sync_jobs_of_disabled_sources(conn);
}

Status purge_sync_jobs_of_disabled_sources(Connection& conn) {
  BM_TRY(auto st, conn.cached(
                      "DELETE FROM jobs WHERE state IN ('queued', 'failed') AND kind = 'sync' "
                      "AND source_id IN (SELECT id FROM sources WHERE enabled = 0)"));
  return st.run();
}

namespace {

// ?1 the source (NULL for all), ?2 whether only switched-off ones count.
Status clear_failures(Connection& conn, std::optional<std::string_view> source_id, bool only_disabled) {
  BM_TRY(auto st, conn.cached(
                      "UPDATE sources SET sync_status = CASE WHEN last_sync_at IS NULL "
                      "THEN 'never' ELSE 'ok' END, last_error = NULL "
                      "WHERE (?2 = 0 OR enabled = 0) AND sync_status = 'failed' AND (?1 IS NULL OR id = ?1)"));
  st.bind_all(source_id, only_disabled ? 1 : 0);
  return st.run();
}

}  // namespace

Status clear_disabled_source_failures(Connection& conn, std::optional<std::string_view> source_id) {
  return clear_failures(conn, source_id, true);
}

Status clear_source_failure(Connection& conn, std::string_view source_id) {
  return clear_failures(conn, source_id, false);
}

}  // namespace bm::store
