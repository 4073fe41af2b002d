// Fetching an inq notebook from the https stand-in into a real media folder:
// the manifest byte for byte with merged stroke batches, resuming from the
// stored cursor and starting again when the notebook changed, untrustworthy
// checkpoints, the refusals before any file is written, cancellation, and a
// child process killed at many points of a fetch never leaving a checkpoint
// that names a missing or partial chunk.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/child_process.h"
#include "core/ids.h"
#include "sources/inq/inq_adapter.h"
#include "ingest/inq_snapshot.h"
#include "store/media_store.h"
#include "tablets/inq_catalog.h"
#include "tests/sources/inq/inq_fake.h"
#include "tests/store/store_test_util.h"

namespace bm::ingest::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kList = "/inq/notebooks";
const std::string kStrokes = "/inq/stroke/notebook/nb-1";

// Reads in binary so that hashes and byte comparisons hold. A missing file gives an empty string,
// not an error, which the callers then see as an unreadable checkpoint.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stored form of a group as group_json makes it, written out by hand.
std::string written_group(const std::string& id, int page, int64_t version, const std::string& updated,
                          const std::string& extra = "") {
  // Spelling the text out fixes field order and number form, which a comparison through the JSON
  // library would hide: group_json's integer 1000 + page must be stored as 1002.0 for page 2,
  // while pid and _version stay integers. Unknown fields, passed in extra, come after strokes.
  std::string address = std::to_string(kFirstPageAddress + page - 1);
  return fmt::format(
      R"({{"id":"{}","notebookId":"nb-1","pageAddress":"{}","_version":{},"updatedAt":"{}","strokes":[{{"coordinates":[{{"x":{}.0,"y":1500.0,"pressure":120.0,"timestamp":"t","type":"Coordinate"}}],"pageAddress":"{}","pid":1811,"syncTimestamp":null,"penId":"pen-1"}}]{}}})",
      id, address, version, updated, 1000 + page, address, extra);
}

// Runs real fetches into a temporary media folder. Each test sets the lists, calls fetch, and then
// looks at the requests sent and at the checkpoint left on disk.
class InqFetch : public InqServiceTest {
 protected:
  void SetUp() override {
    InqServiceTest::SetUp();
    media_ = tmp_.path() / "media";
    fs::create_directories(media_);
    lists_.set(kList, "", page_json(Json::array({notebook_json("nb-1")}), std::nullopt));
  }
  // Builds a new connection and context on every call, so a second fetch in the same test has to
  // find its earlier progress in the media folder. The default flag is also new each time, so one
  // cancelled fetch does not cancel the next.
  Result<FetchedMedia> fetch(CancelFlagPtr cancel = std::make_shared<CancelFlag>(false)) {
    SyncContext ctx{source_, media_, cancel, [this](const SyncProgress& p) {
                      // Locked so that the callback may come from a thread other than the test's.
                      std::lock_guard lock(progress_mu_);
                      progress_.push_back(p.done);
                      EXPECT_EQ(p.unit, "stroke batches");
                    }};
    return fetch_inq(connection(), ctx, "nb-1");
  }
  // n stroke pages of one batch each, keyed "s1".."s{n-1}".
  void serve_strokes(int n, const std::string& updated = "2026-01-02T00:00:00Z") {
    // With n = 3 the request without a key answers "s1", "s1" answers "s2", and "s2" answers no
    // key, which ends the list. The modulo keeps page numbers between 1 and 90, within the
    // notebook's 96 pages.
    for (int i = 0; i < n; ++i) {
      std::optional<std::string> next;
      if (i + 1 < n) next = "s" + std::to_string(i + 1);
      lists_.set(kStrokes, i == 0 ? "" : "s" + std::to_string(i),
                 page_json(Json::array({group_json("g" + std::to_string(i), "nb-1", 1 + i % 90, 1, updated)}),
                           next));
    }
  }
  // Leaves out the listing requests. An empty entry is a request without lastKey, meaning the
  // strokes were read from the start.
  std::vector<std::optional<std::string>> stroke_keys_sent() {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : service_.seen())
      if (r.path == kStrokes) out.push_back(r.last_key);
    return out;
  }
  fs::path resume() { return inq_resume_folder(media_, "inq", "nb-1"); }
  // Fails the test on an unreadable checkpoint but still returns an empty one, since a function
  // with a result cannot use ASSERT.
  Checkpoint checkpoint() {
    auto c = deserialize_inq_checkpoint(read_file(resume() / "checkpoint.json"));
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(Checkpoint{});
  }

  fs::path media_;
  std::mutex progress_mu_;
  std::vector<int64_t> progress_;
};

