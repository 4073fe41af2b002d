// Reading a version 6 stroke file: the text header, the framing of the whole
// file into typed blocks, the tagged fields inside each block, and the scene
// tree that decides which strokes are drawn and in what order.
//
// Every read goes through BlockReader, which knows the innermost end it may
// not pass (the block, or the sub-block being read); nothing is allocated
// from a length before that length has been checked against the bytes that
// are really there.
#include "ink/rm_lines.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/utf8.h"
#include "ink/scene_tree.h"
#include "store/text_trim.h"

namespace bm::ink {
namespace {

using scene::SceneChild;
using scene::SceneId;

// Decodes a v6 file into an InkPage in stages: the header and the framing of the whole file are
// checked, a SceneReader takes the blocks in file order, and finish() puts the strokes in drawing
// order. While blocks are read, strokes collect in strokes_ and the group table refers to them by
// index, so a group, its parent and its strokes may arrive in any order. Each block gets its own
// BlockReader, abandoned at the first error. Such an error ends the parse without a page, except
// in a scene info block; block types not listed here are stepped over.
constexpr size_t kHeaderSize = 43;
// The prefix takes 32 of the 43 header bytes, which leaves 11 for the version number and its
// padding.
constexpr std::string_view kHeaderPrefix = "reMarkable .lines file, version=";
constexpr size_t kBlockHeaderSize = 8;

// Wire types of a field tag's low four bits.
constexpr uint8_t kWireByte = 0x1;
constexpr uint8_t kWire4 = 0x4;
constexpr uint8_t kWire8 = 0x8;
constexpr uint8_t kWireSub = 0xC;
constexpr uint8_t kWireId = 0xF;

// Field 6 with wire 0xC gives 6 * 16 + 12 = 108, one byte as a varuint; from field 8 on, a tag is
// 128 or more and takes two.
constexpr uint64_t tag_of(uint64_t index, uint8_t wire) { return index * 16 + wire; }

enum BlockType : uint8_t {
  kSceneTree = 1,
  kTreeNode = 2,
  kGroupItem = 4,
  kLineItem = 5,
  kSceneInfo = 13,
};

// Both positions count from the start of the file. frame_blocks only builds a Block whose payload
// lies wholly inside the file, and BlockReader relies on that.
struct Block {
  size_t header_pos;
  size_t start;
  uint32_t length;
  uint8_t version;
  uint8_t type;
};

// Reads little-endian fields from the file, never past the innermost end.
class BlockReader {
 public:
  BlockReader(std::span<const uint8_t> file, const Block& b) : file_(file), pos_(b.start) {
    // The block's own end stays at the bottom of the stack, so ends_ is never empty as long as
    // close_sub() is paired with open_sub().
    ends_.push_back(b.start + b.length);
  }

  size_t pos() const { return pos_; }
  size_t left() const { return ends_.back() > pos_ ? ends_.back() - pos_ : 0; }

  AppError error_at(size_t pos, std::string_view text) const {
    return AppError::msg(fmt::format("reMarkable .rm v6 at byte {}: {}", pos, text));
  }

  // The other reads all come down to this one, so its checks hold for them too. A refused read
  // leaves the position where it was, and the answer is a view into the file, not a copy.
  Result<std::span<const uint8_t>> bytes(size_t n) {
    // Tested first, because the sum in the next check could otherwise wrap round and pass.
    if (pos_ > std::numeric_limits<size_t>::max() - n) return fail(error_at(pos_, "length overflow"));
    if (pos_ + n > ends_.back())
      return fail(error_at(pos_, fmt::format("wanted {} bytes, {} left in this block", n, left())));
    auto out = file_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Result<uint8_t> u8() {
    BM_TRY(auto b, bytes(1));
    return b[0];
  }
  Result<uint16_t> u16() {
    BM_TRY(auto b, bytes(2));
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
  }
  Result<uint32_t> u32() {
    BM_TRY(auto b, bytes(4));
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }
  Result<float> f32() {
    BM_TRY(uint32_t v, u32());
    return std::bit_cast<float>(v);
  }
  Result<double> f64() {
    BM_TRY(uint32_t lo, u32());
    BM_TRY(uint32_t hi, u32());
    return std::bit_cast<double>((static_cast<uint64_t>(hi) << 32) | lo);
  }
  // Unsigned LEB128 of at most ten bytes; the tenth supplies only the top bit.
  Result<uint64_t> varuint() {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      BM_TRY(uint8_t b, u8());
      // Seven bits a byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
      value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return value;
    }
    return fail(error_at(pos_, "varuint did not terminate in ten bytes"));
  }

