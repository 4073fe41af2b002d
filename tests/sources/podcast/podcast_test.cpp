// Podcast parsing tables: show ids, content types, enclosures read from XML
// by libxml2's pull reader (entities decoded, prefixes, repeats), feed dates
// (weekday, zone ignored, overflowing days and hours, far years), and the
// item of a downloaded episode; the feed reader (item rules, titles, dates,
// hostile documents that must read nothing outside themselves) and the
// extension an episode is stored under.
#include "sources/podcast/podcast.h"

#include <gtest/gtest.h>
#include <libxml/xmlreader.h>

#include <atomic>
#include <fstream>
#include <memory>

#include "core/clock.h"
#include "tests/fakes/loopback_server.h"
#include "tests/store/store_test_util.h"

namespace bm::ingest {
namespace {

// Lets unique_ptr free the reader on each way out of attributes_of, including the early return
// from inside its loop.
struct ReaderFree {
  void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

// The attributes of the first element of a small document, as a feed walk
// reads them; none when the document does not read as XML.
std::optional<std::vector<XmlAttribute>> attributes_of(const std::string& xml) {
  // NONET keeps the parser off the network. The other two options silence libxml2's own messages,
  // so a broken document shows only through the return value of the read calls.
  std::unique_ptr<xmlTextReader, ReaderFree> reader(
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!reader) return std::nullopt;
  // xmlTextReaderRead gives 1 for a node, 0 at the end and a negative value on an error. The loop
  // ends on both of the latter, so a malformed element and a document without elements both come
  // back as none.
  while (xmlTextReaderRead(reader.get()) == 1)
    if (xmlTextReaderNodeType(reader.get()) == XML_READER_TYPE_ELEMENT) {
      // While libxml2's reader stands on an attribute it reports an attribute node, so the check
      // below fails if element_attributes does not move back to its element.
      auto out = element_attributes(reader.get());
      // The reader goes on from the element, as a feed walk would.
      EXPECT_EQ(xmlTextReaderNodeType(reader.get()), XML_READER_TYPE_ELEMENT);
      return out;
    }
  return std::nullopt;
}

// An id is the digits after "id" in a path segment, and only on Apple's podcast host. With
// "id123/id9" the first one counts, and "idea" or a bare "id" gives none.
TEST(Podcast, ShowIdsAndContentTypes) {
  struct Case {
    std::string address;
    std::optional<std::string> id;
  } ids[] = {
      {"https://podcasts.apple.com/us/podcast/some-show/id123?i=45", "123"},
      {"https://podcasts.apple.com/us/podcast/some-show/id123/id9", "123"},
      {"https://podcasts.apple.com/us/podcast/some-show", std::nullopt},
      {"https://podcasts.apple.com/us/podcast/some-show/idea", std::nullopt},
      {"https://podcasts.apple.com/us/podcast/some-show/id", std::nullopt},
      {"https://example.com/podcast/some-show/id123", std::nullopt},
  };
  for (const Case& c : ids) EXPECT_EQ(apple_podcast_id(c.address), c.id) << c.address;

  EXPECT_TRUE(is_html_content_type("text/html; charset=utf-8"));
  EXPECT_TRUE(is_html_content_type("TEXT/HTML"));
  // HTML must not pass as a feed, as the importer tells a web page from a feed by these answers.
  EXPECT_FALSE(is_feed_content_type("text/html; charset=utf-8"));
  EXPECT_TRUE(is_feed_content_type("application/rss+xml"));
  EXPECT_TRUE(is_feed_content_type("text/xml"));
  EXPECT_TRUE(is_feed_content_type("Application/RSS"));
  // An absent type says nothing, so it does not count as a feed. The same holds for octet-stream,
  // which is neither feed nor HTML.
  EXPECT_FALSE(is_feed_content_type(""));
  EXPECT_FALSE(is_feed_content_type("application/octet-stream"));
  EXPECT_FALSE(is_html_content_type("application/octet-stream"));
}

// A missing type is accepted, but one that is present must begin with "audio" in any case. So
// "audio" alone passes, while "audi" and the empty string do not.
TEST(Podcast, EnclosureAudioAddresses) {
  struct Case {
    std::string element;
    // None means the enclosure is not usable as audio. Where an address is expected, references in
    // it must be decoded, as "&amp;" and "&#x26;" both become & in the query string.
    std::optional<std::string> url;
  } cases[] = {
      {R"(<enclosure url="https://e.x/a.mp3" type="audio/mpeg" length="5"/>)", "https://e.x/a.mp3"},
      {R"(<enclosure url="https://e.x/a.m4a" type="Audio/MP4"/>)", "https://e.x/a.m4a"},
      {R"(<enclosure url="https://e.x/a.mp4" type="video/mp4"/>)", std::nullopt},
      {R"(<enclosure url="https://e.x/a"/>)", "https://e.x/a"},
      {R"(<enclosure url="https://e.x/a" type="audio"/>)", "https://e.x/a"},
      {R"(<enclosure url="https://e.x/a" type="audi"/>)", std::nullopt},
      {R"(<enclosure url="https://e.x/a" type=""/>)", std::nullopt},
      {R"(<enclosure type="audio/mpeg"/>)", std::nullopt},
      {R"(<enclosure url="https://e.x/a.mp3?x=1&amp;y=2&#x26;z=3" type="audio/mpeg"/>)",
       "https://e.x/a.mp3?x=1&y=2&z=3"},
      {R"(<enclosure xmlns:m="urn:m" m:url="https://e.x/m.mp3" m:type="audio/mpeg"/>)",
       "https://e.x/m.mp3"},
      // The same local name twice is a malformed element.
      {R"(<enclosure xmlns:m="urn:m" url="https://e.x/a.mp3" m:url="https://e.x/b.mp3"/>)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto attributes = attributes_of(c.element);
    // Separates an element that did not parse from one that parsed but is no audio enclosure; both
    // would otherwise look like none.
    ASSERT_TRUE(attributes) << c.element;
    EXPECT_EQ(enclosure_audio_url(*attributes), c.url) << c.element;
  }
  // The reader itself refuses a plainly repeated attribute.
  EXPECT_FALSE(attributes_of(R"(<enclosure url="a" url="b"/>)"));
  // Values that are not UTF-8 count as absent.
  const std::vector<XmlAttribute> bad{{"url", "https://e.x/\xFF.mp3"}, {"type", "audio/mpeg"}};
  // Without a readable url there is no address to return, whatever the type says.
  EXPECT_EQ(enclosure_audio_url(bad), std::nullopt);
  const std::vector<XmlAttribute> bad_type{{"url", "https://e.x/a.mp3"}, {"type", "\xFF"}};
  // The unreadable type is treated as missing, and a missing type is accepted, so the address
  // still comes back.
  EXPECT_EQ(enclosure_audio_url(bad_type), "https://e.x/a.mp3");
}

// The weekday may be left out and the zone is not applied, so +0000, -0500 and GMT all give mar5.
// The month goes by its first three letters with exact case: "March" works, "mar" and "Ma" do not.
// The time may be missing altogether, but one that is given needs its seconds.
TEST(Podcast, FeedDates) {
  const int64_t mar5 = 1'709'631'000'000;  // 2024-03-05 09:30:00 UTC
  struct Case {
    std::string text;
    // Milliseconds since 1970, negative before it: one second before the epoch is -1000. None
    // means the text could not be read as a date or lies beyond the range.
    std::optional<int64_t> ms;
  } cases[] = {
      {"Tue, 05 Mar 2024 09:30:00 +0000", mar5},
      {"  Tue, 05 Mar 2024 09:30:00 -0500  ", mar5},
      {"Tue, 05 Mar 2024 09:30:00 GMT", mar5},
      {"05 Mar 2024 09:30:00", mar5},
      {"05 March 2024 09:30:00", mar5},
      {"05 Mar 2024", 1'709'596'800'000},
      {"+05 Mar +2024 09:30:00", mar5},
      {"Tue, 05 mar 2024 09:30:00 GMT", std::nullopt},
      {"Tue, 05 Mar 2024 09:30", std::nullopt},
      {"Tue, 05 Mar 2024 09:30:", std::nullopt},
      {"Tue, 05 Ma 2024", std::nullopt},
      {"Tue, 05 Mar", std::nullopt},
      {"Tue, 5x Mar 2024", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // Out-of-range parts carry forward: 32 March is 1 April, 25:00 the next day.
      {"32 Mar 2024 00:00:00", 1'711'929'600'000},
      {"31 Mar 2024 25:00:00", 1'711'933'200'000},
      {"01 Jan 1970 00:00:00", 0},
      {"31 Dec 1969 23:59:59", -1000},
      {"29 Feb 2000 00:00:00", 951'782'400'000},
      {"01 Jan -0001 00:00:00", -62'198'755'200'000},
      // Beyond the 64-bit range: none, and no failure.
      {"01 Jan 999999999999 00:00:00", std::nullopt},
      {"01 Jan 2024 9223372036854775807:00:00", std::nullopt},
      {"01 Jan 2024 99999999999999999999:00:00", std::nullopt},
  };
  // The overflow rows fail at different points. The hour 9223372036854775807 still fits in 64 bits
  // and overflows only when turned into milliseconds, while 99999999999999999999 does not fit at
  // all. Either way the result must be none and not a wrapped number.
  for (const Case& c : cases) EXPECT_EQ(parse_feed_date(c.text), c.ms) << c.text;
}

TEST(Podcast, ItemOfADownloadedEpisode) {
  // In order: hash, extension, path and size in bytes. The item below must carry over all but the
  // path.
  const store::StoredMedia media{"ab12", "mp3", "/m/ab/ab12.mp3", 4096};
  RemoteItem dated = remote_item_from_media(media, "Episode 4: Tides", 1'700'000'000'000);
  // The identity comes from the content and not from the address, so the same audio reached
  // through another link is still the same item.
  EXPECT_EQ(dated.external_id, "sha256:ab12");
  EXPECT_EQ(dated.title, "Episode 4: Tides");
  EXPECT_EQ(dated.captured_at, 1'700'000'000'000);
  EXPECT_EQ(dated.modality, store::Modality::Audio);
  // The lines below dereference the media, so the test cannot go on without it.
  ASSERT_TRUE(dated.media);
  EXPECT_EQ(dated.media->sha, "ab12");
  EXPECT_EQ(dated.media->ext, "mp3");
  EXPECT_EQ(dated.media->byte_size, 4096);
  EXPECT_FALSE(dated.media->duration_ms);
  EXPECT_TRUE(dated.media->processed_by.empty());
  // One check for four optional fields: if any of them is set, the whole expression is true and
  // the check fails.
  EXPECT_FALSE(dated.duration_ms || dated.page_count || dated.lines || dated.location);

  // Without a date the item takes the current time, which cannot be compared with a fixed number.
  // It must instead lie between a clock reading taken before the call and one taken after it.
  const int64_t before = unix_millis_now();
  RemoteItem now = remote_item_from_media(media, "Undated", std::nullopt);
  EXPECT_GE(now.captured_at, before);
  EXPECT_LE(now.captured_at, unix_millis_now());
}

// The head goes in front of the root element, the only place where an XML declaration and a
// document type may stand. The itunes prefix is declared on the root so that itunes:title in the
// items is well-formed.
std::string feed(const std::string& items, const std::string& head = "") {
  return head + "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\">"
                "<channel><title>The Show</title>" + items + "</channel></rss>";
}

// The inner markup is put in as it is, which lets the tests supply CDATA, references and several
// elements of the same name.
std::string item(const std::string& inner) { return "<item>" + inner + "</item>"; }

const std::string kAudio = R"(<enclosure url="https://cdn.example/ep.mp3" type="audio/mpeg" length="9"/>)";

TEST(Podcast, FirstEpisodeOfAFeed) {
  // The feed text says 10:30 +0100 and the expected time is 10:30 UTC, so the zone is ignored here
  // as in parse_feed_date.
  const int64_t jan2 = 1'704'191'400'000;  // 2024-01-02 10:30:00 UTC
  struct Case {
    std::string name;
    std::string xml;
    // None covers two situations that the refusal tells apart: a feed that was read but has no
    // audio, and one that could not be read.
    std::optional<FeedEpisode> want;
    std::optional<std::string> refusal = std::nullopt;  // why a broken feed was not read
  } cases[] = {
      {"first item without enclosure is passed over",
       feed(item("<title>No audio</title>") +
            item("<title>Second</title><pubDate>Tue, 02 Jan 2024 10:30:00 +0100</pubDate>" + kAudio)),
       FeedEpisode{"Second", jan2, "https://cdn.example/ep.mp3"}},
      {"title wins over itunes:title",
       feed(item("<itunes:title>Alt</itunes:title><title> Main </title>" + kAudio)),
       FeedEpisode{"Main", std::nullopt, "https://cdn.example/ep.mp3"}},
      {"empty title gives way to itunes:title",
       feed(item("<title>  </title><itunes:title>Alt</itunes:title>" + kAudio)),
       FeedEpisode{"Alt", std::nullopt, "https://cdn.example/ep.mp3"}},
      {"neither title", feed(item(kAudio)), FeedEpisode{"Episode", std::nullopt, "https://cdn.example/ep.mp3"}},
      {"the channel's title is not the episode's",
       feed(item("<pubDate>sometime soon</pubDate>" + kAudio)),
       FeedEpisode{"Episode", std::nullopt, "https://cdn.example/ep.mp3"}},
      {"CDATA and references in titles",
       feed(item("<title><![CDATA[Fish & <Chips>]]> &amp; &#233;</title>" + kAudio)),
       FeedEpisode{"Fish & <Chips> & \u00e9", std::nullopt, "https://cdn.example/ep.mp3"}},
      {"only the first title element counts",
       feed(item("<title>One</title><title>Two</title>" + kAudio)),
       FeedEpisode{"One", std::nullopt, "https://cdn.example/ep.mp3"}},
      {"enclosure without a type", feed(item(R"(<title>T</title><enclosure url="http://h/x"/>)")),
       FeedEpisode{"T", std::nullopt, "http://h/x"}},
      {"first audio enclosure of an item wins",
       feed(item(R"(<enclosure url="http://h/v.mp4" type="video/mp4"/><enclosure url="http://h/a.m4a" type="audio/x-m4a"/><enclosure url="http://h/b.mp3"/>)")),
       FeedEpisode{"Episode", std::nullopt, "http://h/a.m4a"}},
      {"video only", feed(item(R"(<enclosure url="http://h/v.mp4" type="video/mp4"/>)")), std::nullopt},
      {"no items", feed(""), std::nullopt},
      // The reader parses ahead by a few KiB; an error well past the item
      // leaves it standing.
      {"an episode before an XML error stands",
       feed(item("<title>Kept</title>" + kAudio) + item("<title>" + std::string(64 << 10, 'x') + "</title>") +
            "<item><title>broken</item>"),
       FeedEpisode{"Kept", std::nullopt, "https://cdn.example/ep.mp3"}},
      {"an XML error before any episode", "<rss><channel>\n<item><title>x</item>" + kAudio, std::nullopt,
       "that feed is broken at line 2, before any episode with audio, so it could not be read"},
      {"not XML at all", "ID3\x03\x00binary", std::nullopt,
       "that feed is broken at line 1, before any episode with audio, so it could not be read"},
  };
  for (const Case& c : cases) {
    // The first item with an audio enclosure is the episode. Its title is the first title element,
    // trimmed; if that is blank, itunes:title is used, and failing that the word "Episode". A date
    // that cannot be read, such as "sometime soon", leaves the time empty but does not cost the
    // episode.
    const FeedReading read = first_feed_episode(c.xml);
    EXPECT_EQ(read.episode, c.want) << c.name;
    EXPECT_EQ(read.refusal, c.refusal) << c.name;
  }
}

// A document type that names outside files and addresses, and entities that
// would grow without bound if expanded: nothing outside is read or asked for,
// and the reading ends.
TEST(Podcast, HostileFeedsReadNothingOutside) {
  store::testing::TempDir dir;
  const auto secret = dir / "secret.txt";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // feed that names the file is parsed.
  std::ofstream(secret) << "TOP-SECRET";
  // Counted on the server's thread and read on the test's, hence atomic.
  std::atomic<int> asked{0};
  fakes::LoopbackServer server([&](httplib::Server& s) {
    // The pattern matches whichever path is asked for, so a request for the document type, the
    // entity or the parameter entity is counted alike.
    s.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
      ++asked;
      // If this answer were loaded as a document type it would define the entity "remote", and
      // &remote; in the title below would turn into REMOTE-TEXT.
      res.set_content("<!ENTITY remote \"REMOTE-TEXT\">", "application/xml-dtd");
    });
  });
  const std::string file_uri = "file://" + secret.string();
  // A local file named by an entity: never read into the title.
  auto local = first_feed_episode("<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY file SYSTEM \"" + file_uri +
                                  "\">]>" + feed(item("<title>A &file; B</title>" + kAudio)));
  // The feed must still yield its episode: an entity naming a file is left out of the title but
  // does not cause a refusal.
  ASSERT_TRUE(local.episode);
  EXPECT_EQ(local.episode->title.find("TOP-SECRET"), std::string::npos) << local.episode->title;

  // Addresses named by the document type, an entity and a parameter entity:
  // never asked for.
  const std::string remote_dtd =
      "<?xml version=\"1.0\"?><!DOCTYPE rss SYSTEM \"" + server.url("/outer.dtd") + "\" [" +
      "<!ENTITY net SYSTEM \"" + server.url("/entity") + "\">" +
      "<!ENTITY % param SYSTEM \"" + server.url("/param.dtd") + "\"> %param;" + "]>";
  auto remote = first_feed_episode(remote_dtd + feed(item("<title>B &net; C &remote;</title>" + kAudio)));
  // Both outcomes are accepted, since &remote; is never declared in the document itself and the
  // parser may give up on it. What may not happen is that fetched text reaches the title.
  EXPECT_TRUE(!remote.episode || remote.episode->title.find("REMOTE") == std::string::npos);
  // The stronger check of the two: even a request whose answer was then thrown away would be
  // counted here.
  EXPECT_EQ(asked.load(), 0);

  // Twelve levels of ten references on top of three letters would expand to 3 x 10^12 characters,
  // far beyond memory, so a reader that expanded them would not finish.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 12; ++i)
    laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      // Ten references to the level before; for i = 1 that is "&l0;" ten times over.
      std::string ten;
      for (int k = 0; k < 10; ++k) ten += "&l" + std::to_string(i - 1) + ";";
      return ten;
    }() + "\">";
  laughs += "]>";
  // The entity is used in the title, which the reader needs as text, so it cannot simply skip past
  // it.
  auto bomb = first_feed_episode(laughs + feed(item("<title>Big &l12;</title>" + kAudio)));
  EXPECT_FALSE(bomb.episode) << "entities were expanded";
  // Said as a refusal and its reason, never as a feed without episodes.
  EXPECT_EQ(bomb.refusal, "that feed was refused: it defines entities that would blow it up to an enormous size "
                          "(an \"entity bomb\"), so it was not read");
}

// The extension in the address comes first, in lower case and without query or fragment:
// "ep.M4A?sig=1#t" gives m4a even though the type says audio/mpeg. Next comes the content type,
// and if neither names audio, mp3 is used. That is how "ep.html" with octet-stream becomes mp3.
TEST(Podcast, StoredExtensionOfAnEpisode) {
  struct Case {
    std::string address, content_type, ext;
  } cases[] = {
      {"https://h/ep.M4A?sig=1#t", "audio/mpeg", "m4a"},
      {"https://h/ep.opus", "", "opus"},
      {"https://h/ep", "audio/mpeg", "mp3"},
      {"https://h/ep", "audio/MP3", "mp3"},
      {"https://h/ep", "audio/aac", "m4a"},
      {"https://h/ep", "audio/mp4", "m4a"},
      {"https://h/ep", "audio/x-wav", "wav"},
      {"https://h/ep", "audio/ogg", "ogg"},
      {"https://h/ep.html", "application/octet-stream", "mp3"},
      {"https://h/ep", "", "mp3"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(podcast_audio_extension(c.address, c.content_type), c.ext) << c.address << " " << c.content_type;

  // No header at all and an unusable one both become the empty string, so callers have one case to
  // deal with.
  EXPECT_EQ(printable_content_type(std::nullopt), "");
  // A tab is the one control character shown to be kept, as it may stand between the parameters of
  // a header.
  EXPECT_EQ(printable_content_type("audio/mpeg;\tq=1"), "audio/mpeg;\tq=1");
  // One bad byte, here DEL, empties the whole value; it is not cut out of it. The next line shows
  // the same for bytes outside ASCII.
  EXPECT_EQ(printable_content_type("audio/mpeg\x7f"), "");
  EXPECT_EQ(printable_content_type("audio/\xc3\xa9"), "");
}

}  // namespace
}  // namespace bm::ingest