TEST_F(InqFetch, TheManifestHoldsTheMergedBatchesInIdOrderByteForByte) {
  lists_.set(kList, "", page_json(Json::array({notebook_json("nb-0")}), "L1"));
  // The notebook is on the second page, which also offers "L2". That key has no answer set and
  // would give a 404, so the fetch can only succeed by stopping here.
  lists_.set(kList, "L1", page_json(Json::array({notebook_json("nb-1"), notebook_json("nb-2")}), "L2"));
  // The copy is made before the notes are added, so the two batches have the same id, version and
  // update time and differ only in their note.
  Json first_c = group_json("g-c", "nb-1", 3), second_c = first_c;
  first_c["note"] = "first";
  second_c["note"] = "second";
  lists_.set(kStrokes, "",
             page_json(Json::array({group_json("g-b", "nb-1", 1, 1), group_json("g-a", "nb-1", 2, 3, "2026-01-02"),
                                    first_c}),
                       "S1"));
  // This page repeats all three ids to show each merge rule. For g-b version 2 beats version 1,
  // even the version 1 dated "2027"; for g-a both are version 3 and the later "2026-01-03" wins;
  // for g-c everything ties and the first one seen stays.
  lists_.set(kStrokes, "S1",
             page_json(Json::array({group_json("g-b", "nb-1", 1, 2), group_json("g-a", "nb-1", 2, 3, "2026-01-03"),
                                    second_c, group_json("g-b", "nb-1", 1, 1, "2027")}),
                       std::nullopt));

  auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error().message();
  // Groups are sorted by id although g-b arrived first, so the manifest's hash does not depend on
  // the order in which the service lists them.
  std::string expected =
      R"({"version":1,"render_version":2,"notebook":{"id":"nb-1","name":"Notebook nb-1","notebookTypeId":"PRD_A5_SPIRAL_BLACK_pen_0.2208.4.62.7","numberOfPages":96,"createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-02T03:04:05.000Z","lastEditedAt":null,"coverColor":"#111213"},"groups":[)" +
      written_group("g-a", 2, 3, "2026-01-03") + "," + written_group("g-b", 1, 2, "2026-01-02T00:00:00Z") + "," +
      written_group("g-c", 3, 1, "2026-01-02T00:00:00Z", R"(,"note":"first")") + "]}";
  // The hash is taken over the whole manifest file, and that hash also names the file in the media
  // folder.
  EXPECT_EQ(fetched->sha, sha256_hex(expected));
  EXPECT_EQ(fetched->ext, "inqmanifest");
  EXPECT_EQ(fetched->byte_size, static_cast<int64_t>(expected.size()));
  EXPECT_EQ(read_file(store::media_path(media_, fetched->sha, "inqmanifest").value()), expected);
  ASSERT_EQ(fetched->processed_by.size(), 1u);
  EXPECT_EQ(fetched->processed_by[0].vendor, "inq");
  EXPECT_EQ(fetched->processed_by[0].purpose, "notebook requests");
  EXPECT_EQ(fetched->processed_by[0].payload, "sync");

  // The listing stopped at the page that held the notebook.
  std::vector<std::string> paths;
  for (const auto& r : service_.seen()) paths.push_back(r.path + "?" + r.last_key.value_or(""));
  EXPECT_EQ(paths, (std::vector<std::string>{kList + "?", kList + "?L1", kStrokes + "?", kStrokes + "?S1"}));
  Checkpoint c = checkpoint();
  EXPECT_EQ(c.chunks.size(), 2u);
  // A finished fetch keeps its checkpoint: chunks without a cursor mean that the list was read to
  // its end.
  EXPECT_FALSE(c.cursor);
  EXPECT_EQ(c.seen, (std::set<std::string>{"S1"}));
  // Progress counts stored pages, two here, not the seven groups they held.
  EXPECT_EQ(progress_.back(), 2);
}

