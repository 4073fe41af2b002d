// The notebook manifest: the stored media file of a notebook fetched from the
// tablet's cloud, tying its page stroke files, page templates and the document
// under the ink together. The one definition of the format: the writer emits
// a fixed member order, pretty-printed; the reader takes members in any order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"

namespace bm::tablets {

inline constexpr const char* kManifestExt = "rmmanifest";

struct ManifestPage {
  int64_t page_no = 0;                          // 1-based position in `pages`
  std::string page_id;                          // stroke file "{documentId}/{pageId}.rm"
  std::optional<std::string> strokes_sha;       // stored with the extension "rm"
  int64_t strokes_bytes = 0;                    // 0 when strokes_sha is absent
  std::optional<std::string> template_name;     // JSON "template"
  bool operator==(const ManifestPage&) const = default;
};

struct NotebookManifest {
  uint32_t version = 1;
  std::string document_id;
  std::string source_hash;
  std::optional<std::string> file_type;
  int64_t page_count = 0;  // the length of `pages`
  bool page_order_known = true;
  std::vector<ManifestPage> pages;
  std::optional<std::string> pdf_sha;
  std::optional<std::string> epub_sha;
  bool operator==(const NotebookManifest&) const = default;
};

// The JSON value, members in the stored order, absent values null.
Json notebook_manifest_json(const NotebookManifest& m);

// The stored bytes: two-space pretty JSON, no final line break. Json error when
// a text is not UTF-8.
Result<std::string> write_notebook_manifest(const NotebookManifest& m);

// Reads stored bytes. Json errors: "missing field `{}`", "duplicate field
// `{}`", the type texts of the strict reader, and anything after the value.
Result<NotebookManifest> parse_notebook_manifest(std::string_view bytes);
inline Result<NotebookManifest> parse_notebook_manifest(std::span<const uint8_t> bytes) {
  return parse_notebook_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace bm::tablets
