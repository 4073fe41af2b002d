// Podcast import against loopback feed hosts and a real archive: a feed's
// episode downloaded, stored, recorded once and tagged; the directory's
// lookup; redirects across ports; a direct audio link; and every refusal,
// each leaving nothing stored.
#include "sources/podcast/podcast_import.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/ids.h"
#include "sources/podcast/podcast.h"
#include "tests/fakes/loopback_server.h"
#include "tests/fakes/stalling_server.h"
#include "tests/ingest/import_fixture.h"

namespace bm::settings {
namespace {

namespace fs = std::filesystem;
using fakes::LoopbackServer;

// The channel has a title of its own, "Show", so an import that took the channel's title for the
// episode's would fail the title checks.
std::string rss(const std::string& items) {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\">"
         "<channel><title>Show</title>" + items + "</channel></rss>";
}

// Nothing is escaped here. Callers rely on that to put references such as "&amp;" or "&l9;" into
// the title, so a URL or title holding a bare & must be escaped before it is passed in. The extra
// markup lands between the title and the enclosure.
std::string enclosure_item(const std::string& title, const std::string& url, const std::string& extra = "") {
  return "<item><title>" + title + "</title>" + extra + "<enclosure url=\"" + url +
         "\" type=\"audio/mpeg\"/></item>";
}

// A directory that does not exist counts as holding no files; without the check the iterator would
// throw on it. Subdirectories are walked but not counted, so empty ones do not disturb an expected
// count of zero.
size_t files_under(const fs::path& dir) {
  size_t n = 0;
  if (fs::exists(dir))
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) ++n;
  return n;
}

class PodcastImport : public testing::SeededArchive {
 protected:
  // The defaults suit imports that need no directory lookup. Tests that do need one, or a name
  // resolved to loopback, or a stop, take a copy and set lookup_base, resolve or stopped on it.
  PodcastImportEnv env() const { return PodcastImportEnv{db_, media_, "", std::nullopt, {}}; }
  // Success and failure both become one string, so a comparison with kImported prints the import's
  // error message when it fails instead of just a false value.
  std::string report_of(std::string_view url) {
    auto got = import_podcast(env(), url);
    if (!got) return "error: " + got.error().message();
    return ingest::serialize_import_report(*got).dump();
  }

};

// Compared as whole text, so the order of the keys and the null values are part of what is
// checked, not only the two counts that differ from kAlreadyHad.
constexpr const char* kImported =
    R"({"imported":1,"watchedFolders":0,"folderSyncQueued":0,"folderSyncProblem":null,"alreadyHad":0,"skipped":0,"problem":null,"problems":[]})";
constexpr const char* kAlreadyHad =
    R"({"imported":0,"watchedFolders":0,"folderSyncQueued":0,"folderSyncProblem":null,"alreadyHad":1,"skipped":0,"problem":null,"problems":[]})";

TEST_F(PodcastImport, FeedEpisodeIsStoredRecordedOnceAndTagged) {
  const std::string audio(300'000, 'a');  // many body pieces
  // Atomic because the handler runs on a thread of the server while the test reads the count on
  // its own.
  std::atomic<int> downloads{0};
  std::string user_agent;
  LoopbackServer host([&](httplib::Server& s) {
    s.Get("/feed", [&](const httplib::Request& req, httplib::Response& res) {
      user_agent = req.get_header_value("User-Agent");
      // The port is taken from the request, so the feed can point back at its own server without
      // the port being known when the handler is set up.
      const std::string base = "http://127.0.0.1:" + std::to_string(req.local_port);
      // The trailer has no enclosure and must be passed over. The second item's title holds an
      // entity that has to come out decoded as "Tides & Storms".
      res.set_content(rss("<item><title>Trailer</title></item>" +
                          enclosure_item("Tides &amp; Storms", base + "/ep/42",
                                         "<pubDate>Tue, 02 Jan 2024 10:30:00 +0100</pubDate>")),
                      "application/rss+xml; charset=utf-8");
    });
    s.Get("/ep/42", [&](const httplib::Request&, httplib::Response& res) {
      ++downloads;
      // The address /ep/42 has no extension, so the stored one must come from this type: audio/aac
      // is kept as m4a.
      res.set_content(audio, "audio/aac");
    });
  });

  // The blanks before the address and the line break after it must be trimmed off, as pasted text
  // often carries them.
  EXPECT_EQ(report_of("  " + host.url("/feed") + "\n"), kImported);
  EXPECT_EQ(user_agent, "Brindlemoor");
  const std::string sha = sha256_hex(audio);
  // 1704191400000 is 2024-01-02 10:30:00 UTC. The feed said 10:30 +0100, so the zone is ignored;
  // had it been applied, the time would be an hour earlier.
  EXPECT_EQ(text("SELECT title || '|' || captured_at || '|' || source_id || '|' || media_sha || '.' || media_ext "
                 "|| '|' || status FROM documents"),
            "Tides & Storms|1704191400000|local-folder|" + sha + ".m4a|queued");
  // Media is filed under a folder named by the first two hex digits of its hash, then by the full
  // hash and the extension.
  EXPECT_TRUE(fs::exists(media_ / sha.substr(0, 2) / (sha + ".m4a")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'transcribe' AND state = 'queued'"), 1);

  // The audio is fetched again, which is why the count below is 2. Its hash identifies it, and
  // that is known only once the bytes are here. The repeat must then add no document and no second
  // file.
  EXPECT_EQ(report_of(host.url("/feed")), kAlreadyHad);
  EXPECT_EQ(downloads.load(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 1);
  // group_concat joins the tags of all documents, so a second tag or a repeated row would show up
  // as a longer string.
  EXPECT_EQ(text("SELECT group_concat(tag) FROM document_tags"), "Podcasts");
  EXPECT_EQ(files_under(media_), 1u);
  // Tagging twice is tagging once.
  ASSERT_TRUE(ingest::tag_as_podcast(*db_, text("SELECT id FROM documents")));
  EXPECT_EQ(count("SELECT count(*) FROM document_tags WHERE tag = 'Podcasts'"), 1);
}

// The path is show page, lookup, feed, /moved on the directory's server, /hop on the other port,
// and finally /audio.mp3. A break at any step leaves no document with this title.
TEST_F(PodcastImport, ShowPageIsLookedUpAndEnclosureFollowedThroughTwoRedirects) {
  std::string lookup_query;
  // Declared before the directory server, whose /moved handler holds a reference to it, so it is
  // also destroyed after that server.
  LoopbackServer cdn([&](httplib::Server& s) {
    // The target is relative and has to be resolved against this server's port, not against the
    // one that sent the first redirect.
    s.Get("/hop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/audio.mp3"); });
    s.Get("/audio.mp3", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("episode bytes", "application/octet-stream");
    });
  });
  LoopbackServer directory([&](httplib::Server& s) {
    s.Get("/lookup", [&](const httplib::Request& req, httplib::Response& res) {
      // Both parameters are joined so that one comparison below covers the show id and the entity
      // asked for.
      lookup_query = req.get_param_value("id") + "/" + req.get_param_value("entity");
      const std::string base = "http://127.0.0.1:" + std::to_string(req.local_port);
      // The first result has no feedUrl and the second is a bare number. Both must be passed over
      // without an error to reach the third, which has the feed.
      res.set_content(R"({"resultCount":2,"results":[{"kind":"podcast"},7,{"feedUrl":")" + base + R"(/feed"}]})",
                      "text/javascript");
    });
    s.Get("/feed", [&](const httplib::Request& req, httplib::Response& res) {
      const std::string base = "http://127.0.0.1:" + std::to_string(req.local_port);
      res.set_content(rss(enclosure_item("Via the directory", base + "/moved")), "text/xml");
    });
    s.Get("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(cdn.url("/hop")); });
  });
  PodcastImportEnv e = env();
  // Only the base is given; the import adds /lookup and the query itself.
  e.lookup_base = directory.origin();
  // The lookup id is the digits after "id", here 1234567. The i=99 in the query string does not
  // become part of it.
  auto got = import_podcast(e, "https://podcasts.apple.com/gb/podcast/a-show/id1234567?i=99");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->imported, 1u);
  EXPECT_EQ(lookup_query, "1234567/podcast");
  // The episode address (before redirects) has no audio extension; the
  // Content-Type names none either.
  EXPECT_EQ(text("SELECT title || '|' || media_ext FROM documents"), "Via the directory|mp3");
}

// With no feed there is no title to read, so the file name supplies it: the leading date and the
// extension are dropped and underscores become spaces, turning "2024-03-05_Morning_walk.mp3" into
// "Morning walk".
TEST_F(PodcastImport, DirectAudioLinkIsTitledFromItsName) {
  LoopbackServer host([&](httplib::Server& s) {
    s.Get("/files/2024-03-05_Morning_walk.mp3", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ID3 audio", "audio/mpeg");
    });
  });
  EXPECT_EQ(report_of(host.url("/files/2024-03-05_Morning_walk.mp3")), kImported);
  EXPECT_EQ(text("SELECT title || '|' || media_ext FROM documents"), "Morning walk|mp3");
  EXPECT_EQ(text("SELECT group_concat(tag) FROM document_tags"), "Podcasts");

  // Without a publication date the capture time is the first import's: a
  // repeat import leaves it alone.
  exec("UPDATE documents SET captured_at = 1234");
  // 1234 is a value no clock would give now, so a repeat import that wrote the capture time again
  // would be caught by the next check.
  EXPECT_EQ(report_of(host.url("/files/2024-03-05_Morning_walk.mp3")), kAlreadyHad);
  EXPECT_EQ(text("SELECT captured_at FROM documents"), "1234");
}

TEST_F(PodcastImport, RefusalsStoreAndRecordNothing) {
  // 33 MiB of blanks is over the 32 MB limit yet still well-formed XML, so size is the only ground
  // for refusing it. It is built once out here and the handler refers to it.
  const std::string big_feed = rss(std::string(33u << 20, ' '));
  LoopbackServer host([&](httplib::Server& s) {
    const auto base = [](const httplib::Request& req) { return "http://127.0.0.1:" + std::to_string(req.local_port); };
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("gone", "text/plain");
    });
    s.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      // The odd capitals and the charset parameter check that the type is compared without regard
      // to case and without its parameters.
      res.set_content("<html></html>", "Text/HTML; charset=utf-8");
    });
    s.Get("/video-feed", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(rss(R"(<item><enclosure url="http://h/v.mp4" type="video/mp4"/></item>)"), "application/xml");
    });
    s.Get("/file-feed", [](const httplib::Request&, httplib::Response& res) {
      // The address is read from the feed, so it has to pass the same web-address check as one
      // typed by the user.
      res.set_content(rss(enclosure_item("Local", "file:///etc/passwd")), "application/xml");
    });
    s.Get("/broken-ep-feed", [&](const httplib::Request& req, httplib::Response& res) {
      res.set_content(rss(enclosure_item("Ep", base(req) + "/missing")), "application/xml");
    });
    s.Get("/empty-ep-feed", [&](const httplib::Request& req, httplib::Response& res) {
      res.set_content(rss(enclosure_item("Ep", base(req) + "/empty.mp3")), "application/xml");
    });
    s.Get("/redirect-to-file-feed", [&](const httplib::Request& req, httplib::Response& res) {
      res.set_content(rss(enclosure_item("Ep", base(req) + "/to-file")), "application/xml");
    });
    // Here the enclosure itself is a proper http address and only the redirect leads to a file, so
    // the check on the enclosure cannot catch it. The refusal has to come while redirects are
    // followed.
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    s.Get("/empty.mp3", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "audio/mpeg"); });
    s.Get("/bomb-feed", [](const httplib::Request&, httplib::Response& res) {
      // Each level refers ten times to the one before, starting from the three letters of l0.
      // Expanding l9 would give 3 x 10^9 characters from a document of well under a few KiB.
      std::string laughs = "<!DOCTYPE rss [<!ENTITY l0 \"lol\">";
      for (int i = 1; i <= 9; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
      }
      std::string bomb = rss(enclosure_item("&l9;", "http://h/a.mp3"));
      // A document type is only allowed between the XML declaration and the root element, so it
      // goes in right after the first "?>". The "]>" closes the list of entities.
      bomb.insert(bomb.find("?>") + 2, laughs + "]>");  // after the XML declaration
      res.set_content(bomb, "application/rss+xml");
    });
    s.Get("/big-feed", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(big_feed, "application/rss+xml");
    });
    s.Get("/empty-lookup/lookup", [](const httplib::Request&, httplib::Response& res) {
      // The one result has a number for feedUrl, so it must count as having no feed rather than
      // cause a failure.
      res.set_content(R"({"resultCount":0,"results":[{"feedUrl":5}]})", "application/json");
    });
    s.Get("/big-lookup/lookup", [](const httplib::Request&, httplib::Response& res) {
      // Ten bytes over 1 MiB. The expected message is the one about size, so the limit has to act
      // before the blanks are judged as JSON. The lookup's limit is far lower than the feed's 32
      // MB.
      res.set_content(std::string((1u << 20) + 10, ' '), "application/json");
    });
    // The page behind show + "ea". With no digits after "id" there is nothing to look up, so the
    // page itself is fetched and refused as HTML.
    s.Get("/us/podcast/show/idea", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>show page</html>", "text/html");
    });
  });
  const std::string web_page = "that link is a web page, not a podcast feed — look for the show's RSS link";
  const std::string no_feed = "Apple has no feed listed for that show — try the show's own RSS link";
  // Host, port and address: the name podcasts.apple.com on this port leads to the loopback server,
  // so show addresses are recognised by their host without leaving the machine.
  const std::string directory = "podcasts.apple.com:" + std::to_string(host.port()) + ":127.0.0.1";
  // Ends in "id" so that the cases can finish it: "42" makes a show id, while "ea" makes the plain
  // word "idea".
  const std::string show = "http://podcasts.apple.com:" + std::to_string(host.port()) + "/us/podcast/show/id";
  struct Case {
    std::string url;
    // Matters only for the show + "42" cases; the others never get as far as a lookup.
    std::string lookup;  // path under the host for the lookup service
    std::string error;
  } cases[] = {
      {"ftp://example.com/feed.xml", "", "that is not a web address"},
      {"file:///etc/passwd", "", "that is not a web address"},
      {"HTTPS://example.com/feed.xml", "", "that is not a web address"},
      {"http:/", "", "that is not a web address"},
      {"   ", "", "that is not a web address"},
      {host.url("/missing"), "", "that address answered 404 — check the link"},
      {host.url("/page"), "", web_page},
      {host.url("/video-feed"), "", "that feed has no episodes with audio in it"},
      {host.url("/bomb-feed"), "",
       "that feed was refused: it defines entities that would blow it up to an enormous size (an \"entity bomb\"), "
       "so it was not read"},
      {host.url("/file-feed"), "", "that episode's address is not a web address"},
      {host.url("/broken-ep-feed"), "", "that episode's audio answered 404"},
      {host.url("/empty-ep-feed"), "", "that download was empty"},
      {host.url("/empty.mp3"), "", "that download was empty"},
      {host.url("/big-feed"), "", "that answer is larger than 32 MB — check the link"},
      {show + "42", "/empty-lookup", no_feed},
      {show + "42", "/big-lookup", "that answer is larger than 1 MB — check the link"},
      {show + "ea", "/empty-lookup", web_page},  // no digits: fetched as it is
      // Nothing listens there: named by the address, in plain words.
      {"http://127.0.0.1:1/feed.xml", "", "The feed at http://127.0.0.1:1/feed.xml: the connection was refused; is the server running, and on that port?"},
  };
  for (const Case& c : cases) {
    PodcastImportEnv e = env();
    e.lookup_base = host.origin() + c.lookup;
    e.resolve = {directory};
    auto got = import_podcast(e, c.url);
    // The error is read on the next line, which is valid only when the import failed, so the test
    // has to stop here otherwise.
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message(), c.error) << c.url;
  }
  auto redirected = import_podcast(env(), host.url("/redirect-to-file-feed"));
  ASSERT_FALSE(redirected);
  // The message names /to-file, the address that sent the redirect, and not the file address it
  // pointed to.
  EXPECT_EQ(redirected.error().message(), "The episode's audio at " + host.url("/to-file") +
                                              ": a redirect pointed to an address that is not http or https");

  // All refusals above ran against the same archive, so these three counts at the end cover each
  // of them, including the empty downloads that had already been answered with status 200.
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs"), 0);
  EXPECT_EQ(files_under(media_), 0u);
}

