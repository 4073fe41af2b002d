// What a podcast import needs to read of the outside world: a show page's
// id, whether an answer is a web page or a feed, an episode's audio address
// from its enclosure, an RSS publication date; and the note a downloaded
// episode becomes. Pure functions: none of them fails, they answer none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/source_adapter.h"
#include "store/archive_db.h"
#include "store/media_store.h"

struct _xmlTextReader;  // libxml2's pull reader

namespace bm::ingest {

// The host of the podcast directory's show pages.
inline constexpr std::string_view kPodcastDirectoryHost = "podcasts.apple.com";
// The tag every imported episode carries.
inline constexpr std::string_view kPodcastTag = "Podcasts";

// Adds the tag "Podcasts" to the document (created when missing; twice is
// once).
Status tag_as_podcast(store::ArchiveDb& db, std::string_view doc_id);

// The digits after the first "/id" of a show page address on the directory's
// host ("…/podcast/some-show/id123?i=45" gives "123"); none otherwise.
std::optional<std::string> apple_podcast_id(std::string_view address);

// A Content-Type naming an HTML page / an XML or RSS document.
bool is_html_content_type(std::string_view content_type);
bool is_feed_content_type(std::string_view content_type);

// One attribute of an XML element: its name as written (with any prefix)
// and its value with references decoded.
struct XmlAttribute {
  std::string name;
  std::string value;
};

// The attributes of the element the reader stands on, in document order;
// the reader is left on the element.
std::vector<XmlAttribute> element_attributes(_xmlTextReader* reader);

// The episode's audio address: "url" when "type" is absent or names audio
// (longer than "audio", starting with it in any case); names compared by
// their local part. A repeated name or a value that is not UTF-8 gives none.
std::optional<std::string> enclosure_audio_url(std::span<const XmlAttribute> attributes);

// An RSS date such as "Tue, 05 Mar 2024 09:30:00 +0000" as Unix ms, read as
// UTC whatever zone it names; day and hour overflow carry forward. None when
// it does not read or leaves the 64-bit range.
std::optional<int64_t> parse_feed_date(std::string_view text);

// The episode a feed offers: the first item, in document order, that carries
// an audio enclosure.
struct FeedEpisode {
  std::string title;                        // "Episode" when the item has none
  std::optional<int64_t> published_ms;      // from pubDate, when it reads
  std::string enclosure;                    // the audio's address, as written
  bool operator==(const FeedEpisode&) const = default;
};

// What reading a feed came to: its first episode, and why the reading
// stopped early when an XML error ended it before that episode was found
// (the user's words, such as an entity bomb refused).
struct FeedReading {
  std::optional<FeedEpisode> episode;
  std::optional<std::string> refusal;
};

// Reads an RSS feed with the pull reader: no network, no DTD, no entity
// substitution, so nothing outside the text is ever read. The first XML error
// ends the reading; an episode found before it stands.
FeedReading first_feed_episode(std::string_view xml);

// The extension an episode's audio is stored under: the address's own audio
// extension, else one the Content-Type names, else mp3.
std::string podcast_audio_extension(std::string_view address, std::string_view content_type);

// A Content-Type header as the import reads it: its value when every byte is
// a tab or printable ASCII, else (or when missing) the empty text.
std::string printable_content_type(const std::optional<std::string>& header);

// The note of a downloaded file: content id, the title as given, the capture
// time given or now, audio with the stored media and nothing else.
RemoteItem remote_item_from_media(const store::StoredMedia& media, std::string title,
                                  std::optional<int64_t> captured_at);

}  // namespace bm::ingest
