// The Plaud adapter against an https stand-in of the Plaud cloud on
// 127.0.0.1: a certificate the test makes, trusted by the adapter's client,
// and the cloud's host names pinned to the loopback address. Paging through
// the real sync job, the region rule, download address scoring and the
// answers that must fail.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/child_process.h"
#include "core/json.h"
#include "sources/plaud/plaud_adapter.h"
#include "store/media_store.h"
#include "store/secret_store_memory.h"
#include "tests/fakes/loopback_server.h"
#include "tests/ingest/ingest_fixture.h"

namespace bm::ingest::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Start time of the newest generated recording, in seconds as the cloud's list gives it. The
// cursor holds milliseconds, so assertions on it multiply this by 1000.
constexpr int64_t kNewestSeconds = 1'760'000'000;

// A certificate for the stand-in's names, acting as its own authority.
void make_certificate(const fs::path& cert, const fs::path& key) {
  // The key is left without a passphrase (-nodes) so the server can load it unattended. Host
  // checks go by the subjectAltName entries, and a wildcard covers a single label: *.store.test
  // matches bucket.store.test. Any new host name used by a test needs an entry here and a pin in
  // client().
  ChildSpec spec{"/usr/bin/openssl",
                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-subj", "/CN=plaud.test", "-addext",
                  "subjectAltName=DNS:plaud.test,DNS:*.plaud.test,DNS:*.store.test,DNS:*.other.test",
                  "-days", "2", "-keyout", key.string(), "-out", cert.string()}};
  spec.stdin_mode = ChildStream::Null;
  auto out = run_child(spec, "", ChildLimits{30s});
  ASSERT_TRUE(out && out->exit.success()) << (out ? out->stderr_text : out.error().message());
}

struct Seen {
  std::string host;
  std::string path;  // as sent, query included
  std::string authorization;
};

class PlaudCloud : public IngestArchive {
 protected:
  void SetUp() override {
    IngestArchive::SetUp();
    dir_ = tmp_ / "tls";
    fs::create_directories(dir_);
    make_certificate(dir_ / "cert.pem", dir_ / "key.pem");
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    ASSERT_TRUE(server_->is_valid());
    // Lets one connection carry a long series of requests, so that paging does not run into the
    // server closing a kept-alive connection.
    server_->set_keep_alive_max_count(1000);
    server_->Get("/file/simple/web", [this](const httplib::Request& req, httplib::Response& res) {
      // note() takes and releases mu_ itself. The mutex is not recursive, so this call has to come
      // before the lock below.
      if (!note(req, res)) return;
      const auto skip = std::stoll(req.get_param_value("skip"));
      const auto limit = std::stoll(req.get_param_value("limit"));
      std::lock_guard lock(mu_);
      // A canned reply wins over both the failing page and the generated recordings.
      if (list_reply_) {
        res.status = list_reply_->first;
        res.set_content(list_reply_->second, "application/json");
        return;
      }
      // Matches one exact offset: with 200 set, the page at skip 0 is still answered and only the
      // second one fails.
      if (fail_at_skip_ && *fail_at_skip_ == skip) {
        res.status = 500;
        return;
      }
      Json list = Json::array();
      // The second bound cuts the last page short: of 450 recordings, skip 400 with limit 200
      // gives 50 entries. A skip past the end gives an empty list.
      for (int64_t i = skip; i < skip + limit && i < static_cast<int64_t>(recordings_.size()); ++i)
        list.push_back(recordings_[i]);
      // The total is the size of the whole account, not of this page.
      res.set_content(json_text(Json{{"status", 0},
                                     {"data_file_total", recordings_.size()},
                                     {"data_file_list", list}}),
                      "application/json");
    });
    // Every recording id gets the same answer; a test changes temp_answer_ to change it.
    server_->Get(R"(/file/temp-url/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      if (!note(req, res)) return;
      res.set_content(json_text(temp_answer_), "application/json");
    });
    server_->Get("/audio/plain", [this](const httplib::Request& req, httplib::Response& res) {
      // Storage hosts differ from home_host_, so with the api check on, this download would be
      // marked as refused for its region.
      note(req, res, /*api=*/false);
      res.set_content("bytes", "application/octet-stream");
    });
    server_->Get("/audio/take.mp3", [this](const httplib::Request& req, httplib::Response& res) {
      note(req, res, /*api=*/false);
      res.set_content("ID3 plaud audio bytes", "audio/mpeg");
    });
    // Binding comes before the thread starts because the port must be known here: the origins
    // below, the adapter's addresses and the name pins are all built from it.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });

