// Document text from real files: plain text with the Latin-1 fallback,
// Markdown tidying, Word files built with libzip, RTF through the real helper
// program, the 64 MiB cap, and the refusals.
#include "ingest/document_text.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include "tests/audio/audio_fixture.h"

namespace bm::ingest {
namespace {

namespace fs = std::filesystem;
using audio::testing::TempDir;
using audio::testing::write_file;
using Paragraphs = std::vector<std::string>;

// The real helper from the build's program folder, so it has to be built before the RTF tests can
// pass.
const fs::path kHelper = fs::path(BM_BIN_DIR) / "brindlemoor-helper";

// On failure this records the error text and returns an empty list, so the caller's comparison
// still runs without touching a missing value.
Paragraphs read_ok(const fs::path& p, std::string_view ext) {
  auto got = read_document_text(p, ext, kHelper);
  EXPECT_TRUE(got.has_value()) << p << ": " << (got ? "" : got.error().message());
  return got ? *got : Paragraphs{};
}

std::string read_error(const fs::path& p, std::string_view ext) {
  auto got = read_document_text(p, ext, kHelper);
  EXPECT_FALSE(got.has_value()) << p;
  return got ? "" : got.error().message();
}

// A zip holding the entries given, stored with deflate.
void write_zip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // A fatal check here leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  ASSERT_NE(z, nullptr);
  for (const auto& [name, body] : entries) {
    // The last argument, 0, leaves the memory with the caller. libzip does not read it until
    // zip_close, so the bodies must live until then; binding the entries by reference keeps the
    // pointers on the caller's strings.
    zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  // The compressing and writing happen here, so an error in the data or on disk shows up only at
  // this call.
  ASSERT_EQ(zip_close(z), 0);
}

TEST(DocumentText, PlainTextAndMarkdown) {
  TempDir dir;
  // A single line break becomes a space and a blank line starts a new paragraph, with spaces
  // trimmed at both ends of each line. The extension is matched in any case.
  write_file(dir / "a.txt", "Line one\r\n  line two  \n\n\nNext");
  EXPECT_EQ(read_ok(dir / "a.txt", "TXT"), (Paragraphs{"Line one line two", "Next"}));
  // A lone E9 byte is not valid UTF-8, so the file is read as Latin-1, where it is é.
  write_file(dir / "latin.text", "Caf\xE9 au lait\n");
  EXPECT_EQ(read_ok(dir / "latin.text", "text"), Paragraphs{"Caf\u00e9 au lait"});
  // A file of nothing but white space is read successfully and has no paragraphs; it is not an
  // error.
  write_file(dir / "empty.txt", "\n \n\t\n");
  EXPECT_EQ(read_ok(dir / "empty.txt", "txt"), Paragraphs{});

  // A heading needs one to six hashes and a space, so "#Title" and the seven hashes stay as
  // written. Only one list marker is removed, leaving "- nested". Rules of three characters vanish
  // while "--" stays, and a heading joins the text directly under it.
  write_file(dir / "n.md",
             "# Title\n\n#Title\n\n####### Seven\n\n- item\n\n- - nested\n\n---\n\n--\n\n"
             "# Heading\nBody text\n\n> quoted\n\n***\n\n##   Spaced\n");
  EXPECT_EQ(read_ok(dir / "n.md", "markdown"),
            (Paragraphs{"Title", "#Title", "####### Seven", "item", "- nested", "--",
                        "Heading Body text", "quoted", "Spaced"}));
}

TEST(DocumentText, WordRunsEntitiesAndTables) {
  // Entities are decoded once, so "&amp;lt;" gives "&lt;" and not "<", and numeric ones stay as
  // written. Runs join without a gap, while tabs and breaks become spaces. Empty paragraphs are
  // dropped and each table cell is a paragraph of its own. Tags that merely begin like w:t or
  // w:tbl add no text, and a paragraph that is never closed is left out.
  const std::string xml =
      R"(<?xml version="1.0"?><w:document><w:body>)"
      R"(<w:p><w:r><w:t>Fish &amp; Chips</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:t xml:space="preserve">&amp;lt;</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>lo</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:t/></w:r><w:r><w:t></w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c &#233; &nbsp;</w:t></w:r></w:p>)"
      R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>Cell 1</w:t></w:r></w:p></w:tc>)"
      R"(<w:tc><w:p><w:r><w:t>Cell 2</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"
      R"(<w:p><w:r><w:tbl2>x</w:tbl2><w:text>not a run</w:text><w:t>Caf&#xE9; ✓</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:t>last without end)";
  EXPECT_EQ(docx_paragraphs(xml),
            (Paragraphs{"Fish & Chips", "&lt;", "Hello", "a b c &#233; &nbsp;", "Cell 1", "Cell 2",
                        "Caf&#xE9; \u2713"}));

  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(write_zip(dir / "r.docx", {{"[Content_Types].xml", "<Types/>"},
                                                     {"word/document.xml", xml}}));
  EXPECT_EQ(read_ok(dir / "r.docx", "DOCX").front(), "Fish & Chips");
}

TEST(DocumentText, WordFailures) {
  TempDir dir;
  EXPECT_EQ(read_document_text(dir / "missing.docx", "docx", kHelper).error().message(),
            (dir / "missing.docx").string() + " is no longer there.");

  write_file(dir / "text.docx", "plain text, not a zip");
  // Only the start is compared, because the zip library's own reason follows it.
  EXPECT_TRUE(read_error(dir / "text.docx", "docx").starts_with("that .docx is not a readable zip: "));

  ASSERT_NO_FATAL_FAILURE(write_zip(dir / "other.docx", {{"word/styles.xml", "<w:styles/>"}}));
  EXPECT_EQ(read_error(dir / "other.docx", "docx"), "that .docx has no word/document.xml");

  // Unlike plain text, the XML in a Word file gets no Latin-1 fallback: a byte that is not UTF-8
  // is an error.
  ASSERT_NO_FATAL_FAILURE(write_zip(dir / "latin.docx", {{"word/document.xml", "<w:p><w:t>\xE9</w:t></w:p>"}}));
  EXPECT_EQ(read_document_text(dir / "latin.docx", "docx", kHelper).error().kind(), ErrorKind::Io);

  // A damaged entry: the compressed bytes of a known zip flipped in place.
  const std::string body(4000, 'x');
  ASSERT_NO_FATAL_FAILURE(write_zip(dir / "bad.docx", {{"word/document.xml", "<w:p><w:t>" + body + "</w:t></w:p>"}}));
  std::string bytes = audio::testing::read_file(dir / "bad.docx");
  // The first match is the name in the entry's local header. 17 is the length of that name, and 5
  // more bytes are skipped so the damage falls after the start of what follows it.
  const size_t at = bytes.find("word/document.xml") + 17 + 5;
  // XOR with a value other than zero changes every byte it touches, so the damage cannot leave the
  // data as it was.
  for (size_t i = at; i < at + 8 && i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  write_file(dir / "bad.docx", bytes);
  auto bad = read_document_text(dir / "bad.docx", "docx", kHelper);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Io) << bad.error().message();
}

TEST(DocumentText, SizeCapOnTextAndZipBomb) {
  TempDir dir;
  {
    std::ofstream big(dir / "big.txt", std::ios::binary);
    // 1023 letters and a line break make 1 KiB, so 65 * 1024 lines are 65 MiB, just past the 64
    // MiB cap.
    const std::string line(1023, 'a');
    for (size_t i = 0; i < 65 * 1024; ++i) big << line << '\n';
  }
  EXPECT_EQ(read_error(dir / "big.txt", "txt"), kDocumentTooLarge);

  // 65 MiB of one repeated character compresses to a small file.
  std::string xml = "<w:p><w:t>";
  xml.append(size_t{65} << 20, 'z');
  xml += "</w:t></w:p>";
  ASSERT_NO_FATAL_FAILURE(write_zip(dir / "bomb.docx", {{"word/document.xml", xml}}));
  // With the archive under 1 MiB, the refusal below can only come from the unpacked size.
  EXPECT_LT(fs::file_size(dir / "bomb.docx"), size_t{1} << 20);
  // Said of what it unpacks to: the file itself is small.
  EXPECT_EQ(read_error(dir / "bomb.docx", "docx"),
            "that Word file unpacks to more than 64 MiB of text, so its text was not read");
}

TEST(DocumentText, RtfThroughTheHelperAndRefusals) {
  TempDir dir;
  // The font table must not show up as text, \par ends a paragraph and the bold switches vanish.
  // After \b0 the first space only ends the control word, so the second one is what separates
  // "bold" from "line".
  write_file(dir / "n.rtf", R"({\rtf1\ansi{\fonttbl\f0 Helvetica;}\f0 First line\par Second \b bold\b0  line\par}")");
  EXPECT_EQ(read_ok(dir / "n.rtf", "RTF"), (Paragraphs{"First line", "Second bold line"}));

  // The document is the one just read, so the changed helper path is the only cause of this error.
  const auto missing_helper = read_document_text(dir / "n.rtf", "rtf", dir / "no-such-helper");
  ASSERT_FALSE(missing_helper.has_value());
  EXPECT_TRUE(missing_helper.error().message().starts_with("could not run the sidecar: "))
      << missing_helper.error().message();

  // No such file was written, yet the message is about the type, so the extension is checked
  // before the file is looked for.
  EXPECT_EQ(read_error(dir / "n.odt", "odt"), "odt is not a text document");
}

// A copy in the media store is read, but a refusal names the user's file.
TEST(DocumentText, RefusalsNameTheFileAsTheUserKnowsIt) {
  TempDir dir;
  {
    // Sparse: past the helper's bound without writing it.
    std::ofstream(dir / "e633.rtf") << "{\\rtf1 ";
    // One byte over 512 MiB, the smallest size that must be refused. The stream above is a
    // temporary, closed at the end of its statement, so the resize works on a finished file.
    fs::resize_file(dir / "e633.rtf", (uintmax_t{512} << 20) + 1);
  }
  struct Case {
    fs::path stored;
    std::string ext, named, message;
  };
  const Case cases[] = {
      {dir / "e633.rtf", "rtf", "/home/me/Letter.rtf", "could not read /home/me/Letter.rtf: it is larger than 512 MiB"},
      {dir / "gone.docx", "docx", "/home/me/Report.docx", "/home/me/Report.docx is no longer there."},
      {dir / "gone.md", "md", "/home/me/Plan.md", "/home/me/Plan.md is no longer there."},
  };
  for (const auto& c : cases) {
    // The stored path is the one read, and the last argument supplies the name for messages. The
    // earlier missing.docx test leaves it out and gets the path it passed.
    auto got = read_document_text(c.stored, c.ext, kHelper, c.named);
    ASSERT_FALSE(got.has_value()) << c.named;
    EXPECT_EQ(got.error().message(), c.message);
  }
  // Neither file exists, so these too are refused by type alone, and the message gives the
  // extension in lower case.
  EXPECT_EQ(read_error(dir / "n.pages", "Pages"), "pages is not a text document");
  EXPECT_EQ(read_error(dir / "n.pdf", "pdf"), "pdf is not a text document");
}

}  // namespace
}  // namespace bm::ingest
