// reMarkable cloud fetch against the https fake: pages, templates, PDF and
// EPUB stored with the manifest last; page order from the index; a note gone
// from the cloud; a stalled page; a cancel between pages; the body caps.
#include "sources/remarkable/remarkable_fetch.h"

#include <gtest/gtest.h>

#include "sources/remarkable/remarkable_adapter.h"
#include "store/media_store.h"
#include "store/secret_store_memory.h"
#include "tablets/notebook_manifest.h"
#include "tests/sources/remarkable/remarkable_fake.h"
#include "tests/store/store_test_util.h"

namespace bm::ingest {
namespace {

using testing::FakeRemarkableCloud;
namespace fs = std::filesystem;

// Each test gets its own fixture, so the fake cloud, the temporary store and the secrets start
// fresh. Two fetches inside one test share all three, which lets a test compare a first run with a
// second.
class RemarkableFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store::store_secret(*secrets_, store::Vendor::Remarkable, "device-token"));
  }
  // Builds a new adapter for the call and asks under the title "Sketches", whatever the cloud's
  // metadata says. Error texts that quote a title therefore show the one from the request.
  Result<FetchedMedia> fetch(const std::string& id, RemarkableLimits limits = {},
                             std::function<void(const SyncProgress&, CancelFlag&)> on_progress = {}) {
    RemarkableCloudAdapter a(secrets_, cloud_.addresses(), limits);
    // A new flag for each call keeps a cancel in one fetch from stopping the next. The progress
    // callback is set afterwards because it needs this context's own flag.
    SyncContext ctx{source_, tmp_.path(), std::make_shared<CancelFlag>(false), {}};
    // Records the label, or an empty string when a report has none, before the test's hook runs.
    // The flag is captured as a shared pointer, so the hook cancels the very fetch that is
    // reporting.
    ctx.progress = [this, flag = ctx.cancel, on_progress](const SyncProgress& p) {
      progress_.push_back(p.label.value_or(""));
      if (on_progress) on_progress(p, *flag);
    };
    return a.fetch(ctx, FetchRequest{"doc-row", id, "Sketches", store::Modality::Ink});
  }
  // Reads the manifest back from the store by hash and extension, so tests see what was written.
  // It uses EXPECT because gtest's ASSERT macros need a function returning void; a manifest that
  // does not parse comes back empty.
  tablets::NotebookManifest manifest(const FetchedMedia& m) {
    auto bytes = store::read_media(tmp_.path(), m.sha, m.ext);
    EXPECT_TRUE(bytes);
    auto parsed = tablets::parse_notebook_manifest(std::span<const uint8_t>(*bytes));
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed.value_or(tablets::NotebookManifest{});
  }
  // Counts files at any depth below the store's folder. Pass `ext` without its dot, which is added
  // here to match what extension() returns.
  size_t stored_with(const std::string& ext) {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
      if (e.path().extension() == "." + ext) ++n;
    return n;
  }

  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  FakeRemarkableCloud cloud_;
  store::testing::TempDir tmp_;
  store::Source source_ = testing::paired_source();
  std::vector<std::string> progress_;
};

