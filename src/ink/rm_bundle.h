// Readers of tablet bundles (".rmdoc": a zip archive of a document's
// ".content", its page stroke files and the document under the ink), on
// libzip. Outside input: a bundle of more than 10,000 entries or more than
// 1 GiB unpacked is refused before it is unpacked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "ink/rm_content.h"

namespace bm::ink {

inline constexpr uint64_t kMaxBundleEntries = 10'000;
inline constexpr uint64_t kMaxBundleBytes = 1ull << 30;

struct BundlePage {
  std::string page_id;  // the entry's last path component without ".rm"
  std::string bytes;    // the page's stroke file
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