    // Offers two addresses, a web page at the top level and a signed audio file nested under data.
    // Fetch has to pick the second.
    temp_answer_ = Json{{"status", 0},
                        {"url", origin("web.plaud.test") + "/share/page"},
                        {"data", {{"temp_url", origin("bucket.store.test") +
                                                   "/audio/take.mp3?X-Amz-Credential=c&X-Amz-Signature=5ec2e7"}}}};
    // The blanks and the Bearer prefix are deliberate: the sync test expects the header to come
    // out as exactly "Bearer tok.en-1".
    ASSERT_TRUE(store::store_secret(*secrets_, store::Vendor::Plaud, "  Bearer tok.en-1  "));
    add_source("plaud-1", store::SourceKind::Plaud);
  }
  void TearDown() override {
    // The registry is dropped while the server still runs. The server is null if SetUp ended
    // before making it.
    registry_.reset();
    if (server_) fakes::stop_and_join(*server_, thread_);
  }

  // Records the request; answers the region refusal when this host is not the account's.
  bool note(const httplib::Request& req, httplib::Response& res, bool api = true) {
    std::string host = req.get_header_value("Host");
    // Turns "api.plaud.test:40123" into "api.plaud.test". Without a colon, find gives npos and the
    // whole name is kept.
    host = host.substr(0, host.find(':'));
    std::lock_guard lock(mu_);
    // Recorded before the region check, so refused requests count too. The region test relies on
    // this when it expects one or two requests.
    seen_.push_back({host, req.target, req.get_header_value("Authorization")});
    if (api && host != home_host_) {
      res.set_content(json_text(region_answer_), "application/json");
      return false;
    }
    return true;
  }

  std::string origin(const std::string& host) const { return fmt::format("https://{}:{}", host, port_); }

  PlaudAddresses addresses() const {
    PlaudAddresses a;
    a.api_base = origin("api.plaud.test");
    a.service_domain = "plaud.test";
    a.storage_domain = "store.test";
    return a;
  }
  net::ClientOptions client() const {
    auto o = source_client_options(SourceClient::A);
    o.ca_file = dir_ / "cert.pem";
    for (const char* host : {"api.plaud.test", "eu.plaud.test", "web.plaud.test", "bucket.store.test",
                             "api.other.test"})
      o.resolve.push_back(fmt::format("{}:{}:127.0.0.1", host, port_));
    return o;
  }
  std::shared_ptr<PlaudAdapter> plaud() {
    // One adapter serves the whole test, so state it keeps, such as a regional base, carries over
    // from call to call.
    if (!plaud_) {
      plaud_ = std::make_shared<PlaudAdapter>(secrets_, addresses(), client());
      adapters_.push_back(plaud_);
    }
    return plaud_;
  }

  // `count` recordings, newest first, a minute apart.
  void have_recordings(int count, int64_t newest = kNewestSeconds) {
    // Replaces the earlier list. Entry i starts 60 * i seconds before the newest, so rec-0 is the
    // newest and the order matches the descending sort the adapter asks for.
    std::lock_guard lock(mu_);
    recordings_.clear();
    for (int i = 0; i < count; ++i)
      recordings_.push_back(Json{{"id", fmt::format("rec-{}", i)},
                                 {"filename", fmt::format("Take {}", i)},
                                 {"start_time", newest - 60 * i},
                                 {"duration", 90}});
  }

  store::Source source() {
    auto lock = db_->lock();
    auto s = store::get_source(*lock, "plaud-1");
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(store::Source{});
  }

  // Runs one sync job of the source to its end.
  jobs::Job sync_once() {
    // Puts the adapter into adapters_ before registry() is first asked for.
    plaud();
    auto id = enqueue_source_sync(registry(), "plaud-1");
    EXPECT_TRUE(id) << id.error().message();
    auto ran = run_ingest_job(registry());
    EXPECT_TRUE(ran && *ran) << (ran ? "nothing ran" : ran.error().message());
    // The fallbacks hand back an empty job after a failure, so the test goes on and reports its
    // own checks instead of stopping on a missing value.
    return job(id.value_or("")).value_or(jobs::Job{});
  }

  std::vector<Seen> seen() {
    // Returns a copy made under the lock, so callers can walk it while the server goes on
    // recording.
    std::lock_guard lock(mu_);
    return seen_;
  }

  fs::path dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  // Shared with the adapter, so a secret deleted by a test is gone for the adapter too.
  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  std::shared_ptr<PlaudAdapter> plaud_;

  std::mutex mu_;
  std::vector<Json> recordings_;
  std::vector<Seen> seen_;
  // Offset of the list page that answers 500; unset means no page fails.
  std::optional<int64_t> fail_at_skip_;
  std::optional<std::pair<int, std::string>> list_reply_;
  // The one host that serves the API. Requests to the API under another name get region_answer_.
  std::string home_host_ = "api.plaud.test";
  Json region_answer_;
  Json temp_answer_;
};

