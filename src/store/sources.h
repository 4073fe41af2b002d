// The sources repository: one row of `sources` per way into the archive, read
// with its live document count, renamed, reconfigured and switched on or off
// with the "one way in at a time" rule per device family.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/records.h"

namespace bm::store {

class Connection;
class Statement;

enum class SyncStatus { Never, Ok, Running, Failed };
std::string_view to_text(SyncStatus v);
// "ok", "running" and "failed" name their value; any other text reads as never.
SyncStatus sync_status_from_text(std::string_view text);

struct Source {
  std::string id;
  SourceKind kind = SourceKind::LocalFolder;
  bool enabled = false;
  std::optional<std::string> cursor;
  std::optional<int64_t> last_sync_at;
  std::string display_name;
  Json config = Json::object();
  // The seven sending permissions, all off unless the user switched them on.
  bool cloud_transcribe = false;
  bool cloud_answer = false;
  bool cloud_narrate = false;
  bool own_server_answer = false;
  bool own_server_transcribe = false;
  bool own_server_embed = false;
  bool cloud_embed = false;
  SyncStatus sync_status = SyncStatus::Never;
  std::optional<std::string> last_error;
  int64_t document_count = 0;
  bool operator==(const Source&) const = default;
};

// Whether the source counts as part of the archive: switched on, or still
// holding a live document.
inline bool enabled_or_holding_notes(const Source& s) { return s.enabled || s.document_count > 0; }

// The object the sources list sends to the front end, keys in field order.
Json source_to_json(const Source& s);

// The family whose sources take turns ("hidock" for both HiDock kinds);
// none for watched folders, which are exempt.
std::optional<std::string_view> device_family(SourceKind kind);
std::string_view default_display_name(SourceKind kind);

// SQL over a source alias and a `document_locations` alias: true when the
// source is a watched folder whose configured path (trailing "/" removed,
// one "/" appended) begins the location's path.
std::string folder_covers_location_sql(std::string_view source_alias,
                                       std::string_view location_alias);
// SQL over `s`: the number of live documents that belong to the source or
// lie on disk under the source's folder (each document once).
std::string live_document_count_sql();
// SQL over `s`: the live documents of other sources that lie on disk under
// the source's folder (0 unless it is a watched folder), each once.
std::string live_documents_found_in_folder_sql();

// Reads the current row of a statement whose columns include the `sources`
// columns (by name) and, when present, the count `n`.
Result<Source> source_from_row(const Statement& st);

// Every source with its live document count, ordered by kind text.
Result<std::vector<Source>> list_source_rows(Connection& conn);
// One source with its count; a missing or unreadable row is NotFound
// "source {id}".
Result<Source> get_source(Connection& conn, std::string_view id);
// The same row with a count of 0, on its key alone: for readers of the
// switches, the name or the config (the count also reads the counts kept
// per source and, for a watched folder, the other sources' files under it).
Result<Source> get_source_uncounted(Connection& conn, std::string_view id);
// Every source, ordered by kind text, with a count of 0: for readers of the
// switches alone, since counting reads every document.
Result<std::vector<Source>> list_sources_uncounted(Connection& conn);
// Every source of one kind, ordered by id, with a count of 0.
Result<std::vector<Source>> sources_of_kind(Connection& conn, SourceKind kind);
Status set_source_config(Connection& conn, std::string_view id, const Json& config);
// Stores the name trimmed of white space, or the kind's default name when
// nothing is left.
Status set_source_display_name(Connection& conn, std::string_view id, std::string_view name);
// Switches a source; switching one on switches off the other sources of its
// device family. Then clears the failures of switched-off sources and purges
// their waiting sync jobs.
Status set_source_enabled(Connection& conn, std::string_view id, bool enabled);
// Writes the three cloud sending permissions of one source (transcription,
// answering, narration) in one statement; the others stay. An id without a
// row changes nothing.
Status update_cloud_consent(Connection& conn, std::string_view id, bool cloud_transcribe,
                            bool cloud_answer, bool cloud_narrate);
// Deletes the queued and failed sync jobs of every switched-off source.
Status purge_sync_jobs_of_disabled_sources(Connection& conn);
// For every switched-off source (or only the given one) whose sync failed:
// status back to "never" (no successful sync yet) or "ok", and no error.
Status clear_disabled_source_failures(Connection& conn,
                                      std::optional<std::string_view> source_id = std::nullopt);
// The same for one source, switched on or off.
Status clear_source_failure(Connection& conn, std::string_view source_id);

}  // namespace bm::store
