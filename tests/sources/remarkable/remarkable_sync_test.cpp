// reMarkable cloud sync: the index and content readers, time texts and the
// cursor as tables; then the source's check and whole sync runs against the
// https fake (windows of twenty, an empty account, schema refusals, entries
// skipped quietly, failures contained or not).
#include "sources/remarkable/remarkable_sync.h"

#include <gtest/gtest.h>

#include "ingest/listed_times.h"
#include "sources/remarkable/remarkable_adapter.h"
#include "store/secret_store_memory.h"
#include "tests/sources/remarkable/remarkable_fake.h"

namespace bm::ingest {
namespace {

using testing::FakeRemarkableCloud;

TEST(RemarkableIndex, ReadsSchemasThreeAndFour) {
  // An entry line reads hash, type, id, subfile count, size. The carriage return after the version
  // and the blank line are tolerated, and a negative size is kept as it is.
  auto v3 = parse_sync_index("3\r\nh1:0:d1.content:0:10\n\nh2:80000000:d2:4:-5\n", "x");
  ASSERT_TRUE(v3) << v3.error().message();
  ASSERT_EQ(v3->entries.size(), 2u);
  EXPECT_EQ(v3->entries[0].id, "d1.content");
  EXPECT_EQ(v3->entries[1].type, "80000000");
  EXPECT_EQ(v3->entries[1].size, -5);
  // Schema 4 adds a summary line whose count, 2 here, matches the entries. Its size of 99 is
  // accepted although the entries add up to 3 + 4 = 7. The size " +3" shows that a leading space
  // and plus sign are allowed.
  auto v4 = parse_sync_index("4\n0:root:2:99\nh1:0:a:0: +3\nh2:0:b:1:4\n", "x");
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(v4->summary_name, "root");
  EXPECT_EQ(v4->entries[0].size, 3);
}

// Each input breaks one rule, and the whole text is compared, because the messages quote the
// offending line or value.
TEST(RemarkableIndex, RefusalTexts) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The count check compares the summary's 3 with the 2 entries found. The 20-digit size is made
  // of digits only but does not fit in 64 bits, so it is refused and not wrapped. The byte 0xff is
  // never valid UTF-8, so that input fails as text.
  const Case cases[] = {
      {"", "the reMarkable index blob was empty"},
      {"5\n", "the reMarkable index blob is schema version “5”; this build reads 3 and 4"},
      {"4", "a schema 4 reMarkable index has no summary line"},
      {"4\n1:root:0:0\n", "the schema 4 summary line “1:root:0:0” is not “0:<name>:<count>:<size>”"},
      {"4\n0:root:3:0\nh:0:a:0:1\nh:0:b:0:1\n", "the reMarkable index says it holds 3 entries but carries 2"},
      {"3\nh:0:a:b:c:d:0:1\n", "the reMarkable index line “h:0:a:b:c:d:0:1” has 8 fields, not 5"},
      {"3\nh:7:a:0:1\n", "the reMarkable index line “h:7:a:0:1” has an unknown type “7”"},
      {"3\n:0:a:0:1\n", "the reMarkable index line “:0:a:0:1” is missing a hash or a name"},
      {"3\nh:0:a:-:1\n", "the reMarkable index line “h:0:a:-:1” has a subfile count that is not a number"},
      {"3\nh:0:a:0:99999999999999999999\n",
       "the reMarkable index line “h:0:a:0:99999999999999999999” has a size that is not a number"},
      {"3\nh:0:a:0:\xff\n", "reMarkable's listing of your notes was not text."},
  };
  for (const auto& c : cases) {
    // The second argument names what was being read; it shows up only in the case that is not
    // text.
    auto got = parse_sync_index(c.bytes, "your notes");
    ASSERT_FALSE(got) << c.bytes;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Covers both layouts of the page list. Where both are present, cPages wins and the plain "pages"
// array is ignored.
TEST(RemarkableContent, PagesFileTypeAndCount) {
  auto c = read_cloud_content(
      R"({"fileType":"pdf","pageCount":3,"cPages":{"pages":[{"id":"a"},{"id":"b","deleted":{"value":1}},{"id":"c"},7]},"pages":["x"]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->file_type, "pdf");
  EXPECT_EQ(c->page_count, 3);
  // Page b is marked deleted and 7 is not an object, so a and c remain. The page count above stays
  // 3 because it is read from pageCount and not counted from the ids.
  EXPECT_EQ(c->page_ids, (std::vector<std::string>{"a", "c"}));
  auto old = read_cloud_content(R"({"pages":["p1",2,"p2"]})");
  ASSERT_TRUE(old);
  // In the older layout the ids are plain strings, and an element of another type is skipped
  // without failing the file.
  EXPECT_EQ(old->page_ids, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_FALSE(old->file_type);
  // Valid JSON that is not an object gives an empty result; only text that does not parse is an
  // error.
  auto other = read_cloud_content("[1,2]");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->page_ids.empty());
  auto bad = read_cloud_content("{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("a reMarkable .content file did not parse: "));
}

TEST(RemarkableTimes, MillisecondsOrRfc3339) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // A whole number is taken as milliseconds, with spaces around it and a sign allowed; one too
  // large for 64 bits gives nothing. Otherwise the text must be a full date and time with a zone.
  // 00:13:20 at +02:00 is 22:13:20 UTC the day before, extra fraction digits are cut to .123, and
  // half a second before 1970 is -500. 2023 was no leap year, so 29 February is refused.
  const Case cases[] = {
      {" 1700000000123 ", 1700000000123},
      {"-5", -5},
      {"+7", 7},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"2023-11-14T22:13:20Z", 1'700'000'000'000},
      {"2023-11-14T22:13:20.123456789Z", 1'700'000'000'123},
      {"2023-11-15T00:13:20+02:00", 1'700'000'000'000},
      {"2023-11-14 22:13:20z", 1'700'000'000'000},
      {"1969-12-31T23:59:59.5Z", -500},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp_ms(c.text), c.want) << c.text;
}

TEST(RemarkableCursor, WrittenCompactAndReadLeniently) {
  ReMarkableCursor c{"abc", -3, 40, false};
  // The exact text is pinned, key order included, while the reader below takes the keys in any
  // order.
  EXPECT_EQ(write_remarkable_cursor(c), R"({"root":"abc","generation":-3,"offset":40,"complete":false})");
  EXPECT_EQ(read_remarkable_cursor(write_remarkable_cursor(c)), c);
  EXPECT_EQ(read_remarkable_cursor(std::string(R"({"complete":true,"offset":2,"root":"r","generation":1})")),
            (ReMarkableCursor{"r", 1, 2, true}));
  // The same four values are also accepted as an array, in the order root, generation, offset,
  // complete.
  EXPECT_EQ(read_remarkable_cursor(std::string(R"(["r",1,2,false])")), (ReMarkableCursor{"r", 1, 2, false}));
  // Broken JSON, missing fields and a negative offset all give the default cursor and no error, so
  // a damaged cursor leads to a full listing and not a failed sync.
  for (std::string bad : {"not json", "[1,2]", R"({"root":"r"})", R"({"root":"r","generation":1,"offset":-1,"complete":false})"})
    EXPECT_EQ(read_remarkable_cursor(bad), ReMarkableCursor{}) << bad;
  EXPECT_EQ(read_remarkable_cursor(std::nullopt), ReMarkableCursor{});
  // The offset counts only for the same root and an unfinished listing. With another root the
  // position would point into a different list, and a finished listing has nothing left to resume.
  EXPECT_EQ(resume_offset({"r", 0, 20, false}, "r"), 20u);
  EXPECT_EQ(resume_offset({"r", 0, 20, false}, "other"), 0u);
  EXPECT_EQ(resume_offset({"r", 0, 20, true}, "r"), 0u);
}

// The adapter is built in each test and not here, so that tests can pass changed addresses or keep
// one adapter over several runs. The secrets and the paired source are shared by all adapters of a
// test.
class RemarkableSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store::store_secret(*secrets_, store::Vendor::Remarkable, "device-token"));
  }
  RemarkableCloudAdapter adapter(RemarkableAddresses a) { return RemarkableCloudAdapter(secrets_, std::move(a)); }
  Result<SyncBatch> sync(const RemarkableCloudAdapter& a, const std::optional<std::string>& cursor) {
    // The media folder does not exist, as listing has to work without one. Each call gets its own
    // cancel flag, which stays false.
    SyncContext ctx{source_, "/nonexistent", std::make_shared<CancelFlag>(false), {}};
    ctx.progress = [this](const SyncProgress& p) { labels_.push_back(p.label.value_or("")); };
    return a.sync(ctx, cursor);
  }
  // n notes named "Note {i}", ids "doc-{i}".
  std::vector<std::pair<std::string, std::string>> notes(int n) {
    std::vector<std::pair<std::string, std::string>> docs;
    for (int i = 0; i < n; ++i) {
      // The padded number keeps ids in numeric order even if sorted as text, doc-02 before doc-10.
      // The notes are stored in the fake here but are not listed until set_library is given the
      // pairs.
      std::string id = fmt::format("doc-{:02}", i);
      docs.emplace_back(id, cloud_.put_document(id, FakeRemarkableCloud::metadata(fmt::format("Note {}", i)),
                                                Json{{"cPages", {{"pages", {{{"id", "p1"}}}}}}}));
    }
    return docs;
  }

  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  FakeRemarkableCloud cloud_;
  store::Source source_ = testing::paired_source();
  std::vector<std::string> labels_;
};

