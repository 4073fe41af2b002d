// Drawing the written pages of a stored inq notebook (tablets/inq_records.h)
// as PNG page images on its paper type's geometry, stored in a media folder
// (the media store, or a refresh's snapshot folder) one page at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/app_error.h"
#include "store/pages.h"
#include "tablets/inq_catalog.h"
#include "tablets/inq_records.h"

namespace bm::ink {

inline constexpr uint32_t kInqPageWidth = 1404;    // pixels, every template
inline constexpr uint32_t kMaxInqPageHeight = 4096;  // pixels

// Where a template's drawn area lands on the image: page units minus the
// area's corner, times `scale`.
struct InqPageGeometry {
  float x = 0;
  float y = 0;
  float scale = 0;  // 1404 / visible width
  uint32_t height = 0;
};

// The visible area must be non-empty and inside the page; the height (scale
// times the visible height, rounded half away from zero) 1 to 4096. Else Msg
// kInvalidInqResponse.
Result<InqPageGeometry> inq_page_geometry(const tablets::inq::Template& t);

// The stroke width a level of ink gives at a scale: twice the quantum
// K = scale / 2 times floor(level / K * 100) / 100, in 32-bit floats. A disc's
// radius is half of it. The level is 1 for a plain pen and
// pressure / 255 * 2.5 + 0.5 for the pressure pen.
float inq_line_width(float level, float scale);
// True only for the JSON integer 1811 (not 1811.0, not "1811").
bool is_inq_pressure_pen(const Json& pid);

// Called with the pages drawn so far and the number to draw: before each
// page, (under inq_files_lock) just before its image is stored, and once
// after the last; an error stops the drawing with it.
using InqStepCheck = std::function<Status(int64_t drawn, int64_t count)>;

// One page record per written page, in ascending page number: the stored PNG
// (1404 wide, 8-bit RGBA, "png" in `media_folder`), its height, no strokes
// hash, no document id. Checks the manifest (version 1, render_version 0..2),
// its layout and its stroke batches first. Errors: the step check's, the
// checks' (kInvalidInqResponse, kInqLayoutUnsupported, kInqPageAddressAbsent),
// the store's. Images stored before a failure stay where they are.
Result<std::vector<store::PageRecord>> render_inq_notebook_pages(const std::filesystem::path& media_folder,
                                                                const tablets::inq::Manifest& manifest,
                                                                const InqStepCheck& step_check);

}  // namespace bm::ink
