// The stroke-file reader on files made by the test writer: header forms,
// framing, the scene walk and its order, the line fields, the exact failure
// messages with their byte offsets, and the bounds at their edges.
#include "ink/rm_lines.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/ink/rm_writer.h"

namespace bm::ink {
namespace {

using testing::Fields;
using testing::Id;
using testing::Pt;
using testing::PtV1;
using testing::RmFile;
using testing::StrokeSpec;
using testing::kNone;
using testing::kRoot;

constexpr Id kLayer{0, 11};

Result<InkPage> parse(const std::string& bytes) { return parse_rm_lines(as_bytes(bytes)); }

std::string error_of(const std::string& bytes) {
  auto r = parse(bytes);
  if (r) return "(parsed)";
  EXPECT_EQ(r.error().kind(), ErrorKind::Msg);
  return r.error().message();
}

// A stroke recognisable by its colour id.
StrokeSpec tagged(uint32_t colour, uint32_t tool = 2) {
  StrokeSpec s;
  s.tool = tool;
  s.colour = colour;
  s.points = {Pt{1, 2}, Pt{3, 4}};
  return s;
}

std::vector<uint32_t> colours(const InkPage& page) {
  std::vector<uint32_t> out;
  for (const auto& s : page.strokes) out.push_back(s.colour);
  return out;
}

TEST(RmLines, HeaderForms) {
  struct Case {
    std::string header;
    std::string expected;  // the version, or the message
  };
  std::string not_utf8 = testing::rm_header();
  not_utf8[40] = '\xff';
  std::string cut_char = testing::rm_header("6");
  cut_char[42] = '\xc3';  // the first byte of a two-byte character, cut off
  const Case cases[] = {
      {testing::rm_header("6"), "6"},
      {testing::rm_header(" 6 \t \t"), "6"},
      {testing::rm_header("+6"), "6"},
      {testing::rm_header("3"), "3"},
      {testing::rm_header("\xc2\xa0" "6"), "6"},  // no-break space is white space too
      {testing::rm_header("6a"), "reMarkable .lines: the header has no version number"},
      {testing::rm_header(""), "reMarkable .lines: the header has no version number"},
      {testing::rm_header("-6"), "reMarkable .lines: the header has no version number"},
      {testing::rm_header("4294967296"), "reMarkable .lines: the header has no version number"},
      {testing::rm_header().substr(0, 42), "not a reMarkable .lines file: too short for a header"},
      {"", "not a reMarkable .lines file: too short for a header"},
      {not_utf8, "not a reMarkable .lines file: the header is not text"},
      {cut_char, "not a reMarkable .lines file: the header is not text"},
      {"reMarkable .lines file, versioN=6          ", "not a reMarkable .lines file: unexpected header"},
  };
  for (const Case& c : cases) {
    auto v = read_rm_header(as_bytes(c.header));
    EXPECT_EQ(v ? std::to_string(*v) : v.error().message(), c.expected) << c.header;
  }
  EXPECT_EQ(error_of(testing::rm_header("5")), "reMarkable .lines version 5 — only v6 framing is understood here");
}

TEST(RmLines, HeaderAloneIsAnEmptyDefaultPage) {
  auto page = parse(testing::rm_header());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(page->strokes.empty());
  EXPECT_EQ(page->empty_line_items + page->erasers_dropped + page->hidden_strokes, 0u);
  EXPECT_EQ(page->paper_width, 1404.0f);
  EXPECT_EQ(page->paper_height, 1872.0f);
  EXPECT_FALSE(page->paper_from_file);
}

TEST(RmLines, FramingFailures) {
  RmFile ok;
  ok.layer(kLayer).line(kLayer, {1, 20}, tagged(1));
  EXPECT_EQ(error_of(ok.bytes() + "abcd"), "reMarkable .lines: 4 trailing bytes after the last block");
  EXPECT_EQ(error_of(ok.bytes() + "1234567"), "reMarkable .lines: 7 trailing bytes after the last block");
  // A block header at byte 43 claiming 100 bytes with 5 after it.
  std::string claims = testing::rm_header() + testing::rm_block(9, Fields().raw("12345"));
  claims[43] = 100;
  EXPECT_EQ(error_of(claims), "reMarkable .lines: block at byte 43 claims 100 bytes but only 5 remain");
  // Unknown block types are skipped whole, whatever they hold.
  RmFile unknown;
  unknown.block(77, Fields().raw("\xff\xff\xff")).layer(kLayer).line(kLayer, {1, 20}, tagged(1));
  auto page = parse(unknown.bytes());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->strokes.size(), 1u);
}

TEST(RmLines, LineFieldsAreReadAsStored) {
  StrokeSpec s;
  s.tool = 17;
  s.colour = 9;
  s.thickness_scale = 2.5;
  s.starting_length = 7.25f;
  s.argb = 0xFF112233;
  s.points = {Pt{-100.5f, 20, 3, 40, 200, 255}, Pt{0, 1872, 65535, 0, 0, 0}};
  RmFile f;
  f.layer(kLayer).line(kLayer, {1, 20}, s);
  auto page = parse(f.bytes());
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->strokes.size(), 1u);
  const InkStroke& got = page->strokes[0];
  EXPECT_EQ(got.tool, 17u);
  EXPECT_EQ(got.colour, 9u);
  EXPECT_EQ(got.thickness_scale, 2.5);
  EXPECT_EQ(got.starting_length, 7.25f);
  EXPECT_EQ(got.argb, 0xFF112233u);
  EXPECT_EQ(got.points[0], (InkPoint{-100.5f, 20, 3, 40, 200, 255}));
  EXPECT_EQ(got.points[1], (InkPoint{0, 1872, 65535, 0, 0, 0}));
}