TEST_F(InqFetch, AStoppedFetchResumesFromItsCursorAndStartsAgainWhenTheNotebookChanged) {
  serve_strokes(5);
  // Breaks the fourth request. The pages for no key, "s1" and "s2" are stored by then, hence three
  // chunks and a cursor at the key that failed.
  lists_.set(kStrokes, "s3", "", 500);
  EXPECT_EQ(fetch().error().message(), "inq refused the request (HTTP 500)");
  Checkpoint stopped = checkpoint();
  ASSERT_EQ(stopped.chunks.size(), 3u);
  EXPECT_EQ(stopped.cursor, "s3");

  // Puts the "s3" page back in place of the error, leaving the other pages identical.
  serve_strokes(5);
  service_.forget();
  auto resumed = fetch();
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(stroke_keys_sent(), (std::vector<std::optional<std::string>>{"s3", "s4"}));
  Checkpoint done = checkpoint();
  // New chunks are appended after the ones already stored, so the first three entries must be
  // exactly those of the stopped fetch.
  EXPECT_EQ(std::vector<std::string>(done.chunks.begin(), done.chunks.begin() + 3), stopped.chunks);
  EXPECT_EQ(done.chunks.size(), 5u);

  // Complete and unchanged: assembled again without a stroke request.
  service_.forget();
  auto again = fetch();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sha, resumed->sha);
  EXPECT_TRUE(stroke_keys_sent().empty());

  // The notebook changed: old batches go, and the strokes come from the start.
  fs::path stray = resume() / "batches" / "stray";
  // No checkpoint names this file, so its removal shows that the old batches are cleared as a
  // folder and not just chunk by chunk.
  std::ofstream(stray) << "x";
  lists_.set(kList, "", page_json(Json::array({notebook_json("nb-1", "2026-02-01T00:00:00.000Z")}), std::nullopt));
  // Only the first two pages are replaced. The old "s2" to "s4" are still served but no longer
  // reached, because "s1" now ends the list.
  serve_strokes(2, "2026-02-01T00:00:00Z");
  service_.forget();
  auto changed = fetch();
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_EQ(stroke_keys_sent(), (std::vector<std::optional<std::string>>{std::nullopt, "s1"}));
  EXPECT_EQ(checkpoint().chunks.size(), 2u);
  EXPECT_NE(changed->sha, resumed->sha);
}

TEST_F(InqFetch, ACheckpointThatCannotBeTrustedIsIgnored) {
  serve_strokes(3);
  // Leaves a complete checkpoint to spoil. Unspoiled, the next fetch would send no stroke request
  // at all, as the test above shows, so any request seen below comes from the damage.
  ASSERT_TRUE(fetch());
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"chunk deleted by hand",
       [&] { fs::remove(store::media_path(resume() / "batches", checkpoint().chunks[1], "inqstrokes").value()); }},
      {"not JSON", [&] { std::ofstream(resume() / "checkpoint.json") << "{not json"; }},
      {"a chunk that is not a hash",
       [&] {
         // Goes through the real serializer so that the file is well formed and the chunk name is
         // its only fault. Such a name must not be joined to the batches path.
         Checkpoint c = checkpoint();
         c.chunks[0] = "../../escape";
         std::ofstream(resume() / "checkpoint.json") << serialize_inq_checkpoint(c);
       }},
  };
  // The cases build on each other: the fetch in each round writes a complete checkpoint again,
  // which the next case then spoils.
  for (const auto& c : cases) {
    c.spoil();
    service_.forget();
    auto r = fetch();
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    // All three pages are asked for again, even where just one chunk was lost; nothing is patched
    // into the old checkpoint.
    EXPECT_EQ(stroke_keys_sent(), (std::vector<std::optional<std::string>>{std::nullopt, "s1", "s2"})) << c.what;
  }
}

