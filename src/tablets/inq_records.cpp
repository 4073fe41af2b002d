// Reading and writing the inq records. Text is parsed once by the strict
// reader with repeated keys collected; a repeat is refused only where the key
// is a member of the record that holds it (found by walking the parsed value
// along the repeat's path). The records are then taken out of the parsed
// value member by member, moving what they keep, so a notebook of a million
// points is not held twice.
#include "tablets/inq_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace bm::tablets::inq {
namespace {

// What a JSON value is expected to hold at some place of a record.
enum class Shape {
  // Marks a value whose members are not checked: members_of gives it an empty list and child_shape
  // never leaves it, so a repeated key at or below such a place is let through.
  other,
  notebook,
  group,
  stroke,
  coordinate,
  notebook_envelope,
  group_envelope,
  manifest,
  // The plural shapes stand for arrays. They have no member names, and a step into one gives the
  // shape of its element.
  notebooks,
  groups,
  strokes,
  coordinates,
};

// The order is part of the code: read_members passes a name's position to the reader's switch as
// the case number. "numberOfPages" is case 3 in read_notebook and "lastEditedAt" is bit 6 of its
// optional mask, so a change of order here must be made there too. The same holds for the group,
// stroke and coordinate lists.
constexpr std::array<std::string_view, 7> kNotebookMembers = {
    "id", "name", "notebookTypeId", "numberOfPages", "createdAt", "updatedAt", "lastEditedAt"};
constexpr std::array<std::string_view, 6> kGroupMembers = {"id",        "notebookId", "pageAddress",
                                                           "_version", "updatedAt",  "strokes"};
constexpr std::array<std::string_view, 5> kStrokeMembers = {"coordinates", "pageAddress", "pid", "syncTimestamp",
                                                            "penId"};
constexpr std::array<std::string_view, 5> kCoordinateMembers = {"x", "y", "pressure", "timestamp", "type"};
// This list and the manifest's serve only the check for repeated keys. The readers pass the same
// names to RecordReader::open as literals, so a new member has to be added in both places.
constexpr std::array<std::string_view, 2> kEnvelopeMembers = {"items", "lastKey"};
constexpr std::array<std::string_view, 4> kManifestMembers = {"version", "render_version", "notebook", "groups"};

// The span views one of the constant arrays above, so it stays valid after the call. An array
// shape or `other` gives an empty span, in which no key is found.
std::span<const std::string_view> members_of(Shape shape) {
  switch (shape) {
    case Shape::notebook:
      return kNotebookMembers;
    case Shape::group:
      return kGroupMembers;
    case Shape::stroke:
      return kStrokeMembers;
    case Shape::coordinate:
      return kCoordinateMembers;
    case Shape::notebook_envelope:
    case Shape::group_envelope:
      return kEnvelopeMembers;
    case Shape::manifest:
      return kManifestMembers;
    default:
      return {};
  }
}

bool names(std::span<const std::string_view> members, std::string_view key) {
  return std::find(members.begin(), members.end(), key) != members.end();
}

// The shape of the member `step` of a value of shape `shape` held in `node`.
Shape child_shape(Shape shape, const Json& node, const std::string& step) {
  // An envelope or a manifest may be written as an object or as an array of its members in order,
  // so the same member is reached by name in one form and by index in the other.
  const bool array = node.is_array();
  switch (shape) {
    // The step into an array is an index and is not looked at, since the elements share one shape.
    case Shape::notebooks:
      return Shape::notebook;
    case Shape::groups:
      return Shape::group;
    case Shape::strokes:
      return Shape::stroke;
    case Shape::coordinates:
      return Shape::coordinate;
    case Shape::group:
      // Only the object form leads on: read_members refuses a group or stroke written as an array,
      // so there is no positional "strokes" to follow.
      return !array && step == "strokes" ? Shape::strokes : Shape::other;
    case Shape::stroke:
      return !array && step == "coordinates" ? Shape::coordinates : Shape::other;
    case Shape::notebook_envelope:
    case Shape::group_envelope:
      // In an object the path to the first record's id is "items", "0", "id"; in the array form it
      // is "0", "0", "id". Both come to the notebooks or groups shape after the first step.
      if (step == (array ? "0" : "items"))
        return shape == Shape::notebook_envelope ? Shape::notebooks : Shape::groups;
      return Shape::other;
    case Shape::manifest:
      // The two version members hold no record, so they fall through to `other`.
      if (step == (array ? "2" : "notebook")) return Shape::notebook;
      if (step == (array ? "3" : "groups")) return Shape::groups;
      return Shape::other;
    default:
      return Shape::other;
  }
}

// Gives a pointer into `node`, or null when the key is absent, the step is not an index within the
// array, or `node` is neither an object nor an array. The null ends the walk in
// refuse_own_repeats.
const Json* child_node(const Json& node, const std::string& step) {
  if (node.is_object()) {
    auto it = node.find(step);
    return it == node.end() ? nullptr : &*it;
  }
  if (node.is_array()) {
    size_t index = 0;
    auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), index);
    // The whole step has to be digits: "1x" stops from_chars before the end and an empty step is
    // an error, so neither is taken for an index.
    if (ec != std::errc() || end != step.data() + step.size() || index >= node.size()) return nullptr;
    return &node[index];
  }
  return nullptr;
}

