// The inq source's sync: one page of the notebook list per call, each
// notebook a RemoteItem, and a cursor that carries the next page's key and
// every key answered in this pass, so a service that answers a key twice
// cannot keep a sync going round in a circle.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "core/app_error.h"
#include "sources/inq/inq_fetch.h"
#include "ingest/source_adapter.h"

namespace bm::ingest {

// At most this many keys in `seen`, so at most 4,096 pages in one pass.
inline constexpr size_t kMaxInqSeenKeys = 4095;

struct ListingCursor {
  std::optional<std::string> key;  // the lastKey to send next
  std::set<std::string> seen;      // every lastKey answered in this pass
  bool operator==(const ListingCursor&) const = default;
};

// No text: the start of a pass. Otherwise {"key": text or null (may be
// absent), "seen": [text, ...] (required)}, other members ignored; a longer
// text than 32 MiB, another shape, or more than 4,095 keys in seen:
// kInvalidInqResponse.
Result<ListingCursor> read_listing_cursor(const std::optional<std::string>& text);
std::string write_listing_cursor(const ListingCursor& cursor);

// One listing page as items (title = name, captured at = createdAt, ink),
// the next cursor (none after the last page) and more = a cursor was
// returned. A repeated lastKey, or a notebook with an id of 0 or over 512
// bytes, a page count outside 0..10,000 or an unreadable createdAt refuses
// the whole page: kInvalidInqResponse. A failed call advances nothing.
Result<SyncBatch> sync_inq(const InqConnection& conn, const SyncContext& ctx,
                           const std::optional<std::string>& cursor);

}  // namespace bm::ingest