TEST_F(InqFetch, RefusalsBeforeTheResumeFolderWriteNothing) {
  Json other_type = notebook_json("nb-1");
  other_type["notebookTypeId"] = "PRD_A4_OTHER";
  struct Case {
    const char* what;
    std::string listing;
    std::string error;
  };
  const Case cases[] = {
      {"not listed", page_json(Json::array({notebook_json("nb-9")}), std::nullopt),
       "That notebook is no longer in inq"},
      {"unsupported paper", page_json(Json::array({other_type}), std::nullopt), tablets::inq::kInqLayoutUnsupported},
      {"listing not JSON", "<html>", tablets::inq::kInvalidInqResponse},
  };
  for (const auto& c : cases) {
    lists_.set(kList, "", c.listing);
    EXPECT_EQ(fetch().error().message(), c.error) << c.what;
    // The resume folder must not appear until the notebook has been found and its paper accepted,
    // so a refused notebook leaves nothing behind to clean up.
    EXPECT_FALSE(fs::exists(media_ / ".inq-resume")) << c.what;
  }
  // The listing answers a key it answered before.
  lists_.set(kList, "", page_json(Json::array(), "L1"));
  lists_.set(kList, "L1", page_json(Json::array(), "L2"));
  // The keys run "L1", "L2", "L1" over empty pages; without remembering the keys answered, the
  // search for the notebook would never end.
  lists_.set(kList, "L2", page_json(Json::array(), "L1"));
  EXPECT_EQ(fetch().error().message(), tablets::inq::kInvalidInqResponse);
  EXPECT_FALSE(fs::exists(media_ / ".inq-resume"));
  // Signed out: the session's own error.
  ASSERT_TRUE(store::delete_secret(*secrets_, store::Vendor::Inq));
  EXPECT_EQ(fetch().error(), AppError::no_credential("inq"));
}

TEST_F(InqFetch, StrokeListsThatWouldLoopAreRefused) {
  // The very key that was sent, and a key answered earlier in this fetch.
  lists_.set(kStrokes, "", page_json(Json::array({group_json("g0", "nb-1", 1)}), "s1"));
  // The shortest loop: the request for "s1" is answered with "s1" as the next key.
  lists_.set(kStrokes, "s1", page_json(Json::array({group_json("g1", "nb-1", 2)}), "s1"));
  EXPECT_EQ(fetch().error().message(), tablets::inq::kInvalidInqResponse);
  lists_.set(kStrokes, "s1", page_json(Json::array({group_json("g1", "nb-1", 2)}), "s2"));
  // A longer loop, "s1" to "s2" and back, which comparing only with the key just sent would miss.
  lists_.set(kStrokes, "s2", page_json(Json::array({group_json("g2", "nb-1", 3)}), "s1"));
  EXPECT_EQ(fetch().error().message(), tablets::inq::kInvalidInqResponse);
  // A batch of another notebook is refused by the batch checks.
  lists_.set(kStrokes, "", page_json(Json::array({group_json("g0", "nb-2", 1)}), std::nullopt));
  EXPECT_EQ(fetch().error().message(), tablets::inq::kInvalidInqResponse);
}

