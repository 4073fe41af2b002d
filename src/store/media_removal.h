// How files leave the media store. Only a regular file (never a link, never
// followed) whose name is a full 64-digit hash and a valid extension is ever
// unlinked, and only once it is older than the grace period: a writer that
// stores a file, or finds it already stored (the store then renews its time),
// records its row within that hour, so a young file may be about to gain one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct stat;

namespace bm::store {

// Files modified within this many milliseconds are never removed.
inline constexpr int64_t kMediaGraceMs = 3600 * 1000;

// Exactly 64 lower-case hex digits: the only hash a stored file is named by
// (is_valid_media_sha also takes shorter ones, which no file has).
bool is_full_media_sha(std::string_view sha);

// "{64 hex}-{uuid}.tmp-incoming": a temporary file the store (or a removal)
// leaves in a fan-out folder only when it was interrupted.
bool is_media_temp_name(std::string_view name);
// ".incoming-{uuid}": a streamed store's temporary file at the media folder's
// top level, left there only when it was interrupted.
bool is_media_incoming_name(std::string_view name);

enum class RemovalOutcome {
  Removed,  // unlinked; bytes holds its size
  Missing,  // nothing at that name
  Young,    // modified after the cutoff: left in place
  Refused,  // not a valid name, or not a regular file: never touched
  Failed,   // could not be renamed or unlinked: left in place
};

struct Removal {
  RemovalOutcome outcome = RemovalOutcome::Refused;
  uint64_t bytes = 0;
};

// A file's modification time in Unix milliseconds, as removal compares it
// with a cutoff.
int64_t media_mtime_ms(const struct stat& st);

// Removes the entry `name` of the open folder `dir_fd` when it is a regular
// file last modified before `cutoff_ms` (Unix milliseconds). The file is
// renamed aside first and its time read again there, so a writer renewing it
// at that moment either finds it gone (and stores it anew) or made it young
// (and it is put back). The name itself is not checked here.
Removal remove_aged_file_at(int dir_fd, const std::string& name, int64_t cutoff_ms);

// The blob (sha, ext) at its place in the media folder; Refused before any
// path is built unless the sha is full and the extension valid.
Removal remove_media_blob(const std::filesystem::path& media_dir, std::string_view sha,
                          std::string_view ext, int64_t cutoff_ms);

// Takes back a file a store placed anew (StoredMedia::placed_ms) for work
// that did not come to use it: removed only while its time is still the
// placed one, so a writer who found it since (which renews its time) keeps
// it, whatever the grace period.
Removal take_back_placed(const std::filesystem::path& media_dir, std::string_view sha, std::string_view ext,
                         int64_t placed_ms);

}  // namespace bm::store