TEST_F(RemarkableFetchTest, StoresPagesDocumentsAndTheManifestLast) {
  // The two pages differ in length and content, so a swapped hash or size would show. Page p2 is
  // named in the content but has no .rm file.
  const std::string page1(300, '1'), page3(500, '3'), pdf = "%PDF-1.4 under the ink", epub = "PK epub";
  std::string doc = cloud_.put_document(
      "n1", FakeRemarkableCloud::metadata("Sketches"),
      Json{{"fileType", "pdf"}, {"cPages", {{"pages", {{{"id", "p1"}}, {{"id", "p2"}}, {{"id", "p3"}}}}}}},
      {{"/p1.rm", page1}, {"/p3.rm", page3}, {".pdf", pdf}, {".epub", epub}, {".pagedata", "Blank\n  \n"}});
  // The wanted note is listed second, so the fetch has to find it by id and not by position.
  cloud_.set_library({{"other", cloud_.put_document("other", FakeRemarkableCloud::metadata("x"), std::nullopt)},
                      {"n1", doc}});
  auto got = fetch("n1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ext, "rmmanifest");
  ASSERT_EQ(got->processed_by.size(), 1u);
  EXPECT_EQ(got->processed_by[0].vendor, "remarkable");
  EXPECT_EQ(got->processed_by[0].purpose, "strokes");
  EXPECT_EQ(got->processed_by[0].payload, "sync");
  EXPECT_GT(got->processed_by[0].at, 0);
  EXPECT_FALSE(got->duration_ms);

  tablets::NotebookManifest m = manifest(*got);
  EXPECT_EQ(m.document_id, "n1");
  EXPECT_EQ(m.source_hash, doc);
  EXPECT_EQ(m.file_type, "pdf");
  EXPECT_EQ(m.page_count, 3);
  EXPECT_TRUE(m.page_order_known);
  ASSERT_EQ(m.pages.size(), 3u);
  EXPECT_EQ(m.pages[0], (tablets::ManifestPage{1, "p1", sha256_hex(page1), 300, "Blank"}));
  // A page without a stroke file keeps its place, with no hash and a size of 0. Dropping it would
  // renumber the pages after it.
  EXPECT_EQ(m.pages[1], (tablets::ManifestPage{2, "p2", std::nullopt, 0, ""}));
  EXPECT_EQ(m.pages[2], (tablets::ManifestPage{3, "p3", sha256_hex(page3), 500, std::nullopt}));
  EXPECT_EQ(m.pdf_sha, sha256_hex(pdf));
  EXPECT_EQ(m.epub_sha, sha256_hex(epub));
  auto manifest_bytes = store::read_media(tmp_.path(), got->sha, got->ext);
  // The size covers all that was stored: 300 + 500 + 22 + 7 = 829 bytes, plus the manifest itself.
  // The template list is not counted.
  EXPECT_EQ(got->byte_size, static_cast<int64_t>(300 + 500 + pdf.size() + epub.size() + manifest_bytes->size()));
  EXPECT_EQ(store::read_media(tmp_.path(), sha256_hex(page3), "rm")->size(), 500u);
  // Page 2 is reported although it has no file to download, so the count still reaches the total.
  // The PDF and EPUB add no reports.
  EXPECT_EQ(progress_, (std::vector<std::string>{"Fetched page 1 of 3.", "Fetched page 2 of 3.", "Fetched page 3 of 3."}));
  // The page files, templates and documents bypass the cache: fetched again, read again.
  int page_reads = cloud_.blob_reads(sha256_hex(page1));
  ASSERT_TRUE(fetch("n1"));
  EXPECT_EQ(cloud_.blob_reads(sha256_hex(page1)), page_reads + 1);
}

TEST_F(RemarkableFetchTest, PageOrderFromTheIndexWithoutContent) {
  // Only b.rm and a.rm sit directly under the note with a name before the extension. The nested
  // file, the one without an id and the one under another note must not become pages.
  std::string doc = cloud_.put_index({{"n2.metadata", FakeRemarkableCloud::metadata("N").dump()},
                                      {"n2/b.rm", "bbb"},
                                      {"n2/a.rm", "aa"},
                                      {"n2/sub/c.rm", "nested"},
                                      {"n2/.rm", "no id"},
                                      {"other/d.rm", "elsewhere"}});
  cloud_.set_library({{"n2", doc}});
  auto got = fetch("n2");
  ASSERT_TRUE(got) << got.error().message();
  tablets::NotebookManifest m = manifest(*got);
  // The index order b, a is kept and not sorted, but it is marked as unknown because no .content
  // confirmed it.
  EXPECT_FALSE(m.page_order_known);
  EXPECT_FALSE(m.file_type);
  ASSERT_EQ(m.pages.size(), 2u);
  EXPECT_EQ(m.pages[0].page_id, "b");
  EXPECT_EQ(m.pages[1].page_id, "a");
  EXPECT_FALSE(m.pdf_sha);

  // No pages at all: an empty, known order.
  cloud_.set_library({{"n3", cloud_.put_document("n3", FakeRemarkableCloud::metadata("E"), Json::object())}});
  auto empty = fetch("n3");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(manifest(*empty).page_order_known);
  EXPECT_EQ(manifest(*empty).page_count, 0);
}

TEST_F(RemarkableFetchTest, NoteGoneFromTheCloud) {
  cloud_.set_library({{"other", cloud_.put_document("other", FakeRemarkableCloud::metadata("x"), std::nullopt)}});
  auto got = fetch("n1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "“Sketches” is not on the reMarkable any more.");
  // A root without a hash means an empty account, which has to read the same as a note missing
  // from the list.
  cloud_.set_root(Json{{"schemaVersion", 3}});
  EXPECT_EQ(fetch("n1").error().message(), "“Sketches” is not on the reMarkable any more.");
}

TEST_F(RemarkableFetchTest, StalledPageFailsWithItsPosition) {
  std::string slow(100, 's');
  std::string doc = cloud_.put_document("n1", FakeRemarkableCloud::metadata("S"),
                                        Json{{"cPages", {{"pages", {{{"id", "p1"}}, {{"id", "p2"}}}}}}},
                                        {{"/p1.rm", "fast"}, {"/p2.rm", slow}});
  cloud_.set_library({{"n1", doc}});
  // The fake holds page 2 back for 1500 ms while the limit below is 400 ms, so the time limit ends
  // the read well before the body would arrive. Page 1 is not held back, hence "Page 2" in the
  // message.
  cloud_.stall(sha256_hex(slow), std::chrono::milliseconds(1500));
  RemarkableLimits limits;
  limits.page_time = std::chrono::milliseconds(400);
  auto got = fetch("n1", limits);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "Page 2 of this note stopped downloading. The connection may have dropped; syncing again picks up where it "
            "left off.");
  EXPECT_EQ(stored_with("rmmanifest"), 0u);
}

TEST_F(RemarkableFetchTest, CancelBetweenPagesWritesNoManifest) {
  std::string doc = cloud_.put_document("n1", FakeRemarkableCloud::metadata("C"),
                                        Json{{"cPages", {{"pages", {{{"id", "p1"}}, {{"id", "p2"}}}}}}},
                                        {{"/p1.rm", "one"}, {"/p2.rm", "two"}, {".pdf", "%PDF"}});
  cloud_.set_library({{"n1", doc}});
  // The hook cancels on the first report, which comes after page 1 is stored. So one .rm file
  // exists, while page 2, the PDF and the manifest are not written.
  auto got = fetch("n1", {}, [](const SyncProgress&, CancelFlag& flag) { flag.store(true); });
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Cancelled));
  EXPECT_EQ(progress_.size(), 1u);
  EXPECT_EQ(stored_with("rm"), 1u);
  EXPECT_EQ(stored_with("pdf"), 0u);
  EXPECT_EQ(stored_with("rmmanifest"), 0u);
}

