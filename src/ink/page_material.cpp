// The roads from stored source material to page rows. Each road draws every
// page it can, turns the ones that can never be drawn into "pending-raster"
// rows, and writes all rows at once at the end, so a note is never left half
// materialised by a page that failed to draw. A helper call that fails for
// now (time limit, crash, failed start, a picture it could not write) and a
// PDF that cannot be staged end the road with nothing written: a later run
// draws the page again instead of reading it as blank for ever. So does a
// cancel or the workers' stop between pages or mid-page.
#include "ink/page_material.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "core/log.h"
#include "core/path_text.h"
#include "ingest/inq_snapshot.h"
#include "ink/ink_canvas.h"
#include "ink/inq_pages.h"
#include "ink/page_drawing.h"
#include "ink/page_rows.h"
#include "ink/pdf_text_reader.h"
#include "ink/rm_bundle.h"
#include "ink/rm_lines.h"
#include "ink/staged_pdf.h"
#include "jobs/queue.h"
#include "store/document_detail.h"
#include "store/media_store.h"
#include "store/pages.h"
#include "tablets/inq_records.h"
#include "tablets/notebook_manifest.h"

namespace bm::ink {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.ink"); }

std::span<const uint8_t> bytes_of(std::string_view s) { return as_bytes(s); }

// A stored PDF's file; NotFound "media {sha}.pdf" when it is not in the store.
Result<fs::path> stored_pdf(const fs::path& media_dir, std::string_view sha) {
  BM_TRY(fs::path path, store::media_path(media_dir, sha, "pdf"));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return fail(AppError::not_found(fmt::format("media {}.pdf", sha)));
  return path;
}

store::PageRecord placeholder(int64_t page_no, std::optional<std::string> strokes_sha) {
  return store::PageRecord{"", page_no, std::string(kPendingRaster), "png", kPlaceholderWidth, kPlaceholderHeight,
                           std::move(strokes_sha)};
}

Result<std::string> store_png(const PageMaterialEnv& env, std::string_view png) {
  BM_TRY(store::StoredMedia stored, store::store_media_bytes(env.media_dir, png, "png"));
  return stored.sha;
}

Status page_step(const PageMaterialEnv& env, size_t drawn, size_t count) {
  if (!env.page_step) return {};
  return env.page_step(static_cast<int64_t>(drawn), static_cast<int64_t>(count));
}

// The page number in a text "…page {n} of {path}" after `prefix`.
std::string_view page_after(std::string_view text, std::string_view prefix) {
  std::string_view rest = text.substr(prefix.size());
  return rest.substr(0, rest.find(' '));
}

// The helper's word on the staged copy names a temporary file the user never
// saw, in the helper's own terms: it is said of the note's own file instead,
// with what went wrong with it.
AppError in_users_terms(const PageMaterialEnv& env, std::string_view doc_id, const fs::path& staged,
                        AppError error) {
  if (!error.is(ErrorKind::Msg)) return error;
  const std::string& text = error.text();
  constexpr std::string_view kNoText = "the sidecar read no text from page ";
  constexpr std::string_view kNotDrawn = "the sidecar drew no page ";
  const std::string of_staged = fmt::format(" of {}", staged.string());
  auto name = [&] {
    auto lock = env.db->lock();
    return users_file_name(*lock, doc_id);
  };
  if (text.starts_with(fmt::format("pdf-text: could not open {} as a PDF", staged.string())))
    return AppError::msg(fmt::format("“{}” could not be read as a PDF", name()));
  if (text.starts_with("pdf-text: this PDF has 0 pages"))
    return AppError::msg(
        fmt::format("“{}” has no pages to convert: the list of pages in the PDF is empty or damaged", name()));
  if (text == "pdf-text: page 1 would not load")
    return AppError::msg(fmt::format("The first page of “{}” would not load: the PDF is damaged", name()));
  if (text.starts_with(kNoText) && text.ends_with(of_staged))
    return AppError::msg(fmt::format(
        "The helper program stopped while reading page {} of “{}” and gave no answer; the PDF may be damaged",
        page_after(text, kNoText), name()));
  if (text.starts_with(kNotDrawn) && text.ends_with(of_staged))
    return AppError::msg(fmt::format(
        "The helper program stopped while drawing page {} of “{}” and gave no answer; the PDF may be damaged",
        page_after(text, kNotDrawn), name()));
  return error;
}

}  // namespace