TEST_F(PlaudCloud, FirstSyncPagesThroughTheAccountAndTheNextListsOnlyTheNewRecording) {
  // 450 recordings at 200 a page make two full pages and a short one of 50.
  have_recordings(450);
  auto job = sync_once();
  EXPECT_EQ(job.state, jobs::JobState::Done) << job.error.value_or("");

  std::vector<std::string> paths;
  for (const auto& s : seen()) {
    paths.push_back(s.path);
    EXPECT_EQ(s.authorization, "Bearer tok.en-1");  // trimmed, prefix not doubled
    EXPECT_EQ(s.host, "api.plaud.test");
  }
  const std::string tail = "&limit=200&is_trash=2&sort_by=start_time&is_desc=true";
  EXPECT_EQ(paths, (std::vector<std::string>{"/file/simple/web?skip=0" + tail, "/file/simple/web?skip=200" + tail,
                                             "/file/simple/web?skip=400" + tail}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE source_id = 'plaud-1'"), 450);
  EXPECT_EQ(job.total, 450);
  // After a complete listing the newest start time becomes the high-water mark, and both the
  // offset and the pending mark return to 0.
  EXPECT_EQ(read_plaud_cursor(source().cursor), (PlaudCursor{kNewestSeconds * 1000, 0, 0}));
  EXPECT_EQ(text("SELECT title FROM documents WHERE external_id = 'rec-0'"), "Take 0");

  // One new recording on top: only it is listed, and the listing ends on the first page.
  {
    std::lock_guard lock(mu_);
    // Takes other forms than the generated entries: a numeric id, a start time already in
    // milliseconds and no filename. The checks below expect id "9001", an unscaled time and the
    // substitute title.
    recordings_.insert(recordings_.begin(), Json{{"id", 9001}, {"start_time", (kNewestSeconds + 600) * 1000}});
    seen_.clear();
  }
  job = sync_once();
  EXPECT_EQ(job.state, jobs::JobState::Done) << job.error.value_or("");
  // The first page reaches recordings at or below the high-water mark, so no second page is asked
  // for.
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE source_id = 'plaud-1'"), 451);
  EXPECT_EQ(text("SELECT title FROM documents WHERE external_id = '9001'"), "Untitled recording");
  EXPECT_EQ(read_plaud_cursor(source().cursor).high_water_ms, (kNewestSeconds + 600) * 1000);
}

TEST_F(PlaudCloud, AFailedPageLeavesTheCursorAtTheLastGoodPage) {
  have_recordings(450);
  fail_at_skip_ = 200;
  auto job = sync_once();
  EXPECT_EQ(job.state, jobs::JobState::Failed);
  // The job words a failure partway through in its own terms.
  EXPECT_NE(job.error.value_or("").find("200 of 450 notes came across"), std::string::npos) << *job.error;
  // The mark stays at 0, with the next offset and the newest time seen held beside it. If the mark
  // moved up now, the next sync would stop at its first known recording and the 250 older ones
  // would never arrive.
  EXPECT_EQ(read_plaud_cursor(source().cursor), (PlaudCursor{0, 200, kNewestSeconds * 1000}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE source_id = 'plaud-1'"), 200);

  fail_at_skip_.reset();
  job = sync_once();
  EXPECT_EQ(job.state, jobs::JobState::Done) << job.error.value_or("");
  // The resumed run ends with the page at 400, and the count of 450 shows that nothing was lost or
  // stored twice.
  EXPECT_EQ(seen().back().path.find("/file/simple/web?skip=400"), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE source_id = 'plaud-1'"), 450);
}

TEST_F(PlaudCloud, TheRegionAnswerIsFollowedOnlyToAnHttpsHostUnderTheDomain) {
  have_recordings(3);
  SyncContext ctx{source(), media_};
  struct Case {
    std::string api;  // what the refusal names
    bool followed;
  };
  // The refused rows break one rule each: a foreign domain, plain http, another scheme. A bare
  // host with a port is taken as https. The accepted row must stay last, because the adapter keeps
  // the regional base and the refused rows expect the original one.
  const std::vector<Case> cases = {
      {fmt::format("api.other.test:{}", port_), false},
      {fmt::format("http://eu.plaud.test:{}", port_), false},
      {fmt::format("ftp://eu.plaud.test:{}", port_), false},
      {fmt::format("eu.plaud.test:{}", port_), true},
  };
  // From here api.plaud.test answers with the refusal, which starts every case.
  home_host_ = "eu.plaud.test";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    {
      std::lock_guard lock(mu_);
      seen_.clear();
      region_answer_ = Json{{"status", -302}, {"msg", "Region mismatch"}, {"data", {{"domains", {{"api", c.api}}}}}};
    }
    auto batch = plaud()->sync(ctx, std::nullopt);
    if (!c.followed) {
      ASSERT_FALSE(batch);
      EXPECT_EQ(batch.error().text(), "Plaud's account region could not be resolved; sync was not completed.");
      EXPECT_EQ(seen().size(), 1u);  // the token went nowhere else
      EXPECT_EQ(plaud()->current_base(), origin("api.plaud.test"));
      continue;
    }
    ASSERT_TRUE(batch) << batch.error().message();
    EXPECT_EQ(batch->items.size(), 3u);
    // The refusal from the first host, then the repeated listing at the regional one.
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[1].host, "eu.plaud.test");
    EXPECT_EQ(plaud()->current_base(), origin("eu.plaud.test"));
  }
  // The regional base is kept: the next call goes there directly.
  {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  ASSERT_TRUE(plaud()->sync(ctx, std::nullopt));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].host, "eu.plaud.test");
}

TEST_F(PlaudCloud, FetchDownloadsTheSignedAddressWithoutTheToken) {
  SyncContext ctx{source(), media_};
  // The slash and the blank in the id must be percent-encoded, or the slash would split the path:
  // "a/b c" is expected as a%2Fb%20c.
  auto media = plaud()->fetch(ctx, FetchRequest{"doc-1", "a/b c", "Take", store::Modality::Audio});
  ASSERT_TRUE(media) << media.error().message();
  EXPECT_EQ(media->ext, "mp3");
  // Length of the body served by /audio/take.mp3, "ID3 plaud audio bytes".
  EXPECT_EQ(media->byte_size, 21);
  auto stored = store::media_path(media_, media->sha, media->ext);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(fs::exists(*stored));
  ASSERT_EQ(media->processed_by.size(), 1u);
  EXPECT_EQ(media->processed_by[0].vendor, "plaud");
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].path, "/file/temp-url/a%2Fb%20c");
  EXPECT_EQ(s[1].host, "bucket.store.test");
  // An absent header reads as an empty string, so this shows that no token was sent to the storage
  // host.
  EXPECT_EQ(s[1].authorization, "");

  // No usable address, and an address with no known extension.
  temp_answer_ = Json{{"status", 0}, {"data", {{"note", "https://bucket.store.example/x"}}}};
  auto none = plaud()->fetch(ctx, FetchRequest{"doc-1", "1", "Take", store::Modality::Audio});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Plaud did not return a usable download URL for this recording.");
  // Neither the path nor the octet-stream type names an audio format, so the extension falls back
  // to m4a.
  temp_answer_ = Json{{"status", 0}, {"url", origin("bucket.store.test") + "/audio/plain"}};
  auto plain = plaud()->fetch(ctx, FetchRequest{"doc-1", "2", "Take", store::Modality::Audio});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->ext, "m4a");
}

