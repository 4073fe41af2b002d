// What a sent note becomes: the original file or labelled lines, the tablet
// name and date texts, and the helper's answers as typesetting reads them
// (stand-in scripts play a helper that fails or makes nothing).
#include "sources/remarkable/remarkable_send.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/clock.h"
#include "store/local_date.h"
#include "tests/store/store_test_util.h"

namespace bm::ingest {
namespace {

namespace fs = std::filesystem;

// The optional arguments run start, page, speaker. Page-only segments must pass nullopt for the
// start, or the page number would be taken as a time.
store::Segment seg(std::string text, std::optional<int64_t> start = std::nullopt, std::optional<int64_t> page = std::nullopt,
                   std::optional<std::string> speaker = std::nullopt) {
  store::Segment s;
  s.text = std::move(text);
  s.t_start_ms = start;
  s.page_no = page;
  s.speaker = std::move(speaker);
  return s;
}

// Works only for a typeset document: std::get throws when `d` holds an original file, which fails
// the test.
std::vector<std::optional<std::string>> labels(const SendDocument& d) {
  std::vector<std::optional<std::string>> out;
  for (const auto& l : std::get<TextPdfRequest>(d).lines) out.push_back(l.label);
  return out;
}

TEST(RemarkableSendDocument, LabelsTimesSpeakersAndPages) {
  store::Document doc;
  doc.title = "Stand-up";
  // Five segments give four labels, since the blank one is dropped. 75'500 ms is cut down to 1:15,
  // 3'725'000 ms needs an hour part and gives 1:02:05, and -40 is raised to 0:00. S1 has a name;
  // S2 does not and shows its key.
  auto talk = build_send_document(doc,
                                  {seg("a", 75'500, std::nullopt, "S1"), seg("b", 75'500, std::nullopt, "S2"),
                                   seg("c", 3'725'000), seg("  "), seg("d", -40)},
                                  {{"S1", "Ana"}}, std::nullopt, "Recorder", "2024-01-02 03:04");
  ASSERT_TRUE(talk);
  EXPECT_EQ(labels(*talk), (std::vector<std::optional<std::string>>{"1:15 · Ana", "1:15 · S2", "1:02:05", "0:00"}));
  EXPECT_EQ(std::get<TextPdfRequest>(*talk).subtitle, "Recorder · 2024-01-02 03:04");

  doc.duration_ms = 61'000;
  // A page label appears only where the page changes, so the second line of each page has none.
  // The empty date still takes its place between two separators, and the 61'000 ms duration is
  // added as 1:01.
  auto ink = build_send_document(doc, {seg("w", std::nullopt, 1), seg("x", std::nullopt, 1), seg("y", std::nullopt, 2),
                                       seg("z", std::nullopt, 2), seg("plain")},
                                 {}, std::nullopt, "Notebooks", "");
  ASSERT_TRUE(ink);
  EXPECT_EQ(labels(*ink), (std::vector<std::optional<std::string>>{"Page 1", std::nullopt, "Page 2", std::nullopt,
                                                                   std::nullopt}));
  EXPECT_EQ(std::get<TextPdfRequest>(*ink).subtitle, "Notebooks ·  · 1:01");
  // A line without a label leaves the key out and does not write null.
  EXPECT_EQ(text_pdf_request_json(std::get<TextPdfRequest>(*ink)),
            R"({"title":"Stand-up","subtitle":"Notebooks ·  · 1:01","lines":[{"label":"Page 1","text":"w"},)"
            R"({"text":"x"},{"label":"Page 2","text":"y"},{"text":"z"},{"text":"plain"}]})");
}

TEST(RemarkableSendDocument, OriginalFilesByExtension) {
  store::Document doc;
  // The extension is matched whatever its case. The path is only a value here; the test creates no
  // such file.
  doc.media_ext = "PDF";
  auto pdf = build_send_document(doc, {}, {}, fs::path("/m/x.PDF"), "s", "d");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(std::get<OriginalFile>(*pdf).content_type, "application/pdf");
  doc.media_ext = "epub";
  EXPECT_EQ(std::get<OriginalFile>(*build_send_document(doc, {}, {}, fs::path("/m/x.epub"), "s", "d")).content_type,
            "application/epub+zip");
  // Audio cannot be sent as it is, and with no segments there is nothing to typeset either, so the
  // build fails.
  doc.media_ext = "m4a";
  auto audio = build_send_document(doc, {}, {}, fs::path("/m/x.m4a"), "s", "d");
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message(), kNothingToSend);
  doc.media_ext = "pdf";  // the file is gone: its lines are typeset
  EXPECT_TRUE(std::holds_alternative<TextPdfRequest>(*build_send_document(doc, {seg("t")}, {}, std::nullopt, "s", "d")));
}

TEST(RemarkableSendNames, TabletNameAndDates) {
  // Control characters go first, including DEL and U+0085, then the spaces at the ends. Nothing is
  // left, so the default name steps in.
  EXPECT_EQ(tablet_document_name("\x01\x1f\x7f\u0085  "), "Brindlemoor note");
  // The tab is removed and not turned into a space, which joins "Plan" and "for".
  EXPECT_EQ(tablet_document_name(" Plan\tfor\u0090 Q3 "), "Planfor Q3");
  std::string long_title;
  for (int i = 0; i < 300; ++i) long_title += "é";
  EXPECT_EQ(tablet_document_name(long_title).size(), 240u) << "120 characters of two bytes";
  // The epoch's date depends on the local time zone, so it is compared with the store's own date
  // text and not a fixed string.
  std::string epoch = format_send_date(0);
  ASSERT_EQ(epoch.size(), 16u);
  EXPECT_EQ(epoch.substr(0, 10), store::format_local_date(0));
  EXPECT_EQ(format_send_date(INT64_MAX), "");
  EXPECT_EQ(format_send_date(INT64_MIN), "");
  // Even read as milliseconds this is about 12,675 years after 1970, past any four-digit year, so
  // the text is empty like at the two extremes.
  EXPECT_EQ(format_send_date(400'000'000'000'000), "");
  // The limit is 104'857'600 bytes, and one more byte rounds up to 100.1 so the message never
  // claims the file is at the limit. An exact 200 MB stays 200.0.
  EXPECT_EQ(send_file_too_large(104'857'601).message(), "This file is 100.1 MB; reMarkable accepts uploads up to 100 MB.");
  EXPECT_EQ(send_file_too_large(209'715'200).message(), "This file is 200.0 MB; reMarkable accepts uploads up to 100 MB.");
}

class TypesetTest : public ::testing::Test {
 protected:
  // A stand-in helper: a shell script printing `reply` (and making the file
  // at its second argument when `make_file`).
  fs::path script(const std::string& reply, bool make_file) {
    // Each call overwrites the same file, so a script must be run before the next one is made.
    fs::path p = tmp_ / "helper.sh";
    std::ofstream out(p);
    // Reading all of standard input lets the caller finish writing a request there before the
    // script exits.
    out << "#!/bin/sh\ncat > /dev/null\n";
    // The text goes through '%s' so its percent sign is not taken as a format. It is 13 bytes with
    // no newline, matching the count in the first reply.
    if (make_file) out << "printf '%s' '%PDF-1.4 fake' > \"$2\"\n";
    out << "printf '%s\\n' '" << reply << "'\n";
    // Closing flushes the script and releases it; Linux refuses to run a file that is still open
    // for writing.
    out.close();
    ::chmod(p.c_str(), 0755);
    return p;
  }
  TextPdfRequest request{"T", "S", {{std::nullopt, "line"}}};
  store::testing::TempDir tmp_;
};

TEST_F(TypesetTest, HelperAnswers) {
  auto ok = typeset_send_pdf(script(R"({"type":"done","pages":2,"bytes":13})", true), request, tmp_.path());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->pages, 2);
  EXPECT_EQ(ok->bytes, "%PDF-1.4 fake");