  Status tag(uint64_t index, uint8_t wire) {
    // Kept so that the error names the tag's first byte, not the byte after it.
    size_t at = pos_;
    BM_TRY(uint64_t t, varuint());
    if (t == tag_of(index, wire)) return {};
    return fail(error_at(at, fmt::format("tag {} (field {}, wire {:#x}) where field {} wire {:#x} was required", t,
                                         t >> 4, t & 0xF, index, wire)));
  }
  // Whether the next tag (read ahead, not consumed) is this one; a tag that
  // cannot be read counts as absent.
  bool peek_tag(uint64_t index, uint8_t wire) {
    if (left() == 0) return false;
    size_t at = pos_;
    auto t = varuint();
    // Put back even when varuint() failed partway, so a peek never moves the reader.
    pos_ = at;
    return t && *t == tag_of(index, wire);
  }

  Result<uint8_t> field_u8(uint64_t index) {
    BM_TRY_STATUS(tag(index, kWireByte));
    return u8();
  }
  Result<uint32_t> field_u32(uint64_t index) {
    BM_TRY_STATUS(tag(index, kWire4));
    return u32();
  }
  Result<float> field_f32(uint64_t index) {
    BM_TRY_STATUS(tag(index, kWire4));
    return f32();
  }
  Result<double> field_f64(uint64_t index) {
    BM_TRY_STATUS(tag(index, kWire8));
    return f64();
  }
  Result<SceneId> field_id(uint64_t index) {
    BM_TRY_STATUS(tag(index, kWireId));
    BM_TRY(uint8_t author, u8());
    BM_TRY(uint64_t counter, varuint());
    return SceneId{author, counter};
  }

  // Opens sub-block `index`: its end becomes the innermost end until close().
  Result<size_t> open_sub(uint64_t index) {
    BM_TRY_STATUS(tag(index, kWireSub));
    BM_TRY(uint32_t n, u32());
    if (pos_ > std::numeric_limits<size_t>::max() - n) return fail(error_at(pos_, "sub-block length overflow"));
    // A sub-block must fit inside the one around it, so the innermost end is also within every
    // outer end.
    if (pos_ + n > ends_.back())
      return fail(error_at(pos_, fmt::format("sub-block {} claims {} bytes, {} left in this block", index, n, left())));
    ends_.push_back(pos_ + n);
    return static_cast<size_t>(n);
  }
  // Skips what was not read of the innermost sub-block and leaves it.
  void close_sub() {
    // Jumping to the end, rather than staying at the last byte read, lets a body ignore trailing
    // fields it does not know. The end must be read before it is popped.
    pos_ = ends_.back();
    ends_.pop_back();
  }
  // Runs `body` inside sub-block `index`, then leaves it.
  template <typename F>
  Status sub(uint64_t index, F body) {
    BM_TRY(size_t n, open_sub(index));
    (void)n;
    // A failing body leaves the sub-block open. That does no harm as long as the caller passes the
    // failure up and drops the reader, as the callers here do.
    BM_TRY_STATUS(body());
    close_sub();
    return {};
  }