TEST_F(PlaudCloud, BadAnswersGiveTheirMessages) {
  SyncContext ctx{source(), media_};
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The 403 row has an empty body, so the status must decide before any parsing. The text " 0 "
  // counts as success, which is why that row fails on its list being an object. The last row names
  // no regional host to follow.
  const std::vector<Case> cases = {
      {401, "{}", "no credential stored for Plaud"},
      {403, "", "no credential stored for Plaud"},
      {502, "{}", "Plaud returned HTTP 502; sync was not completed."},
      {200, R"({"status":1,"data_file_list":[]})", "Plaud reported an unsuccessful response; sync was not completed."},
      {200, R"({"status":" 0 ","data_file_list":{}})", "Plaud returned an invalid recordings list; sync was not completed."},
      {200, "not json", "Plaud returned an invalid recordings list; sync was not completed."},
      {200, R"({"status":-302})", "Plaud's account region could not be resolved; sync was not completed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    {
      std::lock_guard lock(mu_);
      // Replaces the previous case's reply, and stays in force for each list request until the
      // next case.
      list_reply_.emplace(c.status, c.body);
    }
    auto batch = plaud()->sync(ctx, std::nullopt);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().message(), c.error);
    if (c.status == 401 || c.status == 403) {
      EXPECT_TRUE(batch.error().is(ErrorKind::NoCredential));
    }
  }
}

