// The reMarkable cloud source ("re-markable"): the adapter the ingest jobs
// call, holding one transport, the keyring's device token and one client per
// pair of service bases (each with its session and blob cache), and the
// source's check, sync and fetch.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app_error.h"
#include "sources/remarkable/remarkable_client.h"
#include "ingest/source_adapter.h"
#include "store/secrets.h"

namespace bm::ingest {

class RemarkableCloudAdapter final : public SourceAdapter {
 public:
  explicit RemarkableCloudAdapter(std::shared_ptr<store::SecretStore> secrets,
                                  RemarkableAddresses addresses = default_remarkable_addresses(),
                                  RemarkableLimits limits = {}, MillisClock clock = {});

  store::SourceKind kind() const override { return store::SourceKind::ReMarkable; }
  Status check(const store::Source& source) const override;
  Result<SyncBatch> sync(const SyncContext& ctx, const std::optional<std::string>& cursor) const override;
  Result<FetchedMedia> fetch(const SyncContext& ctx, const FetchRequest& request) const override;

  const RemarkableAddresses& addresses() const { return addresses_; }
  const RemarkableLimits& limits() const { return limits_; }
  const DeviceTokenSource& tokens() const { return *tokens_; }

  // The client of the source's bases (config overrides, else the defaults),
  // made on first use and kept with its session and cache. A base that ends
  // up empty: remarkable_not_configured.
  Result<std::shared_ptr<RemarkableCloudClient>> cloud_client_for_source(const store::Source& source) const;

 private:
  std::shared_ptr<const RemarkableHttp> transport_;
  std::shared_ptr<const DeviceTokenSource> tokens_;
  RemarkableAddresses addresses_;
  RemarkableLimits limits_;
  MillisClock clock_;
  mutable std::mutex clients_mu_;
  mutable std::map<std::string, std::shared_ptr<RemarkableCloudClient>, std::less<>> clients_;
};

// The bases a source's config selects: (auth, sync, upload), each an https
// override or the default.
struct RemarkableBases {
  std::string auth;
  std::string sync;
  std::string upload;
};
RemarkableBases remarkable_bases(const Json& config, const RemarkableAddresses& defaults);

// The connect page as messages show it ("{host}/device/desktop/connect").
std::string remarkable_connect_page(const RemarkableAddresses& addresses);

// The check before every sync and fetch: switched off (ConsentRequired),
// no device token (NoCredential), no `device_id` in the config (not paired).
Status check_remarkable_cloud(const RemarkableCloudAdapter& adapter, const store::Source& source);

}  // namespace bm::ingest
