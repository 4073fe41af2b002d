// Unpacking a verified update package (a zip of the install folder) over the
// install folder: every entry name is checked before anything is written, the
// files land in a staging folder inside the root, then each top-level entry is
// swapped in by rename, the old one kept aside until the swap is done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "shell/updater.h"

namespace bm::shell {

namespace fs = std::filesystem;

namespace {

// Installs an update from a zip held in memory. install_package opens the archive and makes a
// staging folder, unpack checks the entries, fills that folder through write_file and collects the
// top-level names, and install_package then swaps those names into the root one by one. Until the
// swap begins, the installed entries are untouched, so a failed unpack only has to delete the
// staging folder. Entries in the root that the package does not name stay as they are.
struct ZipCloser {
  // The archive is only read, so it is discarded rather than closed with changes; this also frees
  // the source it owns.
  void operator()(zip_t* z) const { zip_discard(z); }
};

// A relative name with no "..", no absolute start and no empty part.
bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  while (start < name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // An empty part counts only when a slash ends it: "a//b" is refused, while "a/b/" passes
    // because the loop ends after its last slash, which leaves directory entries valid.
    if (part == ".." || part == "." || (part.empty() && slash != std::string_view::npos))
      return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

AppError pkg_error(std::string_view what) {
  return AppError::msg(fmt::format("update package: {}", what));
}

Status write_file(const fs::path& path, const std::string& bytes, mode_t mode) {
  // O_EXCL makes an entry name that appears twice fail instead of overwriting the first file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(AppError::io_errno(errno, path.string()));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int err = errno;
      ::close(fd);
      return fail(AppError::io_errno(err, path.string()));
    }
    off += static_cast<size_t>(n);
  }
  // The contents are flushed before the file can be renamed into the install.
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(AppError::io_errno(err, path.string()));
  return {};
}

Status unpack(zip_t* zip, const fs::path& staging, std::set<std::string>& top) {
  zip_int64_t count = zip_get_num_entries(zip, 0);
  // Names first: nothing is written from a package with one bad entry.
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(zip, i, 0);
    if (!name || !safe_entry_name(name)) return fail(pkg_error(fmt::format("unsafe entry name {}", name ? name : "")));
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(zip, i, 0, &os, &attr) == 0 && os == ZIP_OPSYS_UNIX) {
      // For Unix entries the high 16 bits hold the file mode: 0xA1FF0000 gives 0120777, a symbolic
      // link. Unpacking writes plain files only, so a link would become a file holding its target
      // path.
      mode_t mode = attr >> 16;
      if (S_ISLNK(mode)) return fail(pkg_error(fmt::format("link entry {}", name)));
    }
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    std::string name = zip_get_name(zip, i, 0);
    // "bin/app" adds "bin"; a name without a slash is added whole. The set keeps each one once, so
    // each is swapped once.
    top.insert(name.substr(0, name.find('/')));
    fs::path out = staging / name;
    std::error_code ec;
    if (name.back() == '/') {
      fs::create_directories(out, ec);
      if (ec) return fail(AppError::io(ec.message()));
      continue;
    }
    // An archive need not list its folders, so a file's parents are made here.
    fs::create_directories(out.parent_path(), ec);
    if (ec) return fail(AppError::io(ec.message()));
    zip_stat_t st;
    if (zip_stat_index(zip, i, 0, &st) != 0) return fail(pkg_error(zip_strerror(zip)));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(zip, i, 0), zip_fclose);
    if (!f) return fail(pkg_error(zip_strerror(zip)));
    std::string bytes(st.size, '\0');
    zip_int64_t got = st.size ? zip_fread(f.get(), bytes.data(), st.size) : 0;
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size)
      return fail(pkg_error(fmt::format("entry {} is damaged", name)));
    // Only the execute bits matter: mode 0100744 becomes 0755, one without them 0644, and other
    // bits such as setuid are dropped.
    mode_t mode = 0644;
    zip_uint8_t os = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(zip, i, 0, &os, &attr) == 0 && os == ZIP_OPSYS_UNIX &&
        ((attr >> 16) & 0111))
      mode = 0755;
    BM_TRY_STATUS(write_file(out, bytes, mode));
  }
  return {};
}

}  // namespace

Status install_package(const std::string& package, const fs::path& root) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The zero means libzip neither copies nor frees the bytes, so the package must outlive the
  // archive.
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &zerr);
  if (!src) return fail(pkg_error(zip_error_strerror(&zerr)));
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!zip) {
    // The archive takes over the source only when opening succeeds, so here it is still ours to
    // free.
    zip_source_free(src);
    std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return fail(pkg_error(msg));
  }
  // Staging inside the root keeps the later renames on one filesystem, where they move no data.
  // mkdtemp replaces the X's in place, hence the writable string.
  std::string tmpl = (root / ".update-staging-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail(AppError::io_errno(errno, root.string()));
  fs::path staging = tmpl;
  std::error_code ec;
  std::set<std::string> top;
  if (Status s = unpack(zip.get(), staging, top); !s) {
    fs::remove_all(staging, ec);
    return s;
  }
  fs::path aside = staging.string() + ".old";
  fs::create_directory(aside, ec);
  for (const auto& name : top) {
    // The old entry must move first, because a rename cannot replace a folder that has contents.
    // Folders are swapped whole, so old files inside them do not survive.
    if (fs::exists(root / name)) fs::rename(root / name, aside / name, ec);
    if (!ec) fs::rename(staging / name, root / name, ec);
    if (ec) {
      std::string msg = ec.message();
      // Put back what was moved aside so the old install still runs.
      std::error_code ignore;
      // If the first rename failed, the old entry is still in the root and nothing moves; if the
      // second failed, the name is free and the old entry returns.
      if (!fs::exists(root / name) && fs::exists(aside / name)) fs::rename(aside / name, root / name, ignore);
      fs::remove_all(staging, ignore);
      return fail(AppError::io(fmt::format("installing {}: {}", name, msg)));
    }
  }
  // Errors from here on are ignored: the new files are in place, and a leftover folder does not
  // undo the install.
  fs::remove_all(staging, ec);
  fs::remove_all(aside, ec);
  return {};
}

}  // namespace bm::shell