TEST_F(InqFetch, ACancelledFetchKeepsTheCheckpointOfItsLastStoredChunk) {
  serve_strokes(4);
  auto cancel = std::make_shared<CancelFlag>(false);
  // Shared with the handler, which may still be looking at it after this
  // test's body has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The handler holds the "s2" page back until release is set, so the fetch has a request
  // outstanding when the flag goes up and can return only by giving that request up.
  service_.on_data([cancel, release, list = lists_.handler()](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("lastKey") == "s2") {
      cancel->store(true);  // the user cancels while this page is outstanding
      while (!release->load()) std::this_thread::sleep_for(5ms);
    }
    list(req, res);
  });
  auto r = fetch(cancel);
  // Set only after fetch has returned, which proves that cancelling does not wait for the answer.
  // It must be set before the test ends, because the blocked handler would otherwise keep a server
  // thread busy.
  release->store(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled)) << r.error().message();
  Checkpoint c = checkpoint();
  // The pages for no key and for "s1" were stored before the cancel; the cursor stays at "s2", the
  // page that was never received, so a later fetch asks for it again.
  EXPECT_EQ(c.chunks.size(), 2u);
  EXPECT_EQ(c.cursor, "s2");
}

// Run by the next test as a child process: one fetch against the parent's
// stand-in, into the parent's media folder.
TEST(InqFetchChild, FetchesForItsParent) {
  // Serves as the switch: in an ordinary run of the test binary the variable is unset and the test
  // skips itself. The parent sets all three variables together, so the other two are relied on
  // once this one is present.
  const char* origin = std::getenv("BM_INQ_CHILD_ORIGIN");
  if (!origin) GTEST_SKIP() << "only run as a child of the kill test";
  auto secrets = std::make_shared<store::MemorySecretStore>();
  ASSERT_TRUE(store::store_secret(*secrets, store::Vendor::Inq, id_token()));
  InqSessionEnv env;
  env.secrets = secrets;
  env.addresses.web_app = std::string(origin) + "/app/";
  env.addresses.data_service = std::string(origin) + "/inq";
  env.addresses.issuer = kTestIssuer;
  env.addresses.identity_provider = std::string(origin) + "/cognito/";
  env.auth_client = inq_auth_client_options();
  // The clock is fixed at the moment the token was minted for, so the token has an hour left
  // however long the run takes.
  env.now_seconds = [] { return kTestNow; };
  net::ClientOptions data = source_client_options(SourceClient::C);
  data.ca_file = std::getenv("BM_INQ_CHILD_CA");
  SyncContext ctx{inq_source(), std::getenv("BM_INQ_CHILD_MEDIA")};
  auto r = fetch_inq(InqConnection{env, InqClient::build(data)}, ctx, "nb-1");
  EXPECT_TRUE(r) << r.error().message();
}