TEST(RmLines, VersionOnePointsAreClamped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  StrokeSpec s;
  s.points_v1 = {PtV1{1, 2, 3.3f, 6.2831855f, 2.5f, 0.5f}, PtV1{0, 0, -1, -1, 20000, nan},
                 PtV1{0, 0, nan, 100, -3, 7}};
  RmFile f;
  f.layer(kLayer).line(kLayer, {1, 20}, s, kNone, kNone, 1);
  auto page = parse(f.bytes());
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->strokes.size(), 1u);
  const auto& p = page->strokes[0].points;
  EXPECT_EQ(p[0], (InkPoint{1, 2, 13, 10, 255, 127}));
  EXPECT_EQ(p[1], (InkPoint{0, 0, 0, 65535, 0, 0}));
  EXPECT_EQ(p[2], (InkPoint{0, 0, 0, 0, 255, 255}));
}

TEST(RmLines, OrphansHiddenLayersAndErasers) {
  constexpr Id kHiddenLayer{0, 12}, kSubGroup{0, 13}, kOrphanGroup{0, 14};
  RmFile f;
  f.layer(kLayer)
      .line(kOrphanGroup, {1, 30}, tagged(7))  // its group never hangs under the root
      .line(kLayer, {1, 20}, tagged(1))
      .layer(kHiddenLayer, false)
      .line(kHiddenLayer, {1, 21}, tagged(2))
      .layer(kSubGroup, true, kHiddenLayer)  // visible itself, under a hidden layer
      .line(kSubGroup, {1, 22}, tagged(3))
      .line(kLayer, {1, 23}, tagged(4, 6), {1, 20})  // erasers
      .line(kLayer, {1, 24}, tagged(5, 8), {1, 23})
      .line(kLayer, {1, 25}, StrokeSpec{}, {1, 24})  // no points
      .line(kOrphanGroup, {1, 31}, tagged(8), {1, 30});
  auto page = parse(f.bytes());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(colours(*page), (std::vector<uint32_t>{1, 7, 8}));
  EXPECT_EQ(page->hidden_strokes, 2u);
  EXPECT_EQ(page->erasers_dropped, 2u);
  EXPECT_EQ(page->empty_line_items, 0u);
}

