// Show ids, content types, enclosures, feed dates and the item of a
// downloaded episode.
#include "sources/podcast/podcast.h"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/text.h"
#include "core/utf8.h"
#include "ingest/import_classify.h"
#include "store/tags.h"

namespace bm::ingest {

namespace {

// Splits at runs of ASCII white space, so doubled spaces give no empty pieces. The pieces are
// views into `s` and live only as long as its text.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < s.size()) {
    while (at < s.size() && is_ascii_space(s[at])) ++at;
    size_t end = at;
    while (end < s.size() && !is_ascii_space(s[end])) ++end;
    // After trailing white space `end` equals `at`, and nothing is added.
    if (end > at) out.push_back(s.substr(at, end - at));
    at = end;
  }
  return out;
}

// A sign (optional) and at least one digit, nothing else.
std::optional<int64_t> signed_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    // Only one sign is taken off, so "+-5" fails the digit test below, as does a lone "-".
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Read as the magnitude, so INT64_MIN reads too.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // A run of digits too large for 64 unsigned bits ends here, as an out-of-range error.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    // 2^63 itself is allowed: the unsigned 0 - 2^63 wraps to the bit pattern of INT64_MIN.
    // Negating a signed value instead would overflow.
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Days from 1970-01-01 to the first of the month, proleptic Gregorian, for
// any year (wide arithmetic, so no input overflows here).
__int128 days_from_civil(__int128 y, int m) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives era -1, not 0.
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 yoe = y - era * 400;
  // Days from 1 March to the first of the month: March gives 2 / 5 = 0, April 155 / 5 = 31,
  // January 1532 / 5 = 306.
  const __int128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, and 719468 the days from 1 March of year 0 to 1970-01-01. For
  // January 1970, y is 1969, era 4, yoe 369 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Cuts at the first colon, so "itunes:title" gives "title". The prefix is not resolved to a