// "duplicate field `{}`" when a repeated key is a member of the record whose
// object repeats it.
Status refuse_own_repeats(const Json& root, Shape root_shape,
                          const std::vector<std::vector<std::string>>& repeated) {
  // For a manifest, the path "groups", "0", "strokes", "2", "penId" takes the shape through
  // groups, group and strokes to stroke. "penId" is one of the stroke's members, so the text is
  // refused. With an unnamed last step such as "colour" the path would be passed over.
  for (const auto& path : repeated) {
    const Json* node = &root;
    Shape shape = root_shape;
    // The last step is the repeated key itself, so the walk stops one short of it, at the object
    // that holds it. Writing i + 1 < size keeps the unsigned arithmetic from wrapping. A path must
    // hold at least that key, because path.back() is read below.
    for (size_t i = 0; i + 1 < path.size() && node && shape != Shape::other; ++i) {
      // The shape has to be worked out before `node` moves on, since child_shape looks at the
      // parent to tell names from indexes.
      shape = child_shape(shape, *node, path[i]);
      node = child_node(*node, path[i]);
    }
    // The walk follows the parsed value, so it may end at null or at something other than an
    // object; such a repeat is not refused here.
    if (node && node->is_object() && names(members_of(shape), path.back()))
      return fail(AppError::json(fmt::format("duplicate field `{}`", path.back())));
  }
  return {};
}

Result<Json> parse_record_text(std::string_view text, Shape shape) {
  std::vector<std::vector<std::string>> repeated;
  JsonReadOptions options;
  options.repeated_keys = &repeated;
  BM_TRY(Json v, parse_json_strict(text, options));
  // This runs before a record is read, so a duplicate is reported ahead of a missing field or a
  // wrong type. It also has to come first because the readers move members out of the value it
  // walks.
  BM_TRY_STATUS(refuse_own_repeats(v, shape, repeated));
  return v;
}

AppError missing(std::string_view name) { return AppError::json(fmt::format("missing field `{}`", name)); }

AppError not_a_struct(const Json& v, std::string_view record) {
  return AppError::json(fmt::format("invalid type: {}, expected struct {}", json_type_phrase(v), record));
}

// Walks an object's members once: `own` answers for a named member (its index
// in `members`), the rest are moved into `kept`. Then every named member not
// seen and not in `optional_mask` is the missing-field error, in member order.
template <size_t N, typename Own>
Status read_members(Json& v, std::string_view record, const std::array<std::string_view, N>& members,
                    uint32_t optional_mask, KeptMembers& kept, Own own) {
  // Records read through here must be objects; the array form is open only to the envelope and the
  // manifest, which go through RecordReader.
  if (!v.is_object()) return fail(not_a_struct(v, record));
  // One bit for each named member, so a list may have at most 32 names; the longest here has 7.
  uint32_t seen = 0;
  for (auto& [key, value] : v.get_ref<Json::object_t&>()) {
    size_t i = 0;
    while (i < N && members[i] != key) ++i;
    if (i == N) {
      // The key is copied and the value moved out, so `v` is left with emptied members and must
      // not be read as a record again.
      kept.emplace_back(key, std::move(value));
      continue;
    }
    // A coordinate with only "x" and "type" ends with seen = 1 | 16 = 17, and the loop below then
    // reports "y", the first name whose bit is clear. Since that loop runs last, a member of the
    // wrong type is reported before a missing one.
    seen |= 1u << i;
    BM_TRY_STATUS(own(i, value));
  }
  for (size_t i = 0; i < N; ++i)
    if (!(seen & (1u << i)) && !(optional_mask & (1u << i))) return fail(missing(members[i]));
  // Sorting makes the kept members independent of their order in the text, which matters because
  // records are compared with their `others` vectors element by element.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return {};
}

