// Page conversion by tier: which sources each tier consults, the exact lines,
// origins, boxes and notes it stores, the acceptance thresholds at their exact
// values, and the written/printed decision over stroke lines and a document
// under the ink. The recogniser and the cloud model are stand-ins; the stroke
// files and the page image are real bytes.
#include "ink/page_conversion.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "ink/line_alignment.h"
#include "ink/rm_lines.h"
#include "rm_writer.h"
#include "tests/store/store_test_util.h"

namespace bm::ink {
namespace {

namespace fs = std::filesystem;
using store::InkTier;
using store::SegmentOrigin;

// Stands in for the recogniser: each call hands back a copy of the one result it was built with,
// success or failure, without opening the image. A test can therefore name an image file that does
// not exist and still get recognised lines.
class FakeLocator final : public LineLocator {
 public:
  explicit FakeLocator(Result<VisionPage> page) : page_(std::move(page)) {}
  Result<VisionPage> locate_lines(const fs::path& image) override {
    ++calls;
    seen = image;
    return page_;
  }
  // Public so a test can check both that recognition ran and that it was skipped; the count starts
  // at zero for each new fake.
  int calls = 0;
  fs::path seen;

 private:
  Result<VisionPage> page_;
};

// Stands in for the cloud model with one canned reply. It keeps what it was sent, so a test can
// compare the file's bytes and extension with what reached the reader.
class FakeTranscriber final : public PageTranscriber {
 public:
  explicit FakeTranscriber(Result<std::string> reply) : reply_(std::move(reply)) {}
  store::Vendor vendor() const override { return store::Vendor::Anthropic; }
  std::string model() const override { return "test-model"; }
  Result<std::string> transcribe_page(std::span<const uint8_t> image, std::string_view ext) override {
    ++calls;
    // The span and the view only borrow the caller's memory, so both are copied here; the test
    // reads them after the conversion has returned, when that memory may be gone.
    bytes.assign(image.begin(), image.end());
    extension = ext;
    return reply_;
  }
  int calls = 0;
  std::string bytes;
  std::string extension;

 private:
  Result<std::string> reply_;
};

// Builds one recognised line with the leading optional field left empty. The confidence defaults
// to 0.5 for layouts in which only the text and the box matter.
VisionLine vline(std::string text, store::BBox box, std::optional<float> conf = 0.5f) {
  return VisionLine{std::nullopt, std::move(text), conf, box};
}

// Boxes are x, y, width and height as fractions of the page. On a 1404 by 1872 page this one spans
// x 140 to 702 and y 187 to 234, so the ink from stroke_file crosses it; kBoxB starts at y 936,
// far below that ink.
const store::BBox kBoxA{0.1f, 0.1f, 0.4f, 0.025f};
const store::BBox kBoxB{0.1f, 0.5f, 0.4f, 0.025f};

// The page most tests start from. Both lines carry the same confidence, so the page's own
// confidence comes out as that value and a test can set it exactly on or just under a threshold.
VisionPage two_lines(float conf) {
  VisionPage p;
  p.width = 1404;
  p.height = 1872;
  p.lines = {vline("Buy milk and eggs", kBoxA, conf), vline("Call the plumber", kBoxB, conf)};
  return p;
}

// One written line of ink over the first recognised line (page x 102..802,
// y 180..230), none over the second.
std::vector<uint8_t> stroke_file() {
  using testing::Id;
  testing::StrokeSpec s;
  // Stroke x is measured from the middle of the page, so 702, half of 1404, is added to reach page
  // pixels: -600 becomes 102 and 100 becomes 802. The y values are used as they are.
  s.points = {{-600, 180}, {-200, 230}, {100, 200}};
  testing::RmFile f;
  f.layer(Id{0, 11}).line(Id{0, 11}, Id{1, 20}, s);
  return {f.bytes().begin(), f.bytes().end()};
}

// Compares with a tolerance because a box can be the result of float arithmetic on pixel values. A
// difference of 1e-6 is about 0.001 of a pixel on a 1404 wide page, so a real shift still fails.
void expect_near(const store::BBox& got, const store::BBox& want) {
  EXPECT_NEAR(got.x, want.x, 1e-6);
  EXPECT_NEAR(got.y, want.y, 1e-6);
  EXPECT_NEAR(got.w, want.w, 1e-6);
  EXPECT_NEAR(got.h, want.h, 1e-6);
}

// Gives each test its own directory with a page image, a minimal input and a context wired to
// fakes. The fixture shares ownership of the fakes with the context, so their counters can be read
// after a conversion. Both pointers are null until context() has been called.
class PageConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.path() / "page.png";
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before a test reads it. The content need not be a real image, since the
    // fake recogniser never decodes it.
    std::ofstream(image_, std::ios::binary) << "png bytes";
  }

