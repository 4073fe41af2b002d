// Page images made from stored material on a real archive with the real
// helper: the .rmdoc numbering from its .content, strokes drawn over the PDF
// under them, pages that cannot be parsed or drawn kept as "pending-raster"
// while a helper call that fails for now writes nothing,
// the PDF and cloud-notebook roads with their failures, the roads that make
// no pages, and the PDF staged for printed text. No staged file outlives a road.
#include "ink/page_material.h"

#include <gtest/gtest.h>

#include "ink/rm_lines.h"
#include "tablets/notebook_manifest.h"
#include "tests/ink/ink_images.h"
#include "tests/ink/ink_job_fixture.h"

namespace bm::ink {
namespace {

namespace fs = std::filesystem;
using store::PageRecord;
using testing::make_zip;

// The tests share one pattern: give_media puts a file on document d1, enqueue queues a job for it,
// materialise_pages runs that job, and pages() reads the resulting rows. Rows survive from one run
// to the next within a test, so several checks below depend on what an earlier run left.
class PageMaterial : public testing::InkArchive {
 protected:
  PageMaterialEnv env(fs::path helper = testing::kRealHelper) {
    return PageMaterialEnv{db_.get(), media_, std::move(helper), kHelperAnswerLimit};
  }
  // Each call overwrites the same under.pdf, so callers get the bytes and never the path. The
  // default 200×300 page matches the paper size given to the scribbles in the first test.
  std::string coloured_pdf(int pages, double w = 200, double h = 300) {
    fs::path p = tmp_.path() / "under.pdf";
    testing::coloured_pdf(p.string(), pages, w, h);
    return store::testing::read_file(p);
  }
  // Meant for drawn rows. A failed read is recorded as a test failure and gives an empty image, so
  // the error is never dereferenced as if it held bytes.
  testing::Decoded image(const PageRecord& r) {
    auto bytes = store::read_media(media_, r.image_sha, r.image_ext);
    EXPECT_TRUE(bytes) << bytes.error().message();
    return bytes ? testing::decode_png(std::string(bytes->begin(), bytes->end())) : testing::Decoded{};
  }
};

// Numbers come from the position in the .content list: a is 1, b is 2 and c is 3. Page b has no
// strokes, so 2 stays a gap, and x, which the list does not name, follows as 4. The redirection
// map is indexed by page number minus one and holds zero-based PDF pages: entry 0 is -1 (none),
// entry 2 is 1 (PDF page 2).
TEST_F(PageMaterial, RmdocPagesNumberedByContentAndDrawnOverThePdf) {
  store::testing::LogCapture log("brindlemoor.ink=info");
  const std::string a = testing::scribble_file(std::pair{200u, 300u});
  const std::string c = testing::scribble_file(std::pair{200u, 300u});
  const std::string x = "reMarkable .lines file, version=6          broken";
  // Notebook page 3 sits on PDF page 2; pages a and x have none under them.
  const std::string content =
      R"({"fileType":"pdf","cPages":{"pages":[{"id":"a"},{"id":"b"},{"id":"c"}]},"redirectionPageMap":[-1,0,1]})";
  // The stroke files stand in the bundle as x, c, a, so the row order 1, 3, 4 checked below cannot
  // come from the zip.
  give_media(make_zip({{"n/x.rm", x}, {"n.content", content}, {"n/c.rm", c}, {"n.pdf", coloured_pdf(2)}, {"n/a.rm", a}}),
             "rmdoc");
  const std::string job = enqueue();

  auto made = materialise_pages(env(), "d1", job);
  ASSERT_TRUE(made) << made.error().message();
  // The count is of rows, placeholder included; the gap at page 2 adds nothing.
  EXPECT_EQ(*made, 3);
  auto rows = pages();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].page_no, 1);
  EXPECT_EQ(rows[1].page_no, 3);
  EXPECT_EQ(rows[2].page_no, 4);
  // Drawn pages take the paper size; the page that would not parse is a placeholder that keeps its strokes.
  EXPECT_EQ(rows[0].strokes_sha, store_media(a, "rm"));
  // Storing the same bytes again gives the sha to compare with. The unreadable strokes must stay
  // reachable from the row, or the user's ink would be lost with the failed drawing.
  EXPECT_EQ(rows[2].strokes_sha, store_media(x, "rm"));
  EXPECT_EQ((std::tuple{rows[0].width, rows[0].height, rows[0].image_ext}), (std::tuple{200, 300, std::string("png")}));
  // Nothing could be read about the paper of the broken page, so its row has the 1404×1872 default
  // and not the 200×300 of its neighbours.
  EXPECT_EQ((std::tuple{rows[2].image_sha, rows[2].width, rows[2].height}),
            (std::tuple{std::string("pending-raster"), int64_t{1404}, int64_t{1872}}));
  EXPECT_EQ(count("SELECT page_count FROM documents WHERE id = 'd1'"), 3);
  // Page 1 on white, page 3 over PDF page 2.
  EXPECT_EQ(image(rows[0]).at(150, 250).g, 255) << "page 1 lies on white";
  testing::Rgba under = image(rows[1]).at(150, 250);
  EXPECT_NEAR(under.r, testing::page_colour(2).r, 3);
  EXPECT_NEAR(under.g, testing::page_colour(2).g, 3);
  EXPECT_TRUE(log.has("could not decode a reMarkable page doc=d1 page=4 error=")) << log.text();
  EXPECT_TRUE(log.has("some pages of this notebook have no raster doc=d1 unrendered=1 total=3"));
  // Page 4 also has no PDF page under it, but it was counted as unrendered above, so ink_only is 1
  // for page 1 alone.
  EXPECT_TRUE(log.has("some pages are ink without the document page under them doc=d1 ink_only=1 total=3"));
  EXPECT_TRUE(log.has("materialised pages from a .rmdoc bundle doc=d1 pages=3"));
}