Status take_string(Json& v, std::string& out) {
  // json_to_string is called only for its error, so that the text matches the other type errors.
  // Calling error() relies on it failing for a value that is not a string.
  if (!v.is_string()) return fail(json_to_string(v).error());
  out = std::move(v.get_ref<std::string&>());
  return {};
}

// The lambda fills `c` by reference while read_members walks the object, so the members may come
// in any order. The case numbers are positions in kCoordinateMembers, and `default` stands for the
// last one, "type".
Result<Coordinate> read_coordinate(Json& v) {
  Coordinate c;
  BM_TRY_STATUS(read_members(v, "Coordinate", kCoordinateMembers, 0, c.others, [&](size_t i, Json& m) -> Status {
    switch (i) {
      case 0: {
        BM_TRY(c.x, json_to_f32(m));
        return {};
      }
      case 1: {
        BM_TRY(c.y, json_to_f32(m));
        return {};
      }
      case 2: {
        BM_TRY(c.pressure, json_to_f32(m));
        return {};
      }
      case 3:
        return take_string(m, c.timestamp);
      default:
        return take_string(m, c.type);
    }
  }));
  return c;
}

Result<Stroke> read_stroke(Json& v) {
  Stroke s;
  BM_TRY_STATUS(read_members(v, "Stroke", kStrokeMembers, 0, s.others, [&](size_t i, Json& m) -> Status {
    switch (i) {
      case 0: {
        // The elements are handed on as mutable values, so read_coordinate moves the strings out
        // of the parsed array instead of copying them.
        BM_TRY(s.coordinates, json_array_of<Coordinate>(m, read_coordinate));
        return {};
      }
      case 1: {
        // Takes a string or a number, so a page address of 12 and one of "12" are stored alike as
        // "12".
        BM_TRY(s.page_address, deserialize_inq_page_address(m));
        return {};
      }
      case 2:
        // Moved whole with no type check: a null counts as present, and only an absent "pid" is an
        // error. "syncTimestamp" is treated the same way.
        s.pid = std::move(m);
        return {};
      case 3:
        s.sync_timestamp = std::move(m);
        return {};
      default:
        return take_string(m, s.pen_id);
    }
  }));
  return s;
}

Result<StrokeGroup> read_group(Json& v) {
  StrokeGroup g;
  BM_TRY_STATUS(read_members(v, "StrokeGroup", kGroupMembers, 0, g.others, [&](size_t i, Json& m) -> Status {
    switch (i) {
      case 0:
        return take_string(m, g.id);
      case 1:
        return take_string(m, g.notebook_id);
      case 2: {
        BM_TRY(g.page_address, deserialize_inq_page_address(m));
        return {};
      }
      case 3: {
        BM_TRY(g.version, json_to_i64(m));
        return {};
      }
      case 4:
        return take_string(m, g.updated_at);
      default: {
        // The nesting runs from here through read_stroke to read_coordinate, and the first error
        // at any depth ends the reading of the whole group.
        BM_TRY(g.strokes, json_array_of<Stroke>(m, read_stroke));
        return {};
      }
    }
  }));
  return g;
}

