// Show ids, content types, enclosures, feed dates and the item of a
// downloaded episode.
#include "ingest/podcast.h"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <charconv>

#include "core/clock.h"
#include "core/utf8.h"

namespace bm::ingest {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Runs of white space produce no empty pieces. The pieces are views into the given text.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < s.size()) {
    while (at < s.size() && is_ascii_space(s[at])) ++at;
    size_t end = at;
    while (end < s.size() && !is_ascii_space(s[end])) ++end;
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
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Read as the magnitude, so INT64_MIN reads too.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    // A negative number may reach 2^63, one more than a positive one. The unsigned subtraction
    // below then wraps to the bit pattern of INT64_MIN without signed overflow.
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
  // comes last.
  y -= m <= 2;
  // Rounds down for negative years as well: -1 falls in era -1, where plain division would give 0.
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 yoe = y - era * 400;
  // Days before the month in a year that starts in March: April gives (153 * 1 + 2) / 5 = 31.
  const __int128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For January 1970, era 4 gives 584388 and doe is 135080;
  // less 719468 that is day 0.
  return era * 146097 + doe - 719468;
}

// Drops a namespace prefix, so "x:url" is matched as "url".
std::string_view local_name(std::string_view name) {
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

// Takes the digits right after the first "/id": an address ending in "/id123?i=7" gives "123". The
// id stays text, so its length has no limit and leading zeros survive.
std::optional<std::string> apple_podcast_id(std::string_view address) {
  if (address.find(kPodcastDirectoryHost) == std::string_view::npos) return std::nullopt;
  const size_t at = address.find("/id");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view piece = address.substr(at + 3);
  piece = piece.substr(0, piece.find("/id"));
  const size_t digits = std::find_if(piece.begin(), piece.end(), [](char c) { return c < '0' || c > '9'; }) -
                        piece.begin();
  if (digits == 0) return std::nullopt;
  return std::string(piece.substr(0, digits));
}

// A search rather than an equality test, because parameters may follow, as in "text/html;
// charset=utf-8".
bool is_html_content_type(std::string_view content_type) {
  return ascii_lower(content_type).find("text/html") != std::string::npos;
}

bool is_feed_content_type(std::string_view content_type) {
  const std::string lower = ascii_lower(content_type);
  return lower.find("xml") != std::string::npos || lower.find("rss") != std::string::npos;
}

// The reader must stand on an element and is left on it, so the caller can go on reading from
// there. An element without attributes gives an empty list.
std::vector<XmlAttribute> element_attributes(_xmlTextReader* reader) {
  std::vector<XmlAttribute> out;
  if (xmlTextReaderMoveToFirstAttribute(reader) != 1) return out;
  do {
    const xmlChar* name = xmlTextReaderConstName(reader);
    const xmlChar* value = xmlTextReaderConstValue(reader);
    // Copied at once, because the reader owns these strings and may reuse them when it moves on.
    out.push_back(XmlAttribute{name ? reinterpret_cast<const char*>(name) : "",
                               value ? reinterpret_cast<const char*>(value) : ""});
  } while (xmlTextReaderMoveToNextAttribute(reader) == 1);
  xmlTextReaderMoveToElement(reader);
  return out;
}

std::optional<std::string> enclosure_audio_url(std::span<const XmlAttribute> attributes) {
  std::optional<std::string> url;
  std::optional<std::string> type;
  bool seen_url = false;
  bool seen_type = false;
  for (const XmlAttribute& a : attributes) {
    const std::string_view name = local_name(a.name);
    if (name != "url" && name != "type") continue;
    bool& seen = name == "url" ? seen_url : seen_type;
    if (seen) return std::nullopt;  // named twice: a malformed element
    // Marked before the UTF-8 check, so an unreadable value still counts towards a repeat.
    seen = true;
    if (!utf8_valid(a.value)) continue;  // counts as absent
    (name == "url" ? url : type) = a.value;
  }
  if (!url) return std::nullopt;
  // An enclosure without a readable type is taken as audio; one that names another type, such as
  // "video/mp4", is refused.
  if (!type) return url;
  const std::string lower = ascii_lower(*type);
  if (lower.size() > 4 && lower.starts_with("audio")) return url;
  return std::nullopt;
}

std::optional<int64_t> parse_feed_date(std::string_view text) {
  std::string_view s = trim_ascii(text);
  if (s.empty()) return std::nullopt;
  // Drops a leading weekday: "Tue, 05 Mar 2024 10:00:00 GMT" goes on as "05 Mar 2024 10:00:00
  // GMT".
  if (const size_t comma = s.find(", "); comma != std::string_view::npos) s = s.substr(comma + 2);
  const auto pieces = split_spaces(s);
  if (pieces.size() < 3) return std::nullopt;
  const auto day = signed_number(pieces[0]);
  const auto year = signed_number(pieces[2]);
  if (!day || !year || pieces[1].size() < 3) return std::nullopt;
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Three letters decide, with exact case, so "March" reads as "Mar" and "mar" is refused.
  const std::string_view month_text = pieces[1].substr(0, 3);
  const auto month_at = std::find(std::begin(kMonths), std::end(kMonths), month_text);
  if (month_at == std::end(kMonths)) return std::nullopt;
  const int month = static_cast<int>(month_at - std::begin(kMonths)) + 1;

  // A date without a time counts as midnight.
  const std::string_view time = pieces.size() > 3 ? pieces[3] : std::string_view("00:00:00");
  int64_t hms[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    // Catches a missing part before substr could throw: "10:30" leaves the position at 6, past its
    // length of 5. After "10:30:" the position equals the length, and the empty part is refused as
    // no number.
    if (at > time.size()) return std::nullopt;
    size_t end = time.find(':', at);
    if (end == std::string_view::npos) end = time.size();
    const auto part = signed_number(time.substr(at, end - at));
    if (!part) return std::nullopt;
    hms[i] = *part;
    at = end + 1;
  }

  // days_from_civil gives the first of the month, hence the day less one. 2 Jan 1970 00:00:01 is 1
  // * 86400 + 1 seconds, or 86401000 ms.
  const __int128 days = days_from_civil(*year, month) + (__int128(*day) - 1);
  const __int128 ms = (days * 86400 + __int128(hms[0]) * 3600 + __int128(hms[1]) * 60 + hms[2]) * 1000;
  // The sums are done in 128 bits, so huge years or hours reach this check without overflowing.
  if (ms < INT64_MIN || ms > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(ms);
}

RemoteItem remote_item_from_media(const store::StoredMedia& media, std::string title,
                                  std::optional<int64_t> captured_at) {
  RemoteItem item;
  // The id is derived from the file's hash, so the same bytes get the same id whatever their title
  // or date.
  item.external_id = store::content_id(media.sha);
  item.title = std::move(title);
  item.captured_at = captured_at ? *captured_at : std::max<int64_t>(0, unix_millis_now());
  item.media = ItemMedia{std::nullopt, media.sha, media.ext, {}, static_cast<int64_t>(media.byte_size)};
  item.modality = store::Modality::Audio;
  return item;
}

}  // namespace bm::ingest