 private:
  std::span<const uint8_t> file_;
  size_t pos_;
  std::vector<size_t> ends_;
};

// A float clamped into 0..max and truncated toward zero; NaN gives 0.
template <typename T>
T clamp_to(float v) {
  // NaN, negative and too large values are dealt with before the cast, which is undefined for a
  // float that does not fit T.
  if (std::isnan(v) || v <= 0) return 0;
  constexpr float max = static_cast<float>(std::numeric_limits<T>::max());
  if (v >= max) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// The parser's state across blocks.
class SceneReader {
 public:
  // The root group is entered up front, so the table holds it even when no block names it.
  explicit SceneReader(std::span<const uint8_t> file) : file_(file) { groups_.try_emplace(scene::kRootGroup); }

  Status read_block(const Block& b) {
    switch (b.type) {
      case kSceneTree:
        return read_scene_tree(b);
      case kTreeNode:
        return read_tree_node(b);
      case kGroupItem:
        return read_group_item(b);
      case kLineItem: {
        // The inner error gives the byte and the reason; the wrapping adds which block it was, its
        // version and its length.
        auto r = read_line_item(b);
        if (r) return r;
        if (points_bound_hit_) return fail(std::move(r).error());  // a page-wide bound, not this block's fault
        return fail(AppError::msg(fmt::format(
            "reMarkable .rm v6: the scene-line-item block at byte {} (v{} points, {} bytes) did not decode — {}",
            b.header_pos, b.version, b.length, r.error().text())));
      }
      case kSceneInfo:
        read_scene_info(b);
        return {};
      default:
        return {};
    }
  }

  // Call it once, after the last block: it moves page_ and the strokes out of the reader.
  Result<InkPage> finish() {
    BM_TRY(scene::WalkResult walk, scene::walk_scene(groups_, kMaxRmGroupDepth));
    std::vector<uint8_t> seen(strokes_.size(), 0);
    size_t listed = 0;
    // std::exchange returns the old mark, so `listed` counts distinct strokes however often the
    // walk names one. With three strokes, 0 visible and 1 hidden, it ends at 2, and stroke 2 is
    // added below as visible.
    for (size_t p : walk.visible) listed += !std::exchange(seen[p], 1);
    for (size_t p : walk.hidden) listed += !std::exchange(seen[p], 1);
    // Strokes whose group never hangs under the root are still the user's ink.
    if (listed < strokes_.size())
      for (size_t p = 0; p < strokes_.size(); ++p)
        if (!seen[p]) walk.visible.push_back(p);

    InkPage page = std::move(page_);
    std::vector<uint8_t> taken(strokes_.size(), 0);
    for (size_t p : walk.visible) {
      // The first mention decides a stroke's place. Later ones must be skipped because the stroke
      // may already have been moved from.
      if (std::exchange(taken[p], 1)) continue;
      InkStroke& s = strokes_[p];
      // Strokes of these two tools are counted instead of drawn. A stroke of another tool that has
      // no points is left out without being counted.
      if (s.tool == 6 || s.tool == 8) {
        ++page.erasers_dropped;
      } else if (!s.points.empty()) {
        page.strokes.push_back(std::move(s));
      }
    }
    // Counts what the walk found hidden whatever its tool, and even when it has no points.
    page.hidden_strokes = walk.hidden.size();
    return page;
  }

 private:

  // Creates the group when it is not there yet, so an item or a node may name a group before that
  // group's own block is read.
  scene::SceneGroup& group(const SceneId& id) { return groups_[id]; }

  // Only the tree's id is kept, yet the other fields are still read, so a block with a wrong tag
  // among them fails the parse.
  Status read_scene_tree(const Block& b) {
    BlockReader r(file_, b);
    BM_TRY(SceneId tree, r.field_id(1));
    BM_TRY_STATUS(r.field_id(2));  // node id, update byte and parent are not used
    BM_TRY_STATUS(r.field_u8(3));
    BM_TRY_STATUS(r.sub(4, [&]() -> Status {
      BM_TRY_STATUS(r.field_id(1));
      return {};
    }));
    // Does nothing when the group exists, so children and visibility already gathered for it
    // survive.
    groups_.try_emplace(tree);
    return {};
  }

  Status read_tree_node(const Block& b) {
    BlockReader r(file_, b);
    BM_TRY(SceneId node, r.field_id(1));
    BM_TRY_STATUS(r.sub(2, [&]() -> Status {
      BM_TRY_STATUS(r.field_id(1));
      // The empty body is enough: leaving the sub-block skips the label whatever its length.
      return r.sub(2, [] { return Status{}; });  // the label text is not needed
    }));
    uint8_t visible = 0;
    BM_TRY_STATUS(r.sub(3, [&]() -> Status {
      BM_TRY_STATUS(r.field_id(1));
      BM_TRY(visible, r.field_u8(2));
      return {};
    }));
    // Any non-zero byte means visible. When several blocks name the same node, the last one
    // decides.
    group(node).visibility = visible ? scene::Visibility::Visible : scene::Visibility::Hidden;
    return {};
  }

  // `parent` is the group the item hangs under; the other three ids go unchanged into its
  // SceneChild, for the scene walk to order siblings by.
  struct ItemHead {
    SceneId parent, item, left, right;
  };
  static Result<ItemHead> read_item_head(BlockReader& r) {
    ItemHead h;
    BM_TRY(h.parent, r.field_id(1));
    BM_TRY(h.item, r.field_id(2));
    BM_TRY(h.left, r.field_id(3));
    BM_TRY(h.right, r.field_id(4));
    BM_TRY_STATUS(r.field_u32(5));  // the deleted length is not used
    return h;
  }

  Status read_group_item(const Block& b) {
    BlockReader r(file_, b);
    BM_TRY(ItemHead h, read_item_head(r));
    // An item without a value sub-block, or with a value type other than 2 below, adds nothing to
    // the tree and is no error.
    if (!r.peek_tag(6, kWireSub)) return {};
    std::optional<SceneId> child;
    BM_TRY_STATUS(r.sub(6, [&]() -> Status {
      BM_TRY(uint8_t value_type, r.u8());
      if (value_type != 2) return {};
      BM_TRY(child, r.field_id(2));
      return {};
    }));
    if (!child) return {};
    // The child is entered in the table even if no other block describes it, so the link added
    // next never points at a missing group.
    groups_.try_emplace(*child);
    group(h.parent).children.push_back(SceneChild{true, *child, 0, h.item, h.left, h.right});
    return {};
  }

  Status read_line_item(const Block& b) {
    BlockReader r(file_, b);
    BM_TRY(ItemHead h, read_item_head(r));
    if (!r.peek_tag(6, kWireSub)) {
      ++page_.empty_line_items;
      return {};
    }
    // Filled only after the whole value has decoded. It stays empty for a value type other than 3,
    // which then counts as an empty item like one with no value.
    std::optional<InkStroke> stroke;
    BM_TRY_STATUS(r.sub(6, [&]() -> Status {
      BM_TRY(uint8_t value_type, r.u8());
      if (value_type != 3) return {};
      InkStroke s;
      BM_TRY(s.tool, r.field_u32(1));
      BM_TRY(s.colour, r.field_u32(2));
      BM_TRY(s.thickness_scale, r.field_f64(3));
      BM_TRY(s.starting_length, r.field_f32(4));
      BM_TRY(s.points, read_points(r, b.version));
      // Fields 6 and 7 are not used, but peek_tag sees only the next tag, so they must be stepped
      // over, in this order, to reach the colour in field 8.
      if (r.peek_tag(6, kWireId)) BM_TRY_STATUS(r.field_id(6));
      if (r.peek_tag(7, kWireId)) BM_TRY_STATUS(r.field_id(7));
      if (r.peek_tag(8, kWire4)) {
        BM_TRY(s.argb, r.field_u32(8));
      }
      stroke = std::move(s);
      return {};
    }));
    if (!stroke) {
      ++page_.empty_line_items;
      return {};
    }
    strokes_.push_back(std::move(*stroke));
    // The stroke is added first, so size() - 1 is its index. An index stays good when strokes_
    // grows, where a pointer would not.
    group(h.parent).children.push_back(SceneChild{false, {}, strokes_.size() - 1, h.item, h.left, h.right});
    return {};
  }

  Result<std::vector<InkPoint>> read_points(BlockReader& r, uint8_t version) {
    BM_TRY(size_t n, r.open_sub(5));
    // A version 1 point is six 4-byte floats, 24 bytes; any other version is read as two floats,
    // two 16-bit and two 8-bit numbers, 14 bytes. An array of 280 bytes is thus 20 points in the
    // short layout, and is refused in version 1.
    const size_t size = version == 1 ? 24 : 14;
    if (n % size != 0)
      return fail(r.error_at(r.pos(), fmt::format("a point array of {} bytes is not a whole number of {}-byte v{} points",
                                                  n, size, version)));
    const size_t count = n / size;
    // points_ never exceeds the bound, so the subtraction cannot wrap. The total runs over all
    // strokes of the page and is checked before memory is reserved.
    if (count > kMaxRmPoints - points_) {
      // Tells read_block to pass this error on as it is, without blaming the block in which the
      // total happened to run out.
      points_bound_hit_ = true;
      return fail(AppError::msg(fmt::format("reMarkable .rm v6: more than {} points on one page", kMaxRmPoints)));
    }
    points_ += count;
    std::vector<InkPoint> points;
    points.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      InkPoint p;
      BM_TRY(p.x, r.f32());
      BM_TRY(p.y, r.f32());
      if (version == 1) {
        BM_TRY(float speed, r.f32());
        BM_TRY(float direction, r.f32());
        BM_TRY(float width, r.f32());
        BM_TRY(float pressure, r.f32());
        // Version 1 floats are brought to the integer units of the short layout, so both give the
        // same InkPoint. A speed of 2.6 becomes 10.4 and is stored as 10.
        p.speed = clamp_to<uint16_t>(speed * 4.0f);
        p.width = clamp_to<uint16_t>(width * 4.0f);
        // A full turn in radians maps to 255: half a turn, 3.1415927, gives 127.5 and is stored as
        // 127.
        p.direction = clamp_to<uint8_t>(direction * 255.0f / 6.2831855f);
        p.pressure = clamp_to<uint8_t>(pressure * 255.0f);
      } else {
        BM_TRY(p.speed, r.u16());
        BM_TRY(p.width, r.u16());
        BM_TRY(p.direction, r.u8());
        BM_TRY(p.pressure, r.u8());
      }
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) return fail(r.error_at(r.pos(), "a point has a non-finite coordinate"));
      points.push_back(p);
    }
    // The array was opened with open_sub() directly, so it has to be closed here; otherwise the
    // fields after the points would be read against the array's end.
    r.close_sub();
    return points;
  }

