// The built-in catalog of inq paper notebooks (page sizes, the drawn area of
// each page template, which page address is which page) and the checks a
// fetched notebook must pass against it before anything is stored or drawn.
// The one text of every inq limit and shape check lives here too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "tablets/inq_records.h"

namespace bm::tablets::inq {

inline constexpr const char* kInvalidInqResponse = "inq returned an invalid or oversized notebook response";
inline constexpr const char* kInqLayoutUnsupported = "This inq notebook's page layout is not supported yet";
inline constexpr const char* kInqPageAddressAbsent = "inq returned a page address absent from its notebook map";

// Msg kInvalidInqResponse.
AppError invalid_inq_response();

// Bounds of one notebook's work.
inline constexpr uint64_t kMaxInqPages = 10000;
inline constexpr uint64_t kMaxInqPoints = 1'000'000;  // over all stroke batches
inline constexpr float kMaxInqCoordinate = 100000;    // |x| and |y|, page units
inline constexpr float kMaxInqPressure = 255;

struct Area {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// A page template, in page units: the paper and the part of it that is drawn.
struct Template {
  float width = 0;
  float height = 0;
  Area visible_area;
};

struct PageMap {
  int64_t page_number = 0;
  uint64_t template_index = 0;
};

struct InqNotebookCatalog {
  std::string notebook_type_id;
  std::vector<Template> templates;             // index from 0, in text order
  std::map<std::string, PageMap, std::less<>> pages;  // by page address text
};

// Read from the built-in text on first use, then kept for the process.
const InqNotebookCatalog& load_inq_notebook_catalog();

// Msg kInqLayoutUnsupported for another notebook type; kInvalidInqResponse
// when numberOfPages, taken as unsigned (so any negative), is over 10000.
Status check_inq_notebook_layout(const Notebook& notebook);

// The page number and template of a page address (exact text). Msg
// kInqLayoutUnsupported for another notebook type, kInqPageAddressAbsent for an
// address the page map lacks.
Result<PageMap> inq_page_for_address(std::string_view notebook_type_id, std::string_view page_address);

// Each batch in order: it belongs to the notebook, has an id, a version of 0
// or more, a known page address (that lookup's error unchanged), strokes on
// its own page, at most 1,000,000 points over all batches, and points that are
// finite, within ±100000 with pressure 0..255, of type "Coordinate". The
// first failure ends it; all but the lookup's are kInvalidInqResponse.
Status validate_inq_stroke_groups(const Notebook& notebook, std::span<const StrokeGroup> groups);

}  // namespace bm::tablets::inq
