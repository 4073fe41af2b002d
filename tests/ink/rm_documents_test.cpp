// Tablet document files: the ".content" reader's table of cases, bundles made
// with libzip (order, first match, refusals, size bounds), and the staged PDF
// (its name in the private folder, its removal on every path).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/private_temp.h"
#include "ink/rm_bundle.h"
#include "ink/rm_content.h"
#include "ink/rm_lines.h"
#include "ink/staged_pdf.h"
#include "tests/ink/zip_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::ink {
namespace {

namespace fs = std::filesystem;

using testing::make_zip;

// The result is a view into the string, not a copy. A temporary passed here lives until the end of
// the full expression, so it may be used inside a call but the span must not be stored.
std::span<const uint8_t> bytes_of(const std::string& s) { return as_bytes(s); }

TEST(RmContent, Cases) {
  struct Case {
    std::string text;
    RmFileType type;
    std::vector<std::string> ids;
    std::optional<std::vector<int64_t>> map;
  };
  // Two ids survive: the one made of letters, digits, dash, underscore and single dot, and the one
  // of exactly 128 characters. A leading dot, a double dot, a space, 129 characters, a number and
  // an empty string are each dropped without failing the document.
  const std::string bad_ids =
      R"({"pages":[".hidden","a..b","a b","p-1_x.y",")" + std::string(129, 'x') + R"(",")" + std::string(128, 'y') +
      R"(",7,""]})";
  // A cPages.pages list wins over the plain pages list even when it is empty; only a value of the
  // wrong shape falls back. An entry with a deleted key is left out even when that key holds 0. In
  // the page map, a value that is not an integer or does not fit int64_t becomes -1, so the later
  // entries keep their positions. An empty map stays an empty vector, while a map of the wrong
  // type counts as absent.
  const Case cases[] = {
      {R"({"fileType":" pdf\n"})", RmFileType::Pdf, {}, std::nullopt},
      {R"({"fileType":"epub"})", RmFileType::Epub, {}, std::nullopt},
      {R"({"fileType":""})", RmFileType::Notebook, {}, std::nullopt},
      {R"({"fileType":7,"pages":["a"]})", RmFileType::Notebook, {"a"}, std::nullopt},
      {R"({"cPages":{"pages":[{"id":"a"},{"id":"b","deleted":0},{"id":"c","deleted":{"value":1}},{"x":1},"d",{"id":"e"}]}})",
       RmFileType::Notebook, {"a", "e"}, std::nullopt},
      {R"({"cPages":{"pages":[]},"pages":["a"]})", RmFileType::Notebook, {}, std::nullopt},
      {R"({"cPages":{"pages":{}},"pages":["a"]})", RmFileType::Notebook, {"a"}, std::nullopt},
      {R"({"cPages":[],"pages":["a"]})", RmFileType::Notebook, {"a"}, std::nullopt},
      {R"({"pages":["a"]})", RmFileType::Notebook, {"a"}, std::nullopt},
      {bad_ids, RmFileType::Notebook, {"p-1_x.y", std::string(128, 'y')}, std::nullopt},
      {R"({"redirectionPageMap":[0,-1,2.5,"3",18446744073709551615,9223372036854775807]})", RmFileType::Notebook, {},
       std::vector<int64_t>{0, -1, -1, -1, -1, 9223372036854775807}},
      {R"({"redirectionPageMap":[]})", RmFileType::Notebook, {}, std::vector<int64_t>{}},
      {R"({"redirectionPageMap":{}})", RmFileType::Notebook, {}, std::nullopt},
      {R"([1,2])", RmFileType::Notebook, {}, std::nullopt},
      {R"("pdf")", RmFileType::Notebook, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_rm_content(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, (RmContent{c.type, c.ids, c.map})) << c.text;
  }
  // The type is trimmed before it is compared, as the message shows, but letter case counts: "
  // pdf\n" is accepted above and " PDF " is not.
  auto caps = parse_rm_content(R"({"fileType":" PDF "})");
  ASSERT_FALSE(caps);
  EXPECT_EQ(caps.error().message(), "a reMarkable document of an unknown fileType (PDF)");
  // Text that is not JSON fails, whereas valid JSON of an unexpected shape, such as the list
  // above, reads as an empty notebook.
  auto not_json = parse_rm_content("{\"fileType\":");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind(), ErrorKind::Json);
}