TEST(RmLines, SiblingOrder) {
  // Unlinked siblings: the higher author first, then the lower counter;
  // links win over both.
  RmFile f;
  f.layer(kLayer)
      .line(kLayer, {1, 5}, tagged(1))
      .line(kLayer, {2, 9}, tagged(2))
      .line(kLayer, {1, 3}, tagged(3))
      .line(kLayer, {2, 7}, tagged(4), {1, 3});  // after the author-1 counter-3 line
  auto page = parse(f.bytes());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(colours(*page), (std::vector<uint32_t>{2, 3, 4, 1}));

  // Two lines with one id: unlinked, the earlier in the file is drawn first;
  // a link to that id is a link to the later of them.
  RmFile twins;
  twins.layer(kLayer).line(kLayer, {1, 5}, tagged(1)).line(kLayer, {1, 5}, tagged(2));
  page = parse(twins.bytes());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(colours(*page), (std::vector<uint32_t>{1, 2}));
  RmFile linked_twin;
  linked_twin.layer(kLayer)
      .line(kLayer, {1, 5}, tagged(1))
      .line(kLayer, {1, 5}, tagged(2))
      .line(kLayer, {2, 1}, tagged(3), {1, 5});  // would come first (author 2) but for its link
  page = parse(linked_twin.bytes());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(colours(*page), (std::vector<uint32_t>{1, 2, 3}));

  // A chain written out of order comes back in link order.
  RmFile chain;
  chain.layer(kLayer)
      .line(kLayer, {1, 12}, tagged(3), {1, 11}, {1, 13})
      .line(kLayer, {1, 10}, tagged(1), kNone, {1, 11})
      .line(kLayer, {1, 11}, tagged(2), {1, 10}, {1, 12});
  page = parse(chain.bytes());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(colours(*page), (std::vector<uint32_t>{1, 2, 3}));

  // A cycle of links still draws every line, the cycle in list order.
  RmFile cycle;
  cycle.layer(kLayer)
      .line(kLayer, {1, 20}, tagged(1), {1, 21})
      .line(kLayer, {1, 21}, tagged(2), {1, 20})
      .line(kLayer, {9, 1}, tagged(3));
  page = parse(cycle.bytes());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(colours(*page), (std::vector<uint32_t>{3, 1, 2}));

  // Groups are walked in place among their siblings, each at most once even
  // when named twice or in a cycle.
  constexpr Id kA{0, 40}, kB{0, 41};
  RmFile groups;
  groups.layer(kLayer)
      .line(kLayer, {1, 1}, tagged(1))
      .group_item(kLayer, {1, 2}, kA, {1, 1})
      .line(kLayer, {1, 3}, tagged(3), {1, 2})
      .line(kA, {1, 4}, tagged(2))
      .group_item(kA, {1, 5}, kB)
      .group_item(kB, {1, 6}, kA)
      .group_item(kLayer, {1, 7}, kA, {1, 3});
  page = parse(groups.bytes());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(colours(*page), (std::vector<uint32_t>{1, 2, 3}));
}

TEST(RmLines, LineItemsWithoutALine) {
  Fields other_value;
  other_value.u8(7).raw("junk");
  Fields typed = testing::item_head(kLayer, {1, 30}, kNone, kNone);
  typed.sub(6, other_value);
  RmFile f;
  f.layer(kLayer)
      .block(5, typed)
      .block(5, testing::item_head(kLayer, {1, 31}, kNone, kNone))  // no value at all
      .line(kLayer, {1, 32}, tagged(1));
  auto page = parse(f.bytes());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->empty_line_items, 2u);
  EXPECT_EQ(colours(*page), (std::vector<uint32_t>{1}));
}

TEST(RmLines, PaperSize) {
  RmFile set;
  set.scene_info(1620, 2160);
  auto page = parse(set.bytes());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->paper_width, 1620.0f);
  EXPECT_EQ(page->paper_height, 2160.0f);
  EXPECT_TRUE(page->paper_from_file);

  // The last scene information block decides; a zero side means none.
  RmFile zero;
  zero.scene_info(1620, 2160).scene_info(0, 1872);
  page = parse(zero.bytes());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->paper_width, 1404.0f);
  EXPECT_EQ(page->paper_height, 1872.0f);
  EXPECT_FALSE(page->paper_from_file);

  // A block that does not decode clears the size and the read goes on.
  Fields broken;
  broken.field_u8(1, 3);
  RmFile bad;
  bad.scene_info(1620, 2160).block(13, broken).layer(kLayer).line(kLayer, {1, 20}, tagged(1));
  page = parse(bad.bytes());
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_FALSE(page->paper_from_file);
  EXPECT_EQ(page->paper_width, 1404.0f);
  EXPECT_EQ(page->strokes.size(), 1u);
}

