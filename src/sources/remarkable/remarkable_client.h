// The reMarkable cloud client shared by the source's sync and fetch, pairing
// and sending a note: where the three services live, the transport that
// authorises every request, the user session derived from the paired device
// token (reused until a minute before it expires), and content-addressed
// blobs with a small bounded cache for the index files sync reads each pass.
//
// Usage:
//   RemarkableCloudClient client(auth_base, sync_base, transport, tokens);
//   BM_TRY(std::string index, fetch_blob_cached(client, hash, "root.docSchema", "your reMarkable's notes"));
//
// Locks: the session lock and the blob-cache lock are never held together
// nor across a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "ingest/source_adapter.h"
#include "net/http_client.h"
#include "store/media_store.h"
#include "store/secrets.h"

namespace bm::ingest {

// Where the cloud's services answer. The program uses the build's defaults
// (empty when the build names none); a source's config may override the
// three bases with https addresses; tests hand in a CA of their own.
struct RemarkableAddresses {
  std::string auth_base;
  std::string sync_base;
  std::string upload_base;
  std::string connect_host;  // host of the web site that issues pairing codes
  std::optional<std::filesystem::path> ca_file;
};
// The build's defaults (CMake cache values).
RemarkableAddresses default_remarkable_addresses();

// How much of the cloud's answers is read, and how long a page may take.
struct RemarkableLimits {
  uint64_t body_bytes = 64ull << 20;       // indexes, details, pages, tokens, error bodies
  uint64_t document_bytes = 1ull << 30;    // a note's PDF or EPUB
  std::chrono::milliseconds page_time{90'000};
};

// "reMarkable cloud is not configured in this build. See the README."
AppError remarkable_not_configured();
// "reMarkable sent more than {} MB for {}, so Brindlemoor stopped reading it."
AppError remarkable_too_large(uint64_t limit_bytes, std::string_view what);

// An https override of a service address from a source config: the member
// `key` trimmed, an absolute https URL with a host, reduced to
// "https://{authority}"; none otherwise.
std::optional<std::string> source_config_url(const Json& config, std::string_view key);

struct HttpAnswer {
  uint16_t status = 0;
  std::string body;
};

// A byte upload that failed, and whether it may have reached the service.
struct UploadFailure {
  AppError error;
  bool may_have_arrived = false;
};

// What a GET reads: a cap on a success body (past it: remarkable_too_large
// with `what`), an optional time limit for the whole request, a cancel flag.
struct GetLimits {
  uint64_t cap = 64ull << 20;
  std::string what;
  std::optional<std::chrono::milliseconds> time_limit;
  CancelFlagPtr cancel;
};

// The transport: one client configuration ("Brindlemoor/0.1", 120 s,
// redirects followed with Authorization kept to its origin). Every request
// carries "authorization: Bearer {token trimmed}" (bare "Bearer" for an
// empty token); every status is answered with its body. Once `cancelled`
// (asked every few milliseconds) answers true, every request ends with
// Cancelled.
class RemarkableHttp {
 public:
  RemarkableHttp(std::optional<std::filesystem::path> ca_file, uint64_t body_cap,
                 std::function<bool()> cancelled = nullptr);

  // With a body: JSON; without: "content-length: 0" and no body. Http errors.
  Result<HttpAnswer> post_json(const std::string& url, std::string_view token,
                               const std::optional<Json>& body) const;
  // The headers in order, then the bytes. A failure says whether the request
  // may have been delivered (anything past connecting counts).
  std::expected<HttpAnswer, UploadFailure> post_bytes(const std::string& url, std::string_view token,
                                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                                      std::string_view body) const;
  // Http errors; a time limit that passes is the Http error "timed out"
  // (timed_out set when given).
  Result<HttpAnswer> get(const std::string& url, std::string_view token,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const GetLimits& limits, bool* timed_out = nullptr) const;

  // The same GET with a 2xx body stored in the media folder under `ext` as it
  // arrives, never held in memory (past limits.cap: remarkable_too_large).
  // Another status answers no media; its body is read to body_cap and dropped.
  struct MediaAnswer {
    uint16_t status = 0;
    std::optional<store::StoredMedia> media;
  };
  Result<MediaAnswer> get_to_media(const std::string& url, std::string_view token,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const GetLimits& limits, const std::filesystem::path& media_folder,
                                   std::string_view ext, bool* timed_out = nullptr) const;

