// The HiNotes source against a loopback stand-in of the service: a pass over
// recordings then whispers through the real sync job, every answer the
// service may give, downloads with the whisper-stream fallback and the length
// check, and the token kept from a redirect to another origin.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "sources/hidock/hinotes_adapter.h"
#include "ingest/ingest_job.h"
#include "store/media_store.h"
#include "store/secret_store_memory.h"
#include "tests/fakes/loopback_server.h"
#include "tests/ingest/ingest_fixture.h"

namespace bm::ingest::testing {
namespace {

namespace fs = std::filesystem;

// Mixes dots, underscores, a dash and an equals sign, so a token altered on its way into the
// header would show up when it is compared.
constexpr const char* kToken = "tok.EN_123-abc=456";

struct Reply {
  int status = 200;
  std::string body;
};

// Runs the adapter against a local server that answers the two listings and the two audio
// addresses from the fixture's own lists and maps. A test fills those, runs a job or a fetch, and
// then reads back which requests and tokens arrived.
class HiNotesCloud : public IngestArchive {
 protected:
  void SetUp() override {
    IngestArchive::SetUp();
    add_source(kHiNotesSourceId, store::SourceKind::HiDock, true);
    ASSERT_TRUE(store::store_secret(*secrets_, store::Vendor::Hidock, kToken));
    server_ = std::make_unique<fakes::LoopbackServer>([this](httplib::Server& s) {
      // Makes the handler for one of the two listings. The inner lambda copies the whispers flag,
      // because it runs long after this outer call has returned.
      auto list = [this](bool whispers) {
        return [this, whispers](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mu_);
          seen_.push_back(req.path + "?" + query(req));
          tokens_.push_back(req.get_header_value("accesstoken"));
          // A canned answer replaces the page before the query is read. A test that sets one may
          // therefore leave out pageIndex, on which the conversion below would otherwise throw.
          if (answer_) {
            res.status = answer_->status;
            res.set_content(answer_->body, "application/json");
            return;
          }
          const auto& notes = whispers ? whispers_ : recordings_;
          const size_t page = std::stoul(req.get_param_value("pageIndex"));
          Json content = Json::array();
          for (size_t i = page * 50; i < notes.size() && i < page * 50 + 50; ++i) content.push_back(notes[i]);
          // With 60 notes, page 0 gives 50 and is not the last, since 50 is less than 60; page 1
          // gives 10 and is, since 100 is not. An empty list has page 0 as its last page.
          const bool last = (page + 1) * 50 >= notes.size();
          res.set_content(json_text(Json{{"error", 0}, {"data", {{"content", content}, {"last", last}, {"number", page}}}}),
                          "application/json");
        };
      };
      s.Get("/v1/note/recording/list", list(false));
      s.Get("/v1/note/whisper/list", list(true));
      s.Get("/v2/note/audio/download", [this](const httplib::Request& req, httplib::Response& res) {
        serve_audio(downloads_, req, res);
      });
      s.Get("/v1/audio/whisper/stream", [this](const httplib::Request& req, httplib::Response& res) {
        serve_audio(streams_, req, res);
      });
    });
    adapter_ = std::make_shared<HiNotesAdapter>(secrets_, HiNotesAddresses{server_->origin(), "h.invalid"});
    // Joins the list the base fixture keeps, so that sync jobs run through the registry use this
    // adapter.
    adapters_.push_back(adapter_);
  }

