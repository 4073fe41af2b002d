// Content-addressed writes: hash, temporary file unique to the write, full
// sync, move into place without replacing, sync of the folder. Reads of names
// that fail validation never touch the file system.
#include "store/media_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/ids.h"
#include "store/data_dir.h"
#include "store/media_removal.h"

namespace bm::store {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPieceSize = 1 << 20;  // 1 MiB reads when copying a stream

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

AppError media_not_found(std::string_view sha, std::string_view ext) {
  return AppError::not_found(fmt::format("media {}.{}", sha, ext));
}

AppError invalid_ext(std::string_view ext) {
  return AppError::msg(fmt::format("not a media file extension: {:?}", ext));
}

std::string fanout_name(std::string_view sha) {
  return sha.size() < 2 ? std::string("00") : std::string(sha.substr(0, 2));
}

// A temporary file that is removed unless it was moved into place.
class TempFile {
 public:
  static Result<TempFile> create(fs::path path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(AppError::io_errno(errno, path.string()));
    return TempFile(std::move(path), UniqueFd(fd));
  }
  TempFile(TempFile&&) = default;
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status write_all(const uint8_t* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_.get(), data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(AppError::io_errno(errno, path_.string()));
      }
      data += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }
  // Flushes the bytes to stable storage and closes.
  Status sync_and_close() {
    while (::fsync(fd_.get()) != 0) {
      if (errno != EINTR) return fail(AppError::io_errno(errno, path_.string()));
    }
    int fd = fd_.release();
    if (::close(fd) != 0) return fail(AppError::io_errno(errno, path_.string()));
    return {};
  }
  // Moves the file to `target` unless something is already there, in which
  // case the temporary file is dropped (same name, same content). After this
  // the object owns nothing.
  Status move_to(const fs::path& target) {
    fs::path from = std::exchange(path_, fs::path());
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without no-replace renames: the content is identical,
      // so an atomic replace is the next best.
      if (::rename(from.c_str(), target.c_str()) == 0) return {};
      err = errno;
    }
    ::unlink(from.c_str());
    if (err == EEXIST) {
      std::error_code ec;
      if (fs::is_regular_file(target, ec)) {
        ::utimensat(AT_FDCWD, target.c_str(), nullptr, 0);
        return {};
      }
      return fail(AppError::io(fmt::format("{}: exists and is not a file", target.string())));
    }
    return fail(AppError::io_errno(err, target.string()));
  }

 private:
  TempFile(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  fs::path path_;
  UniqueFd fd_;
};

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A stored file found again is about to gain a reference: its time is
// renewed so the removal of unreferenced files, which leaves young files
// alone, cannot take it before the caller's row is written. False when it is
// not there (any more), and the caller stores it anew.
// The renewed time is past the placed one by at least a millisecond even
// when both fall in one tick of the file system's clock: a store that placed
// the file and takes it back (its note never came) removes it only while its
// time is still the placed one.
bool renew_existing(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int64_t renewed_ms = std::max(unix_millis_now(), media_mtime_ms(st) + 1);
  const struct timespec times[2] = {{0, UTIME_NOW},
                                    {static_cast<time_t>(renewed_ms / 1000), (renewed_ms % 1000) * 1'000'000}};
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) == 0) return true;
  return errno != ENOENT && is_regular(p);
}

// Moves a finished temporary file into its fan-out folder, noting the
// placed file's time in `stored`.
Status place(TempFile& tmp, const fs::path& target, StoredMedia& stored) {
  if (auto ok = ensure_private_dir(target.parent_path()); !ok) return ok;
  if (auto ok = tmp.move_to(target); !ok) return ok;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) stored.placed_ms = media_mtime_ms(st);
  return sync_to_disk(target.parent_path());
}

}  // namespace

Status sync_to_disk(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(AppError::io_errno(errno, path.string()));
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return fail(AppError::io_errno(errno, path.string()));
  }
  return {};
}

bool is_valid_media_sha(std::string_view sha) {
  if (sha.empty() || sha.size() > 64) return false;
  for (char c : sha)
    if (!is_lower_hex(c)) return false;
  return true;
}

