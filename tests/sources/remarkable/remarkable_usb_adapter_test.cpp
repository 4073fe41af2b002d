// The USB source against Debian's sshd as the tablet (its home named with a
// quote, a dollar sign, backquotes and blanks) on a real archive: the
// listing and cursor rules, a library of 250 notes over three syncs, items
// skipped with a warning or quietly, the bundle a fetch builds (over SFTP and
// over "cat", byte for byte the same, its staging folder gone on every road
// out), a tablet that goes away mid-fetch (the fetch fails, and the next sync
// takes the note again whole), a listing cut short and an SFTP server that
// ends mid-fetch (each named), no connection left open after any sync or
// fetch, pages the tablet does not have, cancels that reach a fetch or sync
// at any wait, and the refusals.
#include "sources/remarkable/remarkable_usb_adapter.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/private_temp.h"
#include "ingest/ingest_job.h"
#include "ingest/source_registry.h"
#include "jobs/queue.h"
#include "store/documents.h"
#include "store/media_store.h"
#include "store/secrets.h"
#include "tests/fakes/freezable_proxy.h"
#include "tests/fakes/held_connections.h"
#include "tests/fakes/silent_port.h"
#include "tests/sources/remarkable/bundle_entries.h"
#include "tests/sources/remarkable/tablet_fixture.h"

namespace bm::ingest {
namespace {

using bm::testing::held_tcp_connections;
using bm::testing::TabletSshd;
using testing::bundle_entries;
using testing::BundleEntry;
using testing::TabletTest;

TEST(MetadataListing, KeepsNamedRecordsWithValidIdsAndText) {
  std::string out =
      "\x1e" "a1.metadata\n {\"x\":1} \n"
      "\x1e" " b-2_c.d.metadata \r\n{}\n"
      "\x1e" ".hidden.metadata\n{}\n"
      "\x1e" "a..b.metadata\n{}\n"
      "\x1e" "a b.metadata\n{}\n"
      "\x1e" "blank.metadata\n  \n\t\n"
      "\x1e" "noline.metadata"
      "\x1e" "x.content\n{}\n"
      "\x1e" ".metadata\n{}\n"
      "\x1e" + std::string(128, 'i') + ".metadata\n{}\n"
      "\x1e" + std::string(129, 'j') + ".metadata\n{}\n"
      "\x1e" "bad\xff.metadata\n{}\n"
      // The script's mark for a name with control characters, and such a
      // name should one come through all the same.
      "\x1e" "\n"
      "\x1e" "e\x01vil.metadata\n{}\n";
  auto listed = parse_metadata_listing(out);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"a1", "{\"x\":1}"}, {"b-2_c.d", "{}"}, {std::string(128, 'i'), "{}"}};
  EXPECT_EQ(listed.records, expected);
  EXPECT_EQ(listed.control_names, 2u);
}

TEST(TabletCursorText, ReadsNumberAndIdOrNothing) {
  struct Case {
    const char* text;
    std::optional<TabletCursor> cursor;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"1700:abc", TabletCursor{1700, "abc"}},
           {"  +5 : x:y ", TabletCursor{5, "x:y"}},
           {"-9223372036854775808:z", TabletCursor{INT64_MIN, "z"}},
           {"42", TabletCursor{42, ""}},
           {"", std::nullopt},
           {"   ", std::nullopt},
           {"abc:1", std::nullopt},
           {"-:1", std::nullopt},
           {"9223372036854775808:z", std::nullopt},
           {"1.5:z", std::nullopt},
       }) {
    EXPECT_EQ(parse_tablet_cursor(c.text), c.cursor) << "'" << c.text << "'";
  }
}

// Where a fetch that did not bring a document puts the place back: just
// before the document when the place is at or past it, else nowhere.
TEST(TabletCursorText, AFailedFetchPutsThePlaceBackBeforeItsDocument) {
  RemarkableUsbAdapter adapter(std::make_shared<store::MemorySecretStore>());
  struct Case {
    std::optional<std::string> cursor;
    std::string id;
    std::optional<std::string> back;
  };
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, "doc", std::nullopt},
           {"junk:doc", "doc", std::nullopt},
           {"40:zzz", "doc", std::nullopt},
           {"50:dob", "doc", std::nullopt},
           {"50:doc", "doc", "50:do"},
           {"50:doc-later", "doc", "50:do"},
           {"90:a", "doc", "50:do"},
           {"50:x", "x", "50:"},
       }) {
    store::Document doc;
    doc.external_id = c.id;
    doc.captured_at = 50;
    auto back = adapter.cursor_to_list_again(c.cursor, doc);
    EXPECT_EQ(back, c.back) << c.cursor.value_or("<none>") << " " << c.id;
    if (back) {
      auto at = parse_tablet_cursor(*back);
      ASSERT_TRUE(at);
      EXPECT_TRUE(at->last_modified < 50 || (at->last_modified == 50 && at->id < c.id)) << "listed again";
    }
  }
}

