// The tablet fetch's bundle on libzip, from staged files. libzip reads every
// entry's source only when the archive is closed, so the sources are the
// staged files themselves: the bytes pass through the writer's own small
// buffers, never through memory whole.
#include "sources/remarkable/remarkable_usb_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <zip.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/private_temp.h"

namespace bm::ingest {
namespace {

AppError bundle_failure(std::string_view why) {
  return AppError::msg(fmt::format("could not build the .rmdoc bundle: {}", why));
}

// The writer's text for its last failure.
std::string archive_error(zip_t* archive) {
  const char* text = zip_strerror(archive);
  return text ? text : "unknown error";
}

}  // namespace

Result<BundleStaging> BundleStaging::create() {
  BM_TRY(std::filesystem::path base, private_temp_dir());
  std::string tmpl = (base / "rmdoc-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return fail(AppError::io_errno(errno, "making a folder for the .rmdoc bundle"));
  return BundleStaging(std::filesystem::path(tmpl));
}

BundleStaging::BundleStaging(BundleStaging&& o) noexcept : dir_(std::exchange(o.dir_, {})), next_(o.next_) {}

BundleStaging::~BundleStaging() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Result<StagedFile> BundleStaging::new_file() {
  std::filesystem::path path = dir_ / fmt::format("entry-{}", next_++);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(AppError::io_errno(errno, "staging a file for the .rmdoc bundle"));
  return StagedFile{std::move(path), std::move(fd)};
}

Result<std::filesystem::path> BundleStaging::write_bundle(const std::vector<BundleEntryFile>& entries,
                                                          const std::atomic<bool>* cancel) {
  std::filesystem::path out = dir_ / "bundle.rmdoc";
  int code = 0;
  zip_t* archive = zip_open(out.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (!archive) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail(bundle_failure(why));
  }
  auto discard = [&](std::string why) {
    zip_discard(archive);
    return fail(bundle_failure(why));
  };
  for (const auto& entry : entries) {
    zip_source_t* data = zip_source_file(archive, entry.path.c_str(), 0, -1);
    zip_int64_t index = data ? zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (data) zip_source_free(data);
      return discard(archive_error(archive));
    }
    auto idx = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, idx, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(archive, idx, 0, 0x0021, 0) != 0 ||
        zip_file_set_external_attributes(archive, idx, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0)
      return discard(archive_error(archive));
  }
  // Deflating a large document takes a while: the cancel is looked at
  // between the writer's pieces of work.
  if (cancel)
    zip_register_cancel_callback_with_state(
        archive, [](zip_t*, void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0; },
        nullptr, const_cast<std::atomic<bool>*>(cancel));
  if (zip_close(archive) != 0) {
    if (cancel && cancel->load()) {
      zip_discard(archive);
      return fail(AppError::cancelled());
    }
    return discard(archive_error(archive));
  }
  for (const auto& entry : entries) {
    std::error_code ec;
    std::filesystem::remove(entry.path, ec);
  }
  return out;
}

}  // namespace bm::ingest
