// The inq source's adapter: check (permit, then a kept session), sync (one
// listing page, inq_listing.h) and fetch (one notebook's manifest,
// inq_fetch.h), all over one shared data client and the keyring's session.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/app_error.h"
#include "sources/inq/inq_fetch.h"
#include "ingest/source_adapter.h"
#include "store/secrets.h"

namespace bm::ingest {

class InqAdapter final : public SourceAdapter {
 public:
  explicit InqAdapter(InqConnection connection) : conn_(std::move(connection)) {}

  store::SourceKind kind() const override { return store::SourceKind::Inq; }
  // The permit's refusal first (so a switched-off source says so even
  // without a session), then NoCredential for inq when no session is kept,
  // then kInqNotConfigured for a build without the inq addresses.
  Status check(const store::Source& source) const override;
  Result<SyncBatch> sync(const SyncContext& ctx, const std::optional<std::string>& cursor) const override;
  Result<FetchedMedia> fetch(const SyncContext& ctx, const FetchRequest& request) const override;

  const InqConnection& connection() const { return conn_; }

 private:
  InqConnection conn_;
};

// The program's adapter: the build's addresses, the system keyring, client C.
std::shared_ptr<InqAdapter> make_inq_adapter(std::shared_ptr<store::SecretStore> secrets);

}  // namespace bm::ingest
