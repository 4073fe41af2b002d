// Storage figures, the backup flag and media addresses. The walks use lstat
// through openat/fstatat so a link in the media folder is counted as itself
// and nothing outside the folder is ever visited.
#include "settings/storage_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/utf8.h"
#include "store/backup_exclusion.h"
#include "store/launch_upkeep.h"
#include "store/media_store.h"
#include "store/settings_store.h"

namespace bm::settings {

namespace fs = std::filesystem;

namespace {

// Measures what the archive takes on disk, keeps the backup setting in step with the exclusion
// flag on the data folder, and turns a media file's hash and extension into a file URL. The
// figures come from walking folders and from row counts, and only the counts need the archive
// lock. Path comparison and URL building share one helper that splits a path into its named parts.
Result<int64_t> count_rows(store::Connection& conn, const char* sql) {
  BM_TRY(auto n, conn.query_i64(sql));
  return n.value_or(0);
}

// Drops the root and the empty part a trailing slash leaves, so "/a/b/" and "/a/b" both give {a,
// b}. The split is purely textual: links and ".." are not resolved.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p)
    if (!part.empty() && part != "/") out.push_back(part.string());
  return out;
}

// A file name may hold bytes that are not UTF-8, which JSON text cannot carry. The result is for
// display and may differ from the real path.
std::string path_text(const fs::path& p) { return utf8_replacing_invalid(p.native()); }

}  // namespace

Json storage_stats_to_json(const StorageStats& s) {
  Json o = Json::object();
  o["dbBytes"] = s.db_bytes;
  o["mediaBytes"] = s.media_bytes;
  o["modelBytes"] = s.model_bytes;
  o["documentCount"] = s.document_count;
  o["segmentCount"] = s.segment_count;
  o["chunkCount"] = s.chunk_count;
  o["mediaPath"] = s.media_path;
  o["dbPath"] = s.db_path;
  o["timeMachineExcluded"] = s.time_machine_excluded;
  o["archiveIsDefault"] = s.archive_is_default;
  return o;
}

// Adds to `total` without resetting it, so the caller supplies the starting value. A folder that
// may not be listed or cannot be opened adds nothing and raises no error, which makes the sum a
// lower bound.
void directory_size(const fs::path& folder, int64_t& total, const CanList& can_list) {
  if (can_list && !can_list(folder)) return;
  // O_NOFOLLOW also covers a subfolder replaced by a link after fstatat reported it as a folder:
  // the open fails instead of following it.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  // fdopendir takes over `fd` only on success; after a failure it must still be closed here.
  if (!dir) {
    ::close(fd);
    return;
  }
  std::vector<fs::path> subfolders;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry deleted since readdir returned it fails here and is skipped.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) subfolders.push_back(folder / e->d_name);
    else total += static_cast<int64_t>(st.st_size);
  }
  ::closedir(dir);  // closes fd as well
  // Recursing after closing keeps one descriptor open per level at most.
  for (const auto& sub : subfolders) directory_size(sub, total, can_list);
}

// Resolves the folder with and without `brindlemoor_home` and compares the two, so an override
// naming the usual folder still counts as default. When either cannot be resolved the answer is
// true.
bool data_dir_is_default(const store::DataDirEnv& env) {
  auto in_use = store::data_dir_path(env);
  store::DataDirEnv home_only = env;
  home_only.brindlemoor_home.reset();
  auto from_home = store::data_dir_path(home_only);
  if (!in_use || !from_home) return true;
  return components(*in_use) == components(*from_home);
}

Result<StorageStats> storage_stats(store::ArchiveDb& db, const StoragePlaces& places) {
  StorageStats out;
  fs::path db_path = places.data_dir / "archive.sqlite";
  // The write-ahead log can hold megabytes not yet copied back into the main
  // file; the archive takes all three files' room.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // The suffix is appended to the text, since joining with "/" would look for a file inside
    // archive.sqlite. A file that is missing adds 0.
    const fs::path file = db_path.string() + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) out.db_bytes += static_cast<int64_t>(st.st_size);
  }
  directory_size(places.media_folder, out.media_bytes, places.can_list);
  // Unlike an unreadable folder in a walk, a failure here ends the whole command.
  BM_TRY_STATUS(store::ensure_private_dir(places.models_folder));
  directory_size(places.models_folder, out.model_bytes, places.can_list);
  {
    // Taken after the walks, so slow disk reads do not keep other users of the archive waiting.
    auto lock = db.lock();
    BM_TRY(out.document_count, store::count_documents_where(*lock, store::LibraryFilter{}));
    BM_TRY(out.segment_count, count_rows(*lock, "SELECT count(*) FROM segments"));
    BM_TRY(out.chunk_count, count_rows(*lock, "SELECT count(*) FROM chunks"));
  }
  out.media_path = path_text(places.media_folder);
  out.db_path = path_text(db_path);
  BM_TRY(out.time_machine_excluded, store::read_backup_exclusion(places.data_dir));
  out.archive_is_default = data_dir_is_default(places.env);
  return out;
}

Result<bool> set_time_machine_excluded(store::ArchiveDb& db, const fs::path& data_dir, bool excluded) {
  // The lock covers the system calls too, so two calls and a settings_set
  // cannot interleave their writes of the record.
  auto lock = db.lock();
  BM_TRY(store::Settings s, store::load_settings(*lock));
  // The flag is changed before the record, so a refusal here leaves the settings as they were.
  BM_TRY_STATUS(store::set_backup_exclusion_at(data_dir, excluded));
  // The record and the answer follow what is read back, not what was asked for. The setting has
  // the opposite sense: excluded true is stored as time_machine_backup false.
  BM_TRY(bool now_excluded, store::read_backup_exclusion(data_dir));
  s.time_machine_backup = !now_excluded;
  BM_TRY_STATUS(store::save_settings(*lock, s));
  return now_excluded;
}

std::string file_url(const fs::path& absolute) {
  static constexpr std::string_view kEscaped = " \"#%/<>?\\`{}";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  bool any = false;
  for (const auto& c : components(absolute)) {
    any = true;
    out += '/';
    // Bytes are taken as unsigned so that those from 0x80 up pass the range test and give hex
    // digits within 0 to 15. "é" is C3 A9 in UTF-8 and becomes %C3%A9; a space becomes %20.
    for (unsigned char b : c) {
      if (b < 0x20 || b >= 0x7F || kEscaped.find(static_cast<char>(b)) != std::string_view::npos) {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else {
        out += static_cast<char>(b);
      }
    }
  }
  if (!any) out += '/';
  return out;
}

Result<std::string> media_url(const fs::path& media_folder, std::string_view sha, std::string_view ext) {
  // A slash would add a path component, and a NUL would cut the name short in system calls.
  auto leaves = [](std::string_view s) {
    return s.find('/') != std::string_view::npos || s.find('\0') != std::string_view::npos;
  };
  if (leaves(sha) || leaves(ext) || sha.starts_with("..")) return fail(AppError::msg("bad media path"));
  BM_TRY(fs::path path, store::media_path(media_folder, sha, ext));
  std::error_code ec;
  // With `ec` a failed lookup gives false instead of throwing, so a missing file, a folder and an
  // unreadable path all answer not found.
  if (!fs::is_regular_file(path, ec))
    return fail(AppError::not_found(std::string("media ") + std::string(sha) + "." + std::string(ext)));
  if (!path.is_absolute()) return fail(AppError::msg("bad media path"));
  return file_url(path);
}

}  // namespace bm::settings