  // The barest input: no vendor text, strokes or document lines are set. Each test adds just the
  // sources it is about, and page 3 is the number expected back in outcomes and error messages.
  InkPageInput page() const {
    InkPageInput in;
    in.image_path = image_;
    in.image_ext = "png";
    in.page_no = 3;
    return in;
  }

  // Builds new fakes on each call, which resets the counters. Tests that loop over cases call it
  // once per case, so a count of 1 means one call for that case and not a running total.
  InkConversionContext context(InkTier tier, Result<VisionPage> vision, Result<std::string> cloud) {
    locator_ = std::make_shared<FakeLocator>(std::move(vision));
    cloud_ = std::make_shared<FakeTranscriber>(std::move(cloud));
    InkConversionContext c;
    c.tier = tier;
    c.line_locator = locator_;
    // This member can also hold a string saying why there is no reader, as the consent case shows,
    // so the fake is first converted to the interface pointer.
    c.cloud_reader = std::shared_ptr<PageTranscriber>(cloud_);
    return c;
  }

  store::testing::TempDir dir_;
  fs::path image_;
  std::shared_ptr<FakeLocator> locator_;
  std::shared_ptr<FakeTranscriber> cloud_;
};

// Reduces an outcome to its texts in stored order, so one comparison checks wording, order and
// number of segments together.
std::vector<std::string> texts(const PageOutcome& o) {
  std::vector<std::string> out;
  for (const auto& s : o.segments) out.push_back(s.text);
  return out;
}

