// The private temporary folder and the files in it. The folder is checked on
// each use (a folder of ours, not a link, mode 0700) so a cleaner that removed
// it, or anything put in its place, makes a new one rather than a write into
// someone else's folder.
#include "core/private_temp.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace bm {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDirPrefix = "brindlemoor-";

// The folder made by this process, guarded by g_dir_mutex, with the open
// folder that holds its flock. It is removed when empty, by the program's end
// (which skips static destructors) or by a destructor where the process ends
// normally (tests).
struct MadeDir {
  std::optional<fs::path> path;
  UniqueFd held;
  void remove_if_empty() {
    // rmdir refuses a folder that still holds files, which then stays.
    if (path && ::rmdir(path->c_str()) == 0) {
      path.reset();
      held.reset();
    }
  }
  ~MadeDir() { remove_if_empty(); }
};
std::mutex g_dir_mutex;
MadeDir g_dir;
std::atomic<uint64_t> g_write_counter{0};

// Whether the open folder is still the one at `dir`: a start-up that found it
// unlocked may have removed it in the moment between mkdtemp and flock.
bool same_folder(int fd, const fs::path& dir) {
  struct stat open_st {}, path_st {};
  return ::fstat(fd, &open_st) == 0 && open_st.st_nlink > 0 && ::lstat(dir.c_str(), &path_st) == 0 &&
         open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// A name mkdtemp gives for "brindlemoor-XXXXXX".
bool private_dir_name(std::string_view name) {
  if (!name.starts_with(kDirPrefix) || name.size() != kDirPrefix.size() + 6) return false;
  for (char c : name.substr(kDirPrefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

fs::path temp_base() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : base;
}

bool still_ours(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 0777) == 0700;
}

Status write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, "writing a temporary file"));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<fs::path> private_temp_dir() {
  std::lock_guard lock(g_dir_mutex);
  if (g_dir.path && still_ours(*g_dir.path)) return *g_dir.path;
  const fs::path base = temp_base();
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmpl = (base / (std::string(kDirPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return fail(AppError::io_errno(errno, "making a private temporary folder"));
    UniqueFd fd(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(AppError::io_errno(errno, "making a private temporary folder"));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail(AppError::io_errno(errno, "making a private temporary folder"));
    }
    if (!same_folder(fd.get(), tmpl)) continue;  // removed as stale before the lock: make another
    g_dir.path = fs::path(tmpl);
    g_dir.held = std::move(fd);
    return *g_dir.path;
  }
  return fail(AppError::io("making a private temporary folder: it was removed each time it was made"));
}

std::size_t remove_stale_private_temp_dirs() {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(temp_base(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (!private_dir_name(dir.filename().string()) || !still_ours(dir)) continue;
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A running copy holds its folder's lock for as long as it lives.
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !same_folder(fd.get(), dir)) continue;
    // remove_all removes links themselves, never what they point at.
    std::error_code gone;
    if (fs::remove_all(dir, gone) > 0 && !gone) ++removed;
  }
  return removed;
}

void remove_private_temp_dir_if_empty() {
  std::lock_guard lock(g_dir_mutex);
  if (g_dir.path && still_ours(*g_dir.path)) g_dir.remove_if_empty();
}

Result<fs::path> private_temp_path(std::string_view name) {
  BM_TRY(fs::path dir, private_temp_dir());
  return dir / std::string(name);
}

void TempFile::remove() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

void remove_helper_part_files(const fs::path& out) {
  const std::string prefix = fmt::format(".{}.part-", out.stem().string());
  const std::string ext = out.extension().string();
  std::error_code ec;
  for (fs::directory_iterator it(out.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > prefix.size() + ext.size() && name.starts_with(prefix) && name.ends_with(ext))
      ::unlink(it->path().c_str());
  }
}

Result<TempFile> write_private_temp_file(std::string_view name, std::span<const uint8_t> bytes) {
  return write_private_temp_file_with(name, [bytes](int fd) { return write_all(fd, bytes); });
}

Result<TempFile> write_private_temp_file_with(std::string_view name, const std::function<Status(int fd)>& fill) {
  BM_TRY(fs::path target, private_temp_path(name));
  fs::path part = target;
  part += fmt::format(".part-{}", g_write_counter.fetch_add(1));
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(AppError::io_errno(errno, "creating a temporary file"));
  TempFile written(part);
  BM_TRY_STATUS(fill(fd.get()));
  if (::close(fd.release()) != 0) return fail(AppError::io_errno(errno, "writing a temporary file"));
  if (::rename(part.c_str(), target.c_str()) != 0) return fail(AppError::io_errno(errno, "placing a temporary file"));
  written.release();  // renamed: the part name no longer exists
  return TempFile(target);
}

Result<std::string> read_private_temp_file(const fs::path& path, size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(AppError::io_errno(errno, "opening a temporary file"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno(errno, "reading a temporary file"));
  if (!S_ISREG(st.st_mode)) return fail(AppError::io("a temporary file is not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return fail(AppError::io(fmt::format("a temporary file holds {} bytes, more than {}", st.st_size, max_bytes)));
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::io_errno(errno, "reading a temporary file"));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace bm
