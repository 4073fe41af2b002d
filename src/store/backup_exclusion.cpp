// The backup-exclusion attribute on the data directory. Linux has no one
// backup service: the mark is the freedesktop attribute that backup tools
// which honour it read, so a failure says what it means for the backups.
#include "store/backup_exclusion.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/utf8.h"
#include "store/data_dir.h"

namespace bm::store {

namespace {

// Why the mark could not be set or removed, and what the user's backups do
// because of it.
AppError mark_error(const std::filesystem::path& dir, bool exclude, int err) {
  const std::string folder = utf8_replacing_invalid(dir.native());
  const std::string consequence = exclude ? "so backup tools that honour the mark will still copy the archive"
                                          : "so backup tools that honour the mark will still leave the archive out";
  switch (err) {
    case ENOTSUP:
      return AppError::msg(fmt::format(
          "The file system that holds the data folder {} does not take the mark that keeps a folder out of "
          "backups (the extended attribute {}), {}.",
          folder, kBackupAttribute, consequence));
    case EPERM:
    case EACCES:
      return AppError::msg(fmt::format(
          "Brindlemoor may not {} the mark that keeps the data folder {} out of backups (the extended attribute "
          "{}: {}), {}.",
          exclude ? "set" : "remove", folder, kBackupAttribute, std::strerror(err), consequence));
    case ENOSPC:
    case EDQUOT:
      return AppError::msg(fmt::format(
          "There is no room on the file system for the mark that keeps the data folder {} out of backups, {}.",
          folder, consequence));
    default:
      return AppError::msg(fmt::format(
          "The mark that keeps the data folder {} out of backups (the extended attribute {}) could not be {}: {}, "
          "{}.",
          folder, kBackupAttribute, exclude ? "set" : "removed", std::strerror(err), consequence));
  }
}

}  // namespace

Status set_backup_exclusion_at(const std::filesystem::path& dir, bool exclude) {
  if (exclude) {
    static const char kValue[] = "false";
    if (::setxattr(dir.c_str(), kBackupAttribute, kValue, sizeof kValue - 1, 0) != 0)
      return fail(mark_error(dir, true, errno));
    return {};
  }
  // Included is the default state of every folder: the attribute goes away.
  // A file system that takes no attributes holds no mark, so the folder is
  // already included.
  if (::removexattr(dir.c_str(), kBackupAttribute) != 0 && errno != ENODATA && errno != ENOTSUP)
    return fail(mark_error(dir, false, errno));
  return {};
}

Status set_backup_exclusion(bool exclude) {
  BM_TRY(auto dir, resolve_data_dir());
  return set_backup_exclusion_at(dir, exclude);
}

Result<bool> read_backup_exclusion(const std::filesystem::path& dir) {
  char value[16] = {};
  ssize_t n = ::getxattr(dir.c_str(), kBackupAttribute, value, sizeof value - 1);
  if (n < 0) {
    // A file system without user attributes can hold no mark: nothing there
    // is excluded.
    if (errno == ENODATA || errno == ENOTSUP) return false;
    const int err = errno;
    return fail(AppError::msg(fmt::format("The mark that keeps the data folder {} out of backups could not be read: {}.",
                                          utf8_replacing_invalid(dir.native()), std::strerror(err))));
  }
  return std::string_view(value, static_cast<size_t>(n)) == "false";
}

}  // namespace bm::store