// namespace.
std::string_view local_name(std::string_view name) {
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

std::optional<std::string> apple_podcast_id(std::string_view address) {
  if (address.find(kPodcastDirectoryHost) == std::string_view::npos) return std::nullopt;
  // Only the first "/id" counts. In "/idea/id123" it is followed by "ea", so the answer is none
  // although a number comes later.
  const size_t at = address.find("/id");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view piece = address.substr(at + 3);
  piece = piece.substr(0, piece.find("/id"));
  const size_t digits = std::find_if(piece.begin(), piece.end(), [](char c) { return c < '0' || c > '9'; }) -
                        piece.begin();
  if (digits == 0) return std::nullopt;
  return std::string(piece.substr(0, digits));
}

bool is_html_content_type(std::string_view content_type) {
  return ascii_lower(content_type).find("text/html") != std::string::npos;
}

// Looks for the words anywhere in the value, so "application/rss+xml; charset=utf-8" matches with
// its parameter.
bool is_feed_content_type(std::string_view content_type) {
  const std::string lower = ascii_lower(content_type);
  return lower.find("xml") != std::string::npos || lower.find("rss") != std::string::npos;
}

std::vector<XmlAttribute> element_attributes(_xmlTextReader* reader) {
  std::vector<XmlAttribute> out;
  if (xmlTextReaderMoveToFirstAttribute(reader) != 1) return out;
  do {
    const xmlChar* name = xmlTextReaderConstName(reader);
    const xmlChar* value = xmlTextReaderConstValue(reader);
    // The name and value belong to the reader and may not outlast its next move, hence the copies.
    out.push_back(XmlAttribute{name ? reinterpret_cast<const char*>(name) : "",
                               value ? reinterpret_cast<const char*>(value) : ""});
  } while (xmlTextReaderMoveToNextAttribute(reader) == 1);
  // Steps back from the last attribute; otherwise later questions to the reader about the current
  // node would concern that attribute.
  xmlTextReaderMoveToElement(reader);
  return out;
}

std::optional<std::string> enclosure_audio_url(std::span<const XmlAttribute> attributes) {
  std::optional<std::string> url;
  std::optional<std::string> type;
  bool seen_url = false;
  bool seen_type = false;
  for (const XmlAttribute& a : attributes) {
    // Prefixes are dropped before comparing, so "url" and "media:url" on one element count as the
    // same name twice.
    const std::string_view name = local_name(a.name);
    if (name != "url" && name != "type") continue;
    bool& seen = name == "url" ? seen_url : seen_type;
    if (seen) return std::nullopt;  // named twice: a malformed element
    // Set before the UTF-8 check, so a value that is dropped still counts towards a repeat.
    seen = true;
    if (!utf8_valid(a.value)) continue;  // counts as absent
    (name == "url" ? url : type) = a.value;
  }
  if (!url) return std::nullopt;
  // A type that was missing or not valid UTF-8 does not rule the address out.
  if (!type) return url;
  const std::string lower = ascii_lower(*type);
  if (lower.size() > 4 && lower.starts_with("audio")) return url;
  return std::nullopt;
}

std::optional<int64_t> parse_feed_date(std::string_view text) {
  std::string_view s = trim_ascii_space(text);
  if (s.empty()) return std::nullopt;
  // Drops a leading weekday. The comma needs a space after it: "Tue,05 Mar 2024" keeps "Tue,05" as
  // its first piece, which is no number, so the date does not read.
  if (const size_t comma = s.find(", "); comma != std::string_view::npos) s = s.substr(comma + 2);
  const auto pieces = split_spaces(s);
  if (pieces.size() < 3) return std::nullopt;
  const auto day = signed_number(pieces[0]);
  const auto year = signed_number(pieces[2]);
  if (!day || !year || pieces[1].size() < 3) return std::nullopt;
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Three letters decide, with case: "March" reads as "Mar", while "mar" gives none.
  const std::string_view month_text = pieces[1].substr(0, 3);
  const auto month_at = std::find(std::begin(kMonths), std::end(kMonths), month_text);
  if (month_at == std::end(kMonths)) return std::nullopt;
  const int month = static_cast<int>(month_at - std::begin(kMonths)) + 1;

  // A date without a time means midnight. Pieces after the time, such as the zone, are not looked
  // at.
  const std::string_view time = pieces.size() > 3 ? pieces[3] : std::string_view("00:00:00");
  int64_t hms[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    // All three parts are required. For "09:30" the second part ends at 5, `at` becomes 6, past
    // the size, and the answer is none; "09:30:" fails one step later on an empty part.
    if (at > time.size()) return std::nullopt;
    size_t end = time.find(':', at);
    if (end == std::string_view::npos) end = time.size();
    const auto part = signed_number(time.substr(at, end - at));
    if (!part) return std::nullopt;
    hms[i] = *part;
    at = end + 1;
  }

  // days_from_civil answers for the first of the month, hence the day less one. For 5 March 2024
  // that is 19783 + 4 = 19787 days; 09:30:00 adds 34200 seconds, giving 1709631000000 ms.
  const __int128 days = days_from_civil(*year, month) + (__int128(*day) - 1);
  const __int128 ms = (days * 86400 + __int128(hms[0]) * 3600 + __int128(hms[1]) * 60 + hms[2]) * 1000;
  // The sums above are 128 bits wide, so this check before narrowing is the only place where the
  // range matters.
  if (ms < INT64_MIN || ms > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(ms);
}

namespace {

// What the feed reader gathers for the item it stands in.
class FeedItemReader {
 public:
  // Where text() puts characters. Under Nowhere they may still go to the date, if capturing_date_
  // is set.
  enum class Target { Nowhere, Title, PrefixedTitle };

  // Filled at the end tag of the first item with a usable enclosure; first_feed_episode stops
  // reading once it is set.
  std::optional<FeedEpisode> episode;

  void start(std::string_view qname, _xmlTextReader* reader, bool empty) {
    const std::string_view name = local_name(qname);
    const bool prefixed = qname.find(':') != std::string_view::npos;
    if (name == "item") {
      // A new item must not inherit the title, date or enclosure of one that was passed over.
      title_.clear();
      prefixed_title_.clear();
      date_.clear();
      enclosure_.reset();
      inside_item_ = true;
    } else if (name == "title" && inside_item_) {
      // The first title with any text wins, separately for plain and prefixed names. An empty one
      // leaves the place open for a later title in the same item.
      if (!prefixed && title_.empty())
        target_ = Target::Title;
      else if (prefixed && prefixed_title_.empty())
        target_ = Target::PrefixedTitle;
      else
        target_ = Target::Nowhere;
    } else if (name == "pubDate" && inside_item_) {
      capturing_date_ = date_.empty();
    } else if (name == "enclosure" && inside_item_ && !enclosure_) {
      const auto attributes = element_attributes(reader);
      // An enclosure that is not audio leaves this unset, so the item's next enclosure is tried.
      enclosure_ = enclosure_audio_url(attributes);
    }
    // The reader reports no end tag for a self-closing element, so it is closed here. Without
    // this, "<title/>" would leave target_ set and collect the text that follows.
    if (empty) end(qname);
  }

  void end(std::string_view qname) {
    const std::string_view name = local_name(qname);
    if (name == "title") {
      target_ = Target::Nowhere;
    } else if (name == "pubDate") {
      capturing_date_ = false;
    } else if (name == "item") {
      inside_item_ = false;
      // The choice waits for the item's end because title and date may come after the enclosure.
      if (enclosure_ && !episode) {
        std::string title(trim_ascii_space(title_));
        if (title.empty()) title = trim_ascii_space(prefixed_title_);
        if (title.empty()) title = "Episode";
        episode = FeedEpisode{std::move(title), parse_feed_date(date_), *enclosure_};
      }
    }
  }

  // Appends, since one element's text can arrive in several pieces, for instance around a CDATA
  // section.
  void text(std::string_view chars) {
    switch (target_) {
      case Target::Title:
        title_.append(chars);
        break;
      case Target::PrefixedTitle:
        prefixed_title_.append(chars);
        break;
      case Target::Nowhere:
        if (capturing_date_) date_.append(chars);
        break;
    }
  }

 private:
  std::string title_, prefixed_title_, date_;
  std::optional<std::string> enclosure_;
  bool inside_item_ = false;
  bool capturing_date_ = false;
  Target target_ = Target::Nowhere;
};

struct ReaderFree {
  void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

// Parser complaints about a hostile or broken feed are not the user's log;
// only the first fatal one is kept, to say why the reading stopped.
struct FirstFatal {
  // 0 is libxml2's code for no error, and here marks that no fatal one has been kept yet.
  int code = 0;
  int line = 0;
};

// Called back by libxml2, with `slot` pointing at the FirstFatal registered in first_feed_episode.
// Warnings and recoverable errors are passed over, and later fatal ones do not replace the first.
void keep_first_fatal(void* slot, xmlErrorPtr error) {
  auto* first = static_cast<FirstFatal*>(slot);
  if (error && error->level == XML_ERR_FATAL && first->code == 0) *first = {error->code, error->line};
}

std::string refusal_text(const FirstFatal& fatal) {
  // libxml2 reports a declared entity that grows past its bounds, however
  // it grows, as a loop.
  if (fatal.code == XML_ERR_ENTITY_LOOP)
    return "that feed was refused: it defines entities that would blow it up to an enormous size "
           "(an \"entity bomb\"), so it was not read";
  if (fatal.line > 0)
    return fmt::format("that feed is broken at line {}, before any episode with audio, so it could not be read",
                       fatal.line);
  return "that feed is broken before any episode with audio, so it could not be read";
}

}  // namespace

FeedReading first_feed_episode(std::string_view xml) {
  // The reader takes its size as an int. A longer text gives neither an episode nor a refusal.
  if (xml.size() > static_cast<size_t>(INT32_MAX)) return {};
  // No XML_PARSE_NOENT, DTDLOAD, DTDATTR or DTDVALID: entities stay
  // references and no external subset or entity is fetched; NONET on top.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlTextReader, ReaderFree> reader(
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, options));
  if (!reader) return {};
  FirstFatal fatal;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), keep_first_fatal, &fatal);
  FeedItemReader items;
  int read = 1;
  // The episode is tested before the next read, so damage after the first usable item is never
  // reached. A read gives 1 for a node, 0 at the end and a negative number on an error.
  while (!items.episode && (read = xmlTextReaderRead(reader.get())) == 1) {
    const int type = xmlTextReaderNodeType(reader.get());
    const xmlChar* name = xmlTextReaderConstName(reader.get());
    const std::string_view qname = name ? reinterpret_cast<const char*>(name) : "";
    switch (type) {
      case XML_READER_TYPE_ELEMENT:
        items.start(qname, reader.get(), xmlTextReaderIsEmptyElement(reader.get()) == 1);
        break;
      case XML_READER_TYPE_END_ELEMENT:
        items.end(qname);
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
        const xmlChar* value = xmlTextReaderConstValue(reader.get());
        const std::string_view text = value ? reinterpret_cast<const char*>(value) : "";
        // A piece of plain text that is not valid UTF-8 is dropped whole, whereas CDATA below
        // keeps its readable part.
        if (utf8_valid(text)) items.text(text);
        break;
      }
      case XML_READER_TYPE_CDATA: {
        const xmlChar* value = xmlTextReaderConstValue(reader.get());
        items.text(utf8_replacing_invalid(value ? reinterpret_cast<const char*>(value) : ""));
        break;
      }
      default:
        break;  // entity references among them: never expanded
    }
  }
  FeedReading reading{std::move(items.episode), std::nullopt};
  // A feed that reads to its end without audio leaves read at 0 and gets no refusal, which
  // import_podcast reports as having no episodes.
  if (!reading.episode && read < 0) reading.refusal = refusal_text(fatal);
  return reading;
}