  // A failure here does not end the read: the block is skipped and the paper
  // size falls back to the default.
  void read_scene_info(const Block& b) {
    // Reset first, so that with several such blocks the last one alone decides and no earlier size
    // lingers.
    page_.paper_width = kDefaultPaperWidth;
    page_.paper_height = kDefaultPaperHeight;
    page_.paper_from_file = false;
    BlockReader r(file_, b);
    // Sub-blocks 1 to 3: a time stamp, then a value this reader does not use.
    auto stamped = [&](uint64_t index, bool id_value) -> Status {
      return r.sub(index, [&]() -> Status {
        BM_TRY_STATUS(r.field_id(1));
        if (id_value) {
          BM_TRY_STATUS(r.field_id(2));
        } else {
          BM_TRY_STATUS(r.field_u8(2));
        }
        return {};
      });
    };
    auto read = [&]() -> Status {
      // The first stamped value is required; 2, 3 and the paper size may each be absent.
      BM_TRY_STATUS(stamped(1, true));
      for (uint64_t index : {2, 3})
        if (r.peek_tag(index, kWireSub)) BM_TRY_STATUS(stamped(index, false));
      // With any other tag next, the read ends here in success and the default size stands.
      if (r.peek_tag(5, kWireSub)) {
        uint32_t w = 0, h = 0;
        BM_TRY_STATUS(r.sub(5, [&]() -> Status {
          // Two bare numbers, without field tags of their own.
          BM_TRY(w, r.u32());
          BM_TRY(h, r.u32());
          return {};
        }));
        // A zero on either side keeps both defaults, so a page never gets one side from the file
        // and one from the default.
        if (w != 0 && h != 0) {
          page_.paper_width = static_cast<float>(w);
          page_.paper_height = static_cast<float>(h);
          page_.paper_from_file = true;
        }
      }
      return {};
    };
    if (!read()) {
      page_.paper_width = kDefaultPaperWidth;
      page_.paper_height = kDefaultPaperHeight;
      page_.paper_from_file = false;
    }
  }