TEST(RmLines, FailuresInsideBlocksNameTheirByte) {
  // Positions: the header is 43 bytes, a block header 8.
  StrokeSpec s;
  s.points = {Pt{}, Pt{}};
  RmFile prefix;
  prefix.layer(kLayer);
  const size_t line_at = prefix.size();

  // 30 bytes of compact points.
  Fields points;
  points.raw(std::string(30, '\0'));
  Fields value;
  value.u8(3).field_u32(1, 2).field_u32(2, 0).field_f64(3, 1).field_f32(4, 0).sub(5, points);
  Fields payload = testing::item_head(kLayer, {1, 20}, kNone, kNone);
  const size_t value_at = line_at + 8 + payload.size();
  payload.sub(6, value);
  RmFile thirty = prefix;
  thirty.block(5, payload);
  const size_t points_at = value_at + 5 + 1 + 5 + 5 + 9 + 5 + 5;  // after the points length
  EXPECT_EQ(error_of(thirty.bytes()),
            fmt::format("reMarkable .rm v6: the scene-line-item block at byte {} (v2 points, {} bytes) did not "
                        "decode — reMarkable .rm v6 at byte {}: a point array of 30 bytes is not a whole number of "
                        "14-byte v2 points",
                        line_at, payload.size(), points_at));

  // A non-finite coordinate.
  StrokeSpec inf;
  inf.points = {Pt{std::numeric_limits<float>::infinity(), 0}};
  RmFile bad_point = prefix;
  bad_point.line(kLayer, {1, 20}, inf);
  EXPECT_TRUE(error_of(bad_point.bytes()).ends_with(": a point has a non-finite coordinate")) << error_of(bad_point.bytes());

  // A tag of the wrong wire type where a group item's parent id belongs.
  RmFile wrong_tag = prefix;
  wrong_tag.block(4, Fields().field_u32(1, 5));
  EXPECT_EQ(error_of(wrong_tag.bytes()),
            fmt::format("reMarkable .rm v6 at byte {}: tag 20 (field 1, wire 0x4) where field 1 wire 0xf was required",
                        wrong_tag.size() - 5));

  // A read past the block's end, a varuint of eleven bytes, a sub-block
  // longer than its block.
  RmFile short_read = prefix;
  short_read.block(4, Fields().tag(1, 0xF));
  EXPECT_EQ(error_of(short_read.bytes()),
            fmt::format("reMarkable .rm v6 at byte {}: wanted 1 bytes, 0 left in this block", short_read.size()));
  RmFile long_varuint = prefix;
  long_varuint.block(4, Fields().raw(std::string(11, '\x80')));
  EXPECT_EQ(error_of(long_varuint.bytes()),
            fmt::format("reMarkable .rm v6 at byte {}: varuint did not terminate in ten bytes", long_varuint.size() - 1));
  Fields big_sub = testing::item_head(kLayer, {1, 20}, kNone, kNone);
  big_sub.tag(6, 0xC).u32(1000).raw("abc");
  RmFile sub = prefix;
  sub.block(4, big_sub);
  EXPECT_EQ(error_of(sub.bytes()),
            fmt::format("reMarkable .rm v6 at byte {}: sub-block 6 claims 1000 bytes, 3 left in this block", sub.size() - 3));
}

// Every bound at its edge: the last value allowed reads, one more fails.
TEST(RmLines, BoundsAtTheirEdges) {
  auto blocks = [](size_t n) {
    std::string f = testing::rm_header();
    f.reserve(43 + 8 * n);
    std::string empty = testing::rm_block(99, Fields());
    for (size_t i = 0; i < n; ++i) f += empty;
    return f;
  };
  EXPECT_TRUE(parse(blocks(kMaxRmBlocks)));
  EXPECT_EQ(error_of(blocks(kMaxRmBlocks + 1)), "reMarkable .lines: more than 1000000 blocks");

  auto points = [](size_t total) {
    RmFile f;
    f.layer(kLayer);
    StrokeSpec s;
    s.points.assign(total / 2, Pt{1, 1});
    f.line(kLayer, {1, 20}, s);
    s.points.assign(total - total / 2, Pt{2, 2});
    return f.line(kLayer, {1, 21}, s, {1, 20}).bytes();
  };
  auto full = parse(points(kMaxRmPoints));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->strokes[0].points.size() + full->strokes[1].points.size(), kMaxRmPoints);
  EXPECT_EQ(error_of(points(kMaxRmPoints + 1)), "reMarkable .rm v6: more than 4000000 points on one page");

  auto nested = [](uint64_t depth) {
    RmFile f;
    Id parent = kRoot;
    for (uint64_t i = 0; i < depth; ++i) {
      Id g{0, 100 + i};
      f.group_item(parent, {1, 100 + i}, g);
      parent = g;
    }
    return f.line(parent, {1, 20}, tagged(1)).bytes();
  };
  auto deep = parse(nested(kMaxRmGroupDepth));
  ASSERT_TRUE(deep) << deep.error().message();
  EXPECT_EQ(deep->strokes.size(), 1u);
  EXPECT_EQ(error_of(nested(kMaxRmGroupDepth + 1)), "reMarkable .rm v6: groups nest deeper than 1000 levels");
}

}  // namespace
}  // namespace bm::ink
