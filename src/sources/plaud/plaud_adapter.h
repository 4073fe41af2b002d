// The adapter of Plaud recorders' cloud: sync pages through the account's
// recordings newest first and lists the new ones without media; fetch asks
// for a signed download address and stores the audio. Accounts live in
// regions, and the regional base the cloud names is followed and kept.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "ingest/http_fetcher.h"
#include "ingest/source_adapter.h"
#include "store/secrets.h"

namespace bm::ingest {

inline constexpr int64_t kPlaudPageSize = 200;
inline constexpr const char* kPlaudNotConfigured =
    "Plaud is not configured in this build. See the README.";

// Where the Plaud service answers. The program's values come from the build
// (empty unless set when it was configured); tests pass loopback ones.
struct PlaudAddresses {
  std::string api_base;        // "https://host[:port]", no trailing "/"
  std::string service_domain;  // regional API hosts must lie under it
  std::string storage_domain;  // the storage that serves signed downloads
  std::vector<std::string> web_origins;  // the web app's origins
  std::string sign_in_page;              // the web app's sign-in address
  std::string handover_host;             // a host under ".invalid"
  // The API can be called: a base and a service domain are known.
  bool api_configured() const { return !api_base.empty() && !service_domain.empty(); }
};
PlaudAddresses default_plaud_addresses();

struct PlaudCursor {
  int64_t high_water_ms = 0;
  int64_t skip = 0;
  int64_t pending_high_water_ms = 0;
  bool operator==(const PlaudCursor&) const = default;
};
// Lenient: missing or unusable fields are 0, the three values may come as an
// array in field order, and anything else reads as all zeros.
PlaudCursor read_plaud_cursor(const std::optional<std::string>& text);
std::string write_plaud_cursor(const PlaudCursor& cursor);

// The four request headers; a stored "Bearer "/"bearer " prefix is not doubled.
std::vector<net::Header> plaud_headers(std::string_view token);
bool is_region_mismatch(const Json& answer);
// The regional base an answer names, when it is an https host under the
// service domain and differs from `current`.
std::optional<std::string> plaud_region_base(const Json& answer, std::string_view current,
                                             std::string_view service_domain);
Result<Json> check_plaud_response(uint16_t status, Json answer);

struct PlaudPage {
  std::vector<Json> entries;
  std::optional<int64_t> total;
};
Result<PlaudPage> parse_plaud_page(const Json& answer);
std::optional<RemoteItem> plaud_item(const Json& entry);
std::optional<std::string> plaud_download_url(const Json& answer, std::string_view storage_domain);

class PlaudAdapter final : public SourceAdapter {
 public:
  PlaudAdapter(std::shared_ptr<store::SecretStore> secrets,
               PlaudAddresses addresses = default_plaud_addresses(),
               net::ClientOptions client = source_client_options(SourceClient::A));

  store::SourceKind kind() const override { return store::SourceKind::Plaud; }
  Status check(const store::Source& source) const override;
  Result<SyncBatch> sync(const SyncContext& ctx,
                         const std::optional<std::string>& cursor) const override;
  Result<FetchedMedia> fetch(const SyncContext& ctx, const FetchRequest& request) const override;

  // The base requests go to now (the build's, or a regional one that worked).
  std::string current_base() const;

 private:
  // GETs base + path; follows a region answer once; `interpret` turns a
  // checked answer into the result, and only its success keeps a new base.
  template <typename T, typename F>
  Result<T> request(std::string_view path, const std::vector<net::Header>& headers,
                    const CancelFlagPtr& cancel, F interpret) const;
  Result<std::vector<net::Header>> token_headers() const;

  std::shared_ptr<store::SecretStore> secrets_;
  PlaudAddresses addresses_;
  HttpFetcher fetcher_;
  mutable std::mutex base_mu_;
  mutable std::string base_;
};

}  // namespace bm::ingest