  // Serves both audio addresses. The ids "short" and "unsized" get special replies; for the rest
  // the body comes from the map given, and an unknown id gets status 200 with an empty body, not
  // an error status.
  void serve_audio(const std::map<std::string, std::string>& bodies, const httplib::Request& req,
                   httplib::Response& res) {
    std::lock_guard lock(mu_);
    seen_.push_back(req.path + "?" + query(req));
    const std::string id = req.get_param_value("noteId");
    if (id == "short") {
      // States 1,000 bytes and sends 999, then hangs up.
      res.set_content_provider(1000, "audio/mpeg", [](size_t offset, size_t, httplib::DataSink& sink) {
        // The first call sends "ID3" and 996 more bytes. The server then asks again for the
        // missing byte at offset 999, and returning false breaks off the connection.
        if (offset > 0) return false;
        std::string body = "ID3" + std::string(996, 'x');
        sink.write(body.data(), body.size());
        return true;
      });
      return;
    }
    // The counter belongs to the provider made for this request, so each download starts again at
    // piece 0. Piece 0 opens with the "ID3" mark to pass the format check, and the 65th call ends
    // the stream after 64 * 1024 = 65,536 bytes.
    if (id == "unsized") {
      // A stream that states no length: 64 pieces of 1 KiB, chunked.
      res.set_chunked_content_provider("audio/mpeg", [n = 0](size_t, httplib::DataSink& sink) mutable {
        std::string piece = n == 0 ? "ID3" + std::string(1021, 'u') : std::string(1024, 'u');
        if (n++ == 64) {
          sink.done();
          return true;
        }
        return sink.write(piece.data(), piece.size());
      });
      return;
    }
    auto it = bodies.find(id);
    res.set_content(it == bodies.end() ? std::string() : it->second, "audio/mpeg");
  }
  // Takes the query from the raw request target, before any decoding, so the tests can check how
  // the adapter encoded it.
  static std::string query(const httplib::Request& req) {
    auto q = req.target.find('?');
    return q == std::string::npos ? std::string() : req.target.substr(q + 1);
  }

