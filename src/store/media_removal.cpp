// Unlinking media files: lstat, rename aside, look again, unlink or put back.
// Every step works relative to an open folder and never follows a link.
#include "store/media_removal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/ids.h"
#include "core/unique_fd.h"
#include "store/media_store.h"

namespace bm::store {

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

constexpr std::string_view kTempSuffix = ".tmp-incoming";
constexpr std::string_view kIncomingPrefix = ".incoming-";

}  // namespace

int64_t media_mtime_ms(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

bool is_full_media_sha(std::string_view sha) {
  if (sha.size() != 64) return false;
  for (char c : sha)
    if (!is_lower_hex(c)) return false;
  return true;
}

bool is_media_temp_name(std::string_view name) {
  // 64 hex digits, "-", a 36-character UUID, the suffix.
  if (name.size() != 64 + 1 + 36 + kTempSuffix.size()) return false;
  if (!name.ends_with(kTempSuffix) || !is_full_media_sha(name.substr(0, 64)) || name[64] != '-')
    return false;
  for (char c : name.substr(65, 36))
    if (!is_lower_hex(c) && c != '-') return false;
  return true;
}

bool is_media_incoming_name(std::string_view name) {
  if (!name.starts_with(kIncomingPrefix) || name.size() != kIncomingPrefix.size() + 36) return false;
  for (char c : name.substr(kIncomingPrefix.size()))
    if (!is_lower_hex(c) && c != '-') return false;
  return true;
}

Removal remove_aged_file_at(int dir_fd, const std::string& name, int64_t cutoff_ms) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return {errno == ENOENT ? RemovalOutcome::Missing : RemovalOutcome::Failed, 0};
  if (!S_ISREG(st.st_mode)) return {RemovalOutcome::Refused, 0};
  if (media_mtime_ms(st) >= cutoff_ms) return {RemovalOutcome::Young, 0};

  // Aside under a name of the store's own temporary form, so a crash here
  // leaves debris the sweep knows how to take.
  std::string aside;
  if (name.starts_with(kIncomingPrefix)) {
    aside = fmt::format("{}{}", kIncomingPrefix, uuid_v4());
  } else {
    std::string stem = name.substr(0, name.find('.'));
    aside = fmt::format("{}-{}{}", is_full_media_sha(stem) ? stem : std::string(64, '0'), uuid_v4(),
                        kTempSuffix);
  }
  if (::renameat2(dir_fd, name.c_str(), dir_fd, aside.c_str(), RENAME_NOREPLACE) != 0)
    return {errno == ENOENT ? RemovalOutcome::Missing : RemovalOutcome::Failed, 0};

  struct stat again {};
  bool young = ::fstatat(dir_fd, aside.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
               !S_ISREG(again.st_mode) || media_mtime_ms(again) >= cutoff_ms;
  if (young) {
    // Renewed between the two looks: it goes back, unless a writer has
    // stored the same content there meanwhile, which makes this copy spare.
    if (::renameat2(dir_fd, aside.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) != 0)
      ::unlinkat(dir_fd, aside.c_str(), 0);
    return {RemovalOutcome::Young, 0};
  }
  if (::unlinkat(dir_fd, aside.c_str(), 0) != 0) {
    ::renameat2(dir_fd, aside.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE);
    return {RemovalOutcome::Failed, 0};
  }
  return {RemovalOutcome::Removed, static_cast<uint64_t>(again.st_size)};
}

Removal remove_media_blob(const std::filesystem::path& media_dir, std::string_view sha,
                          std::string_view ext, int64_t cutoff_ms) {
  if (!is_full_media_sha(sha) || !is_valid_media_ext(ext)) return {RemovalOutcome::Refused, 0};
  auto path = media_path(media_dir, sha, ext);
  if (!path) return {RemovalOutcome::Refused, 0};
  // The fan-out folder itself must be a real folder, not a link elsewhere.
  UniqueFd dir(::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return {errno == ENOENT ? RemovalOutcome::Missing : RemovalOutcome::Refused, 0};
  return remove_aged_file_at(dir.get(), path->filename().string(), cutoff_ms);
}

Removal take_back_placed(const std::filesystem::path& media_dir, std::string_view sha, std::string_view ext,
                         int64_t placed_ms) {
  return remove_media_blob(media_dir, sha, ext, placed_ms + 1);
}

}  // namespace bm::store
