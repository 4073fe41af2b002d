// Extension tables, the magic-byte test for names without an extension,
// leading dates in file names and tags, and titles from file names.
#include "ingest/import_classify.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>

#include "audio/decode.h"
#include "core/clock.h"
#include "core/utf8.h"
#include "store/text_trim.h"

namespace bm::ingest {
namespace {

// Decides from a name, a status record and at most 16 leading bytes whether a path becomes an
// import candidate. The two extension tables, looked up through in_list, serve the classification,
// the address test and the title alike. A leading date is parsed in one place for two users: the
// title cuts off the bytes it covered, while the tag search takes its time value. Nothing is kept
// between calls, and input that doesn't fit yields an empty result, a zero time or a stock title
// rather than an error. Table entries must be lower case, since only the looked-up text is
// lowered.
constexpr std::array<std::string_view, 20> kAudioExtensions = {
    "mp3", "m4a", "m4b", "mp4",  "wav",  "aac",  "ogg",  "oga",  "aif",  "caf",
    "amr", "wma", "mka", "3gp", "wave", "opus", "flac", "aiff", "aifc", "webm"};
constexpr std::array<std::string_view, 7> kDocumentExtensions = {"md",  "markdown", "txt", "text",
                                                                  "rtf", "pdf",      "docx"};

template <size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view ext) {
  if (ext.empty()) return false;
  const std::string lower = ascii_lower(ext);
  return std::find(list.begin(), list.end(), lower) != list.end();
}

// The extension the first bytes of an extension-less file stand for.
std::optional<std::string_view> sniff_audio(const unsigned char* b, size_t n) {
  // The length is tested before memcmp, so a short read fails the match instead of reading past
  // the n bytes filled in.
  auto is = [&](size_t at, std::string_view text) {
    return n >= at + text.size() && std::memcmp(b + at, text.data(), text.size()) == 0;
  };
  // Eleven set bits: all of the first byte and the top three of the second. FF FB passes; FF D8
  // does not, as D8 is below E0.
  const bool frame_sync = n >= 2 && b[0] == 0xFF && b[1] >= 0xE0;
  if (n == 2 && frame_sync) return "mp3";
  if (n >= 3 && (is(0, "ID3") || frame_sync)) return "mp3";
  // RIFF and FORM are general containers, so the type at offset 8 must match too; the four bytes
  // between hold a size.
  if (n >= 12 && is(0, "RIFF") && is(8, "WAVE")) return "wav";
  if (n >= 8 && is(4, "ftyp")) return "m4a";
  if (is(0, "OggS")) return "ogg";
  if (is(0, "fLaC")) return "flac";
  if (n >= 12 && is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) return "aiff";
  if (is(0, "caff")) return "caf";
  if (is(0, "#!AMR")) return "amr";
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_date_separator(char c) { return c == '-' || c == '.' || c == '_'; }

// Two ASCII digits at `at`, or none.
std::optional<int> two_digits(std::string_view s, size_t at) {
  // Both digits must be there, so a one-digit month such as the 7 in "2024-7-01" gives none.
  if (at + 2 > s.size() || !is_digit(s[at]) || !is_digit(s[at + 1])) return std::nullopt;
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

std::optional<std::string> lowercase_extension(const std::filesystem::path& path) {
  return audio::audio_format_hint(path);
}

bool is_audio_extension(std::string_view ext) { return in_list(kAudioExtensions, ext); }
bool is_document_extension(std::string_view ext) { return in_list(kDocumentExtensions, ext); }

int64_t file_modified_ms(int64_t seconds, int64_t nanoseconds) {
  if (seconds < 0 || nanoseconds < 0 || nanoseconds >= 1'000'000'000) return 0;
  // Leaves room for the product and for up to 999 ms more, so the sum below cannot overflow.
  if (seconds > INT64_MAX / 1000 - 1) return 0;
  return seconds * 1000 + nanoseconds / 1'000'000;
}

std::optional<ImportCandidate> classify_import_file(const std::filesystem::path& path,
                                                    const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  const int64_t modified = file_modified_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  const int64_t arrived = std::max(modified, file_modified_ms(st.st_ctim.tv_sec, st.st_ctim.tv_nsec));
  const auto ext = lowercase_extension(path);
  // An extension that is present decides alone: a file with an unknown one is refused without
  // being opened.
  if (ext) {
    if (is_audio_extension(*ext)) return ImportCandidate{path, *ext, modified, arrived};
  } else {
    // O_NOFOLLOW: the caller's status said regular file; a link swapped in
    // since is not read through.
    unsigned char head[16];
    ssize_t got = 0;
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the status
    // was read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
      got = ::read(fd, head, sizeof head);
      ::close(fd);
    }
    // A failed read gives -1, which the cast would turn into a huge length; a failed open leaves
    // 0.
    if (got > 0)
      if (auto sniffed = sniff_audio(head, static_cast<size_t>(got)))
        return ImportCandidate{path, std::string(*sniffed), modified, arrived};
  }
  if (ext && is_document_extension(*ext)) return ImportCandidate{path, *ext, modified, arrived};
  return std::nullopt;
}

std::optional<std::string> url_path_extension(std::string_view address) {
  std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
  if (!url) return std::nullopt;
  const std::string text(address);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* raw = nullptr;
  // The path part leaves out query and fragment, so "/a/ep.mp3?x=1" still ends in "mp3".
  if (curl_url_get(url.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  const std::string path_text(raw);
  curl_free(raw);
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole text is the segment.
  const std::string_view segment = std::string_view(path_text).substr(path_text.rfind('/') + 1);
  const size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == segment.size()) return std::nullopt;
  std::string ext = ascii_lower(segment.substr(dot + 1));
  if (!is_audio_extension(ext)) return std::nullopt;
  return ext;
}

// Separators are optional one by one, so "20240703" and "2024-07-03" both parse. In "2024-07-03
// 14.05 Call" the day ends at byte 10, hour and minute end at 16, no seconds follow, and bytes is
// 16.
std::optional<LeadingDate> parse_leading_date(std::string_view s) {
  if (s.size() < 4 || !std::all_of(s.begin(), s.begin() + 4, is_digit)) return std::nullopt;
  const int year = std::stoi(std::string(s.substr(0, 4)));
  size_t at = 4;
  if (at < s.size() && is_date_separator(s[at])) ++at;
  const auto month = two_digits(s, at);
  if (!month) return std::nullopt;
  at += 2;
  if (at < s.size() && is_date_separator(s[at])) ++at;
  const auto day = two_digits(s, at);
  if (!day) return std::nullopt;
  at += 2;

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(*month)},
                           std::chrono::day{static_cast<unsigned>(*day)}};
  // ok() refuses days the calendar lacks, such as 2023-02-29.
  if (year < 1970 || year > 2200 || !ymd.ok()) return std::nullopt;

  // Until a whole time is accepted, the result is midnight and ends right after the day.
  size_t end = at;
  int hour = 0, minute = 0, second = 0;
  const auto is_time_start = [](char c) {
    return c == ' ' || c == '-' || c == '.' || c == '_' || c == 'T' || c == 't';
  };
  const auto is_time_separator = [](char c) { return c == '-' || c == '.' || c == ':'; };
  if (at < s.size() && is_time_start(s[at])) {
    if (auto h = two_digits(s, at + 1)) {
      size_t p = at + 3;
      if (p < s.size() && is_time_separator(s[p])) ++p;
      if (auto m = two_digits(s, p)) {
        p += 2;
        // Tracks what the time has used up: a separator after the minutes counts even when no
        // seconds follow it.
        size_t taken = p;
        if (p < s.size() && is_time_separator(s[p])) {
          ++p;
          taken = p;
        }
        int sec = 0;
        if (auto sc = two_digits(s, p)) {
          sec = *sc;
          taken = p + 2;
        }
        // An hour or minute out of range drops the time but keeps the date: "2024-07-03 99.10" is
        // midnight with 10 bytes.
        if (*h <= 23 && *m <= 59 && sec <= 59) {
          hour = *h;
          minute = *m;
          second = sec;
          end = taken;
        }
      }
    }
  }
  const int64_t days = sys_days(ymd).time_since_epoch().count();
  const int64_t local_seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  // With an offset of 7200 seconds, 14:05 local becomes 12:05 in Unix time.
  const int64_t unix_seconds = local_seconds - local_utc_offset().total_seconds();
  return LeadingDate{unix_seconds * 1000, end};
}

std::string title_from_filename(std::string_view name) {
  std::string_view n = name;
  // A dot at position 0 starts the name, so ".mp3" stays whole; an unknown ending, as in "Plan
  // v1.2", stays too.
  if (const size_t dot = n.rfind('.'); dot != std::string_view::npos && dot != 0) {
    const std::string_view ext = n.substr(dot + 1);
    if (is_audio_extension(ext) || is_document_extension(ext)) n = n.substr(0, dot);
  }
  if (const auto date = parse_leading_date(n)) {
    std::string_view rest = n.substr(date->bytes);
    // A "T" joins a date to its time; before a word it is the word's first
    // letter, so it goes only when a digit follows.
    while (!rest.empty()) {
      const char c = rest.front();
      if (c == ' ' || c == '-' || c == '.' || c == '_' ||
          (c == 'T' && rest.size() > 1 && is_digit(rest[1])))
        rest.remove_prefix(1);
      else
        break;
    }
    rest = store::trim_unicode_space(rest);
    // With nothing after the date, the date itself remains as the title: "2024-07-03.m4a" gives
    // "2024-07-03".
    if (!rest.empty()) n = rest;
  }
  std::string text(n);
  std::replace(text.begin(), text.end(), '_', ' ');

  std::string out;
  std::string_view s = text;
  size_t pos = 0;
  size_t word_start = std::string::npos;
  // Appends the word that is open, if any, with one space before all but the first, so runs of
  // white space collapse and the ends are trimmed.
  auto flush = [&](size_t end) {
    if (word_start == std::string::npos) return;
    if (!out.empty()) out += ' ';
    out.append(s.substr(word_start, end - word_start));
    word_start = std::string::npos;
  };
  while (pos < s.size()) {
    // At least one byte, so the loop moves on whatever length is reported.
    const size_t len = std::max<size_t>(1, utf8_char_bytes(s, pos));
    char32_t c = 0;
    // Bytes that do not decode count as part of a word and are kept.
    const bool space = utf8_decode_at(s, pos, len, c) && store::is_unicode_space(c);
    if (space)
      flush(pos);
    else if (word_start == std::string::npos)
      word_start = pos;
    pos += len;
  }
  // The last word has no space after it to close it.
  flush(s.size());
  // Reached for an empty name or one of only spaces and underscores, such as "___".
  if (out.empty()) return "Untitled recording";
  return out;
}

std::optional<int64_t> capture_time_from_tags(std::span<const AudioTag> tags) {
  for (const AudioTag& tag : tags) {
    const std::string key = ascii_lower(tag.key);
    if (key.find("date") == std::string::npos && key.find("creation") == std::string::npos) continue;
    const std::string_view value = store::trim_unicode_space(tag.value);
    // A value that does not parse passes the search on to the next tag, so tag order decides
    // between several dates.
    if (auto date = parse_leading_date(value)) return date->unix_ms;
  }
  return std::nullopt;
}

}  // namespace bm::ingest