TEST_F(RemarkableSyncTest, CheckRefusals) {
  RemarkableCloudAdapter a = adapter(cloud_.addresses());
  EXPECT_TRUE(a.check(source_));
  // The cases change copies, so `source_` stays paired and enabled for the ones that follow.
  store::Source off = source_;
  off.enabled = false;
  EXPECT_EQ(a.check(off).error().message(),
            "Nothing may be sent to reMarkable from this source. Turn that on in Settings, under Sources.");
  store::Source unpaired = source_;
  // The device id has to be a string; a number counts as not paired.
  unpaired.config = Json{{"device_id", 5}};
  EXPECT_EQ(a.check(unpaired).error().message(),
            "This computer has not been paired with your reMarkable yet. Get a code at my.remarkable.test/device/desktop/connect "
            "and paste it in Settings → Sources.");
  RemarkableAddresses none = cloud_.addresses();
  // Clearing this one address is enough for the whole cloud to count as not configured, unless the
  // source brings its own.
  none.sync_base.clear();
  EXPECT_EQ(adapter(none).check(source_).error().message(),
            "reMarkable cloud is not configured in this build. See the README.");
  // An https override stands in for a missing default; an http one does not.
  store::Source overridden = source_;
  overridden.config["sync_base"] = cloud_.origin() + "/ignored/path";
  EXPECT_TRUE(adapter(none).check(overridden));
  overridden.config["sync_base"] = "http://127.0.0.1:1";
  EXPECT_FALSE(adapter(none).check(overridden));
  // This comes last because the accepted checks above need the stored credential.
  ASSERT_TRUE(store::delete_secret(*secrets_, store::Vendor::Remarkable));
  EXPECT_EQ(a.check(source_).error().message(), "no credential stored for reMarkable");
}