  // A view only: the caller's bytes must outlive the reader.
  std::span<const uint8_t> file_;
  scene::GroupTable groups_;
  std::vector<InkStroke> strokes_;
  uint64_t points_ = 0;
  bool points_bound_hit_ = false;
  InkPage page_;
};

// Cuts the file after the header into blocks before any payload is read.
Result<std::vector<Block>> frame_blocks(std::span<const uint8_t> file) {
  std::vector<Block> blocks;
  size_t pos = kHeaderSize;
  while (true) {
    // Cannot wrap: read_rm_header has made sure of the 43 header bytes, and each step below checks
    // that the block ends within the file.
    size_t remaining = file.size() - pos;
    if (remaining < kBlockHeaderSize) {
      if (remaining == 0) return blocks;
      return fail(AppError::msg(fmt::format("reMarkable .lines: {} trailing bytes after the last block", remaining)));
    }
    // Tested only when another block follows, so a file of exactly kMaxRmBlocks blocks is
    // accepted.
    if (blocks.size() == kMaxRmBlocks)
      return fail(AppError::msg(fmt::format("reMarkable .lines: more than {} blocks", kMaxRmBlocks)));
    const uint8_t* h = file.data() + pos;
    uint32_t length = static_cast<uint32_t>(h[0]) | (static_cast<uint32_t>(h[1]) << 8) |
                      (static_cast<uint32_t>(h[2]) << 16) | (static_cast<uint32_t>(h[3]) << 24);
    size_t start = pos + kBlockHeaderSize;
    if (start > std::numeric_limits<size_t>::max() - length)
      return fail(AppError::msg("reMarkable .lines: a block length overflowed the file"));
    if (start + length > file.size())
      return fail(AppError::msg(fmt::format("reMarkable .lines: block at byte {} claims {} bytes but only {} remain", pos,
                                            length, file.size() - start)));
    // The length takes bytes 0 to 3 of the block header, the version byte 6 and the type byte 7;
    // bytes 4 and 5 are not looked at.
    blocks.push_back(Block{pos, start, length, h[6], h[7]});
    // Even a block of length 0 moves on by its 8 header bytes, so the loop ends.
    pos = start + length;
  }
}

}  // namespace