// The program's stop ends an import whose feed, or whose episode after its
// first 64 KiB, went silent: Cancelled, with nothing stored or recorded.
TEST_F(PodcastImport, TheProgramsStopEndsAStalledImport) {
  // The body starts to arrive before the silence, so the stop finds a download already under way.
  fakes::StallingServer episode(std::string(64u << 10, 'a'));
  // The markup breaks off inside a tag, so what has arrived is not a complete feed and the import
  // must be waiting for more.
  fakes::StallingServer feed("<?xml version=\"1.0\"?><rss");
  LoopbackServer host([&](httplib::Server& s) {
    s.Get("/feed", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(rss(enclosure_item("Ep", episode.url("/ep.mp3"))), "application/rss+xml");
    });
  });
  struct Case {
    std::string url;
    // The server expected to go silent in this case. In the second case the feed comes from host,
    // which answers normally, and only the episode stalls.
    const fakes::StallingServer& stalled;
  } cases[] = {{feed.url("/feed.xml"), feed}, {host.url("/feed"), episode}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Held by a shared pointer that the callback copies, so the flag lives as long as any copy of
    // the environment that may still ask for it.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    PodcastImportEnv e = env();
    e.stopped = [stop] { return stop->load(); };
    // The lambda refers to e and c. The future is declared after e and its destructor waits for
    // the thread, so both outlive the import even when an ASSERT leaves the loop early.
    auto import = std::async(std::launch::async, [&] { return import_podcast(e, c.url); });
    // Waits up to 60 seconds, 6000 rounds of 10 ms, for the request to arrive. Setting the flag
    // sooner could end the import before it had connected, and the stall would go untested.
    for (int i = 0; i < 6000 && c.stalled.requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Exactly one, so a stalled transfer is not given up and asked for again meanwhile.
    ASSERT_EQ(c.stalled.requests(), 1);
    stop->store(true);
    ASSERT_EQ(import.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop did not end it";
    auto got = import.get();
    ASSERT_FALSE(got);
    // The kind matters: a stop must not be reported as a network failure.
    EXPECT_TRUE(got.error().is(ErrorKind::Cancelled)) << got.error().message();
  }
  // In the second case 64 KiB of audio had been sent, so the file count also shows that no partial
  // download stays in the media folder.
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents"), 0);
  EXPECT_EQ(files_under(media_), 0u);
}

}  // namespace
}  // namespace bm::settings
