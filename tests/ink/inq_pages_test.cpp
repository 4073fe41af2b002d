// inq page drawing: the geometry and widths at their edges, pixel probes of
// plain and pressure strokes and one-point discs on the stored PNGs, which
// pages get an image and in what order, and a step check that stops the
// drawing (a made-up one, and a refresh's real check against the archive).
#include "ink/inq_pages.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "ingest/inq_snapshot.h"
#include "store/media_store.h"
#include "tests/ingest/ingest_fixture.h"
#include "tests/ink/ink_images.h"
#include "tests/ink/inq_fixture.h"

namespace bm::ink {
namespace {

namespace fs = std::filesystem;
namespace inq = tablets::inq;
using testing::decode_png;
using testing::Decoded;

using testing::address;
using testing::group;
using testing::manifest;
using testing::px;
using testing::stroke;
using testing::kType;

bool dark(const testing::Rgba& c) { return c.r < 128 && c.a == 255; }
bool white(const testing::Rgba& c) { return c.r == 255 && c.g == 255 && c.b == 255 && c.a == 255; }

class InqPages : public ::testing::Test {
 protected:
  void SetUp() override { media_ = dir_.path() / "media"; }
  Result<std::vector<store::PageRecord>> draw(const inq::Manifest& m, InqStepCheck check = [](int64_t, int64_t) { return Status{}; }) {
    return render_inq_notebook_pages(media_, m, check);
  }
  Decoded image(const store::PageRecord& r) {
    auto bytes = store::read_media(media_, r.image_sha, "png");
    EXPECT_TRUE(bytes) << bytes.error().message();
    if (!bytes) return {};
    return decode_png(std::string(bytes->begin(), bytes->end()));
  }
  size_t stored_files() {
    if (!fs::exists(media_)) return 0;
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(media_)) n += e.is_regular_file();
    return n;
  }
  store::testing::TempDir dir_;
  fs::path media_;
};

TEST(InqGeometry, TemplatesScaleWidthsAndPens) {
  const auto& templates = inq::load_inq_notebook_catalog().templates;
  for (const auto& t : templates) {
    auto g = inq_page_geometry(t);
    ASSERT_TRUE(g);
    EXPECT_FLOAT_EQ(g->scale, 0.351f);
    EXPECT_EQ(g->height, 1965u);
  }
  struct Case {
    inq::Template t;
    uint32_t height;  // 0: refused
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {{1404, 4096, {0, 0, 1404, 4096}}, 4096},       {{1404, 4097, {0, 0, 1404, 4097}}, 0},
      {{1404, 4096, {0, 0, 1404, 4096.4f}}, 0},       {{1404, 100, {0, 0, 1404, 0.4f}}, 0},
      {{1404, 100, {0, 0, 1404, 0.5f}}, 1},           {{1404, 100, {0, 0, 0, 50}}, 0},
      {{1404, 100, {0, 0, 1404, -1}}, 0},             {{1404, 100, {1, 0, 1404, 50}}, 0},
      {{1404, 100, {0, 51, 1404, 50}}, 0},            {{1404, 100, {nan, 0, 1404, 50}}, 0},
      {{5280, 6666, {479, 550, 4000, 5599}}, 1965},   {{2808, 100, {0, 0, 2808, 3}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.t.visible_area.width << "x" << c.t.visible_area.height);
    auto g = inq_page_geometry(c.t);
    if (c.height) {
      ASSERT_TRUE(g);
      EXPECT_EQ(g->height, c.height);
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().message(), inq::kInvalidInqResponse);
    }
  }

  // The quantised widths with the built-in scale.
  EXPECT_NEAR(inq_line_width(1.0f, 0.351f), 1.99719, 1e-5);
  EXPECT_NEAR(inq_line_width(1.0f, 0.351f) / 2, 0.998595, 1e-6);
  EXPECT_NEAR(inq_line_width(0.5f, 0.351f), 0.99684, 1e-5);
  EXPECT_NEAR(inq_line_width(3.0f, 0.351f), 5.99859, 1e-5);
  EXPECT_NEAR(inq_line_width(3.0f, 0.351f) / 2, 2.999295, 1e-6);

  EXPECT_TRUE(is_inq_pressure_pen(Json(1811)));
  EXPECT_TRUE(is_inq_pressure_pen(*parse_json_strict("1811")));
  for (const char* other : {"1811.0", "\"1811\"", "1812", "-1811", "null", "[1811]"})
    EXPECT_FALSE(is_inq_pressure_pen(*parse_json_strict(other))) << other;
}

TEST_F(InqPages, PlainAndPressureStrokesDiscsAndThePageSize) {
  // Page 1: a plain horizontal line at y 100, a pressure-255 line at y 300, a
  // pressure-0 line at y 500, a plain-pen dot and a pressure-pen dot.
  auto m = manifest({group(1, {stroke(1, {px(1, 100, 100), px(1, 600, 100)}, 7),
                               stroke(1, {px(1, 100, 300, 255), px(1, 600, 300, 255)}, 1811),
                               stroke(1, {px(1, 100, 500, 0), px(1, 600, 500, 0)}, 1811),
                               stroke(1, {px(1, 800, 100.5, 255)}, 1812),
                               stroke(1, {px(1, 800, 300.5, 255)}, 1811)})});
  auto pages = draw(m);
  ASSERT_TRUE(pages) << pages.error().message();
  ASSERT_EQ(pages->size(), 1u);
  const store::PageRecord& r = (*pages)[0];
  EXPECT_EQ(r.page_no, 1);
  EXPECT_EQ(r.image_ext, "png");
  EXPECT_EQ((std::pair{r.width, r.height}), (std::pair{int64_t{1404}, int64_t{1965}}));
  EXPECT_FALSE(r.strokes_sha);
  EXPECT_TRUE(r.doc_id.empty());

  auto bytes = store::read_media(media_, r.image_sha, "png");
  ASSERT_TRUE(bytes);
  ASSERT_GT(bytes->size(), 26u);
  EXPECT_EQ((*bytes)[24], 8);  // bit depth
  EXPECT_EQ((*bytes)[25], 6);  // colour type: RGBA
  Decoded img = image(r);
  ASSERT_EQ(img.width, 1404u);
  ASSERT_EQ(img.height, 1965u);
  EXPECT_TRUE(white(img.at(5, 5)));
  EXPECT_TRUE(white(img.at(1400, 1960)));

  // Rows above and below a line's centre: the plain line is 2 px wide, the
  // pressure-255 one 6 px, the pressure-0 one 1 px.
  auto column = [&](int y0) {
    std::string s;
    for (int dy = -4; dy <= 3; ++dy) s += dark(img.at(350, y0 + dy)) ? '#' : '.';
    return s;
  };
  EXPECT_EQ(column(100), "...##...");
  EXPECT_EQ(column(300), ".######.");
  EXPECT_TRUE(column(500) == "....#..." || column(500) == "...#....") << column(500);
  // Line ends are round: one pixel past the end is still inked for the wide line.
  EXPECT_TRUE(dark(img.at(601, 300)));
  EXPECT_TRUE(white(img.at(606, 300)));
  // Dots: radius 1 for pid 1812 whatever the pressure, radius 3 for pid 1811 at 255.
  EXPECT_TRUE(dark(img.at(800, 100)));
  EXPECT_TRUE(white(img.at(802, 100)) && white(img.at(800, 102)));
  EXPECT_TRUE(dark(img.at(801, 300)) && dark(img.at(799, 299)));
  EXPECT_TRUE(white(img.at(804, 300)) && white(img.at(800, 304)));
}

TEST_F(InqPages, WhichPagesAreDrawnAndInWhatOrder) {
  // Two batches on page 3 and one on page 1; a batch of empty strokes on
  // page 5; page 2 from the map's second template. Points far outside the
  // visible area fall off the image.
  inq::Coordinate far = px(3, 0, 0);
  far.x = -100000;
  far.y = 100000;
  auto m = manifest({group(3, {stroke(3, {px(3, 10, 10), px(3, 10, 200)})}, "a"),
                     group(5, {stroke(5, {}), stroke(5, {})}, "b"),
                     group(1, {stroke(1, {px(1, 700, 700), px(1, 700, 900)}), stroke(1, {})}, "c"),
                     group(3, {stroke(3, {px(3, 50, 10), px(3, 50, 200), far})}, "d"),
                     group(2, {stroke(2, {px(2, 0, 0)})}, "e")});
  auto pages = draw(m);
  ASSERT_TRUE(pages) << pages.error().message();
  ASSERT_EQ(pages->size(), 3u);
  EXPECT_EQ((*pages)[0].page_no, 1);
  EXPECT_EQ((*pages)[1].page_no, 2);
  EXPECT_EQ((*pages)[2].page_no, 3);
  Decoded page3 = image((*pages)[2]);
  EXPECT_TRUE(dark(page3.at(10, 100)));  // the first batch's stroke
  EXPECT_TRUE(dark(page3.at(50, 100)));  // the second's
  EXPECT_TRUE(white(page3.at(700, 800)));
  EXPECT_TRUE(dark(image((*pages)[0]).at(700, 800)));
  // Page 2's corner dot: template 1's area starts at (780, 556).
  Decoded page2 = image((*pages)[1]);
  EXPECT_FALSE(white(page2.at(0, 0)));
  EXPECT_EQ(stored_files(), 3u);

  // No batches, or only empty ones, draw nothing after the checks.
  auto none = draw(manifest({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto blank = draw(manifest({group(5, {stroke(5, {})})}));
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

TEST_F(InqPages, ManifestChecksComeFirst) {
  auto one_dot = [] { return manifest({group(1, {stroke(1, {px(1, 5, 5)})})}); };
  for (uint32_t render_version : {0u, 1u, 2u}) {
    auto m = one_dot();
    m.render_version = render_version;
    EXPECT_TRUE(draw(m)) << render_version;
  }
  struct Case {
    const char* name;
    std::function<void(inq::Manifest&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"render version 3", [](inq::Manifest& m) { m.render_version = 3; }, inq::kInvalidInqResponse},
      {"version 2", [](inq::Manifest& m) { m.version = 2; }, inq::kInvalidInqResponse},
      {"version 0", [](inq::Manifest& m) { m.version = 0; }, inq::kInvalidInqResponse},
      {"other paper", [](inq::Manifest& m) { m.notebook.notebook_type_id = "PRD_A4"; }, inq::kInqLayoutUnsupported},
      {"10001 pages", [](inq::Manifest& m) { m.notebook.number_of_pages = 10001; }, inq::kInvalidInqResponse},
      {"pressure 256", [](inq::Manifest& m) { m.groups[0].strokes[0].coordinates[0].pressure = 256; },
       inq::kInvalidInqResponse},
      {"unknown page", [](inq::Manifest& m) { m.groups[0].page_address = m.groups[0].strokes[0].page_address = "1"; },
       inq::kInqPageAddressAbsent},
  };
  for (const auto& c : cases) {
    auto m = one_dot();
    c.change(m);
    auto r = draw(m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(stored_files(), 1u);  // the one dot page, stored once by the three good draws
}

TEST_F(InqPages, AFailingStepCheckStopsTheDrawingAndLeavesWhatWasStored) {
  // Dots in different places: equal pages would be one stored image.
  auto m = manifest({group(1, {stroke(1, {px(1, 5, 5)})}), group(2, {stroke(2, {px(2, 10, 5)})}),
                     group(4, {stroke(4, {px(4, 15, 5)})})});
  // Calls: per page one before drawing and one before storing, then one
  // after the last, each with the pages drawn so far of the three.
  for (int failing_call : {1, 2, 3, 4, 5, 6, 7}) {
    SCOPED_TRACE(failing_call);
    fs::remove_all(media_);
    int calls = 0;
    auto r = draw(m, [&](int64_t, int64_t) -> Status {
      if (++calls == failing_call) return fail(AppError::cancelled());
      return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(calls, failing_call);
    EXPECT_EQ(stored_files(), static_cast<size_t>((failing_call - 1) / 2));
  }
  std::vector<std::string> steps;
  auto all = draw(m, [&](int64_t drawn, int64_t count) {
    steps.push_back(fmt::format("{}/{}", drawn, count));
    return Status{};
  });
  ASSERT_TRUE(all);
  EXPECT_EQ(steps, (std::vector<std::string>{"0/3", "0/3", "1/3", "1/3", "2/3", "2/3", "3/3"}));
  EXPECT_EQ(stored_files(), 3u);
}

class InqRefreshDrawing : public ingest::testing::IngestArchive {};

TEST_F(InqRefreshDrawing, TheReplacementCheckStopsADrawingIntoTheSnapshotFolder) {
  const std::string previous(64, 'a'), sha(64, 'b');
  add_source("inq", store::SourceKind::Inq);
  sql("INSERT INTO documents (id, source_id, external_id, title, modality, status, captured_at, media_sha, "
      "media_ext, created_at, updated_at) VALUES ('inq:nb', 'inq', 'nb', 'T', 'ink', 'ready', 1, '" +
      previous + "', 'inqmanifest', 1, 1)");
  ingest::PendingSnapshot snapshot{previous, sha, 10, {}};
  {
    auto lock = db_->lock();
    store::testing::run_sql(*lock,
                            "INSERT INTO jobs (id, kind, state, doc_id, label, unit, payload, created_at) "
                            "VALUES ('j1', 'ink-convert', 'running', 'inq:nb', 'l', 'pages', ?1, 1)",
                            ingest::refresh_payload(snapshot));
  }
  auto folder = ingest::inq_pending_snapshot_path(media_, sha);
  ASSERT_TRUE(folder);
  ingest::Replacement replacement{"j1", "inq:nb", snapshot};
  auto m = manifest({group(1, {stroke(1, {px(1, 5, 5)})}), group(2, {stroke(2, {px(2, 5, 5)})})});

  // The note goes to the trash while page 2 is being drawn.
  int calls = 0;
  auto r = render_inq_notebook_pages(*folder, m, [&](int64_t, int64_t) {
    if (++calls == 4) sql("UPDATE documents SET deleted_at = 5 WHERE id = 'inq:nb'");
    return ingest::check_replacement_step(*db_, replacement);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "This notebook changed while its replacement was converting");
  size_t images = 0;
  for (const auto& e : fs::recursive_directory_iterator(*folder)) images += e.path().extension() == ".png";
  EXPECT_EQ(images, 1u);

  sql("UPDATE documents SET deleted_at = NULL WHERE id = 'inq:nb'");
  auto again = render_inq_notebook_pages(*folder, m, [&](int64_t, int64_t) { return ingest::check_replacement_step(*db_, replacement); });
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->size(), 2u);
  sql("UPDATE jobs SET state = 'cancelled'");
  auto cancelled =
      render_inq_notebook_pages(*folder, m, [&](int64_t, int64_t) { return ingest::check_replacement_step(*db_, replacement); });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace bm::ink