std::vector<NumberedStrokes> number_bundle_pages(RmBundle& bundle) {
  std::vector<BundleEntry> entries = bundle.page_entries();
  std::vector<NumberedStrokes> out;
  std::vector<bool> used(entries.size(), false);
  int64_t next = 1;
  if (auto content = bundle.content(); content && !content->page_ids.empty()) {
    std::unordered_map<std::string_view, size_t> first_entry;
    for (size_t i = 0; i < entries.size(); ++i) first_entry.emplace(entries[i].page_id, i);
    for (size_t pos = 0; pos < content->page_ids.size(); ++pos) {
      auto it = first_entry.find(content->page_ids[pos]);
      if (it == first_entry.end() || used[it->second]) continue;
      used[it->second] = true;
      out.push_back({static_cast<int64_t>(pos) + 1, entries[it->second]});
    }
    next = static_cast<int64_t>(content->page_ids.size()) + 1;
  }
  for (size_t i = 0; i < entries.size(); ++i)
    if (!used[i]) out.push_back({next++, entries[i]});
  std::stable_sort(out.begin(), out.end(),
                   [](const NumberedStrokes& a, const NumberedStrokes& b) { return a.page_no < b.page_no; });
  return out;
}

Result<int64_t> draw_rmdoc_pages(const PageMaterialEnv& env, std::string_view doc_id, RmBundle& bundle) {
  std::vector<NumberedStrokes> pages = number_bundle_pages(bundle);
  if (pages.empty()) {
    BM_TRY(std::optional<TempFile> pdf, bundle.stage_pdf(fmt::format("doc-{}", doc_id)));
    if (pdf) return draw_document_pages(env, doc_id, std::move(*pdf));
    return fail(AppError::msg("That notebook has no pages with ink on them."));
  }
  std::optional<std::vector<int64_t>> map;
  if (auto content = bundle.content()) map = content->redirection_page_map;
  // A PDF that cannot be staged (a full temporary folder) fails the road: the
  // pages drawn without it would keep a blank background for good.
  BM_TRY(std::optional<TempFile> staged, bundle.stage_pdf(doc_id));
  // The document pages under the ink are drawn by one helper run, not one
  // per page.
  std::optional<PdfPageDrawers> under;
  if (staged) {
    int64_t last = 1;
    for (const NumberedStrokes& p : pages) last = std::max(last, document_page_under(p.page_no, map).value_or(1));
    under.emplace(env.helper, staged->path(), last, env.helper_limit, env.cancel);
  }

  std::vector<store::PageRecord> records;
  int64_t unrendered = 0, ink_only = 0;
  for (const NumberedStrokes& p : pages) {
    BM_TRY_STATUS(page_step(env, records.size(), pages.size()));
    // One page's strokes at a time, read where the bundle lies.
    BM_TRY(std::string bytes, bundle.read_page(p.entry));
    BM_TRY(store::StoredMedia strokes, store::store_media_bytes(env.media_dir, bytes, "rm"));
    auto no_raster = [&](std::string_view what, const AppError& error) {
      logger()->warn("could not {} a reMarkable page doc={} page={} error={}", what, doc_id, p.page_no,
                     error.message());
      if (env.page_not_drawn) env.page_not_drawn(p.page_no, error);
      records.push_back(placeholder(p.page_no, strokes.sha));
      ++unrendered;
    };
    auto parsed = parse_rm_lines(bytes_of(bytes));
    if (!parsed) {
      no_raster("decode", parsed.error());
      continue;
    }
    BM_TRY(PageAnswer<RenderedPage> drawn, render_ink_page(under ? &*under : nullptr, map, p.page_no, *parsed));
    if (!drawn) {
      no_raster("render", drawn.error());
      continue;
    }
    if (staged && !drawn->over_document_page) ++ink_only;
    BM_TRY(std::string image_sha, store_png(env, drawn->png));
    records.push_back(store::PageRecord{"", p.page_no, image_sha, "png", canvas_side(parsed->paper_width),
                                        canvas_side(parsed->paper_height), strokes.sha});
  }
  BM_TRY_STATUS(page_step(env, records.size(), pages.size()));
  under.reset();
  const auto total = static_cast<int64_t>(records.size());
  if (unrendered)
    logger()->warn("some pages of this notebook have no raster doc={} unrendered={} total={}", doc_id, unrendered,
                   total);
  if (ink_only)
    logger()->warn("some pages are ink without the document page under them doc={} ink_only={} total={}", doc_id,
                   ink_only, total);
  staged.reset();
  BM_TRY_STATUS(replace_document_pages(*env.db, doc_id, records));
  logger()->info("materialised pages from a .rmdoc bundle doc={} pages={}", doc_id, total);
  return total;
}

