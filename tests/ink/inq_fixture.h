// inq notebooks for the tests: page addresses of the built-in A5 notebook,
// points given in image pixels, strokes, stroke batches and a manifest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "tablets/inq_records.h"

namespace bm::ink::testing {

namespace inq = tablets::inq;

inline constexpr const char* kType = "PRD_A5_SPIRAL_BLACK_pen_0.2208.4.62.7";
inline constexpr uint64_t kPage1 = 2427721741492232;  // pages 1..100 follow it, 101..158 follow kPage101
inline constexpr uint64_t kPage101 = 2427721741496320;

inline std::string address(int page) {
  return std::to_string(page <= 100 ? kPage1 + page - 1 : kPage101 + page - 101);
}

// A point given in image pixels on a page of template 0 (odd pages) or 1.
inline inq::Coordinate px(int page, double x, double y, float pressure = 128) {
  const float ax = page % 2 ? 479 : 780, ay = page % 2 ? 550 : 556;
  inq::Coordinate c;
  c.x = ax + static_cast<float>(x / 0.351);
  c.y = ay + static_cast<float>(y / 0.351);
  c.pressure = pressure;
  c.timestamp = "0";
  c.type = "Coordinate";
  return c;
}

inline inq::Stroke stroke(int page, std::vector<inq::Coordinate> points, Json pid = nullptr) {
  inq::Stroke s;
  s.coordinates = std::move(points);
  s.page_address = address(page);
  s.pid = std::move(pid);
  s.pen_id = "pen";
  return s;
}

inline inq::StrokeGroup group(int page, std::vector<inq::Stroke> strokes, const std::string& id = "g") {
  inq::StrokeGroup g;
  g.id = id;
  g.notebook_id = "nb";
  g.page_address = address(page);
  g.version = 1;
  g.updated_at = "u";
  g.strokes = std::move(strokes);
  return g;
}

inline inq::Manifest manifest(std::vector<inq::StrokeGroup> groups) {
  inq::Manifest m;
  m.version = 1;
  m.render_version = 2;
  m.notebook.id = "nb";
  m.notebook.name = "Ideas";
  m.notebook.notebook_type_id = kType;
  m.notebook.number_of_pages = 158;
  m.groups = std::move(groups);
  return m;
}

}  // namespace bm::ink::testing