  SyncContext context() {
    auto lock = db_->lock();
    auto source = store::get_source(*lock, kHiNotesSourceId);
    EXPECT_TRUE(source) << source.error().message();
    return SyncContext{source.value_or(store::Source{}), media_};
  }
  Result<FetchedMedia> fetch(const std::string& id) {
    FetchRequest req;
    req.external_id = id;
    return adapter_->fetch(context(), req);
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(media_))
      if (e.path().filename().string().starts_with(".hinotes-")) names.push_back(e.path().filename());
    return names;
  }
  // Uses the adapter's own client options, so the tests that call hinotes_request directly meet
  // the same limits and redirect rules as a real sync.
  net::HttpClient client() {
    auto c = net::HttpClient::create(HiNotesAdapter::hinotes_client_options());
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  std::shared_ptr<store::MemorySecretStore> secrets_ = std::make_shared<store::MemorySecretStore>();
  std::unique_ptr<fakes::LoopbackServer> server_;
  std::shared_ptr<HiNotesAdapter> adapter_;
  // Held by the handlers on the server's threads while they read the lists and write the logs. A
  // test must not hold it while it waits for a request.
  std::mutex mu_;
  std::vector<Json> recordings_, whispers_;
  std::map<std::string, std::string> downloads_, streams_;
  // When set, the reply to any listing request; the audio addresses ignore it.
  std::optional<Reply> answer_;
  std::vector<std::string> seen_, tokens_;
};

TEST_F(HiNotesCloud, APassReadsTheRecordingsThenTheWhispersAndEnds) {
  for (int i = 0; i < 60; ++i)
    recordings_.push_back({{"id", fmt::format("r{}", i)}, {"title", fmt::format("Rec {}", i)},
                           {"createTime", 1'700'000'000'000 - i}, {"duration", 1000 + i}});
  // The whispers carry no title and no duration, which the service may leave out; such a note is
  // still stored.
  for (int i = 0; i < 3; ++i) whispers_.push_back({{"id", fmt::format("w{}", i)}, {"createTime", 1'600'000'000'000}});
  auto id = enqueue_source_sync(registry(), kHiNotesSourceId);
  ASSERT_TRUE(id) << id.error().message();
  auto ran = run_ingest_job(registry());
  ASSERT_TRUE(ran && *ran);
  auto done = job(*id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, jobs::JobState::Done) << done->error.value_or("");

  // Sixty recordings need two pages and three whispers one, so a pass makes exactly three
  // requests. The two listings spell their sort field differently, "createtime" and "create_time".
  EXPECT_EQ(seen_, (std::vector<std::string>{
                       "/v1/note/recording/list?pageIndex=0&pageSize=50&sortField=createtime&sortType=desc",
                       "/v1/note/recording/list?pageIndex=1&pageSize=50&sortField=createtime&sortType=desc",
                       "/v1/note/whisper/list?pageIndex=0&pageSize=50&sortField=create_time&sortType=desc"}));
  EXPECT_EQ(tokens_, std::vector<std::string>(3, kToken));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE source_id = 'hi-dock'"), 63);
  EXPECT_EQ(text("SELECT title FROM documents WHERE external_id = 'w1'"), "Untitled recording");
  EXPECT_EQ(text("SELECT duration_ms FROM documents WHERE external_id = 'r59'"), "1059");
  // The cursor is cleared once the whispers are done, so the next sync starts again with the
  // recordings.
  EXPECT_EQ(text("SELECT cursor FROM sources WHERE id = 'hi-dock'"), "<null>");

  // A cursor part-way resumes there; an unreadable one starts over.
  auto ctx = context();
  // Page 1 holds recordings 50 to 59. It is the last page of that listing, so the cursor moves on
  // to page 0 of the whispers and the pass is not over.
  auto mid = adapter_->sync(ctx, std::string(R"({"whispers":false,"page":1})"));
  ASSERT_TRUE(mid) << mid.error().message();
  EXPECT_EQ(mid->items.size(), 10u);
  EXPECT_EQ(mid->next_cursor, std::string(R"({"whispers":true,"page":0})"));
  EXPECT_TRUE(mid->more);
  // One field of the wrong type discards the whole cursor, page 4 included. A missing whispers
  // field, as in the next check, just counts as false and the page is kept.
  EXPECT_EQ(read_hinotes_cursor(std::string(R"({"whispers":"yes","page":4})")), HiNotesCursor{});
  EXPECT_EQ(read_hinotes_cursor(std::string(R"({"page":4})")), (HiNotesCursor{false, 4}));
}

TEST_F(HiNotesCloud, EveryAnswerOfTheServiceIsJudged) {
  const std::string expired = "HiNotes sign-in expired. Sign in again in Settings → Sources → HiDock.";
  // The order of the checks matters. A 401 means an expired sign-in even when the body says error
  // 0, and a nonzero code is reported before the missing data is noticed. An error field that is
  // absent or not a whole number is a format fault, and the last but one body is a single byte
  // over the size limit.
  const std::vector<std::pair<Reply, std::string>> cases = {
      {{200, R"({"error":0})"}, "HiNotes response is missing its data."},
      {{200, R"({"error":10000,"data":{}})"}, expired},
      {{401, R"({"error":0,"data":{}})"}, expired},
      {{403, ""}, expired},
      {{500, ""}, "HiNotes refused the request (HTTP 500). Try syncing again."},
      {{200, R"({"error":1.5,"data":{}})"}, "HiNotes returned an unexpected response format."},
      {{200, R"({"data":{}})"}, "HiNotes returned an unexpected response format."},
      {{200, R"({"error":7})"}, "HiNotes could not complete the request (code 7)."},
      {{200, R"({"error":-2})"}, "HiNotes could not complete the request (code -2)."},
      {{200, "<html>"}, "HiNotes returned an unreadable response."},
      {{200, std::string(kHiNotesAnswerLimit + 1, ' ')}, "HiNotes returned an oversized response."},
      {{200, R"({"error":0,"data":{"content":[],"last":true,"number":0}})"}, "ok"},
  };
  auto http = client();
  for (const auto& [reply, want] : cases) {
    {
      // The lock has to be released before the request goes out: the handler takes the same mutex,
      // and the test would wait for its own answer for ever.
      std::lock_guard lock(mu_);
      answer_ = reply;
    }
    auto got = hinotes_request(http, server_->url("/v1/note/recording/list"), kToken);
    EXPECT_EQ(got ? "ok" : got.error().message(), want) << reply.status << " " << reply.body.substr(0, 40);
  }
  // Port 1 on the loopback address stands for a service that cannot be reached, so the request
  // fails without any HTTP status.
  auto closed = hinotes_request(http, "http://127.0.0.1:1/v1/note/recording/list", kToken);
  EXPECT_EQ(closed.error().message(), "Could not reach HiNotes. Check your connection and try again.");
}

TEST(HiNotesPages, PagesAreReadWholeOrNotAtAll) {
  // Parses the text first, then reads it as the page asked for. The page number and the kind of
  // listing are arguments because a reply has to match the request it answers.
  auto page = [](const std::string& data, uint32_t at = 0, bool whispers = false) {
    auto parsed = parse_json_strict(data);
    EXPECT_TRUE(parsed) << data;
    return parse_hinotes_page(parsed.value_or(Json()), at, whispers);
  };
  auto error = [&](const std::string& data, uint32_t at = 0) {
    auto got = page(data, at);
    return got ? std::string("ok") : got.error().message();
  };
  const std::string note = R"({"id":"n1","createTime":1700000000000})";
  EXPECT_EQ(error(R"({"last":true,"number":0})"), "HiNotes listing is missing its recordings.");
  EXPECT_EQ(error(R"({"content":{},"last":true,"number":0})"), "HiNotes listing is missing its recordings.");
  EXPECT_EQ(error(R"({"content":[],"last":"yes","number":0})"), "HiNotes listing is missing its pagination state.");
  EXPECT_EQ(error(R"({"content":[],"last":true,"number":"0"})"),
            "HiNotes returned a different page than requested. Restart the sync.");
  EXPECT_EQ(error(R"({"content":[],"last":true,"number":1})"),
            "HiNotes returned a different page than requested. Restart the sync.");
  // An empty page that claims more will follow is refused, since following it could keep a pass
  // going without ever bringing a recording.
  EXPECT_EQ(error(R"({"content":[],"last":false,"number":0})"), "HiNotes returned an empty unfinished page.");
  // The first note is in order, but the second has an empty id, and the whole page is refused.
  // Taking half a page would let the cursor move past the bad entry.
  EXPECT_EQ(error(R"({"content":[)" + note + R"(,{"id":"","createTime":1}],"last":true,"number":0})"),
            "A HiNotes recording is missing its stable identifier.");
  EXPECT_EQ(error(R"({"content":[{"id":7,"createTime":1}],"last":true,"number":0})"),
            "A HiNotes recording is missing its stable identifier.");
  EXPECT_EQ(error(R"({"content":[{"id":"a","createTime":12.5}],"last":true,"number":0})"),
            "A HiNotes recording is missing its capture date.");
  // This is 2^63, one more than the largest signed 64-bit value, so it must be refused and not
  // wrap to a negative date.
  EXPECT_EQ(error(R"({"content":[{"id":"a","createTime":9223372036854775808}],"last":true,"number":0})"),
            "A HiNotes recording is missing its capture date.");
  // Page 4294967295 is the largest a 32-bit number can hold. The next page would wrap to 0 and
  // start the listing over, so the cursor is not made.
  EXPECT_EQ(error(R"({"content":[)" + note + R"(],"last":false,"number":4294967295})", 4294967295u),
            "HiNotes page count overflowed.");

  // Titles and durations are judged more mildly than ids and dates: a bad one is replaced or
  // dropped and the note is kept. A title that is blank or null becomes the default one, and a
  // duration that is negative or not whole is left out.
  auto items = page(R"({"content":[
      {"id":"a","createTime":5,"title":"   ","duration":-5},
      {"id":"b","createTime":6,"title":"  Team sync ","duration":12.5},
      {"id":"c","createTime":7,"title":null,"duration":90000}],"last":false,"number":3})", 3, true);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->items.size(), 3u);
  EXPECT_EQ(items->items[0].title, "Untitled recording");
  // The blanks around a title count when deciding whether it is empty, but the stored title keeps
  // them.
  EXPECT_EQ(items->items[1].title, "  Team sync ");
  EXPECT_EQ(items->items[2].title, "Untitled recording");
  EXPECT_EQ(items->items[0].duration_ms, std::nullopt);
  EXPECT_EQ(items->items[1].duration_ms, std::nullopt);
  EXPECT_EQ(items->items[2].duration_ms, 90000);
  EXPECT_EQ(items->items[2].captured_at, 7);
  EXPECT_EQ(items->next_cursor, std::string(R"({"whispers":true,"page":4})"));
  EXPECT_TRUE(items->more);

  // The last recordings page leads to the whispers even when it is empty.
  auto last = page(R"({"content":[],"last":true,"number":2})", 2, false);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->next_cursor, std::string(R"({"whispers":true,"page":0})"));
  EXPECT_TRUE(last->more);
  // The last page of the whispers ends the pass: with no cursor and no more to come, the next sync
  // begins anew.
  auto end = page(R"({"content":[],"last":true,"number":0})", 0, true);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->next_cursor);
  EXPECT_FALSE(end->more);
}

