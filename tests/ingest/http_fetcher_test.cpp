// Downloads and JSON reads against real loopback servers: what reaches the
// media store, what never does (refusals, broken bodies, leftover temporary
// files), one file for the same bytes, and secrets that stay with their origin.
#include "ingest/http_fetcher.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/ids.h"
#include "store/media_store.h"
#include "tests/fakes/loopback_server.h"
#include "tests/store/store_test_util.h"

namespace bm::ingest {
namespace {

namespace fs = std::filesystem;
using fakes::LoopbackServer;

// Every file under the media folder, by path relative to it.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> out;
  // A missing folder counts as holding no files, so a check for nothing left passes whether or not
  // the failed download had already made the media folder. Without this line the iterator would
  // throw on it.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  // Directory iteration gives no fixed order, so the names are sorted before a test compares the
  // whole list.
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets its own temporary folder and fetcher. media_ is built from tmp_, so tmp_ has to
// stay declared before it. The media folder is only named here, not created: a successful download
// has to make it.
class Downloads : public ::testing::Test {
 protected:
  store::testing::TempDir tmp_;
  fs::path media_ = tmp_.path() / "media";
  HttpFetcher fetcher_{source_client_options(SourceClient::A)};
};

TEST_F(Downloads, StoresTheBodyUnderItsHashOnceAndLeavesNoTemporaryFile) {
  // That is 3,145,745 bytes. The odd count cannot be a multiple of an even buffer size, so the
  // last piece is a short one and a lost tail would change both the hash and the size.
  const std::string body(3 * 1024 * 1024 + 17, 'r');  // several write buffers and queue turns
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/rec", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "audio/mpeg");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content("", "audio/mpeg");
    });
  });
  auto first = fetcher_.download(server.url("/rec"), {}, "mp3", media_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->sha, sha256_hex(body));
  EXPECT_EQ(first->byte_size, body.size());
  EXPECT_EQ(first->ext, "mp3");
  EXPECT_EQ(store::testing::read_file(first->path), body);
  // The same bytes fetched again must end at the same path, and the listing below must still hold
  // one entry.
  auto second = fetcher_.download(server.url("/rec"), {}, "mp3", media_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->sha, first->sha);
  EXPECT_EQ(second->path, first->path);
  // The stored name is the first two hex digits as a folder, then the full hash and the extension.
  // Comparing the complete listing also shows that no temporary file stayed beside it.
  EXPECT_EQ(files_under(media_), std::vector<std::string>{first->sha.substr(0, 2) + "/" + first->sha + ".mp3"});

  // An answer of 200 with no body is a success: it is stored as a file of zero bytes, under the
  // hash of no input.
  auto empty = fetcher_.download(server.url("/empty"), {}, "mp3", media_);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->sha, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty->byte_size, 0u);
  EXPECT_EQ(fs::file_size(empty->path), 0u);
}

TEST_F(Downloads, RefusedOrBrokenOffNothingIsLeft) {
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("{\"error\":\"no such recording\"}", "application/json");
    });
    // Promises 1 MiB, sends 300 KiB, then drops the connection.
    s.Get("/drop", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1 << 20, "audio/mpeg",
                               [sent = size_t(0)](size_t, size_t, httplib::DataSink& sink) mutable {
                                 // The count lives in the mutable lambda and goes 0, 102400,
                                 // 204800, 307200 over three calls. The fourth call finds the
                                 // limit reached and returns false, so httplib ends the response
                                 // well short of the 1048576 bytes it announced.
                                 if (sent >= 300 * 1024) return false;
                                 std::string piece(100 * 1024, 'x');
                                 sink.write(piece.data(), piece.size());
                                 sent += piece.size();
                                 return true;
                               });
    });
  });
  // The 404 carries a JSON body of its own. That body must not be stored as if it were the
  // recording, and the message gives only the status.
  auto refused = fetcher_.download(server.url("/missing"), {}, "mp3", media_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the download was refused with HTTP 404");
  EXPECT_TRUE(files_under(media_).empty());

  auto dropped = fetcher_.download(server.url("/drop"), {}, "mp3", media_);
  ASSERT_FALSE(dropped);
  // Only the start of the message is fixed; the reason after the colon is left open, and is
  // printed if the check fails.
  EXPECT_TRUE(dropped.error().message().starts_with("the download was interrupted: "))
      << dropped.error().message();
  // Nothing under a content hash, and the temporary file went with the failure.
  EXPECT_TRUE(files_under(media_).empty()) << files_under(media_).size();

  // Nothing is expected to listen on port 1, so this fails without any HTTP status. The address
  // carries a signature in its query, which must not show up in the error text. The ftp address
  // below fails for its scheme instead, and the same rule holds there.
  auto nobody = fetcher_.download("http://127.0.0.1:1/rec?signature=s3cr3t", {}, "mp3", media_);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind(), ErrorKind::Http);
  EXPECT_EQ(nobody.error().message().find("s3cr3t"), std::string::npos) << nobody.error().message();
  auto bad = fetcher_.download("ftp://host/rec?signature=s3cr3t", {}, "mp3", media_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().find("s3cr3t"), std::string::npos) << bad.error().message();
}

