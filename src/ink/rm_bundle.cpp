// Tablet bundles on libzip, read from memory or from their file on disk. The
// entry count and the declared unpacked sizes are checked when the archive
// opens, and the bytes really unpacked are counted against the same bound
// while reading, so an archive that lies about its sizes is stopped too.
#include "ink/rm_bundle.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>

#include <fmt/format.h>

#include <memory>
#include <string_view>

#include "core/fd_io.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "ink/staged_pdf.h"

namespace bm::ink {
namespace {

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileClose>;

AppError not_a_bundle(std::string_view why) {
  return AppError::msg(fmt::format("that is not a readable .rmdoc bundle: {}", why));
}

AppError zip_error_text(zip_error_t* err) {
  std::string why = zip_error_strerror(err);
  zip_error_fini(err);
  return not_a_bundle(why);
}

std::string_view last_component(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

// One open bundle and what may still be unpacked from it.
struct RmBundle::Impl {
  std::unique_ptr<zip_t, ZipDiscard> zip;
  zip_uint64_t count = 0;
  uint64_t unpacked = 0;

  // Checks the entry count and the declared sizes of a freshly opened archive.
  static Result<std::unique_ptr<Impl>> checked(zip_t* z) {
    auto b = std::make_unique<Impl>();
    b->zip.reset(z);
    zip_int64_t n = zip_get_num_entries(z, 0);
    if (n < 0 || static_cast<uint64_t>(n) > kMaxBundleEntries) return fail(not_a_bundle("too large"));
    b->count = static_cast<zip_uint64_t>(n);
    uint64_t declared = 0;
    for (zip_uint64_t i = 0; i < b->count; ++i) {
      zip_stat_t st;
      if (zip_stat_index(z, i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) declared += st.size;
      if (declared > kMaxBundleBytes) return fail(not_a_bundle("too large"));
    }
    return b;
  }

  // The entry's name, or empty when it has none.
  std::string_view name(zip_uint64_t i) const {
    const char* n = zip_get_name(zip.get(), i, 0);
    return n ? std::string_view(n) : std::string_view();
  }
  // The first entry whose name ends with the suffix.
  std::optional<zip_uint64_t> first_ending_with(std::string_view suffix) const {
    for (zip_uint64_t i = 0; i < count; ++i)
      if (name(i).ends_with(suffix)) return i;
    return std::nullopt;
  }

  // Opens an entry; the failure is the zip reader's text.
  Result<ZipFile> open_entry(zip_uint64_t i) {
    ZipFile f(zip_fopen_index(zip.get(), i, 0));
    if (!f) return fail(AppError::msg(zip_strerror(zip.get())));
    return f;
  }
  // Hands an open entry to `take` a piece at a time, within what the bundle
  // may still unpack.
  template <class Take>
  Status read_pieces(zip_file_t* f, Take&& take) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      zip_int64_t n = zip_fread(f, buf.data(), buf.size());
      if (n < 0) return fail(AppError::io(fmt::format("reading a bundle entry: {}", zip_file_strerror(f))));
      if (n == 0) return {};
      if (static_cast<uint64_t>(n) > kMaxBundleBytes - unpacked) return fail(not_a_bundle("too large"));
      unpacked += static_cast<uint64_t>(n);
      BM_TRY_STATUS(take(std::string_view(buf.data(), static_cast<size_t>(n))));
    }
  }
  // Reads an open entry to its end.
  Result<std::string> read_all(zip_file_t* f) {
    std::string out;
    BM_TRY_STATUS(read_pieces(f, [&](std::string_view piece) -> Status {
      out.append(piece);
      return {};
    }));
    return out;
  }

  // The .content is small and asked for by several steps of one conversion
  // (the page numbers, the page map): read and parsed once.
  std::optional<Result<RmContent>> parsed_content;
  Result<RmContent> content() {
    if (!parsed_content) parsed_content = read_content();
    return *parsed_content;
  }
  Result<RmContent> read_content() {
    auto at = first_ending_with(".content");
    if (!at) return fail(AppError::msg("the bundle has no .content file"));
    auto f = open_entry(*at);
    if (!f) return fail(AppError::msg(fmt::format("unreadable .content: {}", f.error().text())));
    BM_TRY(std::string text, read_all(f->get()));
    if (!utf8_valid(text)) return fail(AppError::io("the .content file is not UTF-8 text"));
    return parse_rm_content(text);
  }
};

RmBundle::RmBundle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RmBundle::RmBundle(RmBundle&&) noexcept = default;
RmBundle& RmBundle::operator=(RmBundle&&) noexcept = default;
RmBundle::~RmBundle() = default;

Result<RmBundle> RmBundle::open_bytes(std::span<const uint8_t> bytes) {
  zip_error_t err;
  if (bytes.empty()) {
    // libzip opens no bytes as an empty archive; a bundle has at least its
    // end-of-archive record.
    zip_error_init_with_code(&err, ZIP_ER_NOZIP);
    return fail(zip_error_text(&err));
  }
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) return fail(zip_error_text(&err));
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    zip_source_free(src);
    return fail(zip_error_text(&err));
  }
  zip_error_fini(&err);
  BM_TRY(std::unique_ptr<Impl> impl, Impl::checked(z));
  return RmBundle(std::move(impl));
}