Result<int64_t> render_notebook_from_store(const PageMaterialEnv& env, std::string_view doc_id,
                                           std::string_view manifest_sha) {
  BM_TRY(std::vector<uint8_t> manifest_bytes, store::read_media(env.media_dir, manifest_sha, tablets::kManifestExt));
  auto manifest = tablets::parse_notebook_manifest(std::span<const uint8_t>(manifest_bytes));
  if (!manifest)
    return fail(AppError::msg(fmt::format("that note's index could not be read: {}", manifest.error().message())));

  std::optional<TempFile> staged;
  if (manifest->pdf_sha) {
    auto pdf = stored_pdf(env.media_dir, *manifest->pdf_sha);
    if (!pdf) {
      logger()->warn("the document under the ink is not in the store doc={} error={}", doc_id,
                     pdf.error().message());
    } else {
      // As for a bundle: a page with no strokes would be left without a picture.
      BM_TRY(TempFile file, stage_pdf_file_under_ink(fmt::format("cloud-{}", doc_id), *pdf));
      staged = std::move(file);
    }
  }

  if (manifest->pages.empty()) return fail(AppError::msg("That note has no pages — its index lists none."));
  std::vector<const tablets::ManifestPage*> to_draw;
  for (const auto& p : manifest->pages)
    if (p.strokes_sha) to_draw.push_back(&p);
  if (to_draw.empty())
    for (const auto& p : manifest->pages) to_draw.push_back(&p);

  // The document's pages are drawn by one helper run over the PDF.
  int64_t last_page_no = 1;
  for (const tablets::ManifestPage* p : to_draw) last_page_no = std::max(last_page_no, p->page_no);
  std::optional<PdfPageDrawers> under;
  if (staged) under.emplace(env.helper, staged->path(), last_page_no, env.helper_limit, env.cancel);
  std::vector<store::PageRecord> records;
  int64_t unrendered = 0;
  for (const tablets::ManifestPage* p : to_draw) {
    BM_TRY_STATUS(page_step(env, records.size(), to_draw.size()));
    std::optional<std::string> png;
    bool had_strokes = false;
    if (p->strokes_sha) {
      if (auto strokes = store::read_media(env.media_dir, *p->strokes_sha, "rm")) {
        had_strokes = true;
        auto parsed = parse_rm_lines(*strokes);
        if (!parsed) {
          logger()->warn("could not decode a cloud page doc={} page={} error={}", doc_id, p->page_no,
                         parsed.error().message());
        } else {
          BM_TRY(PageAnswer<RenderedPage> drawn,
                 render_ink_page(under ? &*under : nullptr, std::nullopt, p->page_no, *parsed));
          if (drawn)
            png = std::move(drawn->png);
          else
            logger()->warn("could not draw a cloud page doc={} page={} error={}", doc_id, p->page_no,
                           drawn.error().message());
        }
      }
    }
    if (!had_strokes && under) {
      BM_TRY(PageAnswer<std::string> drawn, under->draw(p->page_no, kPlaceholderWidth, kPlaceholderHeight));
      if (drawn) png = std::move(*drawn);
    }
    if (!png) {
      ++unrendered;
      records.push_back(placeholder(p->page_no, p->strokes_sha));
      continue;
    }
    BM_TRY(std::string image_sha, store_png(env, *png));
    records.push_back(
        store::PageRecord{"", p->page_no, image_sha, "png", kPlaceholderWidth, kPlaceholderHeight, p->strokes_sha});
  }
  BM_TRY_STATUS(page_step(env, records.size(), to_draw.size()));
  under.reset();
  staged.reset();
  BM_TRY_STATUS(replace_document_pages(*env.db, doc_id, records));
  logger()->info("materialised pages from a cloud manifest doc={} pages={} unrendered={}", doc_id, records.size(),
                 unrendered);
  return static_cast<int64_t>(records.size());
}