std::string podcast_audio_extension(std::string_view address, std::string_view content_type) {
  // An audio extension in the address wins even when the Content-Type names another format.
  if (auto ext = url_path_extension(address); ext && is_audio_extension(*ext)) return *ext;
  const std::string lower = ascii_lower(content_type);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("mpeg") || has("mp3")) return "mp3";
  if (has("mp4") || has("m4a") || has("aac")) return "m4a";
  if (has("wav")) return "wav";
  if (has("ogg")) return "ogg";
  return "mp3";
}

std::string printable_content_type(const std::optional<std::string>& header) {
  if (!header) return {};
  // One byte out of range discards the whole header; get_answer then sees an empty type, which is
  // neither page nor feed, and takes the body as audio. The cast makes bytes from 0x80 up compare
  // as large numbers where char is signed.
  for (const char c : *header)
    if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)) return {};
  return *header;
}

RemoteItem remote_item_from_media(const store::StoredMedia& media, std::string title,
                                  std::optional<int64_t> captured_at) {
  RemoteItem item;
  // The id comes from the audio's hash, not its address, so import_podcast can find the existing
  // note when the same audio is downloaded again.
  item.external_id = store::content_id(media.sha);
  item.title = std::move(title);
  // Only the clock's reading is held at 0 or above; a given time is kept as it is, even before
  // 1970.
  item.captured_at = captured_at ? *captured_at : std::max<int64_t>(0, unix_millis_now());
  item.media = ItemMedia{std::nullopt, media.sha, media.ext, {}, static_cast<int64_t>(media.byte_size)};
  item.modality = store::Modality::Audio;
  return item;
}

Status tag_as_podcast(store::ArchiveDb& db, std::string_view doc_id) {
  // Takes the database lock itself; import_podcast calls this after its own locked block has
  // ended.
  auto lock = db.lock();
  return store::tag_document(*lock, doc_id, kPodcastTag);
}

}  // namespace bm::ingest
