// Tablet bundles on libzip, read straight from memory. The entry count and
// the declared unpacked sizes are checked when the archive opens, and the
// bytes really unpacked are counted against the same bound while reading, so
// an archive that lies about its sizes is stopped too.
#include "ink/rm_bundle.h"

#include <zip.h>

#include <fmt/format.h>

#include <memory>
#include <string_view>

#include "core/utf8.h"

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

// One open bundle and what may still be unpacked from it.
class Bundle {
 public:
  static Result<Bundle> open(std::span<const uint8_t> bytes) {
    zip_error_t err;
    if (bytes.empty()) {
      // libzip opens no bytes as an empty archive; a bundle has at least its
      // end-of-archive record.
      zip_error_init_with_code(&err, ZIP_ER_NOZIP);
      std::string why = zip_error_strerror(&err);
      zip_error_fini(&err);
      return fail(not_a_bundle(why));
    }
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src) {
      std::string why = zip_error_strerror(&err);
      zip_error_fini(&err);
      return fail(not_a_bundle(why));
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!z) {
      zip_source_free(src);
      std::string why = zip_error_strerror(&err);
      zip_error_fini(&err);
      return fail(not_a_bundle(why));
    }
    zip_error_fini(&err);
    Bundle b(z);
    zip_int64_t n = zip_get_num_entries(z, 0);
    if (n < 0 || static_cast<uint64_t>(n) > kMaxBundleEntries) return fail(not_a_bundle("too large"));
    b.count_ = static_cast<zip_uint64_t>(n);
    uint64_t declared = 0;
    for (zip_uint64_t i = 0; i < b.count_; ++i) {
      zip_stat_t st;
      if (zip_stat_index(z, i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) declared += st.size;
      if (declared > kMaxBundleBytes) return fail(not_a_bundle("too large"));
    }
    return b;
  }

  zip_uint64_t count() const { return count_; }
  // The entry's name, or empty when it has none.
  std::string_view name(zip_uint64_t i) const {
    const char* n = zip_get_name(zip_.get(), i, 0);
    return n ? std::string_view(n) : std::string_view();
  }
  // The first entry whose name ends with the suffix.
  std::optional<zip_uint64_t> first_ending_with(std::string_view suffix) const {
    for (zip_uint64_t i = 0; i < count_; ++i)
      if (name(i).ends_with(suffix)) return i;
    return std::nullopt;
  }

  // Opens an entry; the failure is the zip reader's text.
  Result<ZipFile> open_entry(zip_uint64_t i) {
    ZipFile f(zip_fopen_index(zip_.get(), i, 0));
    if (!f) return fail(AppError::msg(zip_strerror(zip_.get())));
    return f;
  }
  // Reads an open entry to its end, within what the bundle may still unpack.
  Result<std::string> read_all(zip_file_t* f) {
    std::string out;
    char buf[64 * 1024];
    for (;;) {
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) return fail(AppError::io(fmt::format("reading a bundle entry: {}", zip_file_strerror(f))));
      if (n == 0) return out;
      if (static_cast<uint64_t>(n) > kMaxBundleBytes - unpacked_) return fail(not_a_bundle("too large"));
      unpacked_ += static_cast<uint64_t>(n);
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  explicit Bundle(zip_t* z) : zip_(z) {}
  std::unique_ptr<zip_t, ZipDiscard> zip_;
  zip_uint64_t count_ = 0;
  uint64_t unpacked_ = 0;
};

Result<RmContent> read_content(Bundle& b) {
  auto at = b.first_ending_with(".content");
  if (!at) return fail(AppError::msg("the bundle has no .content file"));
  auto f = b.open_entry(*at);
  if (!f) return fail(AppError::msg(fmt::format("unreadable .content: {}", f.error().text())));
  BM_TRY(std::string text, b.read_all(f->get()));
  if (!utf8_valid(text)) return fail(AppError::io("the .content file is not UTF-8 text"));
  return parse_rm_content(text);
}

}  // namespace

Result<std::vector<BundlePage>> read_rmdoc_entries(std::span<const uint8_t> bundle) {
  BM_TRY(Bundle b, Bundle::open(bundle));
  std::vector<BundlePage> pages;
  for (zip_uint64_t i = 0; i < b.count(); ++i) {
    std::string_view name = b.name(i);
    std::string_view last = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
    if (!last.ends_with(".rm")) continue;
    auto f = b.open_entry(i);
    if (!f) return fail(AppError::msg(fmt::format("could not read {} from the bundle: {}", name, f.error().text())));
    BM_TRY(std::string bytes, b.read_all(f->get()));
    pages.push_back(BundlePage{std::string(last.substr(0, last.size() - 3)), std::move(bytes)});
  }
  return pages;
}

Result<RmContent> read_rmdoc_content(std::span<const uint8_t> bundle) {
  BM_TRY(Bundle b, Bundle::open(bundle));
  return read_content(b);
}

std::optional<RmContent> peek_bundle_content(std::span<const uint8_t> bundle) {
  auto b = Bundle::open(bundle);
  if (!b) return std::nullopt;
  auto content = read_content(*b);
  if (!content) return std::nullopt;
  return std::move(*content);
}

std::optional<std::string> read_bundle_pdf(std::span<const uint8_t> bundle) {
  auto b = Bundle::open(bundle);
  if (!b) return std::nullopt;
  auto at = b->first_ending_with(".pdf");
  if (!at) return std::nullopt;
  auto f = b->open_entry(*at);
  if (!f) return std::nullopt;
  auto bytes = b->read_all(f->get());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace bm::ink
