// Drawing inq pages. The notebook is checked again here (the fetch checked it
// before storing, but the manifest is read back from disk), then its batches
// are gathered per page and each page is drawn on its own canvas, encoded,
// and stored under inq_files_lock, so at most one page image is in memory.
// Widths are computed in 32-bit floats throughout: the quantised pen widths
// are part of how the pages look, and must come out the same everywhere.
#include "ink/inq_pages.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <mutex>

#include "ingest/inq_snapshot.h"
#include "ink/ink_canvas.h"
#include "store/media_store.h"

namespace bm::ink {
namespace {

namespace inq = tablets::inq;

constexpr uint32_t kMaxRenderVersion = 2;
constexpr int64_t kPressurePenPid = 1811;

struct PageStrokes {
  uint64_t template_index = 0;
  std::vector<const inq::Stroke*> strokes;  // into the manifest, in drawing order
};

// Ink level of a point (or the mean pressure of a segment's two points).
float level_of(bool pressure_pen, float pressure) {
  return pressure_pen ? pressure / 255.0f * 2.5f + 0.5f : 1.0f;
}

void draw_stroke(InkCanvas& canvas, const inq::Stroke& stroke, const InqPageGeometry& g) {
  const auto& pts = stroke.coordinates;
  if (pts.empty()) return;
  const bool pressure_pen = is_inq_pressure_pen(stroke.pid);
  auto at = [&](const inq::Coordinate& c) {
    const float x = (c.x - g.x) * g.scale;
    const float y = (c.y - g.y) * g.scale;
    return CanvasPoint{x, y};
  };
  if (pts.size() == 1) {
    canvas.disc(at(pts[0]), inq_line_width(level_of(pressure_pen, pts[0].pressure), g.scale) / 2.0f);
    return;
  }
  // Every segment on its own, each with the width of its own level.
  CanvasPoint from = at(pts[0]);
  for (size_t i = 1; i < pts.size(); ++i) {
    const CanvasPoint to = at(pts[i]);
    const float pressure = (pts[i - 1].pressure + pts[i].pressure) / 2.0f;
    const CanvasPoint segment[2] = {from, to};
    canvas.polyline(segment, inq_line_width(level_of(pressure_pen, pressure), g.scale));
    from = to;
  }
}

// The page's PNG; its pixels are gone again when this returns.
Result<std::string> draw_page(const PageStrokes& page, const InqPageGeometry& geometry) {
  auto canvas = InkCanvas::white(kInqPageWidth, geometry.height, InkCanvas::Pixels::rgba);
  if (!canvas) return fail(AppError::msg("inq page drawing: " + canvas.error().text()));
  canvas->set_colour(0, 0, 0, 1);
  for (const inq::Stroke* s : page.strokes) draw_stroke(*canvas, *s, geometry);
  auto png = std::move(*canvas).png();
  if (!png) return fail(inq::invalid_inq_response());
  return std::move(*png);
}

Result<std::map<int64_t, PageStrokes>> gather_pages(const inq::Manifest& manifest) {
  std::map<int64_t, PageStrokes> pages;
  for (const inq::StrokeGroup& group : manifest.groups) {
    bool inked = false;
    for (const inq::Stroke& s : group.strokes) inked = inked || !s.coordinates.empty();
    if (!inked) continue;
    BM_TRY(inq::PageMap page, inq::inq_page_for_address(manifest.notebook.notebook_type_id, group.page_address));
    auto [it, fresh] = pages.try_emplace(page.page_number);
    if (fresh) it->second.template_index = page.template_index;
    for (const inq::Stroke& s : group.strokes) it->second.strokes.push_back(&s);
  }
  return pages;
}

}  // namespace

Result<InqPageGeometry> inq_page_geometry(const inq::Template& t) {
  const inq::Area& a = t.visible_area;
  // Written so that NaN anywhere fails.
  const bool inside = a.width > 0 && a.height > 0 && t.width >= a.x + a.width && t.height >= a.y + a.height;
  if (!inside) return fail(inq::invalid_inq_response());
  const float scale = static_cast<float>(kInqPageWidth) / a.width;
  const float height = std::round(scale * a.height);
  if (!(height >= 1 && height <= static_cast<float>(kMaxInqPageHeight))) return fail(inq::invalid_inq_response());
  return InqPageGeometry{a.x, a.y, scale, static_cast<uint32_t>(height)};
}

float inq_line_width(float level, float scale) {
  const float k = scale * 0.5f;
  const float q = std::floor(level / k * 100.0f) / 100.0f;
  return 2.0f * k * q;
}

bool is_inq_pressure_pen(const Json& pid) {
  return pid.is_number_integer() && pid.get<int64_t>() == kPressurePenPid;
}

Result<std::vector<store::PageRecord>> render_inq_notebook_pages(const std::filesystem::path& media_folder,
                                                                const inq::Manifest& manifest,
                                                                const InqStepCheck& step_check) {
  if (manifest.version != 1 || manifest.render_version > kMaxRenderVersion) return fail(inq::invalid_inq_response());
  BM_TRY_STATUS(inq::check_inq_notebook_layout(manifest.notebook));
  BM_TRY_STATUS(inq::validate_inq_stroke_groups(manifest.notebook, manifest.groups));
  BM_TRY(auto pages, gather_pages(manifest));

  const auto& templates = inq::load_inq_notebook_catalog().templates;
  std::vector<store::PageRecord> records;
  records.reserve(pages.size());
  const auto count = static_cast<int64_t>(pages.size());
  auto step = [&] { return step_check(static_cast<int64_t>(records.size()), count); };
  for (const auto& [page_number, page] : pages) {
    BM_TRY_STATUS(step());
    if (page.template_index >= templates.size()) return fail(inq::invalid_inq_response());
    BM_TRY(InqPageGeometry geometry, inq_page_geometry(templates[page.template_index]));
    BM_TRY(std::string png, draw_page(page, geometry));

    store::StoredMedia stored;
    {
      std::lock_guard files(ingest::inq_files_lock());
      BM_TRY_STATUS(step());
      BM_TRY(stored, store::store_media_bytes(media_folder, png, "png"));
    }
    store::PageRecord record;
    record.page_no = page_number;
    record.image_sha = std::move(stored.sha);
    record.image_ext = "png";
    record.width = kInqPageWidth;
    record.height = geometry.height;
    records.push_back(std::move(record));
  }
  BM_TRY_STATUS(step());
  return records;
}

}  // namespace bm::ink
