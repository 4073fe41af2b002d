// What may come into the archive from a file and as what, and the title and
// capture time a file's name and tags offer. Pure functions over names, a
// file's status and its first bytes; nothing here touches the archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct stat;

namespace bm::ingest {

// A file that may be imported. Audio when ext is an audio extension, a
// document otherwise.
struct ImportCandidate {
  std::filesystem::path path;  // as the caller gave it
  std::string ext;             // lower case, no dot
  int64_t modified_ms = 0;     // Unix ms; 0 before 1970 or when not a valid time
  // When the file got here: the later of its modification and status-change
  // times. A copy that keeps the old modification time (cp -p, rsync -a,
  // unzip) still gets a new change time, which no copy can carry over.
  int64_t arrived_ms = 0;
  bool operator==(const ImportCandidate&) const = default;
};

// The last component's extension, ASCII letters lower-cased; none for the
// root, ".", "..", a name without a dot or with only a leading one, or an
// extension that is not UTF-8. "name." gives the empty text.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);

bool is_audio_extension(std::string_view ext);
bool is_document_extension(std::string_view ext);

// `st` must come from lstat, so a link is never a candidate. Only a regular
// file with content is opened, and then only its first 16 bytes are read,
// and only when the name has no extension.
std::optional<ImportCandidate> classify_import_file(const std::filesystem::path& path,
                                                    const struct stat& st);

// Unix milliseconds of a modification time; 0 before 1970 or for an invalid
// nanosecond part.
int64_t file_modified_ms(int64_t seconds, int64_t nanoseconds);

// The audio extension (lower case) of an address's last path segment, as
// written (not percent-decoded); none otherwise or when it does not parse.
std::optional<std::string> url_path_extension(std::string_view address);

// A date and time at the start of a text, read in the local offset.
struct LeadingDate {
  int64_t unix_ms = 0;
  size_t bytes = 0;  // always ASCII, so cutting after them is safe
  bool operator==(const LeadingDate&) const = default;
};
std::optional<LeadingDate> parse_leading_date(std::string_view text);

// A note title from a file name: no known extension, no leading date (unless
// the date is all there is), "_" as spaces, white space collapsed; never empty.
std::string title_from_filename(std::string_view name);

// One metadata tag as the decoder lists it.
struct AudioTag {
  std::string key;
  std::string value;
};

// The first date-like tag (key containing "date" or "creation", ASCII
// case-insensitive) whose trimmed value starts with a date.
std::optional<int64_t> capture_time_from_tags(std::span<const AudioTag> tags);

}  // namespace bm::ingest