TEST_F(HiNotesCloud, DownloadsFallBackToTheWhisperStreamAndMustBeWhole) {
  const std::string mp3 = "ID3\x04" + std::string(5000, 'a');
  // The explicit length of 6 keeps the zero byte inside the literal; without it the string would
  // stop after "OggS".
  const std::string ogg = std::string("OggS\0\x02", 6) + std::string(300, 'b');
  downloads_["rec one"] = mp3;
  // Known to the stream address alone. The download address therefore answers with an empty body,
  // which sends the adapter on to the stream.
  streams_["whisper"] = ogg;

  std::vector<SyncProgress> progress;
  auto ctx = context();
  ctx.progress = [&](const SyncProgress& p) { progress.push_back(p); };
  FetchRequest req;
  req.external_id = "rec one";
  auto got = adapter_->fetch(ctx, req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ext, "mp3");
  EXPECT_EQ(got->byte_size, static_cast<int64_t>(mp3.size()));
  EXPECT_EQ(store::read_media(media_, got->sha, got->ext).value_or(std::vector<uint8_t>{}),
            std::vector<uint8_t>(mp3.begin(), mp3.end()));
  // Audio from the cloud has passed through an outside service, so the result names the vendor and
  // the purpose; a download over USB leaves this list empty.
  ASSERT_EQ(got->processed_by.size(), 1u);
  EXPECT_EQ(got->processed_by[0].vendor, "hidock");
  EXPECT_EQ(got->processed_by[0].purpose, "audio");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().done, static_cast<int64_t>(mp3.size()));
  EXPECT_EQ(progress.back().total, static_cast<int64_t>(mp3.size()));
  // The download is the last request seen, so a recording that arrives there is not asked for a
  // second time at the stream address. The blank in the id is sent as %20.
  EXPECT_EQ(seen_.back(), "/v2/note/audio/download?noteId=rec%20one");

  auto whisper = fetch("whisper");
  ASSERT_TRUE(whisper) << whisper.error().message();
  EXPECT_EQ(whisper->ext, "ogg");
  EXPECT_EQ(seen_.back(), "/v1/audio/whisper/stream?noteId=whisper");

  // An id that neither address knows yields two empty bodies, and an empty result is reported as
  // incomplete instead of being stored.
  EXPECT_EQ(fetch("nothing").error().message(), "HiNotes audio download was incomplete.");
  // 999 bytes arrive where 1,000 were stated. The opening "ID3" alone would pass as an MP3, so it
  // is the length check that catches this.
  EXPECT_EQ(fetch("short").error().message(), "HiNotes audio download was incomplete.");
  // Arrives whole but matches no known format. It meets the same format check as the USB source,
  // which is why the message speaks of HiDock.
  downloads_["junk"] = "not audio at all";
  EXPECT_EQ(fetch("junk").error().message(), "HiDock returned an unsupported audio format. The file was not imported.");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Past the cap the download stops, whether the reply states its length or
