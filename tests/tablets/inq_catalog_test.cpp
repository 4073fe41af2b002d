// The built-in inq catalog holds its one paper type exactly (pages at the
// edges of both address runs, template parity), and the layout and
// stroke-batch checks refuse at their limits and not before.
#include "tablets/inq_catalog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace bm::tablets::inq {
namespace {

// The one type id the lookup, layout and stroke tests share. It is matched case by case:
// NotebookLayoutLimits shows the lower-case spelling refused with kInqLayoutUnsupported, so it has
// to stay identical to the catalog's notebook_type_id.
constexpr const char* kType = "PRD_A5_SPIRAL_BLACK_pen_0.2208.4.62.7";

TEST(InqCatalog, HoldsTheBuiltInPaperType) {
  const InqNotebookCatalog& c = load_inq_notebook_catalog();
  // Compares addresses, not contents: repeated calls have to hand back one and the same object.
  EXPECT_EQ(&c, &load_inq_notebook_catalog());
  EXPECT_EQ(c.notebook_type_id, kType);
  ASSERT_EQ(c.templates.size(), 2u);
  // Each row is width, height, then the visible area's x, y, width and height. The two templates
  // differ only in where that area starts: 479,550 against 780,556.
  const float want[2][6] = {{5280, 6666, 479, 550, 4000, 5599}, {5280, 6666, 780, 556, 4000, 5599}};
  for (size_t i = 0; i < 2; ++i) {
    const Template& t = c.templates[i];
    const float got[6] = {t.width, t.height, t.visible_area.x, t.visible_area.y, t.visible_area.width,
                          t.visible_area.height};
    // Exact float comparison works here because every expected value is a whole number that float
    // holds exactly.
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(got[k], want[i][k]) << i << "," << k;
  }
  // The first address run holds 100 pages (...2232 to ...2331) and the second 58 (...6320 to
  // ...6377), which makes 158.
  EXPECT_EQ(c.pages.size(), 158u);

  struct Case {
    const char* address;
    int64_t page;  // 0: absent
  };
  // Takes both ends of each run and the addresses just outside them. Page numbers run on over the
  // gap, so ...2331 is page 100 and ...6320 is page 101. The entry with a leading zero has the
  // same numeric value as page 1 but is absent, because addresses are compared as text.
  const Case cases[] = {
      {"2427721741492232", 1},   {"2427721741492233", 2},   {"2427721741492331", 100},
      {"2427721741496320", 101}, {"2427721741496321", 102}, {"2427721741496377", 158},
      {"2427721741492332", 0},   {"2427721741492231", 0},   {"2427721741496319", 0},
      {"2427721741496378", 0},   {"02427721741492232", 0},  {"", 0},
  };
  // This c hides the catalog reference of the same name for the length of the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto p = inq_page_for_address(kType, c.address);
    if (c.page) {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->page_number, c.page);
      // Odd pages use template 0 and even pages template 1, also past the gap: page 101 gives 100
      // % 2 = 0 and page 158 gives 157 % 2 = 1.
      EXPECT_EQ(p->template_index, static_cast<uint64_t>((c.page - 1) % 2));
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), kInqPageAddressAbsent);
    }
  }
  // The address is a known one, so the error shows that an unknown type is reported as such and
  // not as an absent page.
  auto other = inq_page_for_address("PRD_A4", "2427721741492232");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), kInqLayoutUnsupported);
}

TEST(InqCatalog, NotebookLayoutLimits) {
  struct Case {
    const char* type;
    int64_t pages;
    const char* want;  // nullptr: passes
  };
  // Both 0 and 10000 are allowed, so the count is not held to the 158 pages of the catalog. The
  // lowest int64_t has no positive counterpart, so a check that negated the count would overflow
  // on it.
  const Case cases[] = {{kType, 0, nullptr},
                        {kType, 10000, nullptr},
                        {kType, 10001, kInvalidInqResponse},
                        {kType, -1, kInvalidInqResponse},
                        {kType, std::numeric_limits<int64_t>::min(), kInvalidInqResponse},
                        {"prd_a5_spiral_black_pen_0.2208.4.62.7", 1, kInqLayoutUnsupported},
                        {"", 1, kInqLayoutUnsupported}};
  for (const auto& c : cases) {
    Notebook n;
    n.id = "nb";
    n.notebook_type_id = c.type;
    n.number_of_pages = c.pages;
    auto r = check_inq_notebook_layout(n);
    if (!c.want) {
      EXPECT_TRUE(r) << c.pages;
    } else {
      ASSERT_FALSE(r) << c.pages;
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(r.error().kind(), ErrorKind::Msg);
    }
  }
}

Coordinate point(float x = 10, float y = 20, float pressure = 100) { return {x, y, pressure, "t", "Coordinate", {}}; }

// Puts the same address on the group and on its stroke, since the check refuses a stroke whose
// page differs from its group's. The notebook id "nb" has to match the notebook each test builds.
StrokeGroup group_of(std::vector<Coordinate> points, const std::string& address = "2427721741492232") {
  Stroke s;
  s.coordinates = std::move(points);
  s.page_address = address;
  s.pen_id = "p";
  StrokeGroup g;
  g.id = "g";
  g.notebook_id = "nb";
  g.page_address = address;
  g.strokes.push_back(std::move(s));
  return g;
}