TEST(RmBundle, EntriesContentAndPdf) {
  const std::string content = R"({"fileType":"pdf","cPages":{"pages":[{"id":"p1"},{"id":"p2"}]},"redirectionPageMap":[0,-1]})";
  // The second .content and .pdf entries would give other results if the reader took the last
  // match. The page id is the file name without its folder or .rm ending, so x/y/p2.rm yields p2,
  // and the .rmx entry must not pass as a page.
  std::string bundle = make_zip({
      {"doc.metadata", "{}"},
      {"doc.content", content},
      {"doc/p1.rm", "page one"},
      {"doc/p1.rmx", "not a page"},
      {"x/y/p2.rm", "page two"},
      {"doc.pdf", "%PDF first"},
      {"z.content", R"({"fileType":"epub"})"},
      {"z.pdf", "%PDF second"},
  });
  auto pages = read_rmdoc_entries(bytes_of(bundle));
  ASSERT_TRUE(pages) << pages.error().message();
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0].page_id, "p1");
  EXPECT_EQ((*pages)[0].bytes, "page one");
  EXPECT_EQ((*pages)[1].page_id, "p2");
  EXPECT_EQ((*pages)[1].bytes, "page two");

  RmContent expected{RmFileType::Pdf, {"p1", "p2"}, std::vector<int64_t>{0, -1}};
  auto read = read_rmdoc_content(bytes_of(bundle));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, expected);
  // Peeking gives the same content, but as an optional that drops the reason when there is none.
  EXPECT_EQ(peek_bundle_content(bytes_of(bundle)), expected);
  EXPECT_EQ(read_bundle_pdf(bytes_of(bundle)), "%PDF first");

  // Without those entries.
  std::string bare = make_zip({{"doc/p1.rm", "x"}});
  // The same absence shows up in two ways: reading the content gives an error with a message,
  // while the peek and the PDF reader give an empty optional.
  auto none = read_rmdoc_content(bytes_of(bare));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the bundle has no .content file");
  EXPECT_EQ(peek_bundle_content(bytes_of(bare)), std::nullopt);
  EXPECT_EQ(read_bundle_pdf(bytes_of(bare)), std::nullopt);

  // A .content that is not UTF-8, or not a known file type.
  auto latin1 = read_rmdoc_content(bytes_of(make_zip({{"d.content", "{\"fileType\":\"caf\xe9\"}"}})));
  // The lone byte e9 is not valid UTF-8, and this is reported as Io rather than as a Json failure.
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().kind(), ErrorKind::Io);
  std::string odd = make_zip({{"d.content", R"({"fileType":"djvu"})"}});
  EXPECT_EQ(read_rmdoc_content(bytes_of(odd)).error().message(), "a reMarkable document of an unknown fileType (djvu)");
  EXPECT_EQ(peek_bundle_content(bytes_of(odd)), std::nullopt);
}

