// The permission every cloud request of a source obtains first: it depends
// only on the source's kind and its switch, and becomes the processing-ledger
// entry of what the request fetched.
#pragma once

#include <string_view>

#include "core/app_error.h"
#include "jobs/job_helpers.h"
#include "store/records.h"

namespace bm::ingest {

// The permit {payload "sync", the purpose unchanged, the vendor of the kind}.
// A kind without a cloud: Msg "{name} has no cloud; nothing should be leaving
// the Mac for it" (the switch is not consulted). Switched off:
// ConsentRequired {vendor display name, "this source"}. No side effects.
Result<jobs::OutboundPermit> permit_source_sync(bool enabled, store::SourceKind kind,
                                                std::string_view purpose);

}  // namespace bm::ingest