Result<uint32_t> read_rm_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return fail(AppError::msg("not a reMarkable .lines file: too short for a header"));
  std::string_view header(reinterpret_cast<const char*>(bytes.data()), kHeaderSize);
  if (!utf8_valid(header)) return fail(AppError::msg("not a reMarkable .lines file: the header is not text"));
  if (!header.starts_with(kHeaderPrefix)) return fail(AppError::msg("not a reMarkable .lines file: unexpected header"));
  // Drops the padding round the number, so "6" followed by spaces reads as 6.
  std::string_view digits = store::trim_unicode_space(header.substr(kHeaderPrefix.size()));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto no_version = [] { return fail(AppError::msg("reMarkable .lines: the header has no version number")); };
  if (digits.empty()) return no_version();
  uint64_t version = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return no_version();
    version = version * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value stays below about 43 billion and cannot
    // overflow however many digits follow.
    if (version > std::numeric_limits<uint32_t>::max()) return no_version();
  }
  return static_cast<uint32_t>(version);
}

Result<InkPage> parse_rm_lines(std::span<const uint8_t> bytes) {
  // Must come before frame_blocks, which starts at byte 43 without checking that the file is that
  // long.
  BM_TRY(uint32_t version, read_rm_header(bytes));
  if (version != 6)
    return fail(AppError::msg(fmt::format("reMarkable .lines version {} — only v6 framing is understood here", version)));
  BM_TRY(std::vector<Block> blocks, frame_blocks(bytes));
  SceneReader reader(bytes);
  // The first failing block ends the parse, so the caller gets a whole page or an error, never
  // part of a page.
  for (const Block& b : blocks) BM_TRY_STATUS(reader.read_block(b));
  return reader.finish();
}

}  // namespace bm::ink