TEST(InqCatalog, StrokeBatchChecks) {
  Notebook nb;
  nb.id = "nb";
  nb.notebook_type_id = kType;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  using Change = std::function<void(StrokeGroup&)>;
  // The written return type matters: without it the lambda would return a copy and the changes
  // below would be lost.
  auto at = [](StrokeGroup& g) -> Coordinate& { return g.strokes[0].coordinates[0]; };
  struct Case {
    const char* name;
    Change change;
    const char* want;  // nullptr: passes
  };
  // Near 100000 floats are 1/128 apart, so 100000.01f is stored as 100000.0078125, still over the
  // limit. NaN compares false with everything, so a plain "greater than" test would let it
  // through. The unknown page case changes both addresses, or the mismatch between stroke and
  // group could be what fails.
  const Case cases[] = {
      {"as given", [](StrokeGroup&) {}, nullptr},
      {"x at +100000", [&](StrokeGroup& g) { at(g).x = 100000; }, nullptr},
      {"y at -100000", [&](StrokeGroup& g) { at(g).y = -100000; }, nullptr},
      {"pressure 0 and 255", [&](StrokeGroup& g) { at(g).pressure = 0; g.strokes[0].coordinates.push_back(point(1, 1, 255)); }, nullptr},
      {"version 0", [](StrokeGroup& g) { g.version = 0; }, nullptr},
      {"an empty stroke", [](StrokeGroup& g) { g.strokes.push_back(Stroke{{}, g.page_address, nullptr, nullptr, "p", {}}); }, nullptr},
      {"x at 100000.01", [&](StrokeGroup& g) { at(g).x = 100000.01f; }, kInvalidInqResponse},
      {"y at 100001", [&](StrokeGroup& g) { at(g).y = 100001; }, kInvalidInqResponse},
      {"x NaN", [&](StrokeGroup& g) { at(g).x = nan; }, kInvalidInqResponse},
      {"y infinite", [&](StrokeGroup& g) { at(g).y = -inf; }, kInvalidInqResponse},
      {"pressure NaN", [&](StrokeGroup& g) { at(g).pressure = nan; }, kInvalidInqResponse},
      {"pressure -0.5", [&](StrokeGroup& g) { at(g).pressure = -0.5f; }, kInvalidInqResponse},
      {"pressure 255.5", [&](StrokeGroup& g) { at(g).pressure = 255.5f; }, kInvalidInqResponse},
      {"pressure 256", [&](StrokeGroup& g) { at(g).pressure = 256; }, kInvalidInqResponse},
      {"type in lower case", [&](StrokeGroup& g) { at(g).type = "coordinate"; }, kInvalidInqResponse},
      {"another notebook", [](StrokeGroup& g) { g.notebook_id = "nb2"; }, kInvalidInqResponse},
      {"no batch id", [](StrokeGroup& g) { g.id.clear(); }, kInvalidInqResponse},
      {"negative version", [](StrokeGroup& g) { g.version = -1; }, kInvalidInqResponse},
      {"stroke on another page", [](StrokeGroup& g) { g.strokes[0].page_address = "2427721741492233"; },
       kInvalidInqResponse},
      {"unknown page", [](StrokeGroup& g) { g.page_address = g.strokes[0].page_address = "1"; }, kInqPageAddressAbsent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh batch for each case keeps one change from leaking into the next.
    StrokeGroup g = group_of({point()});
    c.change(g);
    auto r = validate_inq_stroke_groups(nb, std::span(&g, 1));
    if (!c.want) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  EXPECT_TRUE(validate_inq_stroke_groups(nb, {}));
  Notebook other = nb;
  other.notebook_type_id = "PRD_A4";
  StrokeGroup g = group_of({point()});
  // The batch itself is good, so the refusal comes from the notebook's type alone.
  EXPECT_EQ(validate_inq_stroke_groups(other, std::span(&g, 1)).error().message(), kInqLayoutUnsupported);
}

TEST(InqCatalog, PointLimitCountsOverAllBatches) {
  Notebook nb;
  nb.id = "nb";
  nb.notebook_type_id = kType;
  // 1,000,000 good points in two batches on two pages pass; one more fails.
  std::vector<StrokeGroup> groups{group_of(std::vector<Coordinate>(600000, point())),
                                  group_of(std::vector<Coordinate>(400000, point()), "2427721741496377")};
  EXPECT_TRUE(validate_inq_stroke_groups(nb, groups));
  // The copied stroke keeps its page address and pen, and the next line cuts it to one point. The
  // total becomes 1,000,001 and nothing but the count can be at fault.
  groups[1].strokes.push_back(groups[1].strokes[0]);
  groups[1].strokes.back().coordinates.assign(1, point());
  auto over = validate_inq_stroke_groups(nb, groups);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kInvalidInqResponse);
}

}  // namespace
}  // namespace bm::tablets::inq