TEST_F(RemarkableSyncTest, FortyFiveEntriesListInWindowsOfTwenty) {
  // 45 notes make two full windows and a short one: offsets 0, 20 and 40 give 20, 20 and 5 items.
  auto docs = notes(45);
  std::string root = cloud_.set_library(docs, 12);
  RemarkableCloudAdapter a = adapter(cloud_.addresses());
  std::optional<std::string> cursor;
  std::vector<size_t> sizes;
  // Each run is handed the cursor of the run before, as a caller would do. `more` stays true until
  // the third run reaches the end.
  for (int run = 0; run < 3; ++run) {
    auto batch = sync(a, cursor);
    ASSERT_TRUE(batch) << batch.error().message();
    sizes.push_back(batch->items.size());
    cursor = batch->next_cursor;
    EXPECT_EQ(batch->more, run < 2);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 20, 5}));
  // The final cursor keeps the root's hash and generation 12, with the offset at 45 and the
  // listing complete.
  EXPECT_EQ(read_remarkable_cursor(cursor), (ReMarkableCursor{root, 12, 45, true}));
  EXPECT_EQ(labels_.back(), "Read 45 of 45 items.");
  int blobs = cloud_.blob_reads();
  // The root is the same and the cursor complete, so the run ends after comparing the two and
  // returns the cursor unchanged.
  auto again = sync(a, cursor);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->items.empty());
  EXPECT_FALSE(again->more);
  EXPECT_EQ(again->next_cursor, cursor);
  EXPECT_EQ(cloud_.blob_reads(), blobs) << "an unchanged library reads only its root";

  // A new root starts again from the beginning, the small blobs from the cache.
  docs.pop_back();
  cloud_.set_library(docs, 13);
  auto fresh = sync(a, cursor);
  ASSERT_TRUE(fresh);
  // The old cursor stood at 45, yet the first window comes back, because its offset belongs to the
  // old root. The 44 notes left still fill a window of 20.
  ASSERT_EQ(fresh->items.size(), 20u);
  EXPECT_EQ(fresh->items[0].external_id, "doc-00");
  EXPECT_EQ(cloud_.blob_reads(), blobs + 1) << "only the new root index was read";
}