  // Zero pages is a failure even though the script did make a file.
  auto zero = typeset_send_pdf(script(R"({"type":"done","pages":0})", true), request, tmp_.path());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "the helper did not produce a PDF");

  // An error reply wins over the file that exists, and its message is passed on; without a message
  // a fixed text is used.
  auto error = typeset_send_pdf(script(R"({"type":"error","message":"cannot create a PDF context"})", true), request,
                                tmp_.path());
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(), "cannot create a PDF context");
  auto bare = typeset_send_pdf(script(R"({"type":"error"})", false), request, tmp_.path());
  EXPECT_EQ(bare.error().message(), "the PDF could not be made");

  // The reply claims success but no file was made, so the failure comes from reading the output
  // and not from the reply.
  auto nothing = typeset_send_pdf(script(R"({"type":"done","pages":1})", false), request, tmp_.path());
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().message().starts_with("the PDF was not written: ")) << nothing.error().message();

  auto missing = typeset_send_pdf(tmp_ / "no-helper", request, tmp_.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("could not run the helper to make the PDF: "))
      << missing.error().message();
  // Checked after all six runs, the successful one included. is_empty throws if the folder does
  // not exist, so this also shows that it was created.
  EXPECT_TRUE(fs::is_empty(tmp_ / "tmp")) << "no typeset file is left behind";
}

}  // namespace
}  // namespace bm::ingest
