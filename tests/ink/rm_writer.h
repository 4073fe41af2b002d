// A writer of version 6 stroke files for the tests, the benchmark and the
// fuzz seeds: the header, framed blocks and tagged fields, with helpers for
// the usual layer set-up so a fixture says only what it is about.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bm::ink::testing {

// Builds binary stroke files in memory. Fields appends little-endian values to a string and
// returns itself so calls chain, and a nested payload is finished first and then copied into its
// parent by sub. RmFile starts from the header text and appends one framed block per call, and its
// layer and line helpers compose Fields and end in block. Nothing is sorted or checked, so the
// order of calls is the order in the file.
struct Id {
  uint8_t author = 0;
  uint64_t counter = 0;
};
inline constexpr Id kNone{0, 0};
inline constexpr Id kRoot{0, 1};

// The fields of one payload or sub-block, little-endian.
class Fields {
 public:
  Fields& raw(const std::string& b) {
    out_ += b;
    return *this;
  }
  // Writes seven bits per byte, lowest group first, with the top bit set while more follow: 300
  // becomes 0xAC 0x02. The do-while makes zero write one byte.
  Fields& varuint(uint64_t v) {
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      out_.push_back(static_cast<char>(b | (v ? 0x80 : 0)));
    } while (v);
    return *this;
  }
  // The wire type fills the low four bits, so it must stay below 16 or it would change the index.
  // Index 5 with wire 0xC is the single byte 0x5C; index 8 with wire 0x4 is 132, which takes two
  // bytes.
  Fields& tag(uint64_t index, uint8_t wire) { return varuint(index * 16 + wire); }
  Fields& u8(uint8_t v) {
    out_.push_back(static_cast<char>(v));
    return *this;
  }
  Fields& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Fields& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Fields& f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
  Fields& f64(double v) {
    uint64_t b = std::bit_cast<uint64_t>(v);
    return u32(static_cast<uint32_t>(b)).u32(static_cast<uint32_t>(b >> 32));
  }
  Fields& id(Id v) { return u8(v.author).varuint(v.counter); }

  Fields& field_u8(uint64_t i, uint8_t v) { return tag(i, 0x1).u8(v); }
  Fields& field_u32(uint64_t i, uint32_t v) { return tag(i, 0x4).u32(v); }
  // Shares wire 0x4 with field_u32: the tag gives the width of the value, not whether it is an
  // integer or a float.
  Fields& field_f32(uint64_t i, float v) { return tag(i, 0x4).f32(v); }
  Fields& field_f64(uint64_t i, double v) { return tag(i, 0x8).f64(v); }
  Fields& field_id(uint64_t i, Id v) { return tag(i, 0xF).id(v); }
  // The length is a fixed four bytes and counts the inner bytes only, not the tag or itself.
  Fields& sub(uint64_t i, const Fields& inner) { return tag(i, 0xC).u32(static_cast<uint32_t>(inner.size())).raw(inner.str()); }

  const std::string& str() const { return out_; }
  size_t size() const { return out_.size(); }

 private:
  std::string out_;
};

// The 43-byte header with the given text after "version=" padded with spaces.
inline std::string rm_header(const std::string& version = "6") {
  std::string h = "reMarkable .lines file, version=" + version;
  // The fixed text is 32 characters, so "6" is followed by ten spaces. A version text longer than
  // 11 characters is cut off.
  h.resize(43, ' ');
  return h;
}

inline std::string rm_block(uint8_t type, const Fields& payload, uint8_t version = 2, uint8_t min_version = 1) {
  Fields head;
  // The size leaves out these eight head bytes, and min_version goes before version, the reverse
  // of the parameter order.
  head.u32(static_cast<uint32_t>(payload.size())).u8(0).u8(min_version).u8(version).u8(type);
  return head.str() + payload.str();
}

// A point in the compact form.
struct Pt {
  float x = 0, y = 0;
  uint16_t speed = 0, width = 8;
  uint8_t direction = 0, pressure = 100;
};

// A point in the version 1 form (six floats).
struct PtV1 {
  float x = 0, y = 0, speed = 0, direction = 0, width = 2, pressure = 0.5f;
};

