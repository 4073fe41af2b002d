// Data directory resolution and private folders.
#include "store/data_dir.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace bm::store {

namespace {
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}
// An environment variable set to the empty string counts as unset, so the next candidate in
// data_dir_path gets its turn.
bool usable(const std::optional<std::string>& v) { return v && !v->empty(); }
}  // namespace

DataDirEnv DataDirEnv::from_process() {
  return DataDirEnv{env_value("BRINDLEMOOR_HOME"), env_value("XDG_DATA_HOME"), env_value("HOME")};
}

Result<fs::path> data_dir_path(const DataDirEnv& env) {
  static const char* const kId = "com.brindlemoor";
  if (usable(env.brindlemoor_home))
    return fs::path(*env.brindlemoor_home) / ".local" / "share" / kId;
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  if (usable(env.xdg_data_home) && fs::path(*env.xdg_data_home).is_absolute())
    return fs::path(*env.xdg_data_home) / kId;
  if (usable(env.home)) return fs::path(*env.home) / ".local" / "share" / kId;
  return fail(AppError::msg("no $HOME"));
}

std::optional<uint64_t> free_disk_bytes(const fs::path& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for the superuser and is counted in f_frsize units. The
  // product is formed in 128 bits and capped at the 64-bit maximum, so a huge file system cannot
  // wrap round to a small number.
  const unsigned __int128 free = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  return free > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                     : static_cast<uint64_t>(free);
}

// stat follows symbolic links, so a link to a folder is accepted and the mode is changed on its
// target.
Status ensure_private_dir(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail(AppError::io(ec.message() + ": " + path.string()));
    // The first stat failed and left no usable mode, so the new folder is read again before the
    // checks below.
    if (::stat(path.c_str(), &st) != 0) return fail(AppError::io_errno(errno, path.string()));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(AppError::io("not a directory: " + path.string()));
  }
  // Compares the permission bits alone: 0755 is tightened to 0700, and a folder already at 0700 is
  // not touched.
  if ((st.st_mode & 0777) != 0700) {
    if (::chmod(path.c_str(), 0700) != 0) return fail(AppError::io_errno(errno, path.string()));
  }
  return {};
}

Result<fs::path> resolve_data_dir() {
  auto dir = data_dir_path(DataDirEnv::from_process());
  if (!dir) return dir;
  if (auto ok = ensure_private_dir(*dir); !ok) return fail(ok.error());
  return dir;
}

namespace {
// The data directory is made private before the subfolder is created in it, so each call may
// create both; an error from either step is returned.
Result<fs::path> private_subdir(const char* name) {
  auto base = resolve_data_dir();
  if (!base) return base;
  fs::path p = *base / name;
  if (auto ok = ensure_private_dir(p); !ok) return fail(ok.error());
  return p;
}
}  // namespace

Result<fs::path> media_dir() { return private_subdir("media"); }
Result<fs::path> recordings_dir() { return private_subdir("recordings"); }
Result<fs::path> models_dir() { return private_subdir("models"); }

fs::path locate_helper_program() {
  std::error_code ec;
  // The kernel's link to the running executable, so neither the working directory nor PATH affects
  // the result.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    fs::path beside = exe.parent_path() / "brindlemoor-helper";
    if (fs::is_regular_file(beside, ec)) return beside;
  }
#ifdef BM_DEV_HELPER_PATH
  return fs::path(BM_DEV_HELPER_PATH);
#else
  // This path has not been found to exist; it tells the caller where the helper is expected.
  // Without a readable link the bare name is returned.
  return exe.empty() ? fs::path("brindlemoor-helper") : exe.parent_path() / "brindlemoor-helper";
#endif
}

fs::path locate_shipped_file(std::string_view name) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return fs::path("share/brindlemoor") / name;
  // Going up twice drops the program name and its folder: /usr/bin/x leads to
  // /usr/share/brindlemoor/name. The file's existence is not checked.
  return exe.parent_path().parent_path() / "share" / "brindlemoor" / name;
}

}  // namespace bm::store
