// Seeding of the built-in sources, the split of the legacy folder source and
// the launch warm-up of the library list and the source list.
#include "store/launch_upkeep.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/ids.h"
#include "core/log.h"
#include "store/archive_db.h"
#include "store/folder_paths.h"
#include "store/settings_kv.h"
#include "store/text_trim.h"

namespace bm::store {

namespace {

// Prepares the sources and the first screen at launch. launch_warm_up takes the archive lock once,
// seeds the built-in sources, splits the legacy folder source, then reads the first library page
// and the source list and starts a watch on the tables behind them. The results go into
// LaunchCache, which hands each out once and drops both if the watch has counted a write. Sources
// come before the lists so that the lists already show them.
constexpr std::string_view kLegacyFolderId = "local-folder";

constexpr std::array<SourceKind, 9> kBuiltInSources = {
    SourceKind::Plaud,     SourceKind::HiDock,      SourceKind::HiDockUsb,
    SourceKind::ReMarkable, SourceKind::ReMarkableUsb, SourceKind::Inq,
    SourceKind::Recorder,  SourceKind::LocalFolder, SourceKind::Authored};

// The folder's own name when the last component is an ordinary name, else
// the path as written.
std::string folder_display_name(std::string_view path) {
  // "/data/Talks/" gives "Talks"; "/" leaves no components and a path ending in ".." has no
  // ordinary last name, so both are shown as written.
  auto parts = path_components(trim_trailing_slashes(path));
  if (!parts.empty() && parts.back().kind == PathComponent::Normal)
    return std::string(parts.back().name);
  return std::string(path);
}

// v must hold a string; callers test is_string first.
bool is_blank(const Json& v) { return trim_unicode_space(v.get_ref<const std::string&>()).empty(); }

Status seed_built_in_sources(Connection& conn, int64_t now) {
  for (SourceKind kind : kBuiltInSources) BM_TRY_STATUS(ensure_built_in_source(conn, kind, now));
  return {};
}

Status insert_folder_source(Connection& conn, const Source& legacy, const std::string& path,
                            int64_t now) {
  // The new source keeps the legacy row's other config keys, its enabled state and its cloud
  // choices, but covers a single folder. Its cursor starts as NULL.
  Json config = legacy.config;
  config.erase("paths");
  config["path"] = path;
  BM_TRY(auto st, conn.cached(
                      "INSERT INTO sources(id, kind, enabled, cursor, display_name, config, "
                      "cloud_transcribe, cloud_answer, cloud_narrate, created_at) "
                      "VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6, ?7, ?8, ?9)"));
  st.bind_all(folder_source_id(path), to_text(SourceKind::LocalFolder), legacy.enabled,
              folder_display_name(path), json_text(config), legacy.cloud_transcribe,
              legacy.cloud_answer, legacy.cloud_narrate, now);
  return st.run();
}

// Can run at every launch: once the split is done the legacy config names no folders, and the call
// ends at the empty check.
Status split_legacy_folder_source(Connection& conn, int64_t now) {
  auto legacy = get_source_uncounted(conn, kLegacyFolderId);
  if (!legacy) return {};  // nothing readable to split
  auto paths = folder_paths_from_config(legacy->config);
  if (paths.empty()) return {};

  int64_t created = 0;
  for (const auto& path : paths) {
    // A row that exists keeps its settings, so a split that stopped halfway can be taken up again.
    if (get_source_uncounted(conn, folder_source_id(path))) continue;  // split before
    BM_TRY_STATUS(insert_folder_source(conn, *legacy, path, now));
    ++created;
  }

  // Erasing both keys is what marks the split as done. It comes after the inserts, so a failed
  // insert leaves the folder list in place for the next launch.
  Json config = legacy->config;
  config.erase("path");
  config.erase("paths");
  BM_TRY_STATUS(set_source_config(conn, kLegacyFolderId, config));
  {
    // Turned off only once each folder has its own source, which took over the enabled state from
    // the copy read at the start.
    BM_TRY(auto st, conn.cached("UPDATE sources SET enabled = 0 WHERE id = ?1"));
    st.bind(1, kLegacyFolderId);
    BM_TRY_STATUS(st.run());
  }
  const std::string& name = legacy->display_name;
  // Only an empty name or one of these two is replaced; another name is kept.
  if (name.empty() || name == "Local folder" || name == "Folder")
    BM_TRY_STATUS(set_source_display_name(conn, kLegacyFolderId, "Dropped files"));

  bm::log::get("brindlemoor.store")
      ->info("split the folder source into one source per folder folders={}", created);
  return {};
}

}  // namespace

// total counts the documents that match, not the rows here, so it can be larger than the array.
Json library_page_to_json(const LibraryPage& page) {
  Json rows = Json::array();
  for (const auto& row : page.rows) rows.push_back(library_row_to_json(row));
  Json o = Json::object();
  o["rows"] = std::move(rows);
  o["total"] = page.total;
  o["offset"] = page.offset;
  return o;
}

// The three are set under one lock, so a reader never pairs lists with another fill's watch.
void LaunchCache::fill(LibraryPage page, std::vector<Source> sources,
                       std::shared_ptr<const TableWriteWatch> writes) {
  std::lock_guard lock(mu_);
  page_ = std::move(page);
  sources_ = std::move(sources);
  writes_ = std::move(writes);
}

// The caller must hold mu_. One write to a watched table drops both values, whichever of them it
// touched; without a watch nothing is dropped.
void LaunchCache::drop_if_stale() {
  if (writes_ && writes_->writes.load() != 0) {
    page_.reset();
    sources_.reset();
  }
}

std::optional<LibraryPage> LaunchCache::take_page() {
  std::lock_guard lock(mu_);
  drop_if_stale();
  // Leaves the cache empty, so a second call gets nothing; the source list is taken separately.
  return std::exchange(page_, std::nullopt);
}

std::optional<std::vector<Source>> LaunchCache::take_sources() {
  std::lock_guard lock(mu_);
  drop_if_stale();
  return std::exchange(sources_, std::nullopt);
}

// Trailing slashes are trimmed first, so "/a/b" and "/a/b/" share an id. The id is stored in the
// sources table: a change to the trimming, the hash or the 16 digits would stop existing rows from
// being found.
std::string folder_source_id(std::string_view path) {
  return "local-folder:" + sha256_hex(trim_trailing_slashes(path)).substr(0, 16);
}

// Reads both the single "path" and the list "paths", skipping entries that are blank or not
// strings; a config that is no object gives an empty list. With "/b/" as path and "/a", "/b" as
// paths the result is "/a", "/b/".
std::vector<std::string> folder_paths_from_config(const Json& config) {
  std::vector<std::string> out;
  if (!config.is_object()) return out;
  if (auto path = config.find("path"); path != config.end() && path->is_string() && !is_blank(*path))
    out.push_back(path->get<std::string>());
  auto paths = config.find("paths");
  if (paths == config.end() || !paths->is_array()) return out;
  for (const auto& p : *paths)
    if (p.is_string() && !is_blank(p)) out.push_back(p.get<std::string>());
  if (out.size() <= 1) return out;

  // Path order, then one entry per folder: the stable sort keeps equal paths
  // in config order, so the earliest of them survives.
  std::vector<std::pair<std::vector<PathComponent>, size_t>> keyed;
  keyed.reserve(out.size());
  // The components are views into the strings of out, so out must not change from here on.
  for (size_t i = 0; i < out.size(); ++i) keyed.emplace_back(path_components(out[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> unique;
  const std::vector<PathComponent>* kept = nullptr;
  for (const auto& [components, index] : keyed) {
    // Equal paths are neighbours after the sort, so comparing with the last one kept is enough.
    // kept points into keyed, which the loop leaves alone.
    if (kept && *kept == components) continue;
    // Copied, not moved: moving a string out could leave the views in keyed dangling.
    unique.push_back(out[index]);
    kept = &components;
  }
  return unique;
}

// The kind's text serves as the id, so a second call meets the existing row and ignores the
// insert, leaving its name and enabled state as they are. New rows start disabled.
Status ensure_built_in_source(Connection& conn, SourceKind kind, int64_t now) {
  BM_TRY(auto st, conn.cached(
                      "INSERT OR IGNORE INTO sources(id, kind, enabled, display_name, created_at) "
                      "VALUES (?1, ?2, 0, ?3, ?4)"));
  st.bind_all(to_text(kind), to_text(kind), default_display_name(kind), now);
  return st.run();
}

Status upkeep_sources(Connection& conn) {
  int64_t now = unix_millis_now();
  BM_TRY_STATUS(seed_built_in_sources(conn, now));
  return split_legacy_folder_source(conn, now);
}

Status launch_warm_up(ArchiveDb& db, LaunchCache& cache) {
  LibraryPage page;
  std::vector<Source> sources;
  std::shared_ptr<const TableWriteWatch> writes;
  {
    auto conn = db.lock();
    // Done before the watch starts, so its own writes to sources do not make the cached lists
    // stale.
    BM_TRY_STATUS(upkeep_sources(*conn));
    LibraryFilter filter;
    BM_TRY(page.rows, list_documents(*conn, filter, LibrarySort::CapturedDesc, false,
                                     kLaunchPageSize, 0));
    BM_TRY(sources, list_source_rows(*conn));
    // Uses the same filter as the page, so total is the full count for the list whose first rows
    // were just read.
    BM_TRY(page.total, count_documents_where(*conn, filter));
    BM_TRY_STATUS(meta_set_i64(*conn, "doc_count", page.total));
    // Counted from this same hold of the lock, so no write slips in between.
    // Every table a row of either value is read from: a note's title, state
    // and trash mark, its source's kind, its tags, the lines its preview is
    // made of, and the locations that count a note under a watched folder.
    writes = conn->watch_table_writes(
        {"documents", "sources", "document_tags", "segments", "document_locations"});
  }
  // Reached only when each step succeeded, so a failure leaves the cache as it was. The archive
  // lock is already released, so it is not held while the cache's own lock is taken.
  cache.fill(std::move(page), std::move(sources), std::move(writes));
  return {};
}

}  // namespace bm::store
