// The inq adapter's operations.
#include "sources/inq/inq_adapter.h"

#include "ingest/http_fetcher.h"
#include "sources/inq/inq_listing.h"
#include "ingest/permits.h"

namespace bm::ingest {

Status InqAdapter::check(const store::Source& source) const {
  BM_TRY(auto permit, permit_source_sync(source.enabled, source.kind, kInqPurpose));
  (void)permit;
  // A build without the service's addresses cannot sign in either: say that
  // rather than send the user to a sign-in that fails the same way.
  BM_TRY_STATUS(require_inq_configured(conn_.session.addresses));
  BM_TRY(bool signed_in, store::secret_present(*conn_.session.secrets, store::Vendor::Inq));
  if (!signed_in)
    return fail(AppError::no_credential(std::string(store::vendor_display_name(store::Vendor::Inq))));
  return {};
}

Result<SyncBatch> InqAdapter::sync(const SyncContext& ctx, const std::optional<std::string>& cursor) const {
  return sync_inq(conn_, ctx, cursor);
}

Result<FetchedMedia> InqAdapter::fetch(const SyncContext& ctx, const FetchRequest& request) const {
  return fetch_inq(conn_, ctx, request.external_id);
}

std::shared_ptr<InqAdapter> make_inq_adapter(std::shared_ptr<store::SecretStore> secrets) {
  InqConnection conn{default_inq_session_env(std::move(secrets)),
                     InqClient::build(source_client_options(SourceClient::C))};
  return std::make_shared<InqAdapter>(std::move(conn));
}

}  // namespace bm::ingest
