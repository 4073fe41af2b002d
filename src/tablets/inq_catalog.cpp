// The inq notebook catalog, read once from the text built into the program,
// and the layout and stroke-batch checks run against it by the fetch and
// again by the drawing.
#include "tablets/inq_catalog.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace bm::tablets::inq {
namespace {

// The included file supplies the initializer itself, so it must hold string literal text and no
// semicolon.
constexpr std::string_view kCatalogText =
#include "tablets/inq_notebook_catalog.inc"
    ;

Result<Area> read_area(const Json& v) {
  BM_TRY(RecordReader r, RecordReader::open(v, "Area", {"x", "y", "width", "height"}));
  Area a;
  BM_TRY(a.x, r.f32("x"));
  BM_TRY(a.y, r.f32("y"));
  BM_TRY(a.width, r.f32("width"));
  BM_TRY(a.height, r.f32("height"));
  return a;
}

Result<Template> read_template(const Json& v) {
  BM_TRY(RecordReader r, RecordReader::open(v, "Template", {"width", "height", "visibleArea"}));
  Template t;
  BM_TRY(t.width, r.f32("width"));
  BM_TRY(t.height, r.f32("height"));
  BM_TRY(const Json* area, r.require("visibleArea"));
  BM_TRY(t.visible_area, read_area(*area));
  return t;
}

// Templates keep their order in the text, because each page names its template by index. The first
// field that does not read ends the whole read, so no partly filled catalog gets out.
Result<InqNotebookCatalog> read_catalog(std::string_view text) {
  BM_TRY(Json v, parse_json_strict(text));
  BM_TRY(RecordReader r, RecordReader::open(v, "InqNotebookCatalog", {"notebookTypeId", "templates", "pages"}));
  InqNotebookCatalog c;
  BM_TRY(c.notebook_type_id, r.str("notebookTypeId"));
  BM_TRY(const Json* templates, r.require("templates"));
  BM_TRY(c.templates, json_array_of<Template>(*templates, read_template));
  BM_TRY(const Json* pages, r.require("pages"));
  // The loop below takes each key as a page address, so only an object will do.
  if (!pages->is_object()) return fail(AppError::json("pages: expected a map"));
  for (const auto& [address, entry] : pages->items()) {
    BM_TRY(RecordReader p, RecordReader::open(entry, "PageMap", {"pageNumber", "templateIndex"}));
    BM_TRY(int64_t number, p.i64("pageNumber"));
    BM_TRY(uint64_t template_index, p.u64("templateIndex"));
    c.pages.emplace(address, PageMap{number, template_index});
  }
  return c;
}

}  // namespace

AppError invalid_inq_response() { return AppError::msg(kInvalidInqResponse); }

// Callers get no error to handle: the first call parses the text or aborts the process, and later
// calls return the same object, so references to it stay good while the checks run.
const InqNotebookCatalog& load_inq_notebook_catalog() {
  // A function-local static is initialised once, thread-safely.
  static const InqNotebookCatalog catalog = [] {
    auto c = read_catalog(kCatalogText);
    if (!c) {
      // The text is part of the program: failing to read it is a build fault.
      std::fprintf(stderr, "the built-in inq notebook catalog does not read: %s\n", c.error().message().c_str());
      std::abort();
    }
    return std::move(*c);
  }();
  return catalog;
}

// The type is compared first, so a notebook of another type gets the layout message even when its
// page count is out of range too.
Status check_inq_notebook_layout(const Notebook& notebook) {
  if (notebook.notebook_type_id != load_inq_notebook_catalog().notebook_type_id)
    return fail(AppError::msg(kInqLayoutUnsupported));
  // The cast lets one comparison cover both ends: -1 becomes 18446744073709551615 and fails, 10000
  // passes, 10001 fails.
  if (static_cast<uint64_t>(notebook.number_of_pages) > kMaxInqPages) return fail(invalid_inq_response());
  return {};
}

Result<PageMap> inq_page_for_address(std::string_view notebook_type_id, std::string_view page_address) {
  const InqNotebookCatalog& catalog = load_inq_notebook_catalog();
  if (notebook_type_id != catalog.notebook_type_id) return fail(AppError::msg(kInqLayoutUnsupported));
  // The map's transparent comparator lets the view be looked up without building a string.
  auto it = catalog.pages.find(page_address);
  if (it == catalog.pages.end()) return fail(AppError::msg(kInqPageAddressAbsent));
  return it->second;
}

// The point total runs across all groups, not per group. An empty span passes without its notebook
// type being looked at, since that check happens in the page lookup for each group.
Status validate_inq_stroke_groups(const Notebook& notebook, std::span<const StrokeGroup> groups) {
  uint64_t points = 0;
  for (const StrokeGroup& g : groups) {
    if (g.notebook_id != notebook.id || g.id.empty() || g.version < 0) return fail(invalid_inq_response());
    // Only the lookup's success matters here; the page it finds is dropped.
    BM_TRY_STATUS(inq_page_for_address(notebook.notebook_type_id, g.page_address));
    for (const Stroke& s : g.strokes) {
      // The group's address is known to the catalog by now, so equality is enough and strokes need
      // no lookup of their own.
      if (s.page_address != g.page_address) return fail(invalid_inq_response());
      const uint64_t n = s.coordinates.size();
      // Adds without wrapping: a sum that would overflow sticks at the maximum and fails the next
      // check. With 999,999 points so far, a stroke of 1 gives 1,000,000 and passes; a stroke of 2
      // is refused.
      points = n > std::numeric_limits<uint64_t>::max() - points ? std::numeric_limits<uint64_t>::max() : points + n;
      // Checked before the stroke's points are walked, so an oversized stroke costs no pass over
      // them.
      if (points > kMaxInqPoints) return fail(invalid_inq_response());
      for (const Coordinate& c : s.coordinates) {
        // The comparisons are false for NaN, so a NaN fails the range checks too.
        const bool ok = std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.pressure) &&
                        std::abs(c.x) <= kMaxInqCoordinate && std::abs(c.y) <= kMaxInqCoordinate &&
                        c.pressure >= 0 && c.pressure <= kMaxInqPressure && c.type == "Coordinate";
        if (!ok) return fail(invalid_inq_response());
      }
    }
  }
  return {};
}

}  // namespace bm::tablets::inq
