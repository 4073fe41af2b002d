// reMarkable cloud fetch: pages, templates, the document under the ink and
// the manifest.
#include "sources/remarkable/remarkable_fetch.h"

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"
#include "core/utf8.h"
#include "ingest/permits.h"
#include "sources/remarkable/remarkable_adapter.h"
#include "sources/remarkable/remarkable_sync.h"
#include "jobs/job_helpers.h"
#include "store/media_store.h"
#include "tablets/notebook_manifest.h"

namespace bm::ingest {

namespace {

// Downloads one notebook by walking the cloud's indexes: the sync root leads to the root index,
// that to the document's own index, whose entries name the blobs to fetch. Page order comes from
// the content file, or failing that from the stroke file names, and drives the loop that stores
// each page's strokes. A PDF or EPUB beneath the ink follows, and the manifest records the hashes
// of what was stored. The media returned is the manifest itself. Cancellation is checked between
// pages and also passed into the cloud reads.
const IndexEntry* entry_named(const SyncIndex& index, std::string_view name) {
  for (const auto& e : index.entries)
    if (e.id == name) return &e;
  return nullptr;
}

// ".pagedata": one trimmed template name per line (invalid UTF-8 replaced).
std::vector<std::string> template_lines(std::string_view bytes) {
  std::string text = utf8_replacing_invalid(bytes);
  std::vector<std::string> lines;
  size_t start = 0;
  // Blank lines are kept because a template belongs to a page by position: Blank, an empty line
  // and Grid give three entries, the second empty. A final newline adds no entry.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    lines.emplace_back(trim_ascii_space(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

// A missing root hash, an empty id and an id absent from the root index all give the same error,
// which names the title. A blob that cannot be fetched ends the whole fetch before a manifest is
// written.
Result<FetchedMedia> fetch_remarkable_cloud(const RemarkableCloudAdapter& adapter, const SyncContext& ctx,
                                            const FetchRequest& request) {
  BM_TRY_STATUS(ctx.check_cancel());
  // Taken before the first request and used again at the end, where the ledger entry is made from
  // it.
  BM_TRY(jobs::OutboundPermit permit, permit_source_sync(ctx.source.enabled, ctx.source.kind, "strokes"));
  BM_TRY(auto client, adapter.cloud_client_for_source(ctx.source));
  const std::string& id = request.external_id;
  BM_TRY(SyncRoot root, read_sync_root(*client, ctx.cancel));
  auto gone = [&] { return AppError::msg(fmt::format("“{}” is not on the reMarkable any more.", request.title)); };
  if (!root.hash || id.empty()) return fail(gone());
  BM_TRY(SyncIndex root_index, read_root_index(*client, *root.hash, ctx.cancel));
  const IndexEntry* entry = entry_named(root_index, id);
  if (!entry) return fail(gone());
  const IndexEntry doc_entry = *entry;
  BM_TRY(SyncIndex doc, read_sync_index(*client, doc_entry.hash, doc_entry.id, "this note", ctx.cancel));

  const uint64_t cap = adapter.limits().body_bytes;
  // Without a content file this keeps its defaults, and the page list is rebuilt from the index
  // further down.
  CloudContent content;
  for (const auto& e : doc.entries)
    if (e.id.ends_with(".content")) {
      BM_TRY(std::string bytes, fetch_blob(*client, e.hash, e.id, {cap, "this note's pages", std::nullopt, ctx.cancel}));
      BM_TRY(content, read_cloud_content(bytes));
      break;
    }
  std::vector<std::string> templates;
  if (const IndexEntry* pd = entry_named(doc, id + ".pagedata")) {
    BM_TRY(std::string bytes,
           fetch_blob(*client, pd->hash, pd->id, {cap, "this note's page templates", std::nullopt, ctx.cancel}));
    templates = template_lines(bytes);
  }

  std::vector<std::string> page_ids = content.page_ids;
  bool order_known = true;
  // With id n1, the entry n1/p7.rm has 8 characters; taking off the 3 of the prefix and the 3 of
  // the extension leaves p7. Names with a further slash are not pages of this level and are
  // skipped.
  if (page_ids.empty()) {
    std::string prefix = id + "/";
    for (const auto& e : doc.entries) {
      if (!e.id.starts_with(prefix) || !e.id.ends_with(".rm")) continue;
      std::string_view part(e.id.data() + prefix.size(), e.id.size() - prefix.size() - 3);
      if (part.empty() || part.find('/') != std::string_view::npos || e.id.size() < prefix.size() + 3) continue;
      page_ids.emplace_back(part);
    }
    // Pages found this way follow the index, which says nothing about their order in the notebook,
    // so the order is marked unknown. With no pages at all there is nothing to order and the flag
    // stays true.
    order_known = page_ids.empty();
  }

  tablets::NotebookManifest manifest;
  manifest.document_id = id;
  // The content hash of the document's index, so it differs as soon as an entry in that index
  // does.
  manifest.source_hash = doc_entry.hash;
  manifest.file_type = content.file_type;
  manifest.page_order_known = order_known;
  int64_t total_bytes = 0;
  const int64_t page_total = static_cast<int64_t>(page_ids.size());
  for (int64_t n = 1; n <= page_total; ++n) {
    BM_TRY_STATUS(ctx.check_cancel());
    const std::string& page_id = page_ids[static_cast<size_t>(n - 1)];
    tablets::ManifestPage page;
    page.page_no = n;
    page.page_id = page_id;
    // A page without a stroke file still gets its manifest entry, with no strokes hash, so the
    // pages after it keep their numbers.
    if (const IndexEntry* rm = entry_named(doc, fmt::format("{}/{}.rm", id, page_id))) {
      bool timed_out = false;
      auto fetched = fetch_blob_to_media(*client, rm->hash, rm->id,
                                         {cap, "a page of this note", adapter.limits().page_time, ctx.cancel},
                                         ctx.media_folder, "rm", &timed_out);
      if (!fetched) {
        // A cancel can coincide with the time limit; it must go through as Cancelled, not as
        // advice about a dropped connection.
        if (timed_out && !fetched.error().is(ErrorKind::Cancelled))
          return fail(AppError::msg(fmt::format(
              "Page {} of this note stopped downloading. The connection may have dropped; syncing again picks up "
              "where it left off.",
              n)));
        return fail(std::move(fetched).error());
      }
      const store::StoredMedia& stored = *fetched;
      page.strokes_sha = stored.sha;
      page.strokes_bytes = static_cast<int64_t>(stored.byte_size);
      total_bytes += page.strokes_bytes;
    }
    // With two templates and three pages, page 3 gets no template name.
    if (static_cast<size_t>(n) <= templates.size()) page.template_name = templates[static_cast<size_t>(n - 1)];
    manifest.pages.push_back(std::move(page));
    ctx.report({n, page_total, fmt::format("Fetched page {} of {}.", n, page_total), "pages"});
  }
  manifest.page_count = page_total;

  // Both files are optional. They use the larger document cap and no time limit, whereas each page
  // above has one.
  for (const char* ext : {"pdf", "epub"}) {
    BM_TRY_STATUS(ctx.check_cancel());
    const IndexEntry* file = entry_named(doc, fmt::format("{}.{}", id, ext));
    if (!file) continue;
    BM_TRY(store::StoredMedia stored,
           fetch_blob_to_media(*client, file->hash, file->id,
                               {adapter.limits().document_bytes, "this note's source document", std::nullopt,
                                ctx.cancel},
                               ctx.media_folder, ext));
    (std::string_view(ext) == "pdf" ? manifest.pdf_sha : manifest.epub_sha) = stored.sha;
    total_bytes += static_cast<int64_t>(stored.byte_size);
  }

  BM_TRY(std::string manifest_text, tablets::write_notebook_manifest(manifest));
  BM_TRY(store::StoredMedia stored, store::store_media_bytes(ctx.media_folder, manifest_text, tablets::kManifestExt));
  FetchedMedia media;
  media.sha = stored.sha;
  media.ext = stored.ext;
  media.processed_by.push_back(jobs::new_processed_by(permit, std::nullopt, unix_millis_now(), std::nullopt));
  // The size sums strokes, source documents and manifest, although the hash names only the
  // manifest.
  media.byte_size = total_bytes + static_cast<int64_t>(stored.byte_size);
  return media;
}

}  // namespace bm::ingest