std::string doc_metadata(int64_t last_modified, const std::string& name, const std::string& extra = "") {
  return fmt::format(R"({{"type":"DocumentType","lastModified":"{}","parent":"","visibleName":"{}"{}}})",
                     last_modified, name, extra);
}

class RemarkableUsbAdapterTest : public TabletTest {
 protected:
  void SetUp() override {
    TabletTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(connect());
  }
  Result<SyncBatch> sync(std::optional<std::string> cursor) { return adapter().sync(context(), cursor); }
  Result<FetchedMedia> fetch(const std::string& id, const std::string& title = "Notes") {
    return adapter().fetch(context(), FetchRequest{"doc", id, title, store::Modality::Ink});
  }
  // A notebook of pages "p1" to "p{pages}", each holding "strokes of page {n}".
  void paged_notebook(const std::string& id, const std::string& title, int pages) {
    metadata(id, doc_metadata(10, title));
    Json listed = Json::array();
    for (int n = 1; n <= pages; ++n) {
      listed.push_back(Json{{"id", fmt::format("p{}", n)}});
      document_file(fmt::format("{}/p{}.rm", id, n), fmt::format("strokes of page {}", n));
    }
    document_file(id + ".content", Json{{"fileType", "notebook"}, {"cPages", {{"pages", listed}}}}.dump());
  }
  // The notebook "4f2a-big" whose pages of 2 MiB each have these ids.
  std::string big_notebook(const std::vector<std::string>& pages) {
    const std::string id = "4f2a-big";
    metadata(id, doc_metadata(10, "Big"));
    Json listed = Json::array();
    for (const auto& page : pages) {
      listed.push_back(Json{{"id", page}});
      document_file(fmt::format("{}/{}.rm", id, page), std::string(2u << 20, 's'));
    }
    document_file(id + ".content", Json{{"fileType", "notebook"}, {"cPages", {{"pages", listed}}}}.dump());
    return id;
  }
  // The tablet (with SFTP or without) behind a proxy the adapter goes
  // through, which goes silent past the log-in and the first 2 MiB page, in
  // the middle of the second.
  std::unique_ptr<bm::testing::FreezableProxy> silent_mid_second_page(bool sftp) {
    sshd_->set_sftp(sftp);
    sshd_->start();
    auto proxy = std::make_unique<bm::testing::FreezableProxy>(sshd_->port(), (3u << 20) + 777);
    env_.place.port = proxy->port();
    return proxy;
  }
  // The staging folders of fetches (each removed on every road out) still
  // in the process's private temporary folder.
  static size_t staging_left() {
    auto dir = private_temp_dir();
    if (!dir) return 0;
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(*dir))
      if (e.path().filename().string().starts_with("rmdoc-")) ++n;
    return n;
  }
  std::string media_bytes(const FetchedMedia& m) {
    auto path = store::media_path(media_, m.sha, m.ext);
    return path ? TabletSshd::read_file(*path) : "<no path>";
  }
};

TEST_F(RemarkableUsbAdapterTest, ALibraryOf250ComesInAsHundredHundredFifty) {
  for (int i = 0; i < 250; ++i) {
    // Items 99 and 100 (counted from 0) share a time: their ids order them.
    int64_t t = 1'700'000'000'000 + (i == 100 ? 99 : i);
    metadata(fmt::format("doc-{:03}", i), doc_metadata(t, fmt::format("Note {}", i)));
  }
  std::optional<std::string> cursor;
  std::vector<std::string> seen;
  for (auto [count, total, more] : {std::tuple{100, 250, true}, {100, 150, true}, {50, 50, false}}) {
    progress_.clear();
    auto batch = sync(cursor);
    ASSERT_TRUE(batch) << batch.error().message();
    ASSERT_EQ(batch->items.size(), static_cast<size_t>(count));
    EXPECT_EQ(batch->more, more);
    EXPECT_EQ(batch->total, total);
    for (const auto& item : batch->items) seen.push_back(item.external_id);
    const RemoteItem& last = batch->items.back();
    EXPECT_EQ(batch->next_cursor, fmt::format("{}:{}", last.captured_at, last.external_id));
    ASSERT_EQ(progress_.size(), 1u);
    EXPECT_EQ(progress_[0].label, fmt::format("Found {} of {} notes.", count, total));
    EXPECT_EQ(progress_[0].done, count);
    EXPECT_EQ(progress_[0].total, total);
    EXPECT_EQ(progress_[0].unit, "notes");
    cursor = batch->next_cursor;
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 250; ++i) expected.push_back(fmt::format("doc-{:03}", i));
  EXPECT_EQ(seen, expected) << "oldest first, each once, ties by id";
  EXPECT_EQ(seen[99], "doc-099");

  progress_.clear();
  auto none = sync(cursor);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->items.empty());
  EXPECT_EQ(none->next_cursor, cursor);
  EXPECT_EQ(progress_.at(0).label, "Found 0 of 0 notes.");

  // A cursor that cannot be read lists everything again.
  auto again = sync(std::string("later:doc-001"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->total, 250);
}