TEST_F(RemarkableSyncTest, ItemsCarryTitleTimeAndPages) {
  // Two notes to list and four entries to skip: a folder, a deleted note, one whose parent is the
  // trash, and a template.
  std::vector<std::pair<std::string, std::string>> docs = {
      {"a", cloud_.put_document("a", Json{{"type", "DocumentType"}, {"visibleName", "  Plans  "},
                                          {"lastModified", 1700000000999}, {"lastOpened", "5"}},
                                Json{{"pageCount", 4}})},
      {"b", cloud_.put_document("b", Json{{"type", "DocumentType"}, {"lastOpened", "2023-11-14T22:13:20Z"}},
                                std::nullopt)},
      {"folder", cloud_.put_document("folder", FakeRemarkableCloud::metadata("F", "CollectionType"), std::nullopt)},
      {"gone", cloud_.put_document("gone", FakeRemarkableCloud::metadata("G", "DocumentType", "", true), std::nullopt)},
      {"binned", cloud_.put_document("binned", FakeRemarkableCloud::metadata("T", "DocumentType", "trash"), std::nullopt)},
      {"tpl", cloud_.put_document("tpl", FakeRemarkableCloud::metadata("T", "TemplateType"), std::nullopt)},
  };
  cloud_.set_library(docs);
  auto batch = sync(adapter(cloud_.addresses()), std::nullopt);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->items.size(), 2u);
  const RemoteItem& a = batch->items[0];
  // The spaces around the name are trimmed. lastModified is used and the lastOpened of "5"
  // ignored.
  EXPECT_EQ(a.title, "Plans");
  EXPECT_EQ(a.captured_at, 1700000000999);
  EXPECT_EQ(a.page_count, 4);
  EXPECT_EQ(a.modality, store::Modality::Ink);
  EXPECT_FALSE(a.media);
  const RemoteItem& b = batch->items[1];
  // Without a name the fixed title is used, and without lastModified the time comes from
  // lastOpened. There is no .content file, so the page count is unknown and not 0.
  EXPECT_EQ(b.title, "Untitled notebook");
  EXPECT_EQ(b.captured_at, 1'700'000'000'000);
  EXPECT_EQ(b.page_count, std::nullopt);
  // All six entries fit in one window, and the skipped ones count as handled, or the listing would
  // never finish.
  EXPECT_TRUE(read_remarkable_cursor(batch->next_cursor).complete);
}

