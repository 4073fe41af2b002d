// Confined, no-follow file operations below a destination folder.
#include "export/export_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/ids.h"
#include "core/parallel_for.h"
#include "core/unique_fd.h"

namespace bm::export_ {

namespace {

std::string root_prefix(const std::string& dest) {
  return !dest.empty() && dest.back() == '/' ? dest : dest + "/";
}

AppError os_error(int err) { return AppError::io_errno(err); }

Status sync_fd(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return fail(os_error(errno));
  return {};
}

// The folder holding the last component, reached without following links.
// With `create`, missing folders are made (0777 before the umask).
struct Parent {
  UniqueFd fd;
  std::string name;  // the last component
};

enum class Walk { Found, Missing, Unreachable };

Result<std::pair<Walk, Parent>> walk_parent(const std::string& dest, const std::string& path,
                                            bool create) {
  auto parts = components_below(dest, path);
  if (!parts || parts->empty()) return std::pair{Walk::Unreachable, Parent{}};
  UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::pair{Walk::Missing, Parent{}};
    return fail(os_error(err));
  }
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& part = (*parts)[i];
    bool made = false;
    if (create) {
      if (::mkdirat(fd.get(), part.c_str(), 0777) == 0)
        made = true;
      else if (errno != EEXIST)
        return fail(os_error(errno));
    }
    UniqueFd next(::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      int err = errno;
      if (create) return fail(os_error(err));
      if (err == ENOENT) return std::pair{Walk::Missing, Parent{}};
      if (err == ELOOP || err == ENOTDIR) {
        // A link (reported either way) is never passed; a plain file means nothing is there.
        struct stat st {};
        bool link = ::fstatat(fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode);
        return std::pair{link ? Walk::Unreachable : Walk::Missing, Parent{}};
      }
      return fail(os_error(err));
    }
    if (made) BM_TRY_STATUS(sync_fd(fd.get()));
    fd = std::move(next);
  }
  return std::pair{Walk::Found, Parent{std::move(fd), parts->back()}};
}

// A temporary file beside the target, removed unless it was moved into place.
class TempBeside {
 public:
  static Result<TempBeside> create(int dir_fd) {
    std::string name = fmt::format(".brindlemoor-{}.tmp", uuid_v4());
    int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
    if (fd < 0) return fail(os_error(errno));
    return TempBeside(dir_fd, std::move(name), UniqueFd(fd));
  }
  TempBeside(TempBeside&&) = default;
  ~TempBeside() {
    fd_.reset();
    if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  Status fill(std::string_view bytes) {
    BM_TRY_STATUS(write_all(fd_.get(), bytes));
    BM_TRY_STATUS(sync_fd(fd_.get()));
    if (::close(fd_.release()) != 0) return fail(os_error(errno));
    return {};
  }
  const std::string& name() const { return name_; }
  // The file now lives under its final name; nothing to clean up.
  void placed() { name_.clear(); }

 private:
  TempBeside(int dir_fd, std::string name, UniqueFd fd)
      : dir_fd_(dir_fd), name_(std::move(name)), fd_(std::move(fd)) {}
  int dir_fd_;
  std::string name_;
  UniqueFd fd_;
};

}  // namespace