TEST_F(RemarkableUsbAdapterTest, SyncListsOnlyDocumentsItCanPlace) {
  metadata("num", R"({"type":"DocumentType","lastModified":1700,"visibleName":"  Trimmed  "})");
  metadata("str", R"({"type":"DocumentType","lastModified":" +1700 ","visibleName":7})");
  metadata("frac", R"({"type":"DocumentType","lastModified":1701.9,"parent":"folder-1"})");
  metadata("huge", R"({"type":"DocumentType","lastModified":9223372036854775808})");
  // Skipped with a warning: these never move the cursor.
  metadata("template", R"({"type":"TemplateType","lastModified":"1"})");
  metadata("untyped", R"({"lastModified":"1"})");
  metadata("no-time", R"({"type":"DocumentType","lastModified":"soon"})");
  metadata("sign-only", R"({"type":"DocumentType","lastModified":"-"})");
  metadata("not-json", R"({"type":)");
  // Skipped quietly.
  metadata("folder", R"({"type":"CollectionType","lastModified":"5"})");
  metadata("deleted", R"({"type":"DocumentType","lastModified":"5","deleted":true})");
  metadata("trashed", R"({"type":"DocumentType","lastModified":"5","parent":"trash"})");
  metadata(".hidden", doc_metadata(5, "hidden"));
  metadata("two..dots", doc_metadata(5, "dots"));
  metadata("a blank", doc_metadata(5, "blank"));
  metadata("empty", "  \n ");

  auto batch = sync(std::nullopt);
  ASSERT_TRUE(batch) << batch.error().message();
  std::vector<std::tuple<std::string, std::string, int64_t>> got;
  for (const auto& i : batch->items) {
    got.emplace_back(i.external_id, i.title, i.captured_at);
    EXPECT_EQ(i.modality, store::Modality::Ink);
    EXPECT_FALSE(i.media);
  }
  std::vector<std::tuple<std::string, std::string, int64_t>> expected = {
      {"num", "Trimmed", 1700},
      {"str", "Untitled", 1700},
      {"frac", "Untitled", 1701},
      {"huge", "Untitled", INT64_MAX},
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(batch->next_cursor, fmt::format("{}:huge", INT64_MAX));
}

TEST_F(RemarkableUsbAdapterTest, NamesAndFilesThatWouldFrameARecordOfTheirOwnListNoNote) {
  store::testing::LogCapture log("brindlemoor.ingest=warn");
  metadata("real", doc_metadata(10, "Real"));
  // A record separator and a line break in a name, then a whole record.
  document_file("x\x1e" "evil.metadata\n" + doc_metadata(9, "EVIL") + "\x1e" "y.metadata", "{}");
  // A record separator inside a file's text.
  metadata("carrier", doc_metadata(11, "Carrier") + "\n\x1e" "ghost.metadata\n" + doc_metadata(12, "GHOST"));

  auto batch = sync(std::nullopt);
  ASSERT_TRUE(batch) << batch.error().message();
  std::vector<std::string> titles;
  for (const auto& i : batch->items) titles.push_back(i.external_id + ":" + i.title);
  // The carrier's text is no longer JSON once the separator is gone: it is
  // skipped with its own warning, and the ghost never appears.
  EXPECT_EQ(titles, std::vector<std::string>{"real:Real"});
  EXPECT_NE(log.text().find("skipping a reMarkable item error=reMarkable listed a file name with control "
                            "characters; that note was skipped."),
            std::string::npos)
      << log.text();
}

TEST_F(RemarkableUsbAdapterTest, AMissingDocumentFolderIsNamed) {
  std::filesystem::remove_all(sshd_->documents());
  auto batch = sync(std::nullopt);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(),
            "This reMarkable has no document folder where one is expected. It may be running firmware this has "
            "not seen.");
}