Result<Notebook> read_notebook(Json& v) {
  Notebook n;
  // The bit is the position of "lastEditedAt" in kNotebookMembers. Without it a notebook lacking
  // that member would fail with the missing-field error.
  constexpr uint32_t kLastEditedAtOptional = 1u << 6;
  BM_TRY_STATUS(read_members(v, "Notebook", kNotebookMembers, kLastEditedAtOptional, n.others,
                             [&](size_t i, Json& m) -> Status {
                               switch (i) {
                                 case 0:
                                   return take_string(m, n.id);
                                 case 1:
                                   return take_string(m, n.name);
                                 case 2:
                                   return take_string(m, n.notebook_type_id);
                                 case 3: {
                                   BM_TRY(n.number_of_pages, json_to_i64(m));
                                   return {};
                                 }
                                 case 4:
                                   return take_string(m, n.created_at);
                                 case 5:
                                   return take_string(m, n.updated_at);
                                 default:
                                   // Leaves the optional empty, the same result as when the member
                                   // is absent.
                                   if (m.is_null()) return {};
                                   // take_string writes into an existing string, so the optional
                                   // needs a value first. If the member is not a string, the error
                                   // is returned and `n` is dropped with it.
                                   n.last_edited_at.emplace();
                                   return take_string(m, *n.last_edited_at);
                               }
                             }));
  return n;
}

// A member the RecordReader found in a value this file parsed itself (so not
// const underneath), to be moved from.
Json& owned(const Json* member) { return const_cast<Json&>(*member); }

template <typename T, typename F>
Result<Envelope<T>> read_envelope(Json& v, F element) {
  BM_TRY(RecordReader r, RecordReader::open(v, "Envelope", {"items", "lastKey"}));
  Envelope<T> e;
  BM_TRY(const Json* items, r.require("items"));
  // `items` points into `v`, and its records are emptied in place. "lastKey" is a separate member,
  // so it can still be read afterwards.
  BM_TRY(e.items, json_array_of<T>(owned(items), element));
  BM_TRY(e.last_key, r.opt_str("lastKey"));
  return e;
}

Result<uint32_t> read_u32(const Json& v) {
  BM_TRY(uint64_t u, json_to_u64(v));
  // 4294967295 passes and 4294967296 is refused; without the check the cast below would turn the
  // latter into 0.
  if (u > std::numeric_limits<uint32_t>::max())
    return fail(AppError::json(fmt::format("invalid value: integer `{}`, expected u32", u)));
  return static_cast<uint32_t>(u);
}

Result<Manifest> read_manifest(Json& v) {
  BM_TRY(RecordReader r, RecordReader::open(v, "Manifest", {"version", "render_version", "notebook", "groups"}));
  Manifest m;
  BM_TRY(const Json* version, r.require("version"));
  // Only the range is checked here, so a version of 2 is read as it stands.
  BM_TRY(m.version, read_u32(*version));
  if (const Json* render = r.get("render_version")) {
    BM_TRY(m.render_version, read_u32(*render));
  } else {
    m.render_version = 0;
  }
  BM_TRY(const Json* notebook, r.require("notebook"));
  BM_TRY(m.notebook, read_notebook(owned(notebook)));
  BM_TRY(const Json* groups, r.require("groups"));
  BM_TRY(m.groups, json_array_of<StrokeGroup>(owned(groups), read_group));
  return m;
}

void append_kept(Json& out, const KeptMembers& kept) {
  // Assigning by name would replace a member already in `out`. Records from the readers cannot
  // clash, as read_members keeps only names outside the list; code that fills `others` itself must
  // hold to the same rule.
  for (const auto& [name, value] : kept) out[name] = value;
}

}  // namespace

Result<std::string> deserialize_inq_page_address(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Tested before the signed case because is_number_integer is also true for unsigned values, and
  // one above the int64 range would turn negative there. 18446744073709551615 keeps all its
  // digits.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  // Catches non-negative values held as signed, such as one put into a Json from an int. A
  // fraction, even 7.0, is a float and is refused.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return std::to_string(v.get<int64_t>());
  return fail(AppError::json(fmt::format("invalid page address: {}, expected a string or a non-negative integer",
                                         json_type_phrase(v))));
}

Result<Notebook> deserialize_inq_notebook(std::string_view text) {
  // `v` has to be mutable and local: read_notebook moves the strings out of it, and what is left
  // goes away on return.
  BM_TRY(Json v, parse_record_text(text, Shape::notebook));
  return read_notebook(v);
}