// Checks the numbering by itself, without database or helper. A .content that is absent, lists
// nothing or does not parse is no error: numbering falls back to bundle order. In the last case
// "gone" uses up number 2 although it has no strokes, so q is 3 and the unlisted z and y continue
// with 4 and 5 in bundle order.
TEST_F(PageMaterial, BundleNumbering) {
  const std::string s = "strokes";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::pair<int64_t, std::string>> want;
  };
  const Case cases[] = {
      {"no .content: bundle order", {{"d/q.rm", s}, {"d/p.rm", s}}, {{1, "q"}, {2, "p"}}},
      {"a .content that lists no pages", {{"d.content", R"({"fileType":"notebook"})"}, {"d/q.rm", s}, {"d/p.rm", s}},
       {{1, "q"}, {2, "p"}}},
      {"unreadable .content", {{"d.content", "{"}, {"d/q.rm", s}, {"d/p.rm", s}}, {{1, "q"}, {2, "p"}}},
      {"content order, the unnamed after it",
       {{"d.content", R"({"pages":["p","gone","q"]})"}, {"d/z.rm", s}, {"d/q.rm", s}, {"d/y.rm", s}, {"d/p.rm", s}},
       {{1, "p"}, {3, "q"}, {4, "z"}, {5, "y"}}},
  };
  for (const Case& c : cases) {
    const std::string zip = make_zip(c.entries);
    auto bundle = RmBundle::open_bytes(as_bytes(zip));
    ASSERT_TRUE(bundle) << c.name << ": " << bundle.error().message();
    std::vector<std::pair<int64_t, std::string>> numbered;
    for (const auto& p : number_bundle_pages(*bundle)) numbered.emplace_back(p.page_no, p.entry.page_id);
    // Comparing vectors checks the order of the pages as well as their numbers.
    EXPECT_EQ(numbered, c.want) << c.name;
  }
}

// The three bundles go to the same document in turn. The first run writes two rows, and the last
// check needs both later failures to have left them alone.
TEST_F(PageMaterial, RmdocWithoutStrokes) {
  // Only a PDF: drawn as a document.
  give_media(make_zip({{"n.content", R"({"fileType":"pdf"})"}, {"n.pdf", coloured_pdf(2)}}), "rmdoc");
  auto made = materialise_pages(env(), "d1", enqueue());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, 2);
  EXPECT_EQ(pages()[1].strokes_sha, std::nullopt);

  give_media(make_zip({{"n.content", R"({"fileType":"notebook"})"}}), "rmdoc");
  auto none = materialise_pages(env(), "d1", enqueue());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "That notebook has no pages with ink on them.");

  // The text begins with the letters a zip begins with but has no archive behind them, so the
  // extension picks the bundle road and opening it fails.
  give_media("PK not really a zip", "rmdoc");
  auto corrupt = materialise_pages(env(), "d1", enqueue());
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().message().starts_with("that is not a readable .rmdoc bundle: ")) << corrupt.error().message();
  EXPECT_EQ(pages().size(), 2u) << "a failed road keeps the old rows";
}