  uint64_t body_cap() const { return body_cap_; }

 private:
  // The client for one GET: the limit's time and the cancel flag applied.
  Result<net::HttpClient> get_client(const GetLimits& limits) const;
  net::ClientOptions options_;
  uint64_t body_cap_;
};

// The paired device token in the keyring.
class DeviceTokenSource {
 public:
  explicit DeviceTokenSource(std::shared_ptr<store::SecretStore> secrets) : secrets_(std::move(secrets)) {}
  // NoCredential naming reMarkable when none is stored.
  Result<std::string> device_token() const;
  // Whether the pairing is stored; a locked keyring is the error.
  Result<bool> has_device_token() const;
  store::SecretStore& store() const { return *secrets_; }

 private:
  std::shared_ptr<store::SecretStore> secrets_;
};

using MillisClock = std::function<int64_t()>;

class RemarkableCloudClient {
 public:
  RemarkableCloudClient(std::string auth_base, std::string sync_base, std::shared_ptr<const RemarkableHttp> transport,
                        std::shared_ptr<const DeviceTokenSource> tokens, MillisClock clock = {});

  const std::string& auth_base() const { return auth_base_; }
  const std::string& sync_base() const { return sync_base_; }
  const RemarkableHttp& transport() const { return *transport_; }
  const DeviceTokenSource& tokens() const { return *tokens_; }
  int64_t now_ms() const { return clock_(); }

  struct Session {
    std::string token;
    std::optional<int64_t> expires_ms;
  };
  std::optional<Session> session() const;
  void set_session(Session s);

  // The blob cache: a copy of a cached blob, and adding one (at most 64 KiB
  // each; past 8 MiB in all everything is dropped first).
  std::optional<std::string> cached_blob(const std::string& hash) const;
  void cache_blob(const std::string& hash, const std::string& bytes);
  uint64_t cached_bytes() const;

 private:
  std::string auth_base_;
  std::string sync_base_;
  std::shared_ptr<const RemarkableHttp> transport_;
  std::shared_ptr<const DeviceTokenSource> tokens_;
  MillisClock clock_;

  mutable std::mutex session_mu_;
  std::optional<Session> session_;

  mutable std::mutex cache_mu_;
  std::map<std::string, std::string, std::less<>> blobs_;
  uint64_t cached_total_ = 0;
};

inline constexpr uint64_t kBlobCacheEntryMax = 65'536;
inline constexpr uint64_t kBlobCacheTotalMax = 8'388'608;

// The expiry (Unix ms) a user token's payload names ("exp" seconds), if any.
std::optional<int64_t> session_expiry_ms(std::string_view token);

// The user token for the next request: the cached one until 60 s before its
// expiry, else a renewal.
Result<std::string> remarkable_session_token(RemarkableCloudClient& client);
// A fresh user token from {auth}/token/json/2/user/new; it replaces the
// session. A failure leaves the previous session in place.
Result<std::string> renew_remarkable_session(RemarkableCloudClient& client);

// A GET with the user token; one renewal and retry after a 401; a final
// status outside 2xx is refusal_error(what, status).
Result<std::string> authorized_get(RemarkableCloudClient& client, const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const GetLimits& limits, bool* timed_out = nullptr);

// "reMarkable refused to hand over {what} (HTTP {status}).{suffix by status}"
AppError refusal_error(std::string_view what, int status);

// Exactly 64 characters of 0-9 and a-f.
bool is_content_hash(std::string_view hash);

// A blob of the sync service by content hash, with "rm-filename" set to the
// file name. The cached form serves small files from memory.
Result<std::string> fetch_blob_cached(RemarkableCloudClient& client, const std::string& hash,
                                      std::string_view file_name, std::string_view what,
                                      const CancelFlagPtr& cancel = nullptr);
Result<std::string> fetch_blob(RemarkableCloudClient& client, const std::string& hash,
                               std::string_view file_name, const GetLimits& limits,
                               bool* timed_out = nullptr);
// The same blob stored in the media folder under `ext` while it arrives, so
// a source document of up to a gigabyte never sits in memory.
Result<store::StoredMedia> fetch_blob_to_media(RemarkableCloudClient& client, const std::string& hash,
                                               std::string_view file_name, const GetLimits& limits,
                                               const std::filesystem::path& media_folder, std::string_view ext,
                                               bool* timed_out = nullptr);

}  // namespace bm::ingest