TEST_F(RemarkableSyncTest, EmptyAccountAndUnreadableRoots) {
  // A root with a known schema but no hash is an account with nothing in it: a success with an
  // empty root in the cursor and the generation kept.
  cloud_.set_root(Json{{"schemaVersion", 4}, {"generation", 9}});
  auto a = adapter(cloud_.addresses());
  auto empty = sync(a, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->total, 0);
  EXPECT_EQ(read_remarkable_cursor(empty->next_cursor), (ReMarkableCursor{"", 9, 0, true}));
  struct Case {
    Json root;
    std::string error;
  };
  // The schema is judged before anything is followed: 5 is refused by number, while a missing or
  // negative one is reported as not given. The last hash has the right length but capital letters,
  // and only lowercase hex is accepted.
  const Case cases[] = {
      {Json{{"schemaVersion", 5}, {"hash", std::string(64, 'a')}},
       "Your reMarkable account is on sync schema 5, which this build does not read. Nothing has been guessed here."},
      {Json{{"hash", std::string(64, 'a')}}, "reMarkable's index did not say which schema it uses."},
      {Json{{"schemaVersion", -1}}, "reMarkable's index did not say which schema it uses."},
      {Json{{"schemaVersion", 3}, {"hash", std::string(64, 'A')}},
       "reMarkable's index pointer was not a content hash; refusing to follow it."},
  };
  for (const auto& c : cases) {
    cloud_.set_root(c.root);
    auto got = sync(a, std::nullopt);
    ASSERT_FALSE(got) << c.root.dump();
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST_F(RemarkableSyncTest, FailingDocumentsAreContainedUnlessAllFail) {
  // Exactly one window, so the two broken notes sit among 18 good ones.
  auto docs = notes(20);
  // One note's index lacks its .metadata; another's id carries a carriage
  // return, which must never reach the rm-filename header.
  docs[3].second = cloud_.put_index({{"doc-03.content", "{}"}});
  docs[7].first = "doc-07\rx-injected 1";
  docs[7].second = cloud_.put_index({{"doc-07.metadata", FakeRemarkableCloud::metadata("Seven").dump()}});
  std::string root = cloud_.set_library(docs);
  auto batch = sync(adapter(cloud_.addresses()), std::nullopt);
  ASSERT_TRUE(batch) << batch.error().message();
  // Both altered entries drop out, 20 - 2 = 18, and the cursor still moves to 20 and is complete.
  // Holding the offset back for them would list the same window again on each run.
  EXPECT_EQ(batch->items.size(), 18u);
  EXPECT_EQ(read_remarkable_cursor(batch->next_cursor), (ReMarkableCursor{root, 7, 20, true}));
  for (const auto& name : cloud_.file_names()) EXPECT_EQ(name.find('\r'), std::string::npos) << name;

  // A window where every document fails ends the run with the first error.
  FakeRemarkableCloud broken;
  std::vector<std::pair<std::string, std::string>> bad = {
      {"x1", broken.put_index({{"x1.content", "{}"}})},
      {"x2", broken.put_document("x2", Json{{"visibleName", "no type"}}, std::nullopt)},
  };
  // x1 has no metadata and x2's metadata has no type. Both fail for different reasons, which shows
  // that the error returned is the first one.
  broken.set_library(bad);
  auto failed = sync(adapter(broken.addresses()), std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the reMarkable item x1 has no .metadata file");
}

TEST_F(RemarkableSyncTest, CancelledBeforeAndBetweenDocuments) {
  cloud_.set_library(notes(3));
  auto a = adapter(cloud_.addresses());
  SyncContext ctx{source_, "/nonexistent", std::make_shared<CancelFlag>(true), {}};
  auto before = a.sync(ctx, std::nullopt);
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().is(ErrorKind::Cancelled));
  // A flag that is already set stops the run before any request, not even for the root.
  EXPECT_EQ(cloud_.root_reads(), 0);
  // The new flag has to be in place before the callback is built, because the callback copies the
  // pointer; in the other order it would set the old flag.
  ctx.cancel = std::make_shared<CancelFlag>(false);
  ctx.progress = [flag = ctx.cancel](const SyncProgress&) { flag->store(true); };
  // All three notes fit in one window, so the first report sets the flag while work remains. The
  // run then returns the cancel and no partial batch.
  auto between = a.sync(ctx, std::nullopt);
  ASSERT_FALSE(between);
  EXPECT_TRUE(between.error().is(ErrorKind::Cancelled));
}

}  // namespace
}  // namespace bm::ingest