TEST_F(PageMaterial, PdfPagesAndTheirFailures) {
  store::testing::LogCapture log("brindlemoor.ink=info");
  give_media(coloured_pdf(3), "pdf");
  // Page 2 cannot be drawn; the others are the real helper's.
  fs::path helper = helper_on_page("no-page-2", "pdf-page", 2,
                                   R"(echo '{"type":"error","page":2,"message":"cannot draw that page"}')");
  // An error line from the helper is an answer about that page, so the run goes on: page 2 becomes
  // a placeholder and page 3 is still drawn.
  auto made = materialise_pages(env(helper), "d1", enqueue());
  ASSERT_TRUE(made) << made.error().message();
  auto rows = pages();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].image_sha, "pending-raster");
  // The PDF pages are 200×300, yet drawn rows and the placeholder alike have the 1404×1872 canvas,
  // as there are no strokes here to set a paper size.
  for (const PageRecord& r : rows) EXPECT_EQ((std::pair{r.width, r.height}), (std::pair{int64_t{1404}, int64_t{1872}}));
  testing::Rgba third = image(rows[2]).at(700, 900);
  EXPECT_NEAR(third.r, testing::page_colour(3).r, 3);
  EXPECT_TRUE(log.has("could not draw a document page doc=d1 page=2 error=cannot draw that page")) << log.text();
  EXPECT_TRUE(log.has("materialised the pages of a document doc=d1 pages=3 undrawn=1"));

  // A helper that dies on page 2 said nothing about the page: the road ends
  // and writes nothing, so a later run draws it again.
  const auto kept = pages();
  // Signal target 0 means the whole process group of the script, so the helper has to run in a
  // group of its own; otherwise this test process would be killed too.
  fs::path dies = helper_on_page("dies-on-page-2", "pdf-page", 2, "kill -KILL 0");
  auto died = materialise_pages(env(dies), "d1", enqueue());
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().message(),
            "The helper program stopped while drawing page 2 of “Notebook” and gave no answer; the PDF may be "
            "damaged");
  // Whole rows are compared, so neither the images nor the page 2 placeholder of the first run may
  // change.
  EXPECT_EQ(pages(), kept);

  // A reported count of 0 still draws page 1.
  fs::path zero = helper_except("zero-pages", R"([ "$1" = pdf-text ])",
                                R"(echo '{"type":"pdf-text","pages":0,"lines":[]}'; exit 0)");
  // The stored PDF still has three pages, but the number of rows follows the count the helper
  // reports, raised from 0 to 1. This run replaces the three rows with one, which the size check
  // after the next failure relies on.
  made = materialise_pages(env(zero), "d1", enqueue());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, 1);

  // No readable page count fails the whole road and keeps the rows. A file
  // that is no PDF is named as the user knows it, never by the temporary
  // copy the helper read: the file it was seen as, else the note's title.
  give_media("%PDF-1.4 nothing else", "pdf");
  auto broken = materialise_pages(env(), "d1", enqueue());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "“Notebook” could not be read as a PDF");
  EXPECT_EQ(pages().size(), 1u);
  {
    // The block releases the database lock before materialise_pages needs the same database. Of
    // the two locations, the one with seen_at 2 supplies the name, cut down to its last path
    // component.
    auto lock = db_->lock();
    store::testing::run_sql(*lock,
                            "INSERT INTO document_locations(path, doc_id, source_id, seen_at) VALUES "
                            "('/home/u/Old/first.pdf', 'd1', 'rm', 1), ('/home/u/Papers/source2e.pdf', 'd1', 'rm', 2)");
  }
  broken = materialise_pages(env(), "d1", enqueue());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "“source2e.pdf” could not be read as a PDF");

  // Whatever else keeps the page count from being read names that file and
  // what went wrong with it, never the temporary copy.
  const std::string no_kids = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n"
                              "<< /Type /Pages /Kids [] /Count {} >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  struct Case {
    std::string pdf;
    fs::path helper;
    std::string message;
  };
  // The first two files have an empty page list and differ in the count they claim: 0 means no
  // pages, while 3 promises pages that cannot be loaded. In the third the PDF is good and the
  // helper dies while reading, before any drawing starts. The location rows stay in place, so all
  // three messages name source2e.pdf.
  const Case cases[] = {
      {fmt::format(fmt::runtime(no_kids), 0), testing::kRealHelper,
       "“source2e.pdf” has no pages to convert: the list of pages in the PDF is empty or damaged"},
      {fmt::format(fmt::runtime(no_kids), 3), testing::kRealHelper,
       "The first page of “source2e.pdf” would not load: the PDF is damaged"},
      {coloured_pdf(2), helper_except("dies-reading", R"([ "$1" = pdf-text ])", "kill -KILL $$"),
       "The helper program stopped while reading page 1 of “source2e.pdf” and gave no answer; the PDF may be "
       "damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    give_media(c.pdf, "pdf");
    broken = materialise_pages(env(c.helper), "d1", enqueue());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), c.message);
  }
}