TEST_F(Downloads, ARedirectToAnotherPortDropsTheAuthorization) {
  // The starting text differs from an empty string on purpose. The later comparison with ""
  // therefore shows both that the target was reached and that it got no Authorization header.
  std::string auth_at_target = "<not asked>";
  // The target is declared before the api server because the api handler calls target.url() by
  // reference, and so must be destroyed after it. Both run on the same host, so the port alone
  // makes them different origins.
  LoopbackServer target([&](httplib::Server& s) {
    s.Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
      auth_at_target = req.get_header_value("Authorization");
      res.set_content("bytes", "audio/mpeg");
    });
  });
  std::string auth_at_api;
  LoopbackServer api([&](httplib::Server& s) {
    s.Get("/rec", [&](const httplib::Request& req, httplib::Response& res) {
      auth_at_api = req.get_header_value("Authorization");
      res.set_redirect(target.url("/file"));
    });
  });
  std::vector<net::Header> headers{{"Authorization", "Bearer t0k3n", true}};
  auto stored = fetcher_.download(api.url("/rec"), headers, "mp3", media_);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(auth_at_api, "Bearer t0k3n");
  EXPECT_EQ(auth_at_target, "");
  EXPECT_EQ(store::testing::read_file(stored->path), "bytes");

  // Client C follows nothing: the 3xx is the answer.
  HttpFetcher inq(source_client_options(SourceClient::C));
  auto refused = inq.download(api.url("/rec"), headers, "mp3", media_);
  ASSERT_FALSE(refused);
  // httplib's set_redirect answers 302 unless told otherwise, which is where the number in the
  // message comes from.
  EXPECT_EQ(refused.error().message(), "the download was refused with HTTP 302");
}

// Having an answer at all is what counts as success: a 500 comes back as a value with its status.
// A body that is not JSON, or is too long, becomes null, and only a failed connection is an error.
TEST_F(Downloads, GetTextAnswersAnyStatusWithJsonOrNull) {
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/err", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("{\"error\":\"overloaded\"}", "application/json");
    });
    s.Get("/html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>sign in</body></html>", "text/html");
    });
    s.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      // The body is the limit plus two bytes, and it is valid JSON, an empty array padded with
      // spaces. A null result can therefore only come from its length.
      res.set_content("[" + std::string(kTextBodyLimit, ' ') + "]", "application/json");
    });
    s.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      // The handler echoes the request header into the JSON, so the parsed token shows that the
      // header reached the server.
      res.set_content("{\"token\":\"" + req.get_header_value("X-Token") + "\"}", "application/json");
    });
  });
  auto err = fetcher_.get_text(server.url("/err"), {});
  ASSERT_TRUE(err) << err.error().message();
  EXPECT_EQ(err->status, 500);
  EXPECT_EQ(err->body, Json::parse("{\"error\":\"overloaded\"}"));
  auto html = fetcher_.get_text(server.url("/html"), {});
  ASSERT_TRUE(html);
  EXPECT_EQ(html->status, 200);
  EXPECT_TRUE(html->body.is_null());
  auto huge = fetcher_.get_text(server.url("/huge"), {});
  ASSERT_TRUE(huge);
  EXPECT_TRUE(huge->body.is_null());
  std::vector<net::Header> headers{{"X-Token", "abc", true}};
  auto ok = fetcher_.get_text(server.url("/ok"), headers);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body["token"], "abc");
  auto down = fetcher_.get_text("http://127.0.0.1:1/x", {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), ErrorKind::Http);
}

TEST_F(Downloads, ACancelledDownloadStopsAndLeavesNothing) {
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // This provider has no end of its own: it sends 4096 bytes about every 20 ms until a write
      // fails. The download can only finish early through the flag, which is set after some 200
      // ms, when several pieces may already have arrived.
      res.set_chunked_content_provider("audio/mpeg", [](size_t, httplib::DataSink& sink) {
        std::string piece(4096, 'x');
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sink.write(piece.data(), piece.size());
      });
    });
  });
  auto flag = std::make_shared<CancelFlag>(false);
  std::thread canceller([flag] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flag->store(true);
  });
  auto stopped = fetcher_.download(server.url("/slow"), {}, "mp3", media_, flag);
  // The join comes before the assertions because a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(files_under(media_).empty());
}

}  // namespace
}  // namespace bm::ingest
