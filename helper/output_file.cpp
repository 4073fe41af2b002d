// OutputFile and the regular-file checks of the helper's inputs.
#include "helper/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

namespace bm::helper {
namespace {

// What a file of this type is, as a person would name it.
std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

AppError not_regular(mode_t mode) {
  std::string_view kind = kind_of(mode);
  if (kind == "not a regular file") return AppError::msg(std::string(kind));
  return AppError::msg(fmt::format("it is {}, not a regular file", kind));
}

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s(8, 'x');
  for (char& c : s) c = kChars[rd() % (sizeof kChars - 1)];
  return s;
}

// The part files being written, for a signal handler to remove: a handler
// may take no lock and allocate nothing, so this is a fixed table of whole
// paths. A slot's path is written while the slot is claimed but not yet
// live, and the slot is cleared before it is given back. This is the one
// piece of process-wide state here, and only a handler reads it.
struct PartSlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled or emptied, 2 live
  char path[PATH_MAX] = {0};
};
std::array<PartSlot, 16> g_part_files;

// The slot holding `path`, or -1 when the table is full (the file is then
// left to the caller's own clean-up should a signal end the process).
int track_part_file(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (std::size_t i = 0; i < g_part_files.size(); ++i) {
    int expected = 0;
    if (!g_part_files[i].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(g_part_files[i].path, path.c_str(), path.size() + 1);
    g_part_files[i].state.store(2);
    return static_cast<int>(i);
  }
  return -1;
}

void untrack_part_file(int slot) {
  if (slot < 0) return;
  g_part_files[static_cast<std::size_t>(slot)].state.store(1);
  g_part_files[static_cast<std::size_t>(slot)].path[0] = '\0';
  g_part_files[static_cast<std::size_t>(slot)].state.store(0);
}

// Holds SIGTERM, SIGINT and SIGHUP back on this thread for a scope.
class TerminationHeld {
 public:
  TerminationHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~TerminationHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  TerminationHeld(const TerminationHeld&) = delete;
  TerminationHeld& operator=(const TerminationHeld&) = delete;

 private:
  sigset_t previous_;
};

extern "C" void remove_part_files_and_end(int sig) {
  for (PartSlot& slot : g_part_files) {
    if (slot.state.load() == 2) ::unlink(slot.path);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

int sync_folder(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  // Some file systems cannot sync a folder; the rename itself has happened.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) return errno;
  return 0;
}

}  // namespace

mode_t shared_file_mode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

int write_all(int fd, const void* data, size_t size, off_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = offset < 0 ? ::write(fd, p, size) : ::pwrite(fd, p, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    size -= size_t(n);
    if (offset >= 0) offset += n;
  }
  return 0;
}

Result<OutputFile> OutputFile::create(const std::string& target, mode_t mode) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(not_regular(st.st_mode));
  // The new file's name keeps the target's extension, so a recording left by
  // a crash before its rename is still found among the recordings.
  std::filesystem::path t(target);
  std::string stem = t.stem().string();
  std::string ext = t.extension().string();
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path temp = t.parent_path() / fmt::format(".{}.part-{}{}", stem, random_suffix(), ext);
    // A termination signal between making the file and tracking it would
    // leave it behind: it waits until the file is tracked.
    TerminationHeld held;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      // The mode exactly as asked, whatever the process's umask.
      ::fchmod(fd, mode);
      OutputFile file(target, temp.string(), UniqueFd(fd));
      file.slot_ = track_part_file(file.temp_);
      return file;
    }
    if (errno != EEXIST) return fail(AppError::io(std::strerror(errno)));
  }
  return fail(AppError::io(std::strerror(EEXIST)));
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : target_(std::move(o.target_)),
      temp_(std::exchange(o.temp_, {})),
      fd_(std::move(o.fd_)),
      slot_(std::exchange(o.slot_, -1)) {}

OutputFile::~OutputFile() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  untrack_part_file(slot_);
}

void remove_part_files_on_termination() {
  struct sigaction action {};
  action.sa_handler = remove_part_files_and_end;
  sigemptyset(&action.sa_mask);
  // One handler at a time: a second signal waits until the first has ended the process.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, sig);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

Status OutputFile::rename_over_target() {
  // The target may have become something else since the check at creation.
  struct stat st {};
  if (::lstat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(not_regular(st.st_mode));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(AppError::io(std::strerror(errno)));
  temp_.clear();
  untrack_part_file(std::exchange(slot_, -1));
  if (int err = sync_folder(target_); err != 0) return fail(AppError::io(std::strerror(err)));
  return {};
}

Status OutputFile::publish() {
  if (temp_.empty()) return {};
  // Held until the file is closed (by the kernel, should this process die):
  // whoever finds the file at its name can tell that it is still being
  // written, and leaves it alone until then.
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(AppError::io(std::strerror(errno)));
  }
  return rename_over_target();
}

Status OutputFile::commit() {
  // Unpublished, the new file goes with this object; published, it stays.
  auto failed = [&](int err) {
    fd_.reset();
    return fail(AppError::io(std::strerror(err)));
  };
  while (::fsync(fd_.get()) != 0) {
    if (errno != EINTR) return failed(errno);
  }
  // A delayed write error of the file system surfaces at close at the latest.
  if (::close(fd_.release()) != 0 && errno != EINTR) return failed(errno);
  if (temp_.empty()) return {};
  return rename_over_target();
}

Result<UniqueFd> open_regular_input(const std::string& path) {
  // O_NONBLOCK: opening a named pipe for reading would wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(AppError::io(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(st.st_mode));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::string fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

std::string file_error(std::string_view message, const AppError& error) {
  if (error.is(ErrorKind::Msg)) return fmt::format("{}: {}", message, error.text());
  return std::string(message);
}

}  // namespace bm::helper
