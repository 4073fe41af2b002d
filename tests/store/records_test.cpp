/*
 * Pins the text and JSON forms of the stored record types. Values are written, compared with exact
 * text and parsed back, so a change to a stored form shows up even when writer and parser change
 * together. Malformed input must come back as a failed result.
 */
#include "store/records.h"

#include <limits>

#include <gtest/gtest.h>

namespace bm::store {
namespace {

// The loops count from 0 to a named enumerator, so a value added after that one is not covered
// until the bound is moved.
TEST(Enums, StoredTextsRoundTripAndParseExactly) {
  for (int i = 0; i <= static_cast<int>(SourceKind::Sample); ++i) {
    auto k = static_cast<SourceKind>(i);
    EXPECT_EQ(parse_source_kind(to_text(k)), k);
  }
  for (int i = 0; i <= static_cast<int>(SegmentOrigin::Human); ++i) {
    auto o = static_cast<SegmentOrigin>(i);
    EXPECT_EQ(parse_segment_origin(to_text(o)), o);
    EXPECT_EQ(segment_origin_from_json(segment_origin_json(o)).value(), o);
  }
  for (int i = 0; i <= static_cast<int>(DocumentStatus::Failed); ++i)
    EXPECT_EQ(parse_document_status(to_text(static_cast<DocumentStatus>(i))),
              static_cast<DocumentStatus>(i));
  // A round trip alone would pass if both directions changed, so some texts are fixed here.
  EXPECT_EQ(to_text(SourceKind::HiDockUsb), "hi-dock-usb");
  EXPECT_EQ(to_text(SourceKind::ReMarkable), "re-markable");
  EXPECT_EQ(to_text(Modality::Ink), "ink");
  EXPECT_EQ(to_text(SegmentOrigin::WhisperOwnServer), "whisper-own-server");
  // Near misses in case, hyphens or spaces are refused, as is the empty text; nothing is trimmed
  // or folded.
  for (const char* bad : {"Plaud", "remarkable", " plaud", "hi-dock ", "", "AUDIO"}) {
    EXPECT_FALSE(parse_source_kind(bad).has_value()) << bad;
    EXPECT_FALSE(parse_modality(bad).has_value()) << bad;
  }
  auto bad_origin = segment_origin_from_json(Json("Human"));
  ASSERT_FALSE(bad_origin.has_value());
  EXPECT_NE(bad_origin.error().message().find("`whisper-local`"), std::string::npos);
  EXPECT_FALSE(segment_origin_from_json(Json(3)).has_value());
}

TEST(BBox, WrittenShortestAndReadInBothForms) {
  BBox b{0.1f, 0.5f, 0.25f, 1.0f};
  // The float 0.1f must print as 0.1, not as the longer digits it has when widened to double, and
  // a whole 1 keeps its decimal point.
  EXPECT_EQ(json_text(serialize_bbox(b)), R"({"x":0.1,"y":0.5,"w":0.25,"h":1.0})");
  EXPECT_EQ(parse_bbox_json(json_text(serialize_bbox(b))).value(), b);
  EXPECT_EQ(parse_bbox_json("[0.1,0.2,0.3,0.4]").value(), (BBox{0.1f, 0.2f, 0.3f, 0.4f}));
  // Keys may come in any order and unknown ones are skipped; the array form above goes by
  // position: x, y, w, h.
  EXPECT_EQ(parse_bbox_json(R"({"h":4,"w":3,"y":2,"x":1,"note":"skipped"})").value(),
            (BBox{1, 2, 3, 4}));
  // JSON has no number for infinity, so what gets written for such a box must not read back as
  // one.
  BBox inf{0, 0, std::numeric_limits<float>::infinity(), 1};
  EXPECT_FALSE(parse_bbox_json(json_text(serialize_bbox(inf))).has_value());
  // In turn: too few elements, a missing key, a repeated key even with equal values, trailing
  // text, and a number given as a string.
  for (const char* bad : {"[1,2,3]", R"({"x":1,"y":2,"w":3})", R"({"x":1,"x":1,"y":2,"w":3,"h":4})",
                          "[1,2,3,4] junk", R"({"x":"1","y":2,"w":3,"h":4})"}) {
    auto r = parse_bbox_json(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().is(ErrorKind::Json));
  }
}

TEST(PageLines, RoundTripAndIntegerRule) {
  std::vector<PageLines> pages = {{3, 0, 4, {{0.1f, 0.2f, 0.3f, 0.4f}}}, {4, 5, 5, {}}};
  std::string text = json_text(page_lines_to_json(pages));
  EXPECT_EQ(text,
            R"([{"pageNo":3,"segLo":0,"segHi":4,"boxes":[{"x":0.1,"y":0.2,"w":0.3,"h":0.4}]},)"
            R"({"pageNo":4,"segLo":5,"segHi":5,"boxes":[]}])");
  EXPECT_EQ(deserialize_page_lines(text).value(), pages);
  EXPECT_EQ(json_text(page_lines_to_json({})), "[]");
  EXPECT_TRUE(deserialize_page_lines("[]").value().empty());
  // Pages can be positional too: this is page 2, segments 1 to 1, with one box.
  EXPECT_EQ(deserialize_page_lines(R"([[2,1,1,[[1,2,3,4]]]])").value()[0].boxes[0], (BBox{1, 2, 3, 4}));
  EXPECT_FALSE(deserialize_page_lines(R"([{"pageNo":1.5,"segLo":0,"segHi":0,"boxes":[]}])").has_value());
  EXPECT_FALSE(deserialize_page_lines(R"({"pageNo":1})").has_value());
}

TEST(ProcessedBy, OptionalsAndRefusals) {
  auto list = parse_processed_by(
      R"([{"vendor":"anthropic","payload":"page-images","purpose":"ink-convert","at":1700000000000}])");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].model.has_value());
  EXPECT_FALSE((*list)[0].units.has_value());
  EXPECT_FALSE((*list)[0].unit_kind.has_value());
  // Keys missing from the input are written back as explicit nulls, so the output is not the input
  // text.
  EXPECT_EQ(json_text(serialize_processed_by_list(*list)),
            R"([{"vendor":"anthropic","payload":"page-images","purpose":"ink-convert",)"
            R"("at":1700000000000,"model":null,"units":null,"unitKind":null}])");
  ProcessedBy full{"openai", "audio", "transcribe", 5, "whisper-1", 61, "seconds"};
  EXPECT_EQ(parse_processed_by(json_text(serialize_processed_by_list({full}))).value()[0], full);
  // The time must be a whole number and, unlike the model and units, must be present.
  EXPECT_FALSE(parse_processed_by(R"([{"vendor":"a","payload":"b","purpose":"c","at":1.5}])").has_value());
  EXPECT_FALSE(parse_processed_by(R"([{"vendor":"a","payload":"b","purpose":"c"}])").has_value());
  EXPECT_TRUE(parse_processed_by("[]").value().empty());
  EXPECT_EQ(json_text(serialize_processed_by_list({})), "[]");
}

}  // namespace
}  // namespace bm::store
