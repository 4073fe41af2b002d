// How a cloud adapter asks a web API for JSON and downloads a recording into
// the media store: a thin object over the HTTP client, whose download streams
// the body through a bounded queue to a writer thread that hashes it into a
// temporary file, so a recording of any size never sits in memory and only a
// complete, flushed file ever reaches its content-hash path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.h"
#include "core/json.h"
#include "ingest/source_adapter.h"
#include "net/http_client.h"
#include "store/media_store.h"

namespace bm::ingest {

// The clients the adapters are built with. A (Plaud) and B (reMarkable
// cloud): user agent "Brindlemoor/0.1", 120 s per request, redirects followed
// (up to 10; secrets stay with their origin). C (inq): no user agent,
// redirects not followed, 15 s to connect, 90 s per request.
enum class SourceClient { A, B, C };
net::ClientOptions source_client_options(SourceClient which);

// get_text reads at most this much; a longer body answers JSON null.
inline constexpr uint64_t kTextBodyLimit = 16u << 20;
// Messages between the request and the writer, and the writer's buffer.
inline constexpr size_t kDownloadQueueDepth = 16;
inline constexpr size_t kDownloadWriteBuffer = 1u << 20;

// A reply body streamed into the media store while it arrives: pieces pass
// through a queue of kDownloadQueueDepth messages to a writer thread that
// hashes them into a temporary file in the media folder. The thread starts
// with the first byte, so a body that never brings one stores nothing.
class MediaBodyWriter {
 public:
  MediaBodyWriter(std::filesystem::path media_folder, std::string ext);
  // An unfinished body is ended as broken off: its file is removed.
  ~MediaBodyWriter();
  MediaBodyWriter(const MediaBodyWriter&) = delete;
  MediaBodyWriter& operator=(const MediaBodyWriter&) = delete;

  // Hands one piece on, waiting while the queue is full; false when the
  // writer has stopped (finish tells why).
  bool push(std::string_view piece);
  // Ends the body, whole or broken off with `broken` (then an Io error with
  // that text, the partial file removed), waits for the writer and answers
  // what it stored: none when no byte came. The writer's own failure is its
  // error. Only the first call ends anything; later ones answer Cancelled.
  Result<std::optional<store::StoredMedia>> finish(std::optional<std::string> broken = std::nullopt);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A byte count in MB (MiB) for the texts of download caps: whole when it is
// whole, else rounded up to a tenth ("64", "0.1").
std::string megabytes_text(uint64_t bytes);

struct TextReply {
  uint16_t status = 0;
  Json body;  // null when the body was unreadable, not JSON or too long
};

class HttpFetcher {
 public:
  explicit HttpFetcher(net::ClientOptions options) : options_(std::move(options)) {}

  // A GET with the headers (in order); any status is answered. Failing to
  // send: Http. A set `cancel` ends the request with Cancelled.
  Result<TextReply> get_text(std::string_view url, std::span<const net::Header> headers,
                             const CancelFlagPtr& cancel = nullptr) const;

  // A GET whose 2xx body is stored under `ext` in the media folder, through
  // ".incoming-{uuid}" in that folder (removed again on any failure).
  // Errors: Http (no reply), Msg "the download was refused with HTTP {status}",
  // Msg "the download was interrupted: {reason}", Io (folder, file, flush,
  // rename), Cancelled. The address never appears in an error.
  Result<store::StoredMedia> download(std::string_view url, std::span<const net::Header> headers,
                                      std::string_view ext, const std::filesystem::path& media_folder,
                                      const CancelFlagPtr& cancel = nullptr) const;

  const net::ClientOptions& options() const { return options_; }

 private:
  Result<net::HttpClient> client_for(const CancelFlagPtr& cancel) const;
  net::ClientOptions options_;
};

}  // namespace bm::ingest