TEST_F(PageMaterial, CloudNotebooks) {
  store::testing::LogCapture log("brindlemoor.ink=warn");
  const std::string pdf_sha = store_media(coloured_pdf(3, 1404, 1872), "pdf");
  const std::string strokes_sha = store_media(testing::scribble_file(), "rm");
  // Stores a manifest as d1's media with pages numbered from 1, so strokes[i] belongs to page i +
  // 1. A page without strokes gets size 0.
  auto manifest = [&](std::vector<std::optional<std::string>> strokes, std::optional<std::string> pdf) {
    tablets::NotebookManifest m;
    m.document_id = "doc";
    m.source_hash = "h";
    for (size_t i = 0; i < strokes.size(); ++i)
      m.pages.push_back({static_cast<int64_t>(i) + 1, "p" + std::to_string(i), strokes[i], strokes[i] ? 10 : 0, {}});
    m.page_count = static_cast<int64_t>(m.pages.size());
    m.pdf_sha = std::move(pdf);
    auto bytes = tablets::write_notebook_manifest(m);
    EXPECT_TRUE(bytes);
    return give_media(*bytes, "rmmanifest");
  };
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> strokes;
    std::optional<std::string> pdf;
    std::vector<int64_t> page_nos;
    std::vector<bool> drawn;
  };
  const std::string missing(64, 'e');  // a stroke file that is not in the store
  // When some page names strokes, pages without them get no row; when none does, all pages are
  // made, from the PDF if there is one and as placeholders if not. In the third case page 3 names
  // strokes that are not stored, yet it has an image and keeps that sha. A PDF that is not stored
  // costs the background, not the page.
  const Case cases[] = {
      {"no strokes anywhere: every PDF page", {std::nullopt, std::nullopt, std::nullopt}, pdf_sha, {1, 2, 3}, {true, true, true}},
      {"no strokes and no PDF", {std::nullopt, std::nullopt}, std::nullopt, {1, 2}, {false, false}},
      {"only the pages with strokes", {std::nullopt, strokes_sha, missing}, pdf_sha, {2, 3}, {true, true}},
      {"a PDF named but not stored", {strokes_sha}, std::string(64, 'f'), {1}, {true}},
  };
  for (const Case& c : cases) {
    manifest(c.strokes, c.pdf);
    auto made = materialise_pages(env(), "d1", enqueue());
    ASSERT_TRUE(made) << c.name << ": " << made.error().message();
    auto rows = pages();
    ASSERT_EQ(rows.size(), c.page_nos.size()) << c.name;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].page_no, c.page_nos[i]) << c.name;
      EXPECT_EQ(rows[i].image_sha != "pending-raster", c.drawn[i]) << c.name << " page " << rows[i].page_no;
      EXPECT_EQ((std::pair{rows[i].width, rows[i].height}), (std::pair{int64_t{1404}, int64_t{1872}})) << c.name;
      // Rows may skip pages, so the expected strokes are looked up by page number and not by row
      // index: in the third case row 0 is page 2 and matches strokes[1].
      EXPECT_EQ(rows[i].strokes_sha, c.strokes[static_cast<size_t>(rows[i].page_no - 1)]) << c.name;
    }
  }
  EXPECT_TRUE(log.has("the document under the ink is not in the store doc=d1")) << log.text();

  // An index that parses but lists nothing and an index that does not parse are separate failures
  // with separate messages.
  manifest({}, std::nullopt);
  auto empty = materialise_pages(env(), "d1", enqueue());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "That note has no pages — its index lists none.");
  give_media("{\"version\":", "rmmanifest");
  auto unreadable = materialise_pages(env(), "d1", enqueue());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("that note's index could not be read: "))
      << unreadable.error().message();
}