TEST_F(RemarkableUsbAdapterTest, FetchBuildsTheSameBundleOverSftpAndOverCat) {
  const std::string id = "9f1c-pdf";
  std::string meta = doc_metadata(10, "Plan");
  std::string content = R"({"fileType":"pdf","cPages":{"pages":[{"id":"p1"},{"id":"p2"},{"id":"p3"}]}})";
  metadata(id, meta);
  document_file(id + ".content", content);
  document_file(id + ".pagedata", "Blank\nBlank\nBlank\n");
  document_file(id + "/p1.rm", "strokes one");
  document_file(id + "/p3.rm", std::string("strokes\0three", 13));
  document_file(id + ".pdf", "%PDF-1.4 fake");

  auto over_sftp = fetch(id, "Plan");
  ASSERT_TRUE(over_sftp) << over_sftp.error().message();
  EXPECT_EQ(over_sftp->ext, "rmdoc");
  EXPECT_TRUE(over_sftp->processed_by.empty());
  std::string bundle = media_bytes(*over_sftp);
  EXPECT_EQ(static_cast<int64_t>(bundle.size()), over_sftp->byte_size);
  std::vector<BundleEntry> expected = {
      {id + ".metadata", meta, true},         {id + ".content", content, true},
      {id + ".pagedata", "Blank\nBlank\nBlank\n", true}, {id + "/p1.rm", "strokes one", true},
      {id + "/p3.rm", std::string("strokes\0three", 13), true}, {id + ".pdf", "%PDF-1.4 fake", true},
  };
  EXPECT_EQ(bundle_entries(bundle), expected);
  ASSERT_GE(progress_.size(), 4u);
  EXPECT_EQ(progress_[2].label, "Reading page 3 of 3.");
  EXPECT_EQ(progress_[2].unit, "pages");
  int64_t total = static_cast<int64_t>(meta.size() + content.size() + 18 + 11 + 13 + 13);
  EXPECT_EQ(progress_[3].label, "“Plan” came across.");
  EXPECT_EQ(progress_[3].done, total);
  EXPECT_EQ(progress_[3].total, total);

  sshd_->set_sftp(false);
  sshd_->start();
  auto over_cat = fetch(id, "Plan");
  ASSERT_TRUE(over_cat) << over_cat.error().message();
  EXPECT_EQ(over_cat->sha, over_sftp->sha) << "the same bytes, so the same bundle";

  // The document under the ink is optional.
  std::filesystem::remove(sshd_->documents() / (id + ".pdf"));
  auto without_pdf = fetch(id, "Plan");
  ASSERT_TRUE(without_pdf) << without_pdf.error().message();
  expected.pop_back();
  EXPECT_EQ(bundle_entries(media_bytes(*without_pdf)), expected);
  EXPECT_EQ(staging_left(), 0u);
}

// Each sync and fetch opens one connection and lets it go: after connecting
// and two syncs of 20 notebooks with their fetches, this process holds no
// connection to the tablet and the tablet serves no session; while a fetch
// reads, the connection it uses is the only one.
TEST_F(RemarkableUsbAdapterTest, SyncsAndFetchesLeaveNoConnectionOpen) {
  for (int i = 0; i < 20; ++i) {
    const std::string id = fmt::format("n{:02}", i);
    metadata(id, doc_metadata(1'700'000'000'000 + i, "Note " + id));
    document_file(id + ".content", R"({"fileType":"notebook","cPages":{"pages":[{"id":"a"}]}})");
    document_file(id + "/a.rm", "strokes of " + id);
  }
  const uint16_t port = sshd_->port();
  size_t most_in_use = 0;
  SyncContext ctx = context();
  ctx.progress = [&](const SyncProgress&) { most_in_use = std::max(most_in_use, held_tcp_connections(port)); };
  std::optional<std::string> cursor;
  size_t fetched = 0;
  for (int round = 0; round < 2; ++round) {
    auto batch = adapter().sync(ctx, cursor);
    ASSERT_TRUE(batch) << batch.error().message();
    for (const RemoteItem& item : batch->items) {
      auto media = adapter().fetch(ctx, FetchRequest{"doc", item.external_id, item.title, store::Modality::Ink});
      ASSERT_TRUE(media) << media.error().message();
      ++fetched;
    }
    cursor = batch->next_cursor;
  }
  EXPECT_EQ(fetched, 20u);
  EXPECT_EQ(most_in_use, 1u);
  EXPECT_EQ(held_tcp_connections(port), 0u);
  EXPECT_TRUE(sshd_->wait_sessions_at_most(0)) << sshd_->sessions() << " sessions still served";
}

