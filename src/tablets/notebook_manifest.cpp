// Writing and reading the notebook manifest. A repeated member is refused only
// where it is one of the manifest's own (at the top or in a page); repeats
// inside members of other names are ignored with those members.
#include "tablets/notebook_manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace bm::tablets {
namespace {

// Used only to tell whether a repeated key is the manifest's own. RecordReader::open takes the
// same names again as literals, here and for the pages, so a new member must be added to both
// lists and to the writer.
constexpr std::array<std::string_view, 9> kManifestMembers = {
    "version", "documentId", "sourceHash", "fileType", "pageCount", "pageOrderKnown", "pages", "pdfSha", "epubSha"};
constexpr std::array<std::string_view, 5> kPageMembers = {"pageNo", "pageId", "strokesSha", "strokesBytes",
                                                          "template"};

template <size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

Result<ManifestPage> read_page(const Json& v) {
  BM_TRY(RecordReader r, RecordReader::open(v, "ManifestPage",
                                            {"pageNo", "pageId", "strokesSha", "strokesBytes", "template"}));
  ManifestPage p;
  // Members are asked for in this order whatever their order in the text, so with several bad
  // members the first one in this list is the one reported.
  BM_TRY(p.page_no, r.i64("pageNo"));
  BM_TRY(p.page_id, r.str("pageId"));
  BM_TRY(p.strokes_sha, r.opt_str("strokesSha"));
  BM_TRY(p.strokes_bytes, r.i64("strokesBytes"));
  BM_TRY(p.template_name, r.opt_str("template"));
  return p;
}

}  // namespace

Json notebook_manifest_json(const NotebookManifest& m) {
  Json pages = Json::array();
  for (const ManifestPage& p : m.pages) {
    // Absent values are written as null, so a page has the same five members in each case, and
    // opt_str reads the null back as none.
    pages.push_back(Json{{"pageNo", p.page_no},
                         {"pageId", p.page_id},
                         {"strokesSha", json_opt(p.strokes_sha)},
                         {"strokesBytes", p.strokes_bytes},
                         {"template", json_opt(p.template_name)}});
  }
  return Json{{"version", m.version},
              {"documentId", m.document_id},
              {"sourceHash", m.source_hash},
              {"fileType", json_opt(m.file_type)},
              {"pageCount", m.page_count},
              {"pageOrderKnown", m.page_order_known},
              {"pages", std::move(pages)},
              {"pdfSha", json_opt(m.pdf_sha)},
              {"epubSha", json_opt(m.epub_sha)}};
}

Result<std::string> write_notebook_manifest(const NotebookManifest& m) {
  try {
    return notebook_manifest_json(m).dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::json(e.what()));
  }
}

Result<NotebookManifest> parse_notebook_manifest(std::string_view bytes) {
  std::vector<std::vector<std::string>> repeated;
  JsonReadOptions options;
  options.repeated_keys = &repeated;
  BM_TRY(Json v, parse_json_strict(bytes, options));
  for (const auto& path : repeated) {
    const std::string& key = path.back();
    // The length of the path tells the level. A repeated "pageCount" at the top has one step; a
    // repeated "pageId" in the fourth page has three, "pages", "3", "pageId". A repeat under
    // another member, such as "extra", "pageId", matches neither form and is let through.
    bool own = (path.size() == 1 && is_one_of(kManifestMembers, key)) ||
               (path.size() == 3 && path[0] == "pages" && is_one_of(kPageMembers, key));
    if (own) return fail(AppError::json(fmt::format("duplicate field `{}`", key)));
  }
  BM_TRY(RecordReader r, RecordReader::open(v, "NotebookManifest",
                                            {"version", "documentId", "sourceHash", "fileType", "pageCount",
                                             "pageOrderKnown", "pages", "pdfSha", "epubSha"}));
  NotebookManifest m;
  // Read at full width first, so that 4294967296 is refused below; a direct cast would make it 0.
  BM_TRY(uint64_t version, r.u64("version"));
  if (version > std::numeric_limits<uint32_t>::max())
    return fail(AppError::json(fmt::format("invalid value: integer `{}`, expected u32", version)));
  m.version = static_cast<uint32_t>(version);
  BM_TRY(m.document_id, r.str("documentId"));
  BM_TRY(m.source_hash, r.str("sourceHash"));
  BM_TRY(m.file_type, r.opt_str("fileType"));
  BM_TRY(m.page_count, r.i64("pageCount"));
  BM_TRY(m.page_order_known, r.boolean("pageOrderKnown"));
  BM_TRY(const Json* pages, r.require("pages"));
  // `pages` points into `v`, which must stay alive until the pages are read. read_page takes const
  // values, so `v` is not emptied as it goes.
  BM_TRY(m.pages, json_array_of<ManifestPage>(*pages, read_page));
  BM_TRY(m.pdf_sha, r.opt_str("pdfSha"));
  BM_TRY(m.epub_sha, r.opt_str("epubSha"));
  return m;
}

}  // namespace bm::tablets
