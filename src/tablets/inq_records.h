// The records of the inq service and the stored inq notebook description: a
// notebook, a page of a list answer, stroke batches with their strokes and pen
// points, page addresses, and the compact "inqmanifest" file the drawing reads.
// Members a record does not name are kept and written back after its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"

namespace bm::tablets::inq {

// Members a record does not name: name and value (any JSON, unchanged),
// sorted by name, each name once.
using KeptMembers = std::vector<std::pair<std::string, Json>>;

// One inq notebook: the listing's item and the fetch's reference record.
struct Notebook {
  std::string id;  // the document's external id
  std::string name;
  std::string notebook_type_id;  // selects the page layout
  int64_t number_of_pages = 0;
  std::string created_at;  // both times held exactly as the service writes them
  std::string updated_at;
  std::optional<std::string> last_edited_at;  // absent and null are both none
  KeptMembers others;
  bool operator==(const Notebook&) const = default;
};

// One page of a list answer; no lastKey (or null) means the last page.
template <typename T>
struct Envelope {
  std::vector<T> items;
  std::optional<std::string> last_key;
  bool operator==(const Envelope&) const = default;
};

// One pen point, in the notebook type's page units, y growing downwards.
struct Coordinate {
  float x = 0;
  float y = 0;
  float pressure = 0;  // 0..255, checked before drawing, not when read
  std::string timestamp;
  std::string type;  // "Coordinate"
  KeptMembers others;
  bool operator==(const Coordinate&) const = default;
};

struct Stroke {
  std::vector<Coordinate> coordinates;  // pen order; may be empty
  std::string page_address;
  Json pid;             // the pen's product number, any JSON, null included
  Json sync_timestamp;  // held unchanged
  std::string pen_id;
  KeptMembers others;
  bool operator==(const Stroke&) const = default;
};

// The ink the service stores for one page of one notebook at one version.
struct StrokeGroup {
  std::string id;
  std::string notebook_id;
  std::string page_address;
  int64_t version = 0;  // JSON "_version"
  std::string updated_at;
  std::vector<Stroke> strokes;  // drawing order
  KeptMembers others;
  bool operator==(const StrokeGroup&) const = default;
};

// The stored description of a fetched notebook (media extension "inqmanifest").
struct Manifest {
  uint32_t version = 1;         // the drawing accepts only 1
  uint32_t render_version = 0;  // absent reads as 0; the drawing accepts 0..2
  Notebook notebook;
  std::vector<StrokeGroup> groups;
  bool operator==(const Manifest&) const = default;
};

// Readers of outside text: exactly one JSON value (the strict reader, 127
// levels), members in any order. Json errors: "missing field `{}`", "duplicate
// field `{}`" (a record's own member given twice; repeats of other members
// keep the last), the strict reader's type and syntax texts, and "invalid page
// address ..." for a page address that is not a string or a non-negative
// integer. Values are not range-checked here (see inq_catalog.h).
Result<Notebook> deserialize_inq_notebook(std::string_view text);
// The items' records are objects; the envelope also reads as [items, lastKey].
Result<Envelope<Notebook>> deserialize_inq_notebook_envelope(std::string_view text);
Result<Envelope<StrokeGroup>> deserialize_inq_stroke_group_envelope(std::string_view text);
// A JSON array of stroke batches, in array order.
Result<std::vector<StrokeGroup>> deserialize_inq_stroke_groups(std::string_view text);
// Stored bytes; the manifest also reads as [version, render_version, notebook, groups].
Result<Manifest> deserialize_inq_manifest(std::string_view bytes);
inline Result<Manifest> deserialize_inq_manifest(std::span<const uint8_t> bytes) {
  return deserialize_inq_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Readers of values already parsed (a checkpoint's member, say): the same
// rules, but repeats were already settled by whoever parsed the text.
Result<Notebook> inq_notebook_from_json(const Json& v);
Result<StrokeGroup> inq_stroke_group_from_json(const Json& v);
// A string, unchanged (the empty one included), or a non-negative integer as
// its decimal digits; anything else is Json "invalid page address: ...".
Result<std::string> deserialize_inq_page_address(const Json& v);

// Writers: the named members in their fixed order, then the kept ones. Page
// addresses are always strings; lastEditedAt is null when none; the pen
// point's numbers are the shortest text that reads back to the same float.
Json inq_notebook_json(const Notebook& n);
Json inq_coordinate_json(const Coordinate& c);
Json inq_stroke_json(const Stroke& s);
Json inq_stroke_group_json(const StrokeGroup& g);
Json inq_manifest_json(const Manifest& m);
// The stored bytes: compact JSON, members version, render_version, notebook, groups.
std::string serialize_inq_manifest(const Manifest& m);

}  // namespace bm::tablets::inq
