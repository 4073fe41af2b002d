// Asset scope checks: canonicalise first, compare whole path parts second.
#include "shell/asset_scope.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace bm::shell {

namespace fs = std::filesystem;

namespace {

// Walks both paths part by part until the root is used up, so root /a/b takes in /a/b and /a/b/c
// but not /a/bc, which a plain text prefix test would accept. Both paths must be canonical,
// because ".." is compared here as an ordinary name.
bool within(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the percent sign: "%4" is refused, while "%41" gives 4 * 16 + 1 =
    // 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    // The path later goes to the system as a C string, which a NUL would cut short.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    // Steps over both digits, so decoded text is never decoded again: "%2541" gives "%41", not
    // "A".
    i += 2;
  }
  return out;
}

// Works on bytes, so a two-byte UTF-8 letter becomes two escapes and a space becomes %20. Slashes
// stay, and the path's own leading slash follows the host. percent_decode reverses the path part.
std::string asset_url(const fs::path& file) {
  std::string out = "asset://localhost";
  for (unsigned char c : file.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The disk work is done before the lock is taken, so a slow folder does not hold up requests that
// are checking the roots.
Status AssetScope::allow(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return fail(AppError::io(fmt::format("{}: {}", root.string(), ec.message())));
  if (!fs::is_directory(canonical, ec))
    return fail(AppError::io(fmt::format("{}: not a folder", root.string())));
  std::lock_guard lock(mu_);
  roots_.push_back(std::move(canonical));
  return {};
}

std::vector<fs::path> AssetScope::roots() const {
  std::lock_guard lock(mu_);
  return roots_;
}

bool AssetScope::allowed(const fs::path& canonical) const {
  std::lock_guard lock(mu_);
  for (const auto& root : roots_)
    if (within(canonical, root)) return true;
  return false;
}

Result<AssetFile> AssetScope::open(std::string_view encoded_path) const {
  auto decoded = percent_decode(encoded_path);
  // A relative path is refused because fs::canonical would resolve it against the working
  // directory.
  if (!decoded || decoded->empty() || decoded->front() != '/')
    return fail(AppError::msg("asset path is not an absolute path"));
  auto missing = [&] { return AppError::not_found(fmt::format("asset {}", *decoded)); };
  auto outside = [&] {
    return AppError::msg(fmt::format("asset {} is outside the allowed scope", *decoded));
  };
  std::error_code ec;
  fs::path file = fs::canonical(*decoded, ec);
  if (ec) return fail(missing());
  if (!allowed(file)) return fail(outside());

  // Non-blocking, so a FIFO planted under the root cannot hold the open.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // O_NOFOLLOW guards only the last part of the path; a parent folder swapped for a link is
    // caught by the second allowed() check below.
    if (errno == ELOOP) return fail(outside());  // became a link since the check
    if (errno == ENOENT || errno == ENOTDIR) return fail(missing());
    return fail(AppError::io_errno(errno, fmt::format("asset {}", *decoded)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(AppError::io_errno(errno, fmt::format("asset {}", *decoded)));
  // Type and size come from the open descriptor, so they describe the file that will be served;
  // folders, FIFOs and devices are reported as missing.
  if (!S_ISREG(st.st_mode)) return fail(missing());
  // Where the open file really is, whatever happened to the path meanwhile.
  fs::path opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.get()), ec);
  if (ec || !allowed(opened)) return fail(outside());
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return AssetFile{std::move(fd), std::move(opened), static_cast<uint64_t>(st.st_size)};
}

}  // namespace bm::shell
