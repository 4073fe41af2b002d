// The content-addressed media store: every file the archive keeps lives once
// under media/<first two hex digits>/<sha256>.<ext>. Files are written to a
// temporary name unique to the write, synced, and moved into place without
// replacing an existing file; a stored file is never written again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/unique_fd.h"

namespace bm::store {

struct StoredMedia {
  std::string sha;
  std::string ext;
  std::filesystem::path path;
  uint64_t byte_size = 0;
  // Set when this store wrote the file anew (it was not there before): its
  // modification time then, Unix ms. A file no row came to reference may be
  // taken back with it as the cutoff: anybody who found it since renewed it.
  std::optional<int64_t> placed_ms;
  // The same stored file, however each store found it.
  bool operator==(const StoredMedia& o) const {
    return sha == o.sha && ext == o.ext && path == o.path && byte_size == o.byte_size;
  }
};

inline constexpr const char* kPeaksExt = "bmpk";
inline constexpr size_t kPeaksHeaderSize = 24;

// A content hash as the store names files: 1 to 64 lower-case hex digits.
bool is_valid_media_sha(std::string_view sha);
// An extension: 1 to 16 ASCII letters or digits ("wav", "PDF", "inqmanifest").
bool is_valid_media_ext(std::string_view ext);

// "sha256:{sha}", the external id of imported files.
std::string content_id(std::string_view sha);

// The file's place; refused (NotFound "media {sha}.{ext}") before any path is
// built when the hash or the extension is not valid. Touches nothing.
Result<std::filesystem::path> media_path(const std::filesystem::path& media_dir,
                                         std::string_view sha, std::string_view ext);

Result<StoredMedia> store_media_bytes(const std::filesystem::path& media_dir,
                                      std::span<const uint8_t> bytes, std::string_view ext);
inline Result<StoredMedia> store_media_bytes(const std::filesystem::path& media_dir,
                                             std::string_view bytes, std::string_view ext) {
  return store_media_bytes(
      media_dir, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
      ext);
}

// Reads into the buffer; 0 means end of input. Failures end the store.
using MediaReader = std::function<Result<size_t>(std::span<uint8_t> buffer)>;

// Copies a stream in 1 MiB pieces, hashing while copying (constant memory).
// A failure at any point removes the temporary file.
Result<StoredMedia> store_media_from_reader(const std::filesystem::path& media_dir,
                                            const MediaReader& read, std::string_view ext);
// The same from an open file, which the store takes over and closes. When
// given, `read_failed` tells a failure to read the file (set true) from one
// of the store's own writes (left alone).
Result<StoredMedia> store_media_stream(const std::filesystem::path& media_dir, UniqueFd file,
                                       std::string_view ext, bool* read_failed = nullptr);

// Opens a file or a folder and flushes it to disk (fsync); Io on failure.
Status sync_to_disk(const std::filesystem::path& path);

// The whole file; NotFound "media {sha}.{ext}" for any failure to read it.
Result<std::vector<uint8_t>> read_media(const std::filesystem::path& media_dir,
                                        std::string_view sha, std::string_view ext);

// At most the first 24 bytes of the waveform file {sha}.bmpk: NotFound when it
// cannot be opened, Io when reading fails.
Result<std::vector<uint8_t>> read_peaks_header(const std::filesystem::path& media_dir,
                                               std::string_view sha);

}  // namespace bm::store