Result<int64_t> draw_document_pages(const PageMaterialEnv& env, std::string_view doc_id, TempFile staged) {
  auto first = read_pdf_text_pages(env.helper, staged.path(), 1, env.helper_limit, env.cancel);
  if (!first) return fail(in_users_terms(env, doc_id, staged.path(), std::move(first.error())));
  if (env.first_page_text) env.first_page_text(*first);
  const int64_t count = std::max<int64_t>(first->pages, 1);
  std::vector<store::PageRecord> records;
  int64_t undrawn = 0;
  // One helper run draws every page, however long the PDF.
  PdfPageDrawer drawer(env.helper, staged.path(), kPlaceholderWidth, kPlaceholderHeight, count, env.helper_limit,
                       env.cancel);
  for (int64_t page_no = 1; page_no <= count; ++page_no) {
    BM_TRY_STATUS(page_step(env, records.size(), static_cast<size_t>(count)));
    auto drawn = drawer.draw(page_no);
    if (!drawn) return fail(in_users_terms(env, doc_id, staged.path(), std::move(drawn.error())));
    PageAnswer<std::string> png = std::move(*drawn);
    if (!png) {
      logger()->warn("could not draw a document page doc={} page={} error={}", doc_id, page_no,
                     png.error().message());
      if (env.page_not_drawn) env.page_not_drawn(page_no, png.error());
      ++undrawn;
      records.push_back(placeholder(page_no, std::nullopt));
      continue;
    }
    BM_TRY(std::string image_sha, store_png(env, *png));
    records.push_back(
        store::PageRecord{"", page_no, image_sha, "png", kPlaceholderWidth, kPlaceholderHeight, std::nullopt});
  }
  BM_TRY_STATUS(page_step(env, records.size(), static_cast<size_t>(count)));
  staged.remove();
  BM_TRY_STATUS(replace_document_pages(*env.db, doc_id, records));
  logger()->info("materialised the pages of a document doc={} pages={} undrawn={}", doc_id, records.size(), undrawn);
  return static_cast<int64_t>(records.size());
}

namespace {

Result<int64_t> materialise_inq(const PageMaterialEnv& env, std::string_view doc_id, std::string_view job_id,
                                std::string_view manifest_sha) {
  BM_TRY(std::vector<uint8_t> bytes, store::read_media(env.media_dir, manifest_sha, ingest::kInqManifestExt));
  BM_TRY(tablets::inq::Manifest manifest, tablets::inq::deserialize_inq_manifest(std::span<const uint8_t>(bytes)));
  const ConnectionStep job_check = ink_job_cancellation_check(std::string(job_id));
  // The job's own step (the workers' stop, the row check, progress) as the
  // other roads take it; without one, the row check the page rows are
  // written under.
  auto step = [&](int64_t drawn, int64_t count) -> Status {
    if (env.page_step) return env.page_step(drawn, count);
    return run_under_archive_lock(*env.db, job_check);
  };
  BM_TRY(std::vector<store::PageRecord> records, render_inq_notebook_pages(env.media_dir, manifest, step));
  BM_TRY_STATUS(replace_document_pages_tx(*env.db, doc_id, records, job_check));
  return static_cast<int64_t>(records.size());
}

}  // namespace