// A listing cut short by the connection's end says what happened and what to
// do, whether the tablet went away (its SSH server ended) or went silent.
TEST_F(RemarkableUsbAdapterTest, AListingCutShortSaysWhyTheConnectionEnded) {
  for (int i = 0; i < 300; ++i)
    metadata(fmt::format("m{:03}", i), doc_metadata(1'700'000'000'000 + i, std::string(4000, 'n')));
  sshd_->end_when_opened("m150.metadata", doc_metadata(1'700'000'000'150, "back"));
  auto gone = sync(std::nullopt);
  EXPECT_TRUE(sshd_->ended_when_opened());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "The reMarkable went away while it listed its notes (its connection closed). Check that it is connected "
            "and awake, then sync again.");
  EXPECT_EQ(held_tcp_connections(sshd_->port()), 0u);

  sshd_->start();
  env_.timings.inactivity = std::chrono::seconds(2);
  env_.timings.keepalive_interval = std::chrono::milliseconds(500);
  // Past the log-in and some of the 1.2 MB listing.
  bm::testing::FreezableProxy proxy(sshd_->port(), 600u << 10);
  env_.place.port = proxy.port();
  auto silent = sync(std::nullopt);
  EXPECT_TRUE(proxy.frozen());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(),
            "The reMarkable stopped answering while it listed its notes, so the connection was ended. Check the "
            "cable or the Wi-Fi and that the tablet is awake, then sync again.");

  env_.place.port = sshd_->port();
  auto whole = sync(std::nullopt);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->total, 300);
}

// The tablet's SFTP server ending mid-fetch while the connection stays up
// fails the fetch with words the user can act on, not the SFTP client's.
TEST_F(RemarkableUsbAdapterTest, AnSftpServerThatEndsMidFetchIsNamed) {
  const std::string id = "9b1e-sftp";
  paged_notebook(id, "Served", 10);
  sshd_->set_sftp_process(true);
  sshd_->start();
  sshd_->end_when_opened(id + "/p4.rm", "strokes of page 4", /*only_the_opener=*/true);
  auto cut = fetch(id, "Served");
  EXPECT_TRUE(sshd_->ended_when_opened());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), fmt::format("Could not read {}/{}/p4.rm from the reMarkable: {}",
                                               sshd_->documents().string(), id, tablets::kTabletFileServerEnded));
  EXPECT_TRUE(std::filesystem::is_empty(media_)) << "nothing stored";
  EXPECT_EQ(held_tcp_connections(sshd_->port()), 0u);

  auto whole = fetch(id, "Served");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(bundle_entries(media_bytes(*whole)).size(), 12u);
}

// A tablet that goes silent during the page reads fails the fetch (it must
// not come across without its pages), within the inactivity limit, over SFTP
// and over cat alike.
TEST_F(RemarkableUsbAdapterTest, ATabletThatStopsAnsweringMidFetchFailsIt) {
  const std::string id = big_notebook({"a", "b", "c", "d"});
  env_.timings.inactivity = std::chrono::seconds(2);
  env_.timings.keepalive_interval = std::chrono::milliseconds(500);
  for (bool sftp : {true, false}) {
    SCOPED_TRACE(sftp ? "sftp" : "cat");
    auto proxy_ptr = silent_mid_second_page(sftp);
    auto& proxy = *proxy_ptr;
    auto start = std::chrono::steady_clock::now();
    auto fetched = fetch(id, "Big");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "not left waiting for ever";
    EXPECT_TRUE(proxy.frozen());
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(),
              fmt::format("Could not read {}/{}/b.rm from the reMarkable: {}", sshd_->documents().string(), id,
                          tablets::kTabletStoppedAnswering));
    env_.place.port = sshd_->port();
    EXPECT_EQ(staging_left(), 0u) << "the pages read so far go";
  }
  // The tablet answering again, the same fetch comes across whole.
  auto again = fetch(id, "Big");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(bundle_entries(media_bytes(*again)).size(), 6u);
}

