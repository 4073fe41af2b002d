// One podcast episode from a pasted address (an RSS feed, a show page of the
// podcast directory, or a direct audio link) into the archive: downloaded by
// stream into the media store, recorded as a note of "local-folder" and
// tagged "Podcasts". Every failure is the command's error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "ingest/import_record.h"
#include "net/http_client.h"
#include "store/archive_db.h"

namespace bm::settings {

// Body caps: a directory lookup answer and a feed are read whole into memory.
inline constexpr uint64_t kLookupAnswerCap = 1u << 20;
inline constexpr uint64_t kFeedCap = 32u << 20;

struct PodcastImportEnv {
  store::ArchiveDbPtr db;
  std::filesystem::path media_folder;
  // The directory's lookup service, "https://host"; the build's own when empty.
  std::string lookup_base;
  // Certificates and host mappings for a stand-in service; the program sets neither.
  std::optional<std::filesystem::path> ca_file;
  std::vector<std::string> resolve;
  // The program's stop, asked every few milliseconds while a download waits:
  // true ends it (Cancelled) and removes what was written of the episode.
  std::function<bool()> stopped;
};

// The lookup service this build asks for a show's feed.
std::string_view podcast_lookup_base();

// The client one import uses: redirects followed (http and https only, at
// most 10), 30 s to connect, ended when slower than 1 byte/s for 60 s or
// when the program stops.
net::ClientOptions podcast_client_options(const PodcastImportEnv& env);

// Downloads one episode and records it. Blocking; meant for a task.
Result<ingest::ImportReport> import_podcast(const PodcastImportEnv& env, std::string_view url);

}  // namespace bm::settings
