// Podcast parsing tables: show ids, content types, enclosures read from XML
// by libxml2's pull reader (entities decoded, prefixes, repeats), feed dates
// (weekday, zone ignored, overflowing days and hours, far years), and the
// item of a downloaded episode.
#include "ingest/podcast.h"

#include <gtest/gtest.h>
#include <libxml/xmlreader.h>

#include <memory>

#include "core/clock.h"

namespace bm::ingest {
namespace {

// Runs literal addresses, content types, XML elements and date texts through the podcast parsers
// and compares the answers with tables. For enclosures, attributes_of drives a libxml2 reader to
// the first element and passes its attributes on to enclosure_audio_url, so decoding and prefixes
// are tested with real reader output. Attribute values that XML could not carry are built by hand.
// The last test turns stored media into a remote item, with and without a date.
struct ReaderFree {
  void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

// The attributes of the first element of a small document, as a feed walk
// reads them; none when the document does not read as XML.
std::optional<std::vector<XmlAttribute>> attributes_of(const std::string& xml) {
  // The options keep the parser off the network and silence its messages, since some inputs are
  // malformed on purpose. The unique_ptr frees the reader on every return path.
  std::unique_ptr<xmlTextReader, ReaderFree> reader(
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!reader) return std::nullopt;
  // Read gives 1 for a node, 0 at the end and -1 on an error, so a document that breaks before its
  // first element ends the loop and yields nothing.
  while (xmlTextReaderRead(reader.get()) == 1)
    if (xmlTextReaderNodeType(reader.get()) == XML_READER_TYPE_ELEMENT) {
      // Reading attributes can move the reader's cursor onto them, so the check below makes sure
      // it is back on the element.
      auto out = element_attributes(reader.get());
      // The reader goes on from the element, as a feed walk would.
      EXPECT_EQ(xmlTextReaderNodeType(reader.get()), XML_READER_TYPE_ELEMENT);
      return out;
    }
  return std::nullopt;
}

// An id is a path segment of "id" followed by digits on the Apple host. The query is left out, the
// first such segment wins (123, not 9), and "idea" or a bare "id" gives none.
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

  // Case and parameters after the semicolon do not matter. An empty type is not a feed, and a
  // generic binary type is neither feed nor page.
  EXPECT_TRUE(is_html_content_type("text/html; charset=utf-8"));
  EXPECT_TRUE(is_html_content_type("TEXT/HTML"));
  EXPECT_FALSE(is_feed_content_type("text/html; charset=utf-8"));
  EXPECT_TRUE(is_feed_content_type("application/rss+xml"));
  EXPECT_TRUE(is_feed_content_type("text/xml"));
  EXPECT_TRUE(is_feed_content_type("Application/RSS"));
  EXPECT_FALSE(is_feed_content_type(""));
  EXPECT_FALSE(is_feed_content_type("application/octet-stream"));
  EXPECT_FALSE(is_html_content_type("application/octet-stream"));
}

// A missing type is accepted but an empty one is refused. The type needs to begin with "audio" in
// either case, with or without a subtype, so "audi" and "video/mp4" fail. Prefixes are ignored,
// which lets m:url serve as url.
TEST(Podcast, EnclosureAudioAddresses) {
  struct Case {
    std::string element;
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
    // Every element here is well-formed XML, even the last: url and m:url are different names to
    // the reader, so it is enclosure_audio_url that has to refuse the pair.
    ASSERT_TRUE(attributes) << c.element;
    EXPECT_EQ(enclosure_audio_url(*attributes), c.url) << c.element;
  }
  // The reader itself refuses a plainly repeated attribute.
  EXPECT_FALSE(attributes_of(R"(<enclosure url="a" url="b"/>)"));
  // Values that are not UTF-8 count as absent.
  const std::vector<XmlAttribute> bad{{"url", "https://e.x/\xFF.mp3"}, {"type", "audio/mpeg"}};
  EXPECT_EQ(enclosure_audio_url(bad), std::nullopt);
  // An unreadable type counts as missing, not as empty, so the address is still accepted; an
  // unreadable address above leaves nothing to return.
  const std::vector<XmlAttribute> bad_type{{"url", "https://e.x/a.mp3"}, {"type", "\xFF"}};
  EXPECT_EQ(enclosure_audio_url(bad_type), "https://e.x/a.mp3");
}

// A date without a time means midnight, but a time needs its seconds. Month names are
// case-sensitive and may be written in full. The two overflowing hours differ: the first fits in
// 64 bits and overflows only when converted to milliseconds, the second does not fit at all.
TEST(Podcast, FeedDates) {
  const int64_t mar5 = 1'709'631'000'000;  // 2024-03-05 09:30:00 UTC
  struct Case {
    std::string text;
    // Optional, because 0 is a real answer (the start of 1970) and earlier dates are negative.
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
  for (const Case& c : cases) EXPECT_EQ(parse_feed_date(c.text), c.ms) << c.text;
}

// The id is "sha256:" plus the media hash, so it depends on the file's content and not on its
// title or date. Details the stored media does not give, such as duration, stay unset.
TEST(Podcast, ItemOfADownloadedEpisode) {
  const store::StoredMedia media{"ab12", "mp3", "/m/ab/ab12.mp3", 4096};
  RemoteItem dated = remote_item_from_media(media, "Episode 4: Tides", 1'700'000'000'000);
  EXPECT_EQ(dated.external_id, "sha256:ab12");
  EXPECT_EQ(dated.title, "Episode 4: Tides");
  EXPECT_EQ(dated.captured_at, 1'700'000'000'000);
  EXPECT_EQ(dated.modality, store::Modality::Audio);
  ASSERT_TRUE(dated.media);
  EXPECT_EQ(dated.media->sha, "ab12");
  EXPECT_EQ(dated.media->ext, "mp3");
  EXPECT_EQ(dated.media->byte_size, 4096);
  EXPECT_FALSE(dated.media->duration_ms);
  EXPECT_TRUE(dated.media->processed_by.empty());
  EXPECT_FALSE(dated.duration_ms || dated.page_count || dated.lines || dated.location);

  // An undated episode gets the current time, which can only be checked as lying between two clock
  // readings.
  const int64_t before = unix_millis_now();
  RemoteItem now = remote_item_from_media(media, "Undated", std::nullopt);
  EXPECT_GE(now.captured_at, before);
  EXPECT_LE(now.captured_at, unix_millis_now());
}

}  // namespace
}  // namespace bm::ingest