// A tablet whose SSH server ends mid-fetch (unplugged, asleep): the read
// that finds the connection closed fails the fetch, saying the tablet went
// away, rather than count the page and every one after it as absent; with
// the tablet back the same fetch comes across whole. Over SFTP and cat.
TEST_F(RemarkableUsbAdapterTest, ATabletThatGoesAwayMidFetchFailsItAndComesAcrossWholeWhenBack) {
  const std::string id = "5e0d-long";
  paged_notebook(id, "Long", 60);
  for (bool sftp : {true, false}) {
    SCOPED_TRACE(sftp ? "sftp" : "cat");
    sshd_->set_sftp(sftp);
    sshd_->start();
    sshd_->end_when_opened(id + "/p16.rm", "strokes of page 16");
    progress_.clear();
    auto cut = fetch(id, "Long");
    ASSERT_FALSE(cut) << "came across with " << bundle_entries(media_bytes(*cut)).size() << " entries";
    EXPECT_TRUE(sshd_->ended_when_opened());
    EXPECT_EQ(cut.error().message(), fmt::format("Could not read {}/{}/p16.rm from the reMarkable: {}",
                                                 sshd_->documents().string(), id, tablets::kTabletWentAway));
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back().label, "Reading page 15 of 60.");
    EXPECT_TRUE(std::filesystem::is_empty(media_)) << "nothing stored";
    EXPECT_EQ(staging_left(), 0u);
    EXPECT_EQ(held_tcp_connections(sshd_->port()), 0u) << "the cut connection is let go";

    sshd_->start();
    auto whole = fetch(id, "Long");
    ASSERT_TRUE(whole) << whole.error().message();
    auto entries = bundle_entries(media_bytes(*whole));
    ASSERT_EQ(entries.size(), 62u);
    EXPECT_EQ(entries[17].name, id + "/p16.rm");
    EXPECT_EQ(entries[17].bytes, "strokes of page 16");
    EXPECT_EQ(whole->shortfall, std::nullopt);
    std::filesystem::remove_all(media_);
    std::filesystem::create_directories(media_);
  }
}

// Only a page the tablet says it does not have is left out, and the note
// says so; one it has but cannot send (here a folder where the file should
// be) fails the fetch. Over SFTP and cat alike.
TEST_F(RemarkableUsbAdapterTest, OnlyAPageTheTabletDoesNotHaveIsLeftOutAndTheNoteSaysSo) {
  const std::string id = "77aa-gaps";
  metadata(id, doc_metadata(10, "Gaps"));
  document_file(id + ".content",
                R"({"fileType":"notebook","cPages":{"pages":[{"id":"p1"},{"id":"p2"},{"id":"p3"},{"id":"p4"}]}})");
  document_file(id + "/p1.rm", "one");
  document_file(id + "/p3.rm", "three");
  for (bool sftp : {true, false}) {
    SCOPED_TRACE(sftp ? "sftp" : "cat");
    sshd_->set_sftp(sftp);
    sshd_->start();
    std::filesystem::remove_all(sshd_->documents() / id / "p4.rm");
    document_file(id + "/p4.rm", "four");
    auto fetched = fetch(id, "Gaps");
    ASSERT_TRUE(fetched) << fetched.error().message();
    std::vector<std::string> names;
    for (const auto& e : bundle_entries(media_bytes(*fetched))) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{id + ".metadata", id + ".content", id + "/p1.rm", id + "/p3.rm",
                                               id + "/p4.rm"}));
    EXPECT_EQ(fetched->shortfall,
              "The reMarkable had no file for 1 of the 4 pages this notebook lists (page 2), so that page is "
              "not here.");

    std::filesystem::remove(sshd_->documents() / id / "p4.rm");
    std::filesystem::create_directories(sshd_->documents() / id / "p4.rm");
    auto unreadable = fetch(id, "Gaps");
    ASSERT_FALSE(unreadable) << "came across without page 4";
    EXPECT_TRUE(unreadable.error().message().starts_with(fmt::format(
        "Could not read {}/{}/p4.rm from the reMarkable: ", sshd_->documents().string(), id)))
        << unreadable.error().message();
  }
  // Pages of a PDF without ink have no file of their own: nothing is missing.
  document_file(id + ".content", R"({"fileType":"pdf","cPages":{"pages":[{"id":"p1"},{"id":"p2"}]}})");
  auto pdf = fetch(id, "Gaps");
  ASSERT_TRUE(pdf) << pdf.error().message();
  EXPECT_EQ(pdf->shortfall, std::nullopt);
}