TEST_F(PageMaterial, NoPagesAndCancellation) {
  // No media, or an extension no road takes (case matters).
  auto none = materialise_pages(env(), "d1", enqueue());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  // The bytes are a real PDF each time, so the stored extension alone decides. An extension
  // without a road is a success with 0 pages, not an error.
  for (const char* ext : {"epub", "PDF", "m4a"}) {
    give_media(coloured_pdf(1), ext);
    auto made = materialise_pages(env(), "d1", enqueue());
    ASSERT_TRUE(made) << ext;
    EXPECT_EQ(*made, 0) << ext;
  }
  give_media(coloured_pdf(1), "pdf");
  const std::string job = enqueue();
  {
    auto lock = db_->lock();
    // The job is cancelled after queuing and before the run, while the PDF itself is fine. The
    // runs above wrote no rows, so an empty table at the end shows that the cancelled run wrote
    // none either.
    ASSERT_TRUE(jobs::cancel_job_row(*lock, job));
  }
  auto cancelled = materialise_pages(env(), "d1", job);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(pages().empty());
}

TEST_F(PageMaterial, PdfStagedForPrintedText) {
  // Reads the document afresh at each call, because give_media changes its media, and releases the
  // lock on return, before staging begins.
  auto doc = [&]() {
    auto lock = db_->lock();
    return *store::get_document(*lock, "d1");
  };
  const std::string pdf = coloured_pdf(1);
  give_media(make_zip({{"n.content", R"({"redirectionPageMap":[2,-1]})"}, {"n/a.rm", "x"}, {"n.pdf", pdf}}), "rmdoc");
  {
    // The staged file lives as long as the returned object. The block ends that life, so the check
    // after it can demand an empty private directory. The map is passed on as the .content has it,
    // -1 included.
    auto staged = stage_pdf_for_page_text(media_, doc());
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->file.path().filename(), "brindlemoor-under-text-d1.pdf");
    EXPECT_EQ(store::testing::read_file(staged->file.path()), pdf);
    EXPECT_EQ(staged->redirection_map, (std::vector<int64_t>{2, -1}));
    EXPECT_TRUE(staged->under_ink);
  }
  EXPECT_EQ(testing::private_temp_files(), std::vector<std::string>{});

  tablets::NotebookManifest m;
  m.pages.push_back({1, "p", std::nullopt, 0, {}});
  m.pdf_sha = store_media(pdf, "pdf");
  give_media(*tablets::write_notebook_manifest(m), "rmmanifest");
  auto cloud = stage_pdf_for_page_text(media_, doc());
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->redirection_map, std::nullopt);
  EXPECT_TRUE(cloud->under_ink);
  // cloud stays in scope to the end of the test, so its file is dropped by hand; left alone, it
  // would show up in the later check for leftover files.
  cloud.reset();

  m.pdf_sha = std::string(64, 'f');  // not stored
  give_media(*tablets::write_notebook_manifest(m), "rmmanifest");
  // A PDF that is named but not stored gives an empty result, the same as a bundle with no PDF in
  // it.
  EXPECT_FALSE(stage_pdf_for_page_text(media_, doc()));
  give_media(make_zip({{"n/a.rm", "x"}}), "rmdoc");
  EXPECT_FALSE(stage_pdf_for_page_text(media_, doc()));
  // An imported PDF is staged as itself, with no ink over its pages.
  give_media(pdf, "pdf");
  {
    auto own = stage_pdf_for_page_text(media_, doc());
    ASSERT_TRUE(own);
    EXPECT_EQ(store::testing::read_file(own->file.path()), pdf);
    EXPECT_EQ(own->redirection_map, std::nullopt);
    EXPECT_FALSE(own->under_ink);
  }
  EXPECT_EQ(testing::private_temp_files(), std::vector<std::string>{});
  give_media("%PDF-1.4 gone", "pdf");
  // Removes the stored file while the document row still names its sha; staging then gives
  // nothing.
  fs::remove(*store::media_path(media_, doc().media_sha.value(), "pdf"));
  EXPECT_FALSE(stage_pdf_for_page_text(media_, doc()));
}

}  // namespace
}  // namespace bm::ink