// not, and leaves nothing behind; at the cap it is taken whole.
TEST_F(HiNotesCloud, ARecordingPastTheCapIsNotTaken) {
  downloads_["big"] = "ID3\x04" + std::string(8000, 'a');
  // The mark takes 4 bytes, so this body is exactly 4,096 bytes long, equal to the cap set below.
  downloads_["fits"] = "ID3\x04" + std::string(4092, 'a');
  auto capped = std::make_shared<HiNotesAdapter>(secrets_, HiNotesAddresses{server_->origin(), "h.invalid"},
                                                 HiNotesAdapter::hinotes_client_options(), 4096);
  // "big" states its 8,004 bytes in advance, while "unsized" shows its size only as the pieces
  // arrive. The adapter must count what it reads as well as look at the stated length.
  for (const char* id : {"big", "unsized"}) {
    FetchRequest req;
    req.external_id = id;
    auto got = capped->fetch(context(), req);
    ASSERT_FALSE(got) << id;
    // The cap of 4,096 bytes appears as 0.1 MB, so a very small cap is not shown as zero.
    EXPECT_EQ(got.error().message(), "HiNotes sent more than 0.1 MB for this recording, so Brindlemoor stopped reading it.")
        << id;
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  FetchRequest req;
  req.external_id = "fits";
  auto fits = capped->fetch(context(), req);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->byte_size, 4096);
  // Without a cap of its own the same stream comes across whole.
  auto unsized = fetch("unsized");
  ASSERT_TRUE(unsized) << unsized.error().message();
  EXPECT_EQ(unsized->byte_size, 64 * 1024);
}