// The sync and fetch jobs with the tablet's SSH server ended after 15 of 60
// pages: the note is failed (never stored with the pages read so far), the
// source's place goes back before it, and the next sync with the tablet back
// fetches it again, whole.
TEST_F(RemarkableUsbAdapterTest, ACutFetchLeavesTheNoteForTheNextSyncToBringWhole) {
  const std::string id = "0c1d-cut";
  metadata(id, doc_metadata(1'700'000'000'000, "Cut"));
  metadata("later", doc_metadata(1'700'000'000'500, "Later"));
  document_file("later.content", R"({"fileType":"notebook","cPages":{"pages":[{"id":"a"}]}})");
  document_file("later/a.rm", "later page");
  Json listed = Json::array();
  for (int n = 1; n <= 60; ++n) {
    listed.push_back(Json{{"id", fmt::format("p{}", n)}});
    document_file(fmt::format("{}/p{}.rm", id, n), fmt::format("page {}", n));
  }
  document_file(id + ".content", Json{{"fileType", "notebook"}, {"cPages", {{"pages", listed}}}}.dump());
  SourceRegistry registry(env_.db, media_, {std::make_shared<RemarkableUsbAdapter>(secrets_, env_.place, env_.timings)});
  const std::string doc_id = fmt::format("{}:{}", kRemarkableUsbSourceId, id);
  auto run = [&](jobs::JobKind kind) {
    auto ran = run_ingest_job(registry);
    EXPECT_TRUE(ran && *ran) << (ran ? "no job" : ran.error().message());
    if (!ran || !*ran) return jobs::Job{};
    EXPECT_EQ((*ran)->kind, kind);
    auto lock = env_.db->lock();
    return jobs::get_job(*lock, (*ran)->id).value().value();
  };
  auto document = [&] {
    auto lock = env_.db->lock();
    return store::get_document(*lock, doc_id).value();
  };
  auto queued_fetches = [&] {
    auto lock = env_.db->lock();
    return store::testing::count_rows(
        *lock, "SELECT count(*) FROM jobs WHERE kind = 'fetch' AND state = 'queued' AND doc_id = '" + doc_id + "'");
  };

  ASSERT_TRUE(enqueue_source_sync(registry, kRemarkableUsbSourceId));
  EXPECT_EQ(run(jobs::JobKind::Sync).state, jobs::JobState::Done);
  ASSERT_EQ(queued_fetches(), 1);
  sshd_->end_when_opened(id + "/p16.rm", "page 16");
  jobs::Job cut = run(jobs::JobKind::Fetch);
  EXPECT_TRUE(sshd_->ended_when_opened());
  EXPECT_EQ(cut.state, jobs::JobState::Failed);
  const std::string why = fmt::format("Could not read {}/{}/p16.rm from the reMarkable: {}",
                                      sshd_->documents().string(), id, tablets::kTabletWentAway);
  EXPECT_EQ(cut.error, why);
  store::Document failed = document();
  EXPECT_EQ(failed.status, store::DocumentStatus::Failed);
  EXPECT_EQ(failed.error, "“Cut” did not come across: " + why);
  EXPECT_EQ(failed.media_sha, std::nullopt);
  // The other note comes across in its own fetch once the tablet is back.
  sshd_->start();
  EXPECT_EQ(run(jobs::JobKind::Fetch).state, jobs::JobState::Done);

  ASSERT_TRUE(enqueue_source_sync(registry, kRemarkableUsbSourceId));
  EXPECT_EQ(run(jobs::JobKind::Sync).state, jobs::JobState::Done);
  ASSERT_EQ(queued_fetches(), 1) << "the next sync takes the note again";
  jobs::Job whole = run(jobs::JobKind::Fetch);
  EXPECT_EQ(whole.state, jobs::JobState::Done) << whole.error.value_or("");
  store::Document fetched = document();
  EXPECT_EQ(fetched.status, store::DocumentStatus::Queued);
  EXPECT_EQ(fetched.error, std::nullopt);
  ASSERT_TRUE(fetched.media_sha);
  auto path = store::media_path(media_, *fetched.media_sha, "rmdoc");
  ASSERT_TRUE(path);
  size_t pages = 0;
  for (const auto& e : bundle_entries(TabletSshd::read_file(*path))) pages += e.name.ends_with(".rm");
  EXPECT_EQ(pages, 60u);
  EXPECT_EQ(source().cursor, "1700000000500:later") << "the place moves on once the note is in";

  // With everything in, a further sync fetches nothing again.
  ASSERT_TRUE(enqueue_source_sync(registry, kRemarkableUsbSourceId));
  EXPECT_EQ(run(jobs::JobKind::Sync).state, jobs::JobState::Done);
  EXPECT_EQ(queued_fetches(), 0);
}

