// The private temporary folder and the files in it. The folder is checked on
// each use (a folder of ours, not a link, mode 0700) so a cleaner that removed
// it, or anything put in its place, makes a new one rather than a write into
// someone else's folder.
#include "core/private_temp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace bm {
namespace fs = std::filesystem;
namespace {

// The folder made by this process, guarded by g_dir_mutex. It is removed
// when empty, by the program's end (which skips static destructors) or by a
// destructor where the process ends normally (tests).
struct MadeDir {
  std::optional<fs::path> path;
  void remove_if_empty() {
    // rmdir refuses a folder that still holds files, which then stays.
    if (path && ::rmdir(path->c_str()) == 0) path.reset();
  }
  ~MadeDir() { remove_if_empty(); }
};
std::mutex g_dir_mutex;
MadeDir g_dir;
std::atomic<uint64_t> g_write_counter{0};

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
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "brindlemoor-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail(AppError::io_errno(errno, "making a private temporary folder"));
  g_dir.path = fs::path(tmpl);
  return *g_dir.path;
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
  BM_TRY(fs::path target, private_temp_path(name));
  fs::path part = target;
  part += fmt::format(".part-{}", g_write_counter.fetch_add(1));
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(AppError::io_errno(errno, "creating a temporary file"));
  TempFile written(part);
  BM_TRY_STATUS(write_all(fd.get(), bytes));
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