// A bundle read where it lies on disk: its pages by their place in the
// archive, in any order, and its PDF unpacked straight into the staged file;
// a PDF entry that breaks while it is unpacked leaves no staged file behind.
TEST(RmBundle, ABundleOnDiskIsReadEntryByEntry) {
  store::testing::TempDir dir;
  std::string pdf(3u << 20, '\0');
  uint32_t x = 7;
  // The generator starts from a fixed seed and unsigned arithmetic wraps, so each run makes the
  // same bytes.
  for (char& c : pdf) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // does not deflate
  const fs::path file = dir.path() / "n.rmdoc";
  // The temporary stream is closed at the end of this statement, so the bundle is complete on disk
  // before it is opened.
  std::ofstream(file, std::ios::binary)
      << make_zip({{"n.content", R"({"redirectionPageMap":[1]})"}, {"n/a.rm", "page a"}, {"n.pdf", pdf},
                   {"n/b.rm", "page b"}});
  auto bundle = RmBundle::open_file(file);
  ASSERT_TRUE(bundle) << bundle.error().message();
  const std::vector<BundleEntry> entries = bundle->page_entries();
  // The last field is the entry's index in the whole archive, not among the pages: n.content is 0
  // and n.pdf is 2, which leaves 1 and 3 for the pages.
  EXPECT_EQ(entries, (std::vector<BundleEntry>{{"a", "n/a.rm", 1}, {"b", "n/b.rm", 3}}));
  // The later page is read first, to show that reads do not depend on archive order.
  EXPECT_EQ(bundle->read_page(entries[1]).value_or(""), "page b");
  EXPECT_EQ(bundle->read_page(entries[0]).value_or(""), "page a");
  EXPECT_EQ(bundle->content().value_or(RmContent{}).redirection_page_map, std::vector<int64_t>{1});
  {
    // The result has two layers: the outer one tells of failure, the inner one is empty when the
    // bundle holds no PDF. The handle dies with this block, which the check for an empty private
    // folder further down relies on.
    auto staged = bundle->stage_pdf("text-d1");
    ASSERT_TRUE(staged && *staged) << (staged ? "no PDF" : staged.error().message());
    EXPECT_EQ((*staged)->path().filename(), "brindlemoor-under-text-d1.pdf");
    EXPECT_EQ(store::testing::read_file((*staged)->path()), pdf);
  }

  const fs::path bare = dir.path() / "bare.rmdoc";
  std::ofstream(bare, std::ios::binary) << make_zip({{"n/a.rm", "x"}});
  auto without = RmBundle::open_file(bare);
  ASSERT_TRUE(without);
  auto none = without->stage_pdf("x");
  ASSERT_TRUE(none);
  // A bundle without a PDF is a success with nothing staged, not an error.
  EXPECT_FALSE(*none);

  std::string broken = make_zip({{"n.pdf", std::string(1u << 20, 'a')}});
  // The first match for the name is in the local header, ahead of the central directory. Skipping
  // its 5 characters and 2 more bytes lands inside the compressed data.
  broken[broken.find("n.pdf") + 5 + 2] ^= 0x55;  // the deflated data follows the local name
  const fs::path damaged = dir.path() / "damaged.rmdoc";
  std::ofstream(damaged, std::ios::binary) << broken;
  // Opening still succeeds because the archive's directory is untouched; the damage shows only
  // when the entry is unpacked.
  auto opened = RmBundle::open_file(damaged);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_FALSE(opened->stage_pdf("y"));
  auto dir_files = private_temp_dir();
  ASSERT_TRUE(dir_files);
  EXPECT_TRUE(fs::is_empty(*dir_files)) << "a half-staged PDF was left";

  auto missing = RmBundle::open_file(dir.path() / "missing.rmdoc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  const fs::path junk = dir.path() / "junk.rmdoc";
  std::ofstream(junk) << "not a zip at all";
  auto refused = RmBundle::open_file(junk);
  // This file exists but is no archive, so the message speaks of the bundle, unlike the Io error
  // for a missing file.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("that is not a readable .rmdoc bundle: "))
      << refused.error().message();
}

TEST(RmBundle, Refusals) {
  // The three inputs are no bytes at all, plain text, and a zip signature with nothing usable
  // after it.
  for (const std::string& junk : {std::string(), std::string("not a zip at all"), std::string("PK\x03\x04trunc")}) {
    auto pages = read_rmdoc_entries(bytes_of(junk));
    ASSERT_FALSE(pages);
    EXPECT_TRUE(pages.error().message().starts_with("that is not a readable .rmdoc bundle: ")) << pages.error().message();
    // Some detail must follow the fixed prefix, so a bare prefix fails the test.
    EXPECT_GT(pages.error().message().size(), std::string("that is not a readable .rmdoc bundle: ").size());
    auto content = read_rmdoc_content(bytes_of(junk));
    ASSERT_FALSE(content);
    EXPECT_TRUE(content.error().message().starts_with("that is not a readable .rmdoc bundle: "));
    EXPECT_EQ(peek_bundle_content(bytes_of(junk)), std::nullopt);
    EXPECT_EQ(read_bundle_pdf(bytes_of(junk)), std::nullopt);
  }

  // A page entry whose data is damaged: the entry's name and the zip text.
  std::string bundle = make_zip({{"doc/p1.rm", std::string(4000, 'a')}});
  // The name is 9 characters long, so this is the first byte after it in the local header.
  size_t at = bundle.find("doc/p1.rm") + 9;  // the deflated data follows the local name
  bundle[at + 2] ^= 0x55;
  bundle[at + 3] ^= 0x55;
  auto damaged = read_rmdoc_entries(bytes_of(bundle));
  ASSERT_FALSE(damaged);
  // Either form of failure is accepted; what matters is that damaged data is not returned as a
  // page.
  EXPECT_TRUE(damaged.error().is(ErrorKind::Io) ||
              damaged.error().message().starts_with("could not read doc/p1.rm from the bundle: "))
      << damaged.error().message();

  // 10,000 entries are read; one more is too many.
  std::vector<std::pair<std::string, std::string>> many;
  // None of these names ends in .rm, so the limit counts all entries in the archive, not just
  // pages.
  for (int i = 0; i < 10'000; ++i) many.emplace_back("e" + std::to_string(i), "");
  EXPECT_TRUE(read_rmdoc_entries(bytes_of(make_zip(many))));
  many.emplace_back("one-more", "");
  EXPECT_EQ(read_rmdoc_entries(bytes_of(make_zip(many))).error().message(),
            "that is not a readable .rmdoc bundle: too large");

  // An entry that says it unpacks to 2 GiB is refused before anything is unpacked.
  std::string big = make_zip({{"a.rm", std::string(1000, '\0')}});
  // This signature starts a central directory record, whose unpacked size is a four-byte
  // little-endian number at offset 24. The bytes 00 00 00 80 make it 0x80000000, or 2 GiB,
  // although the entry really holds 1000 bytes.
  size_t central = big.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  big[central + 24] = '\0';
  big[central + 25] = '\0';
  big[central + 26] = '\0';
  big[central + 27] = '\x80';
  EXPECT_EQ(read_rmdoc_entries(bytes_of(big)).error().message(), "that is not a readable .rmdoc bundle: too large");
  EXPECT_EQ(read_bundle_pdf(bytes_of(big)), std::nullopt);
}

TEST(StagedPdf, NamesInThePrivateFolderAndRemoval) {
  // Characters that do not belong in the name are removed, not replaced, so different ids can
  // reduce to the same one; the staging below uses that.
  EXPECT_EQ(reduce_staging_id("a/b c-1"), "abc-1");
  EXPECT_EQ(reduce_staging_id(std::string(70, 'q')), std::string(64, 'q'));
  // Without slashes and dots the id cannot lead out of the private folder.
  EXPECT_EQ(reduce_staging_id("../../etc/passwd"), "etcpasswd");

  auto dir = private_temp_dir();
  ASSERT_TRUE(dir);
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder would fail the directory check.
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask strips the file type bits and leaves the permissions, which must give access to the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(dir->parent_path(), fs::temp_directory_path());

  fs::path staged_path;
  {
    // This id reduces to abc-1, so the second staging in this block lands on the same path.
    auto staged = stage_pdf_under_ink("a/b c-1", as_bytes("%PDF-1 first"));
    ASSERT_TRUE(staged) << staged.error().message();
    staged_path = staged->path();
    EXPECT_EQ(staged_path, *dir / "brindlemoor-under-abc-1.pdf");
    EXPECT_EQ(store::testing::file_mode(staged_path), 0600);
    // Staging the same id again replaces the bytes.
    auto again = stage_pdf_under_ink("abc-1", as_bytes("%PDF-1 second"));
    ASSERT_TRUE(again);
    EXPECT_EQ(store::testing::read_file(staged_path), "%PDF-1 second");
    // Both handles name one path; after this release, the removal checked below the block is left
    // to the first handle.
    again->release();
  }
  EXPECT_FALSE(fs::exists(staged_path));

  // A link planted at the name does not redirect the write.
  fs::path victim = fs::temp_directory_path() / ("bm-victim-" + std::to_string(::getpid()));
  // The process id in the name keeps test runs at the same time from sharing this file.
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, *dir / "brindlemoor-under-x.pdf");
  auto over_link = stage_pdf_under_ink("x", as_bytes("%PDF"));
  ASSERT_TRUE(over_link);
  // The file behind the link keeps its text and the staged path is no longer a link, so the link
  // itself was replaced rather than written through.
  EXPECT_EQ(store::testing::read_file(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(over_link->path()));
  over_link->remove();
  fs::remove(victim);

  // A folder removed behind the program's back is made again, privately.
  fs::remove_all(*dir);
  auto fresh = stage_pdf_under_ink("y", as_bytes("%PDF"));
  ASSERT_TRUE(fresh) << fresh.error().message();
  // The new folder has another name, so a path taken from private_temp_dir earlier may go stale
  // and should not be kept for later staging.
  EXPECT_NE(fresh->path().parent_path(), *dir);
  EXPECT_EQ(store::testing::file_mode(fresh->path().parent_path()), 0700);
  // The path is copied first because the handle is about to be overwritten with an empty one,
  // which must remove the file it held.
  fs::path fresh_path = fresh->path();
  *fresh = TempFile();
  EXPECT_FALSE(fs::exists(fresh_path));
  // The folder must be completely empty, so a leftover working file from staging would fail here
  // too.
  EXPECT_TRUE(fs::is_empty(fresh_path.parent_path()));
}

}  // namespace
}  // namespace bm::ink
