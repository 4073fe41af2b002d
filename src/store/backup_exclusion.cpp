// The backup-exclusion attribute on the data directory.
#include "store/backup_exclusion.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "store/data_dir.h"

namespace bm::store {

namespace {
AppError flag_error(int err) {
  return AppError::msg(std::string("Time Machine flag: ") + std::strerror(err));
}
}  // namespace

Status set_backup_exclusion_at(const std::filesystem::path& dir, bool exclude) {
  if (exclude) {
    static const char kValue[] = "false";
    if (::setxattr(dir.c_str(), kBackupAttribute, kValue, sizeof kValue - 1, 0) != 0)
      return fail(flag_error(errno));
    return {};
  }
  // Included is the default state of every folder: the attribute goes away.
  if (::removexattr(dir.c_str(), kBackupAttribute) != 0 && errno != ENODATA)
    return fail(flag_error(errno));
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
    return fail(flag_error(errno));
  }
  return std::string_view(value, static_cast<size_t>(n)) == "false";
}

}  // namespace bm::store
