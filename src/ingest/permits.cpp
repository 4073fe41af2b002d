// The kind -> vendor table of source requests.
#include "ingest/permits.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "store/secrets.h"
#include "store/sources.h"

namespace bm::ingest {

namespace {

// The one place that ties a kind to a vendor. A kind that falls to the default gets no permit at
// all, so a new cloud kind needs its case here.
std::optional<store::Vendor> cloud_vendor(store::SourceKind kind) {
  switch (kind) {
    case store::SourceKind::Plaud:
      return store::Vendor::Plaud;
    case store::SourceKind::HiDock:
      return store::Vendor::Hidock;
    case store::SourceKind::ReMarkable:
      return store::Vendor::Remarkable;
    case store::SourceKind::Inq:
      return store::Vendor::Inq;
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<jobs::OutboundPermit> permit_source_sync(bool enabled, store::SourceKind kind,
                                                std::string_view purpose) {
  // The kind is judged before the switch, so a source without a cloud gets the same error whether
  // it is on or off.
  auto vendor = cloud_vendor(kind);
  if (!vendor)
    return fail(AppError::msg(fmt::format("{} has no cloud; nothing should be leaving this computer for it",
                                          store::default_display_name(kind))));
  if (!enabled)
    return fail(AppError::consent_required(std::string(store::vendor_display_name(*vendor)),
                                           "this source"));
  // The stable vendor id goes into the permit, while the consent error above carries the display
  // name.
  return jobs::OutboundPermit{"sync", std::string(purpose), std::string(store::vendor_id(*vendor))};
}

}  // namespace bm::ingest
