// The reMarkable cloud adapter: its clients by service bases and its check.
#include "sources/remarkable/remarkable_adapter.h"

#include <fmt/format.h>

#include "sources/remarkable/remarkable_fetch.h"
#include "sources/remarkable/remarkable_sync.h"

namespace bm::ingest {

RemarkableCloudAdapter::RemarkableCloudAdapter(std::shared_ptr<store::SecretStore> secrets,
                                               RemarkableAddresses addresses, RemarkableLimits limits,
                                               MillisClock clock)
    : transport_(std::make_shared<RemarkableHttp>(addresses.ca_file, limits.body_bytes)),
      tokens_(std::make_shared<DeviceTokenSource>(std::move(secrets))),
      addresses_(std::move(addresses)),
      limits_(limits),
      clock_(std::move(clock)) {}

Status RemarkableCloudAdapter::check(const store::Source& source) const {
  return check_remarkable_cloud(*this, source);
}

Result<SyncBatch> RemarkableCloudAdapter::sync(const SyncContext& ctx, const std::optional<std::string>& cursor) const {
  return sync_remarkable_cloud(*this, ctx, cursor);
}

Result<FetchedMedia> RemarkableCloudAdapter::fetch(const SyncContext& ctx, const FetchRequest& request) const {
  return fetch_remarkable_cloud(*this, ctx, request);
}

Result<std::shared_ptr<RemarkableCloudClient>> RemarkableCloudAdapter::cloud_client_for_source(
    const store::Source& source) const {
  RemarkableBases bases = remarkable_bases(source.config, addresses_);
  if (bases.auth.empty() || bases.sync.empty()) return fail(remarkable_not_configured());
  std::string key = bases.auth + "|" + bases.sync;
  std::lock_guard lock(clients_mu_);
  auto it = clients_.find(key);
  if (it != clients_.end()) return it->second;
  auto client = std::make_shared<RemarkableCloudClient>(bases.auth, bases.sync, transport_, tokens_, clock_);
  clients_.emplace(std::move(key), client);
  return client;
}

RemarkableBases remarkable_bases(const Json& config, const RemarkableAddresses& defaults) {
  return {source_config_url(config, "auth_base").value_or(defaults.auth_base),
          source_config_url(config, "sync_base").value_or(defaults.sync_base),
          source_config_url(config, "upload_base").value_or(defaults.upload_base)};
}

std::string remarkable_connect_page(const RemarkableAddresses& addresses) {
  return addresses.connect_host + "/device/desktop/connect";
}

Status check_remarkable_cloud(const RemarkableCloudAdapter& adapter, const store::Source& source) {
  if (!source.enabled) return fail(AppError::consent_required("reMarkable", "this source"));
  RemarkableBases bases = remarkable_bases(source.config, adapter.addresses());
  if (bases.auth.empty() || bases.sync.empty() || adapter.addresses().connect_host.empty())
    return fail(remarkable_not_configured());
  BM_TRY(bool paired, adapter.tokens().has_device_token());
  if (!paired)
    return fail(AppError::no_credential(std::string(store::vendor_display_name(store::Vendor::Remarkable))));
  if (source.config.is_object()) {
    auto it = source.config.find("device_id");
    if (it != source.config.end() && it->is_string()) return {};
  }
  return fail(AppError::msg(fmt::format(
      "This computer has not been paired with your reMarkable yet. Get a code at {} and paste it in Settings → Sources.",
      remarkable_connect_page(adapter.addresses()))));
}

}  // namespace bm::ingest