bool is_valid_media_ext(std::string_view ext) {
  if (ext.empty() || ext.size() > 16) return false;
  for (char c : ext) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string content_id(std::string_view sha) { return fmt::format("sha256:{}", sha); }

Result<fs::path> media_path(const fs::path& media_dir, std::string_view sha, std::string_view ext) {
  if (!is_valid_media_sha(sha) || !is_valid_media_ext(ext)) return fail(media_not_found(sha, ext));
  return media_dir / fanout_name(sha) / fmt::format("{}.{}", sha, ext);
}

Result<StoredMedia> store_media_bytes(const fs::path& media_dir, std::span<const uint8_t> bytes,
                                      std::string_view ext) {
  if (!is_valid_media_ext(ext)) return fail(invalid_ext(ext));
  std::string sha = sha256_hex(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto path = media_path(media_dir, sha, ext);
  if (!path) return fail(path.error());
  StoredMedia stored{sha, std::string(ext), *path, bytes.size()};
  if (renew_existing(*path)) return stored;

  fs::path fan = path->parent_path();
  if (auto ok = ensure_private_dir(fan); !ok) return fail(ok.error());
  // Unique per write, so two stores of the same bytes never share a file.
  auto tmp = TempFile::create(fan / fmt::format("{}-{}.tmp-incoming", sha, uuid_v4()));
  if (!tmp) return fail(tmp.error());
  if (auto ok = tmp->write_all(bytes.data(), bytes.size()); !ok) return fail(ok.error());
  if (auto ok = tmp->sync_and_close(); !ok) return fail(ok.error());
  if (auto ok = place(*tmp, *path, stored); !ok) return fail(ok.error());
  return stored;
}

Result<StoredMedia> store_media_from_reader(const fs::path& media_dir, const MediaReader& read,
                                            std::string_view ext) {
  if (!is_valid_media_ext(ext)) return fail(invalid_ext(ext));
  if (auto ok = ensure_private_dir(media_dir); !ok) return fail(ok.error());
  auto tmp = TempFile::create(media_dir / fmt::format(".incoming-{}", uuid_v4()));
  if (!tmp) return fail(tmp.error());

  Sha256 hash;
  uint64_t total = 0;
  std::vector<uint8_t> piece(kPieceSize);
  while (true) {
    auto n = read(std::span<uint8_t>(piece));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    std::span<const uint8_t> got(piece.data(), *n);
    hash.update(got);
    if (auto ok = tmp->write_all(got.data(), got.size()); !ok) return fail(ok.error());
    total += *n;
  }
  if (auto ok = tmp->sync_and_close(); !ok) return fail(ok.error());

  std::string sha = hash.hex_digest();
  auto path = media_path(media_dir, sha, ext);
  if (!path) return fail(path.error());
  StoredMedia stored{sha, std::string(ext), *path, total};
  if (renew_existing(*path)) return stored;  // the temporary file goes with `tmp`
  if (auto ok = place(*tmp, *path, stored); !ok) return fail(ok.error());
  return stored;
}

Result<StoredMedia> store_media_stream(const fs::path& media_dir, UniqueFd file, std::string_view ext,
                                       bool* read_failed) {
  int fd = file.get();
  MediaReader reader = [fd, read_failed](std::span<uint8_t> buf) -> Result<size_t> {
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (read_failed) *read_failed = true;
      return fail(AppError::io_errno(errno, "reading media"));
    }
  };
  return store_media_from_reader(media_dir, reader, ext);
}

Result<std::vector<uint8_t>> read_media(const fs::path& media_dir, std::string_view sha,
                                        std::string_view ext) {
  auto path = media_path(media_dir, sha, ext);
  if (!path) return fail(path.error());
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(media_not_found(sha, ext));
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(media_not_found(sha, ext));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<std::vector<uint8_t>> read_peaks_header(const fs::path& media_dir, std::string_view sha) {
  auto path = media_path(media_dir, sha, kPeaksExt);
  if (!path) return fail(path.error());
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(media_not_found(sha, kPeaksExt));
  std::vector<uint8_t> out(kPeaksHeaderSize);
  size_t have = 0;
  while (have < kPeaksHeaderSize) {
    ssize_t n = ::read(fd.get(), out.data() + have, kPeaksHeaderSize - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::io_errno(errno, path->string()));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

}  // namespace bm::store