// Stopping the sync (end of input, job_cancel) must not wait for a tablet
// that went silent mid-fetch: the fetch ends as cancelled, over SFTP and over
// cat alike, long before the inactivity limit would end it.
TEST_F(RemarkableUsbAdapterTest, ACancelEndsAFetchFromASilentTablet) {
  const std::string id = big_notebook({"a", "b"});
  env_.timings.inactivity = std::chrono::seconds(90);
  for (bool sftp : {true, false}) {
    SCOPED_TRACE(sftp ? "sftp" : "cat");
    auto proxy_ptr = silent_mid_second_page(sftp);
    auto& proxy = *proxy_ptr;
    SyncContext ctx = context();
    std::thread user([&] {
      while (!proxy.frozen()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ctx.cancel->store(true);
    });
    auto fetched = adapter().fetch(ctx, FetchRequest{"doc", id, "Big", store::Modality::Ink});
    user.join();
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(fetched.error().is(ErrorKind::Cancelled)) << fetched.error().message();
    EXPECT_EQ(staging_left(), 0u);
    EXPECT_EQ(held_tcp_connections(proxy.port()), 0u) << "the cancelled connection is let go";
    env_.place.port = sshd_->port();
  }
}

// A job's cancel reaches a sync or fetch still connecting to a tablet whose
// SSH service never speaks: it ends Cancelled, not at the 20 s limit.
TEST_F(RemarkableUsbAdapterTest, ACancelEndsASyncOrFetchStillConnecting) {
  for (bool fetching : {false, true}) {
    SCOPED_TRACE(fetching ? "fetch" : "sync");
    bm::testing::SilentPort silent;
    env_.place.port = silent.port();
    SyncContext ctx = context();
    std::thread user([&] {
      EXPECT_TRUE(silent.wait_taken(2));  // the probe's connection, then the connect's
      ctx.cancel->store(true);
    });
    auto start = std::chrono::steady_clock::now();
    auto outcome = [](const auto& answer) -> Status {
      if (answer) return {};
      return fail(answer.error());
    };
    Status ended = fetching ? outcome(adapter().fetch(ctx, FetchRequest{"doc", "any", "Any", store::Modality::Ink}))
                            : outcome(adapter().sync(ctx, std::nullopt));
    auto took = std::chrono::steady_clock::now() - start;
    user.join();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is(ErrorKind::Cancelled)) << ended.error().message();
    EXPECT_LT(took, std::chrono::seconds(19));
    EXPECT_EQ(staging_left(), 0u);
    EXPECT_EQ(held_tcp_connections(silent.port()), 0u) << "the cancelled connect is let go";
  }
}

TEST_F(RemarkableUsbAdapterTest, FetchRefusals) {
  metadata("nocontent", doc_metadata(1, "x"));
  struct Case {
    std::string id;
    std::string message;
  };
  std::string folder = sshd_->documents().string();
  for (const Case& c : std::initializer_list<Case>{
           {std::string(129, 'a'), "that note's id is not a name this can read"},
           {".hidden", "that note's id is not a name this can read"},
           {"a/../b", "that note's id is not a name this can read"},
           {"missing", "Could not read " + folder + "/missing.metadata from the reMarkable: "},
           {"nocontent", "Could not read " + folder + "/nocontent.content from the reMarkable: "},
       }) {
    auto got = fetch(c.id);
    ASSERT_FALSE(got) << c.id;
    EXPECT_TRUE(got.error().message().starts_with(c.message)) << c.id << ": " << got.error().message();
  }
  EXPECT_TRUE(std::filesystem::is_empty(media_)) << "nothing stored";
  EXPECT_EQ(staging_left(), 0u);
}

TEST_F(RemarkableUsbAdapterTest, CheckNeedsTheSwitchAndAKey) {
  RemarkableUsbAdapter a = adapter();
  store::Source s = source();
  EXPECT_TRUE(a.check(s));
  s.enabled = false;
  auto off = a.check(s);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), AppError::consent_required("reMarkable", "this source"));
  s.enabled = true;
  ASSERT_TRUE(store::delete_secret(*secrets_, store::Vendor::RemarkableUsb));
  auto no_key = a.check(s);
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(no_key.error().message().starts_with("This computer is not connected to your reMarkable yet."));
  auto session = a.open_source_session(s);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), no_key.error().message());
}

}  // namespace
}  // namespace bm::ingest
