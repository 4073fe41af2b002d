// Readers of tablet bundles (".rmdoc": a zip archive of a document's
// ".content", its page stroke files and the document under the ink), on
// libzip. Outside input: a bundle of more than 10,000 entries or more than
// 1 GiB unpacked is refused before it is unpacked.
//
// Usage (a stored bundle, read where it lies, one entry at a time):
//   BM_TRY(RmBundle bundle, RmBundle::open_file(path));
//   for (const BundleEntry& e : bundle.page_entries()) { BM_TRY(std::string rm, bundle.read_page(e)); ... }
//   BM_TRY(std::optional<TempFile> pdf, bundle.stage_pdf("text-" + doc_id));
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/private_temp.h"
#include "ink/rm_content.h"

namespace bm::ink {

inline constexpr uint64_t kMaxBundleEntries = 10'000;
inline constexpr uint64_t kMaxBundleBytes = 1ull << 30;

struct BundlePage {
  std::string page_id;  // the entry's last path component without ".rm"
  std::string bytes;    // the page's stroke file
};

// A stroke file's place in the bundle.
struct BundleEntry {
  std::string page_id;  // the entry's last path component without ".rm"
  std::string name;     // the entry's full name
  uint64_t index = 0;
  bool operator==(const BundleEntry&) const = default;
};

// One open bundle. Opened from its file, it holds only the archive's
// directory: each entry is unpacked when it is asked for, and the PDF under
// the ink goes to its staged file a piece at a time, so reading a bundle
// costs about its largest page, whatever the size of the PDF. The bytes
// unpacked over the bundle's life count against the 1 GiB bound.
class RmBundle {
 public:
  // Msg "that is not a readable .rmdoc bundle: {}" (also for one too large);
  // from a file, Io when it cannot be opened.
  static Result<RmBundle> open_bytes(std::span<const uint8_t> bytes);
  static Result<RmBundle> open_file(const std::filesystem::path& path);

  RmBundle(RmBundle&&) noexcept;
  RmBundle& operator=(RmBundle&&) noexcept;
  ~RmBundle();

  // Every entry whose last path component ends with ".rm", in archive order.
  std::vector<BundleEntry> page_entries() const;
  // Msg "could not read {} from the bundle: {}" when the entry cannot be
  // opened; Io when its bytes cannot be read.
  Result<std::string> read_page(const BundleEntry& entry);
  // The first ".content" entry, parsed once for the bundle, with
  // read_rmdoc_content's failures.
  Result<RmContent> content();
  // The first ".pdf" entry, staged with stage_pdf_under_ink's naming; none
  // when the bundle holds no PDF. Msg "could not read {} from the bundle:
  // {}" or Io when it cannot be unpacked or written.
  Result<std::optional<TempFile>> stage_pdf(std::string_view staging_id);

 private:
  friend std::optional<std::string> read_bundle_pdf(std::span<const uint8_t> bundle);
  struct Impl;
  explicit RmBundle(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Every entry whose last path component ends with ".rm", in archive order.
// Msg "that is not a readable .rmdoc bundle: {}" when the bytes are not a zip
// archive (or one too large), "could not read {} from the bundle: {}" when a
// page entry cannot be opened; Io when its bytes cannot be read.
Result<std::vector<BundlePage>> read_rmdoc_entries(std::span<const uint8_t> bundle);

// The first entry whose name ends with ".content", parsed. Msg "the bundle has
// no .content file" or "unreadable .content: {}", the bundle message as above,
// Io when its bytes cannot be read or are not UTF-8, and parse_rm_content's
// failures.
Result<RmContent> read_rmdoc_content(std::span<const uint8_t> bundle);

// Like read_rmdoc_content with every failure absent.
std::optional<RmContent> peek_bundle_content(std::span<const uint8_t> bundle);

// The bytes of the first entry whose name ends with ".pdf"; absent on any
// failure.
std::optional<std::string> read_bundle_pdf(std::span<const uint8_t> bundle);

}  // namespace bm::ink