TEST(InqFetchKill, AKilledFetchNeverLeavesACheckpointNamingAMissingChunk) {
  store::testing::TempDir tmp;
  fs::path media = tmp.path() / "media";
  fs::create_directories(media);
  constexpr int kPages = 60;
  Lists lists;
  InqService service;
  // The delay makes a full fetch take at least 120 ms, 60 pages of 2 ms one after another, since
  // each key comes from the page before. That leaves the parent time to kill the child midway.
  service.on_data([list = lists.handler()](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/inq/stroke/")) std::this_thread::sleep_for(2ms);
    list(req, res);
  });
  lists.set(kList, "", page_json(Json::array({notebook_json("nb-1")}), std::nullopt));
  for (int i = 0; i < kPages; ++i) {
    Json items = Json::array();
    // Twenty groups a page make each chunk larger, and the ids are unique across pages, so no
    // group is merged away. The highest page is 1 + 59 + 19 = 79, within the notebook.
    for (int j = 0; j < 20; ++j) items.push_back(group_json(fmt::format("g{}-{}", i, j), "nb-1", 1 + (i + j) % 90));
    std::optional<std::string> next;
    if (i + 1 < kPages) next = "s" + std::to_string(i + 1);
    lists.set(kStrokes, i == 0 ? "" : "s" + std::to_string(i), page_json(items, next));
  }
  fs::path folder = inq_resume_folder(media, "inq", "nb-1");
  // Polled while the child may be writing; a missing or unreadable checkpoint counts as no chunks.
  auto stored_chunks = [&]() -> size_t {
    auto c = deserialize_inq_checkpoint(read_file(folder / "checkpoint.json"));
    return c ? c->chunks.size() : 0;
  };

  size_t kills_mid_fetch = 0;
  for (int round = 0; round < 6; ++round) {
    // Starts this same test binary again with a filter for the single child test. A separate
    // process is needed because SIGKILL ends the whole process.
    ChildSpec spec{"/proc/self/exe", {"--gtest_filter=InqFetchChild.FetchesForItsParent"}};
    spec.env = {{"BM_INQ_CHILD_ORIGIN", service.origin()},
                {"BM_INQ_CHILD_CA", service.ca_file().string()},
                {"BM_INQ_CHILD_MEDIA", media.string()}};
    spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = ChildStream::Null;
    auto child = ChildProcess::spawn(spec);
    ASSERT_TRUE(child) << child.error().message();
    // Let it store a few more chunks, then kill it at an odd moment.
    size_t target = std::min<size_t>(stored_chunks() + 3 + round, kPages - 1);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // Also ends when the child exits by itself or after a minute, so a child that fails at once
    // does not hang the test.
    while (stored_chunks() < target && std::chrono::steady_clock::now() < deadline &&
           !child->wait_without_kill(0ms))
      std::this_thread::sleep_for(1ms);
    // Adds 0 to 1500 microseconds depending on the round, so that the kills land at different
    // points between receiving a page and storing it.
    std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
    // SIGKILL cannot be caught, so no cleanup runs in the child. The wait that follows lets it be
    // gone before its files are examined.
    child->kill(SIGKILL);
    (void)child->wait(10s);

    auto c = deserialize_inq_checkpoint(read_file(folder / "checkpoint.json"));
    // The checkpoint itself must also survive: a half-written file would fail to parse here.
    ASSERT_TRUE(c) << "round " << round << ": " << c.error().message();
    // A cursor still present means the kill came before the list was finished.
    if (c->cursor) ++kills_mid_fetch;
    for (const auto& h : c->chunks) {
      auto path = store::media_path(folder / "batches", h, "inqstrokes");
      // Holds only if a chunk is fully in place before the checkpoint that names it is written;
      // the other order would leave a moment in which a kill breaks this.
      ASSERT_TRUE(path && fs::is_regular_file(*path)) << "round " << round << " names a missing chunk " << h;
      // A chunk is named by the hash of its content, so a truncated file is found by hashing it
      // again.
      EXPECT_EQ(sha256_hex(read_file(*path)), h) << "round " << round << ": a partial chunk";
    }
  }
  // Guards against an empty success: if every child had finished before its kill, the checks above
  // would have shown nothing about interrupted fetches.
  EXPECT_GT(kills_mid_fetch, 0u);

  // What the killed fetches left is resumed to the same manifest a fetch from
  // nothing makes.
  auto finish = [&](const fs::path& into) {
    // Each call has its own lock and secret store, so the two fetches share the service but no
    // session state; only the folder they write into differs.
    InqSessionLock lock;
    InqSessionEnv env = session_env(service, std::make_shared<store::MemorySecretStore>(), &lock,
                                    std::make_shared<std::atomic<int64_t>>(kTestNow));
    EXPECT_TRUE(store::store_secret(*env.secrets, store::Vendor::Inq, id_token()));
    SyncContext ctx{inq_source(), into};
    return fetch_inq(InqConnection{env, InqClient::build(service.trust(source_client_options(SourceClient::C)))},
                     ctx, "nb-1");
  };
  // Continues in the folder the killed children used, from the last checkpoint they left.
  auto resumed = finish(media);
  ASSERT_TRUE(resumed) << resumed.error().message();
  fs::create_directories(tmp.path() / "fresh");
  auto fresh = finish(tmp.path() / "fresh");
  ASSERT_TRUE(fresh) << fresh.error().message();
  // Equal hashes mean equal manifests byte for byte, so the interruptions neither lost, repeated
  // nor reordered a group.
  EXPECT_EQ(resumed->sha, fresh->sha);
}

}  // namespace
}  // namespace bm::ingest::testing