bool is_existing_dir(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::vector<std::string>> components_below(const std::string& dest,
                                                         const std::string& path) {
  std::string prefix = root_prefix(dest);
  if (dest.empty() || path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  std::vector<std::string> parts;
  size_t start = prefix.size();
  for (;;) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos
                                                                      : slash - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(std::move(part));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

Result<PathState> look_at(const std::string& dest, const std::string& path) {
  BM_TRY(auto walked, walk_parent(dest, path, false));
  if (walked.first == Walk::Missing) return PathState::Missing;
  if (walked.first == Walk::Unreachable) return PathState::Unreachable;
  struct stat st {};
  if (::fstatat(walked.second.fd.get(), walked.second.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return PathState::Missing;
    return fail(os_error(errno));
  }
  return S_ISREG(st.st_mode) ? PathState::Regular : PathState::Other;
}

Result<std::string> read_below(const std::string& dest, const std::string& path) {
  BM_TRY(auto walked, walk_parent(dest, path, false));
  if (walked.first == Walk::Missing) return fail(os_error(ENOENT));
  if (walked.first == Walk::Unreachable) return fail(os_error(ELOOP));
  UniqueFd fd(::openat(walked.second.fd.get(), walked.second.name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(os_error(EISDIR));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

namespace {

// A file written in full and synced beside its final name, waiting to be
// moved there; the temp file goes when it never is.
struct PreparedFile {
  UniqueFd dir;
  std::string name;  // the final name in `dir`
  std::optional<TempBeside> tmp;
};

Result<PreparedFile> prepare_below(const std::string& dest, const std::string& path,
                                   std::string_view bytes) {
  BM_TRY(auto walked, walk_parent(dest, path, true));
  if (walked.first == Walk::Missing) return fail(os_error(ENOENT));
  if (walked.first == Walk::Unreachable) return fail(os_error(ELOOP));
  PreparedFile file{std::move(walked.second.fd), std::move(walked.second.name), std::nullopt};
  BM_TRY(auto tmp, TempBeside::create(file.dir.get()));
  BM_TRY_STATUS(tmp.fill(bytes));
  file.tmp.emplace(std::move(tmp));
  return file;
}

// Moves a new file into place; false when something is there already.
Result<bool> place_new(PreparedFile& file) {
  int dir = file.dir.get();
  const char* tmp = file.tmp->name().c_str();
  if (::renameat2(dir, tmp, dir, file.name.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EEXIST) return false;
    if (err != EINVAL && err != ENOSYS) return fail(os_error(err));
    // No no-replace rename on this file system: a hard link is just as exclusive.
    if (::linkat(dir, tmp, dir, file.name.c_str(), 0) != 0) {
      if (errno == EEXIST) return false;
      return fail(os_error(errno));
    }
  } else {
    file.tmp->placed();
  }
  return true;
}

Status place_over(PreparedFile& file) {
  int dir = file.dir.get();
  if (::renameat(dir, file.tmp->name().c_str(), dir, file.name.c_str()) != 0)
    return fail(os_error(errno));
  file.tmp->placed();
  return {};
}

// The folder part of a path, to sync each folder once.
std::string_view folder_of(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

Result<bool> create_below(const std::string& dest, const std::string& path,
                          std::string_view bytes) {
  BM_TRY(PreparedFile file, prepare_below(dest, path, bytes));
  BM_TRY(bool placed, place_new(file));
  if (!placed) return false;
  BM_TRY_STATUS(sync_fd(file.dir.get()));
  return true;
}

Status replace_below(const std::string& dest, const std::string& path, std::string_view bytes) {
  BM_TRY(PreparedFile file, prepare_below(dest, path, bytes));
  BM_TRY_STATUS(place_over(file));
  return sync_fd(file.dir.get());
}

WriteOutcome write_files_below(const std::string& dest, std::span<const FileWrite> writes,
                               unsigned threads) {
  WriteOutcome out;
  for (size_t start = 0; start < writes.size(); start += kFilesPerWindow) {
    auto window = writes.subspan(start, std::min(kFilesPerWindow, writes.size() - start));
    std::vector<std::optional<Result<PreparedFile>>> prepared(window.size());
    parallel_for(window.size(), threads, [&](size_t i) {
      prepared[i].emplace(prepare_below(dest, window[i].path, window[i].bytes));
    });
    // In order, as one write after the other would have left them.
    std::vector<std::pair<std::string_view, int>> folders;
    for (size_t i = 0; i < window.size() && !out.error; ++i) {
      auto& file = *prepared[i];
      if (!file) {
        out.error = file.error();
        break;
      }
      if (window[i].replace) {
        if (auto placed = place_over(*file); !placed) out.error = placed.error();
      } else if (auto placed = place_new(*file); !placed) {
        out.error = placed.error();
      } else if (!*placed) {
        out.error = os_error(EEXIST);
      }
      if (out.error) break;
      ++out.placed;
      std::string_view folder = folder_of(window[i].path);
      if (std::none_of(folders.begin(), folders.end(),
                       [&](const auto& f) { return f.first == folder; }))
        folders.emplace_back(folder, file->dir.get());
    }
    // A rename is durable once its folder is synced: once per folder and window.
    for (const auto& [folder, fd] : folders)
      if (auto synced = sync_fd(fd); !synced && !out.error) out.error = synced.error();
    if (out.error) break;
  }
  return out;
}

Status remove_below(const std::string& dest, const std::string& path) {
  BM_TRY(auto walked, walk_parent(dest, path, false));
  if (walked.first == Walk::Missing) return fail(os_error(ENOENT));
  if (walked.first == Walk::Unreachable) return fail(os_error(ELOOP));
  if (::unlinkat(walked.second.fd.get(), walked.second.name.c_str(), 0) != 0)
    return fail(os_error(errno));
  return sync_fd(walked.second.fd.get());
}

}  // namespace bm::export_