struct StrokeSpec {
  uint32_t tool = 2;
  uint32_t colour = 0;
  double thickness_scale = 1.0;
  float starting_length = 0;
  std::vector<Pt> points;
  std::vector<PtV1> points_v1;  // used when the block version is 1
  std::optional<uint32_t> argb;
};

inline Fields points_field(const StrokeSpec& s, uint8_t version) {
  Fields p;
  // Version 1 takes 24 bytes a point from points_v1, any other version 14 bytes from points. No
  // count is written, so the length of the enclosing sub-block tells how many points there are: 42
  // bytes are three compact points.
  if (version == 1) {
    for (const PtV1& q : s.points_v1) p.f32(q.x).f32(q.y).f32(q.speed).f32(q.direction).f32(q.width).f32(q.pressure);
  } else {
    for (const Pt& q : s.points) p.f32(q.x).f32(q.y).u16(q.speed).u16(q.width).u8(q.direction).u8(q.pressure);
  }
  return p;
}

// Fields 1 to 5, common to group and line items; the caller appends its value as field 6.
inline Fields item_head(Id parent, Id item, Id left, Id right) {
  Fields f;
  f.field_id(1, parent).field_id(2, item).field_id(3, left).field_id(4, right).field_u32(5, 0);
  return f;
}

// Builds a whole file block by block.
class RmFile {
 public:
  explicit RmFile(std::string header = rm_header()) : bytes_(std::move(header)) {}

  RmFile& block(uint8_t type, const Fields& payload, uint8_t version = 2) {
    bytes_ += rm_block(type, payload, version);
    return *this;
  }
  RmFile& raw(const std::string& b) {
    bytes_ += b;
    return *this;
  }

  RmFile& scene_tree(Id tree, Id parent = kRoot) {
    Fields inner;
    inner.field_id(1, parent);
    Fields f;
    f.field_id(1, tree).field_id(2, kNone).field_u8(3, 1).sub(4, inner);
    return block(1, f);
  }
  RmFile& tree_node(Id node, bool visible) {
    Fields text;
    // The 5 is the byte length of "Layer" and must change with the text.
    text.varuint(5).u8(1).raw("Layer");
    Fields label, vis;
    label.field_id(1, kNone).sub(2, text);
    vis.field_id(1, kNone).field_u8(2, visible ? 1 : 0);
    Fields f;
    f.field_id(1, node).sub(2, label).sub(3, vis);
    return block(2, f);
  }
  RmFile& group_item(Id parent, Id item, Id child, Id left = kNone, Id right = kNone) {
    Fields value;
    value.u8(2).field_id(2, child);
    Fields f = item_head(parent, item, left, right);
    f.sub(6, value);
    return block(4, f);
  }
  // A layer as tablets write one: its tree, its node and its item under the root.
  RmFile& layer(Id id, bool visible = true, Id parent = kRoot, Id item = {0, 0}) {
    scene_tree(id, parent);
    tree_node(id, visible);
    // A zero counter asks for a derived item id: layer {0, 11} gets item {0, 1011}. Only the
    // counter is tested, so an item with an author but counter 0 is replaced too.
    return group_item(parent, item.counter ? item : Id{id.author, id.counter + 1000}, id);
  }
  RmFile& line(Id parent, Id item, const StrokeSpec& s, Id left = kNone, Id right = kNone, uint8_t version = 2) {
    Fields value;
    value.u8(3).field_u32(1, s.tool).field_u32(2, s.colour).field_f64(3, s.thickness_scale).field_f32(4, s.starting_length);
    // The same version picks the point form here and goes into the block head below, so the two
    // agree.
    value.sub(5, points_field(s, version)).field_id(6, kNone);
    if (s.argb) value.field_u32(8, *s.argb);
    Fields f = item_head(parent, item, left, right);
    f.sub(6, value);
    return block(5, f, version);
  }
  RmFile& scene_info(uint32_t width, uint32_t height) {
    Fields current, size;
    // The id is fixed at {0, 11}, the layer that stroke_file writes; a fixture with another layer
    // id still names this one.
    current.field_id(1, kNone).field_id(2, {0, 11});
    // These two numbers carry no tags, so the sub-block is exactly eight bytes.
    size.u32(width).u32(height);
    Fields f;
    f.sub(1, current).sub(5, size);
    return block(13, f);
  }

  const std::string& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

}  // namespace bm::ink::testing