TEST_F(HiNotesCloud, ARedirectToAnotherOriginArrivesWithoutTheToken) {
  std::mutex mu;
  // The starting value tells two outcomes apart: it stays if the second server is not reached at
  // all, and becomes empty if the request arrives without a token.
  std::string token_there = "<none>";
  fakes::LoopbackServer other([&](httplib::Server& s) {
    s.Get("/v1/note/recording/list", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      token_there = req.get_header_value("accesstoken");
      res.set_content(R"({"error":0,"data":{"content":[],"last":true,"number":0}})", "application/json");
    });
  });
  // Declared after the server it points to, so it is torn down first and its handler does not
  // outlive the address it uses. Both servers run on the loopback address, and the different port
  // is what makes the origin another one.
  fakes::LoopbackServer redirecting([&](httplib::Server& s) {
    s.Get("/v1/note/recording/list", [&](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(other.url(req.target), 302);
    });
  });
  auto got = hinotes_request(client(), redirecting.url("/v1/note/recording/list?pageIndex=0"), kToken);
  ASSERT_TRUE(got) << got.error().message();
  std::lock_guard lock(mu);
  // A header that is absent reads as an empty string, so this shows that the redirect was followed
  // and the token was left behind.
  EXPECT_EQ(token_there, "");
}

TEST_F(HiNotesCloud, CheckNeedsTheSwitchTheBuildAndASignIn) {
  auto source = context().source;
  EXPECT_TRUE(adapter_->check(source));
  source.enabled = false;
  EXPECT_EQ(adapter_->check(source).error().kind(), ErrorKind::ConsentRequired);
  source.enabled = true;
  // Empty addresses stand for a build without the service set up. Both check and sync refuse with
  // the same message, although a token is stored at this point.
  HiNotesAdapter unconfigured(secrets_, HiNotesAddresses{});
  EXPECT_EQ(unconfigured.check(source).error().message(), kHiNotesNotConfigured);
  EXPECT_EQ(unconfigured.sync(context(), std::nullopt).error().message(), kHiNotesNotConfigured);
  // The same adapter passed its check with this source a few lines earlier. It notices the missing
  // token because it looks in the secret store at each check and keeps no copy from before.
  ASSERT_TRUE(store::delete_secret(*secrets_, store::Vendor::Hidock));
  auto none = adapter_->check(source);
  EXPECT_EQ(none.error().kind(), ErrorKind::NoCredential);
  EXPECT_EQ(none.error().message(), "no credential stored for HiNotes");
}

}  // namespace
}  // namespace bm::ingest::testing