TEST_F(PlaudCloud, CheckNeedsTheSwitchTheBuildAndASignIn) {
  // A local copy: switching enabled below does not touch the stored source.
  auto s = source();
  EXPECT_TRUE(plaud()->check(s));
  s.enabled = false;
  EXPECT_TRUE(plaud()->check(s).error().is(ErrorKind::ConsentRequired));
  s.enabled = true;
  // Has a stored credential but empty addresses, so the missing configuration is what gets
  // reported.
  PlaudAdapter unconfigured(secrets_, PlaudAddresses{}, client());
  EXPECT_EQ(unconfigured.check(s).error().message(), kPlaudNotConfigured);
  auto synced = unconfigured.sync(SyncContext{s, media_}, std::nullopt);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message(), kPlaudNotConfigured);
  // Deleted last, since the checks above need the credential to be there.
  ASSERT_TRUE(store::delete_secret(*secrets_, store::Vendor::Plaud));
  EXPECT_TRUE(plaud()->check(s).error().is(ErrorKind::NoCredential));
}

// The answer readers on their own.
TEST(PlaudAnswers, EntriesMapIdsTimesAndDurations) {
  struct Case {
    Json entry;
    std::optional<std::string> id;
    int64_t captured_at;
    std::optional<int64_t> duration_ms;
  };
  // Row one scales seconds: 90 becomes 90,000 ms. Row two skips a blank id, trims the next, keeps
  // a 13-digit time as milliseconds and reads 90,500 as milliseconds rounded to 91,000. Row three
  // passes over a zero start time for a later field with a fraction, and 0.4 gives no duration.
  // Row four finds no usable time and gets 0, while the text "12" still counts. The last two have
  // no id and so give no item.
  const std::vector<Case> cases = {
      {{{"id", 123}, {"start_time", 1'700'000'000}, {"duration", 90}}, "123", 1'700'000'000'000, 90'000},
      {{{"id", " "}, {"file_id", " abc "}, {"start_time", 1'700'000'000'123LL}, {"duration", 90'500}},
       "abc", 1'700'000'000'123, 91'000},
      {{{"fileId", "f"}, {"start_time", 0}, {"create_time", "1700000000.5"}, {"duration", 0.4}},
       "f", 1'700'000'000'500, std::nullopt},
      {{{"_id", "u"}, {"start_time", "soon"}, {"startTime", -5}, {"duration", "12"}}, "u", 0, 12'000},
      {{{"name", "x"}}, std::nullopt, 0, std::nullopt},
      {Json::array(), std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    auto item = plaud_item(c.entry);
    // Stops on a mismatch, so past the next line both the item and the expected id are present.
    ASSERT_EQ(item.has_value(), c.id.has_value());
    if (!item) continue;
    EXPECT_EQ(item->external_id, *c.id);
    EXPECT_EQ(item->captured_at, c.captured_at);
    EXPECT_EQ(item->duration_ms, c.duration_ms);
    EXPECT_EQ(item->title, "Untitled recording");
    EXPECT_FALSE(item->media);
  }
}

TEST(PlaudAnswers, DownloadAddressScoringAndCursorForms) {
  // The signed storage address must win although the page address sits nearer the top, and text
  // that is no address is passed over.
  const Json answer = {{"url", "https://web.plaud.ai/page"},
                       {"data", {{"temp_url", "https://b.s3.store.test/x/take.mp3?X-Amz-Signature=ab"},
                                 {"other", "not an address"}}}};
  EXPECT_EQ(plaud_download_url(answer, "store.test"), "https://b.s3.store.test/x/take.mp3?X-Amz-Signature=ab");
  EXPECT_EQ(plaud_download_url(Json{{"url", "https://a/1"}, {"list", {"https://a/2.opus#t"}}}, ""),
            "https://a/1");  // equal scores: the first found
  Json deep = "https://a/take.mp3";
  // Wraps the address in nine objects, deeper than the search goes, so it is not found.
  for (int i = 0; i < 9; ++i) deep = Json{{"k", deep}};
  EXPECT_EQ(plaud_download_url(deep, ""), std::nullopt);

  EXPECT_EQ(read_plaud_cursor("[5, 200, 7]"), (PlaudCursor{5, 200, 7}));
  // Fields missing from the object form read as 0, and text that cannot be parsed gives the empty
  // cursor, which means listing from the start.
  EXPECT_EQ(read_plaud_cursor(R"({"skip": 400})"), (PlaudCursor{0, 400, 0}));
  EXPECT_EQ(read_plaud_cursor("garbage"), PlaudCursor{});
  // Writing uses the object form with named fields, while reading also accepts the array form.
  EXPECT_EQ(write_plaud_cursor({1, 2, 3}), R"({"high_water_ms":1,"skip":2,"pending_high_water_ms":3})");
}

}  // namespace
}  // namespace bm::ingest::testing