Result<RmBundle> RmBundle::open_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(AppError::io_errno(errno, "opening a bundle"));
  int code = 0;
  zip_t* z = zip_fdopen(fd.get(), ZIP_RDONLY, &code);
  if (!z) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    return fail(zip_error_text(&err));
  }
  fd.release();  // the archive closes it
  BM_TRY(std::unique_ptr<Impl> impl, Impl::checked(z));
  return RmBundle(std::move(impl));
}

std::vector<BundleEntry> RmBundle::page_entries() const {
  std::vector<BundleEntry> out;
  for (zip_uint64_t i = 0; i < impl_->count; ++i) {
    std::string_view name = impl_->name(i);
    std::string_view last = last_component(name);
    if (!last.ends_with(".rm")) continue;
    out.push_back(BundleEntry{std::string(last.substr(0, last.size() - 3)), std::string(name), i});
  }
  return out;
}

Result<std::string> RmBundle::read_page(const BundleEntry& entry) {
  auto f = impl_->open_entry(entry.index);
  if (!f)
    return fail(AppError::msg(fmt::format("could not read {} from the bundle: {}", entry.name, f.error().text())));
  return impl_->read_all(f->get());
}

Result<RmContent> RmBundle::content() { return impl_->content(); }

Result<std::optional<TempFile>> RmBundle::stage_pdf(std::string_view staging_id) {
  auto at = impl_->first_ending_with(".pdf");
  if (!at) return std::optional<TempFile>();
  auto f = impl_->open_entry(*at);
  if (!f)
    return fail(
        AppError::msg(fmt::format("could not read {} from the bundle: {}", impl_->name(*at), f.error().text())));
  BM_TRY(TempFile staged, stage_pdf_under_ink_with(staging_id, [&](int out) {
           return impl_->read_pieces(f->get(), [out](std::string_view piece) { return write_all(out, piece); });
         }));
  return std::optional<TempFile>(std::move(staged));
}

Result<std::vector<BundlePage>> read_rmdoc_entries(std::span<const uint8_t> bundle) {
  BM_TRY(RmBundle b, RmBundle::open_bytes(bundle));
  std::vector<BundlePage> pages;
  for (const BundleEntry& e : b.page_entries()) {
    BM_TRY(std::string bytes, b.read_page(e));
    pages.push_back(BundlePage{e.page_id, std::move(bytes)});
  }
  return pages;
}

Result<RmContent> read_rmdoc_content(std::span<const uint8_t> bundle) {
  BM_TRY(RmBundle b, RmBundle::open_bytes(bundle));
  return b.content();
}

std::optional<RmContent> peek_bundle_content(std::span<const uint8_t> bundle) {
  auto b = RmBundle::open_bytes(bundle);
  if (!b) return std::nullopt;
  auto content = b->content();
  if (!content) return std::nullopt;
  return std::move(*content);
}

std::optional<std::string> read_bundle_pdf(std::span<const uint8_t> bundle) {
  auto b = RmBundle::open_bytes(bundle);
  if (!b) return std::nullopt;
  auto at = b->impl_->first_ending_with(".pdf");
  if (!at) return std::nullopt;
  auto f = b->impl_->open_entry(*at);
  if (!f) return std::nullopt;
  auto bytes = b->impl_->read_all(f->get());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace bm::ink