TEST_F(RemarkableFetchTest, BodiesOverTheirCaps) {
  std::string big_page(2048, 'p'), big_pdf(4096, 'd');
  cloud_.set_library({{"n1", cloud_.put_document("n1", FakeRemarkableCloud::metadata("B"), std::nullopt,
                                                 {{"/p1.rm", big_page}})},
                      {"n2", cloud_.put_document("n2", FakeRemarkableCloud::metadata("D"), std::nullopt,
                                                 {{".pdf", big_pdf}})}});
  // Each cap is one byte below its body: 2047 against 2048 for the page, 4095 against 4096 for the
  // PDF. The two limits are separate, and such small caps appear in the messages as 0.1 MB, not
  // 0.0.
  RemarkableLimits limits;
  limits.body_bytes = 2047;
  limits.document_bytes = 4095;
  auto page = fetch("n1", limits);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(),
            "reMarkable sent more than 0.1 MB for a page of this note, so Brindlemoor stopped reading it.");
  auto pdf = fetch("n2", limits);
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().message(),
            "reMarkable sent more than 0.1 MB for this note's source document, so Brindlemoor stopped reading it.");
  EXPECT_EQ(stored_with("rmmanifest"), 0u);
  // The bodies went to disk as they came: nothing of them is left behind.
  EXPECT_EQ(stored_with("pdf"), 0u);
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".incoming-")) << e.path();
}

}  // namespace
}  // namespace bm::ingest