Result<int64_t> materialise_pages(const PageMaterialEnv& env, std::string_view doc_id, std::string_view job_id) {
  store::Document doc;
  {
    auto lock = env.db->lock();
    BM_TRY_STATUS(jobs::require_live_job(*lock, job_id));
  }
  {
    auto lock = env.db->lock();
    BM_TRY(doc, store::get_document(*lock, doc_id));
  }
  if (!doc.media_sha || !doc.media_ext) return 0;
  const std::string& sha = *doc.media_sha;
  const std::string& ext = *doc.media_ext;
  if (ext == "pdf") {
    BM_TRY(fs::path pdf, stored_pdf(env.media_dir, sha));
    BM_TRY(TempFile staged, stage_pdf_file_under_ink(fmt::format("doc-{}", doc_id), pdf));
    return draw_document_pages(env, doc_id, std::move(staged));
  }
  if (ext == "rmdoc") {
    BM_TRY(fs::path path, store::media_path(env.media_dir, sha, ext));
    BM_TRY(RmBundle bundle, RmBundle::open_file(path));
    return draw_rmdoc_pages(env, doc_id, bundle);
  }
  if (ext == tablets::kManifestExt) return render_notebook_from_store(env, doc_id, sha);
  if (ext == ingest::kInqManifestExt) return materialise_inq(env, doc_id, job_id, sha);
  return 0;
}

std::string users_file_name(store::Connection& conn, std::string_view doc_id) {
  if (auto seen = store::document_location_rows(conn, doc_id); seen && !seen->empty()) {
    // Stray bytes of the name shown as U+FFFD, not as the stored form's.
    std::string name = fs::path(location_shown(seen->back().path)).filename().string();
    if (!name.empty()) return name;
  }
  auto doc = store::get_document(conn, doc_id);
  return doc ? doc->title : std::string(doc_id);
}

std::optional<StagedPagePdf> stage_pdf_for_page_text(const fs::path& media_dir, const store::Document& doc) {
  if (!doc.media_sha || !doc.media_ext) return std::nullopt;
  const std::string name = fmt::format("text-{}", doc.id);
  // The PDF is copied a piece at a time, never held whole.
  auto stage_stored = [&](std::string_view sha, bool under_ink) -> std::optional<StagedPagePdf> {
    auto pdf = stored_pdf(media_dir, sha);
    if (!pdf) return std::nullopt;
    auto file = stage_pdf_file_under_ink(name, *pdf);
    if (!file) return std::nullopt;
    return StagedPagePdf{std::move(*file), std::nullopt, under_ink};
  };
  if (*doc.media_ext == "pdf") {
    // An imported document is its own text layer: each typed page keeps its
    // exact text rather than a recogniser's reading of its picture.
    return stage_stored(*doc.media_sha, false);
  }
  if (*doc.media_ext == "rmdoc") {
    auto path = store::media_path(media_dir, *doc.media_sha, "rmdoc");
    if (!path) return std::nullopt;
    auto bundle = RmBundle::open_file(*path);
    if (!bundle) return std::nullopt;
    auto staged = bundle->stage_pdf(name);
    if (!staged || !*staged) return std::nullopt;
    std::optional<std::vector<int64_t>> map;
    if (auto content = bundle->content()) map = std::move(content->redirection_page_map);
    return StagedPagePdf{std::move(**staged), std::move(map), true};
  }
  if (*doc.media_ext == tablets::kManifestExt) {
    auto bytes = store::read_media(media_dir, *doc.media_sha, tablets::kManifestExt);
    if (!bytes) return std::nullopt;
    auto manifest = tablets::parse_notebook_manifest(std::span<const uint8_t>(*bytes));
    if (!manifest || !manifest->pdf_sha) return std::nullopt;
    return stage_stored(*manifest->pdf_sha, true);
  }
  return std::nullopt;
}

}  // namespace bm::ink
