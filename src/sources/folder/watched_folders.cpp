// Watched folders and where notes were found on disk.
#include "sources/folder/watched_folders.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/utf8.h"
#include "ingest/ingest_job.h"
#include "store/document_detail.h"
#include "store/folder_paths.h"
#include "store/launch_upkeep.h"
#include "store/sources.h"

namespace bm::settings {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.settings"); }

// A root as a prefix: trailing "/" removed, one appended ("/" stays "/").
std::string root_prefix(std::string_view root) { return std::string(store::trim_trailing_slashes(root)) + "/"; }

// Follows links. The error-code overload does not throw, so a path that is missing or cannot be
// examined simply reads as no folder.
bool is_directory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

Status insert_folder_source(store::Connection& conn, const std::string& id, const std::string& path) {
  // The last part of the path becomes the shown name: "/data/Talks" gives "Talks". The root "/"
  // has no last part, so there the whole path is the name.
  std::string name = fs::path(path).filename().string();
  if (name.empty() || !utf8_valid(name)) name = path;
  Json config = Json::object();
  config["path"] = path;
  BM_TRY(auto st, conn.cached(
                      "INSERT INTO sources(id, kind, enabled, display_name, config, created_at)\n"
                      "             VALUES(?1, ?2, 1, ?3, ?4, ?5)"));
  // A clock set before 1970 would give a negative time; 0 is stored instead.
  st.bind_all(id, store::to_text(store::SourceKind::LocalFolder), name, json_text(config),
              std::max<int64_t>(unix_millis_now(), 0));
  return st.run();
}

// The folder's canonical path (links, "." and ".." resolved), or the path as
// given when that cannot be had.
std::string canonical_or_given(const std::string& given) {
  std::error_code ec;
  fs::path canonical = fs::canonical(given, ec);
  return ec ? given : canonical.string();
}

}  // namespace

// Checks the disk first and the archive after, so the lock is not held while a slow disk answers.
// The id is derived from the canonical path, which is why a second call for the same folder finds
// the existing row rather than adding another.
Result<std::string> ensure_folder_source(store::ArchiveDb& db, std::string_view path) {
  BM_TRY_STATUS(refuse_control_path(path, "it cannot be watched"));
  const std::string given(path);
  if (!is_directory(given)) return fail(AppError::not_found(fmt::format("no such folder: {}", given)));
  const std::string real = canonical_or_given(given);
  // The path is stored and shown as text; a name that is not UTF-8 would be
  // stored changed and never found on disk again.
  if (!utf8_valid(real))
    return fail(AppError::msg(fmt::format(
        "The folder {} has a name that is not valid UTF-8 text, so it cannot be watched. Rename it and add it "
        "again.",
        utf8_replacing_invalid(real))));
  const std::string& folder = real;

  auto lock = db.lock();
  const std::string id = store::folder_source_id(folder);
  auto existing = store::get_source(*lock, id);
  if (!existing) {
    BM_TRY_STATUS(insert_folder_source(*lock, id, folder));
    return id;
  }
  // One transaction for the flag and the cursor. If the flag were saved alone, a repeated call
  // would see the source already enabled and never clear the old cursor.
  BM_TRY(auto tx, lock->begin());
  // Read before the flag is set: the old value of enabled decides below whether the cursor is
  // cleared. A source that was already on keeps its place.
  BM_TRY(auto source, store::get_source(*lock, id));
  BM_TRY_STATUS(store::set_source_enabled(*lock, id, true));
  // A paused folder may have changed while nobody looked: read it whole again.
  if (!source.enabled) BM_TRY_STATUS(ingest::save_source_cursor(*lock, id, std::nullopt));
  BM_TRY_STATUS(tx.commit());
  return id;
}

Result<int64_t> forget_under(store::Connection& conn, std::string_view root,
                             std::span<const std::string> other_roots) {
  // The closing slash keeps the match to whole path components: "/a/b/" covers "/a/b/x" but not
  // "/a/bc/x".
  const std::string prefix = root_prefix(root);
  std::vector<std::string> candidates;
  {
    // Comparing a substr takes "%" and "_" in folder names literally, which LIKE would not.
    BM_TRY(auto st, conn.cached("SELECT path FROM document_locations WHERE substr(path, 1, ?2) = ?1"));
    // SQLite's substr counts characters in text, not bytes, so the length must too: "/é/" is 3
    // characters but 4 bytes, and a length of 4 would never match the prefix.
    st.bind_all(prefix, static_cast<int64_t>(utf8_char_count(prefix)));
    // The paths are collected before anything is deleted, so the table does not change under the
    // running SELECT.
    while (true) {
      BM_TRY(bool row, st.step());
      if (!row) break;
      candidates.push_back(st.col_text(0));
    }
  }
  std::vector<std::string> others;
  others.reserve(other_roots.size());
  for (const auto& o : other_roots) others.push_back(root_prefix(o));
  int64_t removed = 0;
  for (const auto& candidate : candidates) {
    // Another watched folder still covers it: the sighting is still true.
    if (std::any_of(others.begin(), others.end(),
                    [&](const std::string& o) { return std::string_view(candidate).starts_with(o); }))
      continue;
    BM_TRY(auto st, conn.cached("DELETE FROM document_locations WHERE path = ?1"));
    st.bind(1, candidate);
    BM_TRY_STATUS(st.run());
    // Counts rows, not paths. A path listed twice is still counted right: the first DELETE takes
    // all its rows and the second finds none.
    removed += conn.changes();
  }
  return removed;
}

