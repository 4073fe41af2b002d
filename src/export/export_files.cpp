// Confined, no-follow file operations below a destination folder.
#include "export/export_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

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

constexpr std::string_view kTempPrefix = ".brindlemoor-";
constexpr std::string_view kTempSuffix = ".tmp";

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A temporary file beside the target, removed unless it was moved into place.
// It holds an exclusive flock for as long as it is open, which tells a live
// temp file from one left by a killed process (remove_stale_temps).
class TempBeside {
 public:
  static Result<TempBeside> create(int dir_fd) {
    // A file system whose inode numbers do not hold still gets a few tries,
    // then the file as it is (a rename of a vanished file fails plainly).
    constexpr int kTries = 8;
    for (int attempt = 1;; ++attempt) {
      std::string name = fmt::format("{}{}{}", kTempPrefix, uuid_v4(), kTempSuffix);
      UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!fd) return fail(os_error(errno));
      while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) return fail(os_error(errno));
      // A cleaner that locked the file between its creation and our lock has
      // unlinked it: start again under a new name.
      struct stat named {}, held {};
      if (::fstat(fd.get(), &held) != 0) return fail(os_error(errno));
      if ((::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(named, held)) ||
          attempt == kTries)
        return TempBeside(dir_fd, std::move(name), std::move(fd));
    }
  }
  TempBeside(TempBeside&&) = default;
  ~TempBeside() {
    if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
    fd_.reset();  // after the unlink, so a cleaner never finds it unlocked
  }
  // Written and synced; the file stays open (and locked) until it is placed.
  Status fill(std::string_view bytes) {
    BM_TRY_STATUS(write_all(fd_.get(), bytes));
    return sync_fd(fd_.get());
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

bool is_stale_temp_name(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  std::string_view id = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The folder open as `fd` (taken over) and its sub-folders down to `depth`
// more levels; links are never followed and unreadable sub-folders skipped.
Result<size_t> remove_stale_temps_in(UniqueFd fd, int depth) {
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) return fail(os_error(errno));
  int dir_fd = fd.release();  // now owned by `dir`
  size_t removed = 0;
  std::vector<std::string> folders;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (is_stale_temp_name(name)) {
      // Only a file nobody holds: a live writer keeps its lock until the
      // file is placed or gone.
      UniqueFd file(::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st {};
      if (file && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && ::unlinkat(dir_fd, entry->d_name, 0) == 0)
        ++removed;
    } else if (depth > 0 && (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)) {
      folders.emplace_back(name);
    }
    errno = 0;
  }
  if (errno != 0) return fail(os_error(errno));
  if (removed > 0) BM_TRY_STATUS(sync_fd(dir_fd));
  for (const std::string& name : folders) {
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;  // a link, a file after all, or not ours to read
    BM_TRY(size_t below, remove_stale_temps_in(std::move(sub), depth - 1));
    removed += below;
  }
  return removed;
}

}  // namespace

Result<size_t> remove_stale_temps(const std::string& dest, int depth) {
  UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(os_error(errno));
  return remove_stale_temps_in(std::move(fd), depth);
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