// Runs the same two recognised lines through different tiers, confidences and vendor texts. The
// cloud reply differs from the recogniser only by a final exclamation mark, so the stored text
// alone shows which source won.
TEST_F(PageConversion, TierDecidesWhichSourcesAreConsulted) {
  const std::string consent =
      AppError::consent_required("Anthropic", "this source").message();
  struct Case {
    const char* name;
    InkTier tier;
    float conf;
    std::optional<std::string> vendor;
    // False replaces the reader with the consent message, the state in which the cloud may not be
    // used.
    bool reader_built;
    int cloud_calls;
    SegmentOrigin origin;
    bool used_cloud;
    std::vector<std::string> lines;
    std::vector<std::string> notes;
  };
  const std::vector<std::string> apple{"Buy milk and eggs", "Call the plumber"};
  const std::vector<std::string> cloud{"Buy milk and eggs!", "Call the plumber"};
  // The rows pin the order of choice. Auto takes usable vendor text first, even at confidence 0.1,
  // then a reading of at least 0.8, then the cloud. Force-llm passes over both vendor text and a
  // 0.99 reading, and vision-only looks at neither vendor text nor cloud.
  const std::vector<Case> cases = {
      {"vision-only ignores vendor text and cloud", InkTier::VisionOnly, 0.1f, "Buy milk and eggs\nCall the plumber",
       true, 0, SegmentOrigin::AppleVision, false, apple, {}},
      {"auto aligns vendor text before anything else", InkTier::Auto, 0.1f, "Buy milk and eggs\r\nCall the plumber",
       true, 0, SegmentOrigin::Vendor, false, apple, {}},
      {"auto keeps a confident reading at exactly 0.8", InkTier::Auto, 0.8f, std::nullopt, true, 0,
       SegmentOrigin::AppleVision, false, apple,
       {"Tesseract read this page confidently (0.80); no cloud model was needed."}},
      {"auto asks the cloud below 0.8", InkTier::Auto, 0.79f, std::nullopt, true, 1, SegmentOrigin::VisionLlm, true,
       cloud, {}},
      {"auto treats blank vendor text as none", InkTier::Auto, 0.2f, " \n\t", true, 1, SegmentOrigin::VisionLlm,
       true, cloud, {}},
      {"force-llm asks the cloud even when confident", InkTier::ForceLlm, 0.99f, "Buy milk and eggs", true, 1,
       SegmentOrigin::VisionLlm, true, cloud, {}},
      {"force-llm without consent stays on the recogniser", InkTier::ForceLlm, 0.99f, std::nullopt, false, 0,
       SegmentOrigin::AppleVision, false, apple,
       {"Stayed on Tesseract: Nothing may be sent to Anthropic from this source. Turn that on in Settings, under "
        "Sources."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context(c.tier, two_lines(c.conf), std::string("Buy milk and eggs!\nCall the plumber"));
    if (!c.reader_built) ctx.cloud_reader = consent;
    InkPageInput in = page();
    in.vendor_text = c.vendor;
    auto out = convert_ink_page(ctx, in);
    ASSERT_TRUE(out) << out.error().message();
    // One recognition is expected in every row, even where vendor or cloud text is kept, because
    // the recognised lines supply the boxes that text is aligned to.
    EXPECT_EQ(locator_->calls, 1);
    EXPECT_EQ(locator_->seen, image_);
    EXPECT_EQ(cloud_->calls, c.cloud_calls);
    EXPECT_EQ(texts(*out), c.lines);
    EXPECT_EQ(out->notes, c.notes);
    EXPECT_EQ(out->origin, c.origin);
    EXPECT_EQ(out->used_cloud, c.used_cloud);
    EXPECT_EQ(out->page_no, 3u);
    // This stays the recogniser's confidence for the page whichever text is stored; the score of a
    // placed line is kept on its segment.
    EXPECT_FLOAT_EQ(out->vision_confidence, c.conf);
    EXPECT_EQ(out->geometry, PageGeometry::Vision);
    EXPECT_FLOAT_EQ(out->located_fraction, 1.0f);
    ASSERT_EQ(out->segments.size(), 2u);
    for (const auto& s : out->segments) {
      EXPECT_EQ(s.origin, c.origin);
      EXPECT_EQ(s.page_no, 3);
      EXPECT_FALSE(s.printed);
      // Timing and speaker must stay unset on a segment that comes from a page.
      EXPECT_FALSE(s.t_start_ms || s.t_end_ms || s.speaker);
    }
    // Each line sits on its own recognised line, whichever text was kept.
    ASSERT_TRUE(out->segments[0].bbox && out->segments[1].bbox);
    expect_near(*out->segments[0].bbox, kBoxA);
    expect_near(*out->segments[1].bbox, kBoxB);
    if (c.origin == SegmentOrigin::AppleVision) {
      EXPECT_EQ(out->segments[0].confidence, c.conf);
    } else {
      // A placed line carries its alignment score: 17 of 18 characters equal, then all 16.
      EXPECT_FLOAT_EQ(*out->segments[0].confidence, c.origin == SegmentOrigin::Vendor ? 1.0f : 17.0f / 18.0f);
      EXPECT_FLOAT_EQ(*out->segments[1].confidence, 1.0f);
    }
  }
}

// A cloud failure other than a cancelled request must not cost the user the page: the conversion
// succeeds with the recogniser's lines, and exactly one note gives the reason.
TEST_F(PageConversion, CloudReaderFailuresKeepTheRecognisersLinesWithANote) {
  struct Case {
    const char* name;
    Result<std::string> reply;
    bool image_missing;
    std::string note;
  };
  // The error's own message is placed between a fixed opening and a full stop, so \"connection
  // refused\" arrives as \"network: connection refused.\". A reply of nothing but white space
  // counts as a failure too, with its own wording.
  const std::vector<Case> cases = {
      {"request failed", fail(AppError::msg("Anthropic returned 500: overloaded")), false,
       "Stayed on Tesseract: Anthropic returned 500: overloaded."},
      {"transport failed", fail(AppError::http("connection refused")), false,
       "Stayed on Tesseract: network: connection refused."},
      {"blank reply", std::string(" \n \n"), false,
       "The cloud model returned nothing for this page; kept Tesseract's text."},
      {"image unreadable", std::string("Buy milk"), true,
       "Could not read the page image: No such file or directory (os error 2)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context(InkTier::ForceLlm, two_lines(0.3f), c.reply);
    InkPageInput in = page();
    // Only the path changes, so recognition still succeeds and the failure comes from reading the
    // bytes meant for the cloud.
    if (c.image_missing) in.image_path = dir_.path() / "gone.png";
    auto out = convert_ink_page(ctx, in);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->notes, std::vector<std::string>{c.note});
    EXPECT_EQ(texts(*out), (std::vector<std::string>{"Buy milk and eggs", "Call the plumber"}));
    EXPECT_EQ(out->origin, SegmentOrigin::AppleVision);
    EXPECT_FALSE(out->used_cloud);
    // The image is read before the request is made, so an unreadable file means the reader is not
    // called at all.
    EXPECT_EQ(cloud_->calls, c.image_missing ? 0 : 1);
    if (!c.image_missing) {
      EXPECT_EQ(cloud_->bytes, "png bytes");
      EXPECT_EQ(cloud_->extension, "png");
    }
  }
}

// A request the job's cancel or the workers' stop ended is no reading to
// fall back from: the page fails with it, whichever tier asked.
TEST_F(PageConversion, ACloudRequestEndedByTheJobFailsThePage) {
  // A confidence of 0.3 is under Auto's 0.8, so both tiers really do reach the cloud and receive
  // the cancellation.
  for (InkTier tier : {InkTier::Auto, InkTier::ForceLlm}) {
    SCOPED_TRACE(static_cast<int>(tier));
    auto ctx = context(tier, two_lines(0.3f), fail(AppError::cancelled()));
    auto out = convert_ink_page(ctx, page());
    ASSERT_FALSE(out) << "the page was kept on the recogniser's lines";
    // The kind has to survive unchanged, since it is what lets a caller tell a cancelled job from
    // a page that could not be read.
    EXPECT_EQ(out.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(cloud_->calls, 1);
  }
}

// With no recognised lines there is nothing to place the two cloud lines on, so the reply is
// rejected and the fallback text is empty as well. The page still succeeds, and the fractions must
// come out as 0 although there are no lines to average over.
TEST_F(PageConversion, NothingRecognisedLeavesNoLinesAndTheLineUpNote) {
  VisionPage empty;
  empty.width = 1404;
  empty.height = 1872;
  auto ctx = context(InkTier::ForceLlm, empty, std::string("Dear diary\nit rained"));
  auto out = convert_ink_page(ctx, page());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->segments.empty());
  EXPECT_EQ(out->notes, std::vector<std::string>{
                            "The transcription did not line up with this page (0% of lines placed, mean "
                            "confidence 0.00); stored Tesseract's own text instead."});
  EXPECT_EQ(out->geometry, PageGeometry::None);
  EXPECT_EQ(out->located_fraction, 0.0f);
  EXPECT_EQ(out->vision_confidence, 0.0f);
}

// Recognised lines, one per placed transcription line: `perfect` lines match
// exactly, `half` match on half their characters, `low` on 3 of 8, and
// `unplaced` lines of digits land nowhere. Each line ends on matching
// characters so the trailing digits cannot be aligned in their place.
struct Layout {
  // Counts of each kind of line. All four together make the transcription's length, while the
  // first three make the number of recognised lines: {1, 6, 0, 13} gives 20 written lines against
  // 7 recognised ones.
  int perfect, half, low, unplaced;
};

std::pair<VisionPage, std::string> threshold_page(const Layout& l) {
  VisionPage v;
  v.width = 1404;
  v.height = 1872;
  std::string transcription;
  // Perfect and half lines index this list by row, so together they may not exceed its nine words.
  // Low and unplaced lines use fixed text and do not draw on it.
  const char* words[] = {"alpha", "bravo", "cargo", "delta", "ember", "fjord", "glade", "harbour", "inlet"};
  int row = 0;
  // Adds a recognised line and its written partner on the same row, keeping both in the same order
  // from the top. Callers read words[row] before the call, and the row moves on only afterwards.
  auto add = [&](std::string apple, std::string written) {
    v.lines.push_back(vline(apple, {0.1f, 0.05f + 0.1f * static_cast<float>(row), 0.5f, 0.04f}));
    transcription += written + "\n";
    ++row;
  };
  for (int i = 0; i < l.perfect; ++i) add(words[row], words[row]);
  for (int i = 0; i < l.half; ++i) {
    std::string w = std::string(words[row]).substr(0, 4);
    // Swaps the first two of four letters for digits: \"bravo\" is cut to \"brav\" and written as
    // \"12av\", so 2 of 4 characters match and the score is 0.5.
    add(w, "12" + w.substr(2));
  }
  for (int i = 0; i < l.low; ++i) add("kestrels", "98765els");
  for (int i = 0; i < l.unplaced; ++i) transcription += "4444\n";
  // Drops the last newline so the text ends with its last line. The layout must hold at least one
  // line, because pop_back on an empty string is undefined.
  transcription.pop_back();
  return {v, transcription};
}

// Both limits are inclusive and both must be met. The mean is taken over all written lines, with
// unplaced ones counting as 0, so a few good matches cannot carry a long text that is mostly
// unplaced.
TEST_F(PageConversion, TranscriptionAcceptedFromExactlyThirtyFivePercentPlacedAndTwoTenthsMeanScore) {
  struct Case {
    const char* name;
    Layout layout;
    std::optional<std::string> rejected_note;
  };
  // In the second row the scores are 1 + 5 x 0.5 + 0.375 = 3.875, and 3.875 / 20 = 0.19375 fails
  // on the mean alone. In the third the mean is 0.30, well above 0.2, but 6 / 20 placed is under
  // 0.35.
  const std::vector<Case> cases = {
      // 7 of 20 placed; scores 1 + 6 x 0.5 = 4 over 20 lines.
      {"exactly 0.35 and 0.2", {1, 6, 0, 13}, std::nullopt},
      // 7 of 20 placed; one half line replaced by 3 of 8: mean 0.19375.
      {"mean just under", {1, 5, 1, 13},
       "The transcription did not line up with this page (35% of lines placed, mean confidence 0.19); stored "
       "Tesseract's own text instead."},
      // 6 of 20 placed, each exact.
      {"placed just under", {6, 0, 0, 14},
       "The transcription did not line up with this page (30% of lines placed, mean confidence 0.30); stored "
       "Tesseract's own text instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [vision, text] = threshold_page(c.layout);
    auto ctx = context(InkTier::ForceLlm, vision, text);
    auto out = convert_ink_page(ctx, page());
    ASSERT_TRUE(out) << out.error().message();
    // Every recognised line has a written partner, so this is also the number of placed lines.
    // After a rejection the page holds these 7 or 6 lines and not the 20 of the transcription.
    size_t placed = vision.lines.size();
    if (c.rejected_note) {
      EXPECT_EQ(out->notes, std::vector<std::string>{*c.rejected_note});
      EXPECT_EQ(out->origin, SegmentOrigin::AppleVision);
      EXPECT_EQ(out->segments.size(), placed);
      continue;
    }
    ASSERT_EQ(out->segments.size(), 20u) << ::testing::PrintToString(out->notes);
    EXPECT_EQ(out->notes, std::vector<std::string>{
                              "13 of 20 lines could not be located on the page; they are stored with no box and "
                              "will not be tinted."});
    EXPECT_EQ(out->origin, SegmentOrigin::VisionLlm);
    EXPECT_TRUE(out->used_cloud);
    EXPECT_FLOAT_EQ(out->located_fraction, 7.0f / 20.0f);
    EXPECT_EQ(out->segments[0].text, "alpha");
    EXPECT_EQ(out->segments[0].confidence, 1.0f);
    EXPECT_EQ(out->segments[1].text, "12av");
    EXPECT_EQ(out->segments[1].confidence, 0.5f);
    ASSERT_TRUE(out->segments[1].bbox);
    expect_near(*out->segments[1].bbox, vision.lines[1].box);
    // The last written line is \"4444\", which shares no character with the recognised text. An
    // accepted transcription still keeps such a line, with no box and a score of 0, so no text is
    // lost.
    EXPECT_FALSE(out->segments[19].bbox);
    EXPECT_EQ(out->segments[19].confidence, 0.0f);
  }
}

// Under every tier, and whether the page lies under ink or is an imported
// document's own page, an unwritten page with a text layer keeps that layer.
TEST_F(PageConversion, DocumentOnlyPageKeepsTheTextLayerWithoutRecognising) {
  // Vendor-only is included although no vendor text is set. It would fail an ordinary page, so the
  // text layer has to be considered before vendor text is demanded.
  for (InkTier tier : {InkTier::Auto, InkTier::VendorOnly, InkTier::VisionOnly, InkTier::ForceLlm}) {
    for (bool under_ink : {true, false}) {
      SCOPED_TRACE(fmt::format("tier {} under ink {}", static_cast<int>(tier), under_ink));
      auto ctx = context(tier, two_lines(0.1f), std::string("unused"));
      InkPageInput in = page();
      in.has_document_under = under_ink;
      // The blank middle line must go together with its box. If only its text were dropped, the
      // page number would end up with the wrong box, which the check on the second segment's box
      // would catch.
      in.document_lines = {{"Quarterly report", {0.1f, 0.05f, 0.5f, 0.03f}},
                           {"  ", {0.1f, 0.1f, 0.5f, 0.03f}},
                           {"Page 3 of 9", {0.1f, 0.9f, 0.2f, 0.02f}}};
      auto out = convert_ink_page(ctx, in);
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(locator_->calls, 0);
      EXPECT_EQ(cloud_->calls, 0);
      EXPECT_EQ(texts(*out), (std::vector<std::string>{"Quarterly report", "Page 3 of 9"}));
      EXPECT_EQ(out->notes, std::vector<std::string>{
                                "Nothing was written on this page, so its 2 lines are the document's own text, read "
                                "exactly rather than recognised."});
      EXPECT_EQ(out->origin, SegmentOrigin::PdfText);
      EXPECT_EQ(out->geometry, PageGeometry::Document);
      EXPECT_EQ(out->located_fraction, 1.0f);
      EXPECT_TRUE(out->segments[0].printed);
      EXPECT_EQ(out->segments[1].bbox, (store::BBox{0.1f, 0.9f, 0.2f, 0.02f}));
      EXPECT_EQ(out->segments[1].origin, SegmentOrigin::PdfText);
    }
  }
}

// A scan with a stamped page number: the typed line is kept exactly, the
// recognised body joins it in the page's order from the top, and a
// recognised line that reads the typed one again is dropped. How much of the
// page is picture decides, and "vendor-only" asks no recogniser.
TEST_F(PageConversion, APartlyTypedScanKeepsItsTypedLinesAndRecognisesTheRest) {
  const store::BBox stamp{0.45f, 0.02f, 0.1f, 0.01f};
  VisionPage scan;
  scan.width = 1404;
  scan.height = 1872;
  scan.lines = {vline("The harbour wall", {0.1f, 0.3f, 0.6f, 0.03f}, 0.9f),
                vline("Page 7", {0.44f, 0.015f, 0.12f, 0.02f}, 0.7f),  // the stamp read again
                vline("was built in 1820", {0.1f, 0.35f, 0.6f, 0.03f}, 0.8f)};
  struct Case {
    std::string name;
    InkTier tier;
    // The share of the page covered by pictures. Recognition starts at 0.5 inclusive, and an empty
    // value means unknown and counts as not enough.
    std::optional<float> picture;
    bool under_ink;
    std::vector<std::string> want;
    bool recognised;
  };
  const std::vector<std::string> typed_only{"Page 7"};
  const std::vector<std::string> both{"Page 7", "The harbour wall", "was built in 1820"};
  const Case cases[] = {
      {"a scanned page", InkTier::VisionOnly, 1.0f, false, both, true},
      {"exactly half picture, auto", InkTier::Auto, 0.5f, false, both, true},
      {"under the ink, forced to the cloud", InkTier::ForceLlm, 0.9f, true, both, true},
      {"less than half picture", InkTier::VisionOnly, 0.49f, false, typed_only, false},
      {"no word on pictures", InkTier::VisionOnly, std::nullopt, false, typed_only, false},
      {"vendor-only", InkTier::VendorOnly, 1.0f, false, typed_only, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context(c.tier, scan, std::string("never asked"));
    InkPageInput in = page();
    in.has_document_under = c.under_ink;
    in.document_lines = {{"Page 7", stamp}};
    in.document_picture_cover = c.picture;
    auto out = convert_ink_page(ctx, in);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(texts(*out), c.want);
    EXPECT_EQ(locator_->calls, c.recognised ? 1 : 0);
    // The cloud is not asked here even under force-llm; the untyped part of such a page is read by
    // the recogniser alone.
    EXPECT_EQ(cloud_->calls, 0);
    if (!c.recognised) continue;
    EXPECT_EQ(out->notes, std::vector<std::string>{"Only part of this page is typed: its 1 typed lines are kept "
                                                   "exactly, and the other 2 lines were recognised from its "
                                                   "picture."});
    const auto& typed = out->segments[0];
    EXPECT_EQ(typed.origin, SegmentOrigin::PdfText);
    EXPECT_TRUE(typed.printed);
    EXPECT_EQ(typed.bbox, stamp);
    const auto& body = out->segments[1];
    EXPECT_EQ(body.origin, SegmentOrigin::AppleVision);
    // No strokes are given, so with a document under the ink the recognised body counts as
    // printed. When the page is not under ink, the same lines are stored as not printed.
    EXPECT_EQ(body.printed, c.under_ink);
    EXPECT_EQ(body.confidence, 0.9f);
    EXPECT_EQ(body.bbox, (store::BBox{0.1f, 0.3f, 0.6f, 0.03f}));
    EXPECT_EQ(out->located_fraction, 1.0f);
  }
}

// Covers the choice between handwriting and print: with usable strokes and a document underneath,
// a recognised line that no ink crosses belongs to the document. Without usable strokes there is
// no evidence of that, so recognised lines stay written.
TEST_F(PageConversion, WrittenOrPrintedDependsOnStrokeCoverageAndTheDocumentUnder) {
  const std::vector<uint8_t> strokes = stroke_file();
  // The bounds of the stroke in page pixels, 102 to 802 across and 180 to 230 down, divided by the
  // page size. It is wider than kBoxA, so the test can tell the ink's box from the recognised one.
  const store::BBox stroke_box{102.0f / 1404, 180.0f / 1872, 700.0f / 1404, 50.0f / 1872};
  // The header is well formed but the rest is not, so parsing fails. The error is taken from the
  // parser itself, and the expected note follows its wording.
  std::string bad_v6 = testing::rm_header("6") + "junk";
  auto bad_error = parse_rm_lines(as_bytes(bad_v6));
  ASSERT_FALSE(bad_error);
  std::string v5 = testing::rm_header("5") + "junk";
  struct Expect {
    std::string text;
    bool printed;
    SegmentOrigin origin;
  };
  struct Case {
    const char* name;
    bool document_under;
    bool with_document_lines;
    std::optional<std::string> stroke_bytes;  // none: no stroke file
    std::vector<Expect> lines;
    std::vector<std::string> notes;
    PageGeometry geometry;
  };
  const std::string good(strokes.begin(), strokes.end());
  const auto A = SegmentOrigin::AppleVision;
  // In the first row \"Call the plumber\" disappears because the text layer supplies the printed
  // content. With no text layer it is kept and marked printed instead, so the document's words are
  // not lost.
  const std::vector<Case> cases = {
      {"uncovered line replaced by the text layer", true, true, good,
       {{"Buy milk and eggs", false, A}, {"Invoice 42", true, SegmentOrigin::PdfText}}, {}, PageGeometry::Strokes},
      {"uncovered line kept as printed without a text layer", true, false, good,
       {{"Buy milk and eggs", false, A}, {"Call the plumber", true, A}}, {}, PageGeometry::Strokes},
      {"no document under: everything is written", false, false, good,
       {{"Buy milk and eggs", false, A}, {"Call the plumber", false, A}}, {}, PageGeometry::Strokes},
      {"unparsable stroke file: a note, and written", true, true, bad_v6,
       {{"Buy milk and eggs", false, A}, {"Call the plumber", false, A}, {"Invoice 42", true, SegmentOrigin::PdfText}},
       {bad_error.error().message()}, PageGeometry::Vision},
      {"another version: silently no stroke lines", true, true, v5,
       {{"Buy milk and eggs", false, A}, {"Call the plumber", false, A}, {"Invoice 42", true, SegmentOrigin::PdfText}},
       {}, PageGeometry::Vision},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context(InkTier::VisionOnly, two_lines(0.9f), std::string("unused"));
    InkPageInput in = page();
    in.has_document_under = c.document_under;
    // This line lies at y 0.02, above both recognised lines, yet it is expected last: here the
    // document's text follows the recognised lines and is not sorted in from the top.
    if (c.with_document_lines) in.document_lines = {{"Invoice 42", {0.6f, 0.02f, 0.3f, 0.02f}}};
    if (c.stroke_bytes) in.stroke_bytes = std::vector<uint8_t>(c.stroke_bytes->begin(), c.stroke_bytes->end());
    auto out = convert_ink_page(ctx, in);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->segments.size(), c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(out->segments[i].text, c.lines[i].text) << i;
      EXPECT_EQ(out->segments[i].printed, c.lines[i].printed) << i;
      EXPECT_EQ(out->segments[i].origin, c.lines[i].origin) << i;
    }
    EXPECT_EQ(out->notes, c.notes);
    EXPECT_EQ(out->geometry, c.geometry);
    // The written line's box is tightened to its ink when stroke lines exist.
    ASSERT_TRUE(out->segments[0].bbox);
    expect_near(*out->segments[0].bbox, c.geometry == PageGeometry::Strokes ? stroke_box : kBoxA);
  }
}

TEST_F(PageConversion, VendorOnlyNeverRecognisesAndFailsWithoutVendorText) {
  auto ctx = context(InkTier::VendorOnly, two_lines(0.9f), std::string("unused"));
  InkPageInput in = page();
  // Mixes a carriage return, an empty line and a line of spaces. Only the two lines with text may
  // become segments, and the carriage return must not stay on the first.
  in.vendor_text = "first line\r\n\n  \nsecond line";
  auto out = convert_ink_page(ctx, in);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(texts(*out), (std::vector<std::string>{"first line", "second line"}));
  EXPECT_EQ(out->notes,
            std::vector<std::string>{"Vendor text only: this page has no geometry, so its lines cannot be tinted."});
  EXPECT_EQ(out->origin, SegmentOrigin::Vendor);
  EXPECT_EQ(out->geometry, PageGeometry::None);
  EXPECT_EQ(out->located_fraction, 0.0f);
  EXPECT_FALSE(out->segments[0].bbox || out->segments[0].confidence);

  // The same context is used again with just the vendor text removed, so the final count of 0
  // covers both conversions: a missing text fails the page and does not fall back to recognition.
  in.vendor_text.reset();
  auto missing = convert_ink_page(ctx, in);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: vendor text for page 3 (the device did not convert it)");
  EXPECT_EQ(locator_->calls, 0);
}

// The recogniser's error is passed on unchanged, and the cloud is not asked to replace it: without
// recognised lines there would be nothing to align its text to.
TEST_F(PageConversion, RecogniserFailureFailsThePage) {
  auto ctx = context(InkTier::Auto, fail(AppError::msg("Tesseract: cannot read the image")), std::string("x"));
  auto out = convert_ink_page(ctx, page());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "Tesseract: cannot read the image");
  EXPECT_EQ(cloud_->calls, 0);
}

TEST_F(PageConversion, TooLargeToAlignKeepsTheRecognisersText) {
  VisionPage v = two_lines(0.1f);
  // Together with the reply, this gives 6000 characters against 6000, or 36 million pairs to
  // compare. The texts share no letter, so an alignment would have been rejected anyway; the
  // different note shows that size was what stopped it.
  v.lines[0].text = std::string(6000, 'a');
  auto ctx = context(InkTier::ForceLlm, v, std::string(6000, 'b'));
  auto out = convert_ink_page(ctx, page());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->notes,
            std::vector<std::string>{"This page is too large to align; stored Tesseract's own text instead."});
  EXPECT_EQ(out->origin, SegmentOrigin::AppleVision);
  EXPECT_EQ(out->segments.size(), 2u);
}

}  // namespace
}  // namespace bm::ink