// With home "/home/ann/", "/home/ann/x" becomes "~/x", while "/home/anna" stays as it is because
// the character after the prefix is not a slash.
std::string home_display_path(std::string_view path, std::string_view home) {
  std::string_view trimmed = store::trim_trailing_slashes(home);
  if (trimmed.empty()) return std::string(path);
  if (path == trimmed) return "~";
  // The size test comes first: it keeps the index below inside the path.
  if (path.size() > trimmed.size() && path.starts_with(trimmed) && path[trimmed.size()] == '/')
    return "~/" + std::string(path.substr(trimmed.size() + 1));
  return std::string(path);
}

std::string home_from_env() {
  const char* home = std::getenv("HOME");
  if (!home || !utf8_valid(home)) return {};
  return home;
}

// ensure_folder_source has let go of the archive lock by the time it returns, so the sync is
// queued without it. If queuing fails, the error is returned but the folder stays watched.
Result<std::string> import_folder(ingest::SourceRegistry& registry, std::string_view path) {
  BM_TRY(auto id, ensure_folder_source(registry.db(), path));
  return ingest::enqueue_source_sync(registry, id);
}

Result<Json> import_folders_list(store::ArchiveDb& db, bool include_paused, std::string_view home) {
  std::vector<store::FolderRoot> roots;
  {
    // The lock covers only the query; the checks of each folder on disk come after it is released.
    auto lock = db.read();
    if (include_paused) {
      BM_TRY(roots, store::folder_source_roots(*lock));
    } else {
      BM_TRY(roots, store::watched_folder_roots(*lock));
    }
  }
  Json out = Json::array();
  for (const auto& root : roots) {
    Json row = Json::object();
    row["path"] = root.path;
    row["displayPath"] = home_display_path(root.path, home);
    // Checked anew on each call, so a folder that was removed or unmounted is still listed, with
    // present false.
    row["present"] = is_directory(root.path);
    out.push_back(std::move(row));
  }
  return out;
}

Result<Json> document_locations(store::ArchiveDb& db, std::string_view doc_id, std::string_view home) {
  std::vector<store::FolderRoot> roots;
  std::vector<store::DocumentLocationRow> rows;
  {
    // Roots and sightings are read under one hold of the lock, so the two lists belong together.
    // The roots include paused folders, so a sighting can name a folder that is no longer watched.
    auto lock = db.read();
    BM_TRY(roots, store::folder_source_roots(*lock));
    BM_TRY(rows, store::document_location_rows(*lock, doc_id));
  }
  Json out = Json::array();
  for (const auto& location : rows) {
    Json folders = Json::array();
    for (const auto& source : store::sources_covering_path(roots, location.path))
      folders.push_back(source.display_name);
    Json row = Json::object();
    row["path"] = location.path;
    row["displayPath"] = home_display_path(location_shown(location.path), home);
    row["folders"] = std::move(folders);
    // The file itself, whatever bytes its name has; never the text shown.
    row["present"] = is_regular_file(location_path(location.path));
    out.push_back(std::move(row));
  }
  return out;
}

Status import_folder_forget(store::ArchiveDb& db, std::string_view given) {
  BM_TRY_STATUS(refuse_control_path(given, "no folder was paused"));
  // Found by its canonical path, as import_folder made it, so a path through
  // a link finds it too; a folder that is gone is looked up as given.
  const std::string real = canonical_or_given(std::string(given));
  const std::string_view path = real;
  auto lock = db.lock();
  const std::string id = store::folder_source_id(path);
  auto source = store::get_source(*lock, id);
  // An unknown or already paused folder counts as success, so calling this twice is harmless.
  if (!source || !source->enabled) return {};
  BM_TRY(auto roots, store::watched_folder_roots(*lock));
  // Only folders still watched protect sightings. With "/m" and "/m/talks" both watched,
  // forgetting "/m" keeps what was seen under "/m/talks"; were "/m/talks" paused, those rows would
  // go too.
  std::vector<std::string> others;
  for (const auto& root : roots)
    if (root.source.id != id) others.push_back(root.path);
  BM_TRY(auto tx, lock->begin());
  // A failure here is logged and not returned: pausing the folder matters more than clearing its
  // sightings, so the steps below still run.
  if (auto forgotten = forget_under(*lock, path, others); forgotten) {
    logger()->info("stopped watching a folder root={} sightings={}", path, *forgotten);
  } else {
    logger()->warn("could not forget where this folder's files were; the notes are fine error={} root={}",
                   forgotten.error().message(), path);
  }
  // Inside the same transaction as the deletions: if this fails, the function returns before the
  // commit.
  BM_TRY_STATUS(store::set_source_enabled(*lock, id, false));
  return tx.commit();
}

}  // namespace bm::settings