Result<Envelope<Notebook>> deserialize_inq_notebook_envelope(std::string_view text) {
  BM_TRY(Json v, parse_record_text(text, Shape::notebook_envelope));
  return read_envelope<Notebook>(v, read_notebook);
}

Result<Envelope<StrokeGroup>> deserialize_inq_stroke_group_envelope(std::string_view text) {
  BM_TRY(Json v, parse_record_text(text, Shape::group_envelope));
  return read_envelope<StrokeGroup>(v, read_group);
}

Result<std::vector<StrokeGroup>> deserialize_inq_stroke_groups(std::string_view text) {
  // The array is the root here, so the path of a repeat begins with an index, as in "0",
  // "notebookId".
  BM_TRY(Json v, parse_record_text(text, Shape::groups));
  return json_array_of<StrokeGroup>(v, read_group);
}

Result<Manifest> deserialize_inq_manifest(std::string_view bytes) {
  BM_TRY(Json v, parse_record_text(bytes, Shape::manifest));
  return read_manifest(v);
}

Result<Notebook> inq_notebook_from_json(const Json& v) {
  // The reader moves members out of its argument, so it works on a copy and the caller's value
  // stays whole.
  Json copy = v;
  return read_notebook(copy);
}

Result<StrokeGroup> inq_stroke_group_from_json(const Json& v) {
  // Copied for the same reason; for a large group the strokes and points are held twice while this
  // runs.
  Json copy = v;
  return read_group(copy);
}

Json inq_notebook_json(const Notebook& n) {
  // Each inner pair starts with a string, which is what makes nlohmann build an object from the
  // braces and not an array. "lastEditedAt" is written even when there is none, so a text without
  // it gains a null, which reads back as the same record.
  Json out{{"id", n.id},
           {"name", n.name},
           {"notebookTypeId", n.notebook_type_id},
           {"numberOfPages", n.number_of_pages},
           {"createdAt", n.created_at},
           {"updatedAt", n.updated_at},
           {"lastEditedAt", json_opt(n.last_edited_at)}};
  append_kept(out, n.others);
  return out;
}

Json inq_coordinate_json(const Coordinate& c) {
  // A float put into a Json directly is widened to double, and 0.1f would be written as
  // 0.10000000149011612. json_f32 keeps the short text.
  Json out{{"x", json_f32(c.x)},
           {"y", json_f32(c.y)},
           {"pressure", json_f32(c.pressure)},
           {"timestamp", c.timestamp},
           {"type", c.type}};
  append_kept(out, c.others);
  return out;
}

Json inq_stroke_json(const Stroke& s) {
  Json coordinates = Json::array();
  for (const Coordinate& c : s.coordinates) coordinates.push_back(inq_coordinate_json(c));
  // The points are finished first and moved in, while `pid` and the sync timestamp are copied
  // because the stroke is const.
  Json out{{"coordinates", std::move(coordinates)},
           {"pageAddress", s.page_address},
           {"pid", s.pid},
           {"syncTimestamp", s.sync_timestamp},
           {"penId", s.pen_id}};
  append_kept(out, s.others);
  return out;
}

Json inq_stroke_group_json(const StrokeGroup& g) {
  Json strokes = Json::array();
  for (const Stroke& s : g.strokes) strokes.push_back(inq_stroke_json(s));
  Json out{{"id", g.id},
           {"notebookId", g.notebook_id},
           {"pageAddress", g.page_address},
           {"_version", g.version},
           {"updatedAt", g.updated_at},
           {"strokes", std::move(strokes)}};
  append_kept(out, g.others);
  return out;
}

Json inq_manifest_json(const Manifest& m) {
  Json groups = Json::array();
  for (const StrokeGroup& g : m.groups) groups.push_back(inq_stroke_group_json(g));
  // A Manifest has no `others`, so nothing is appended at this level; the kept members of the
  // notebook, groups, strokes and points come in through their own writers.
  return Json{{"version", m.version},
              {"render_version", m.render_version},
              {"notebook", inq_notebook_json(m.notebook)},
              {"groups", std::move(groups)}};
}

std::string serialize_inq_manifest(const Manifest& m) { return json_text(inq_manifest_json(m)); }

}  // namespace bm::tablets::inq
