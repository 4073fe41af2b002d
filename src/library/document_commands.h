// The note view's per-document commands: the detail record, title, star and
// tags (batches all or nothing in one transaction), the tag list, the lines
// (fillers hidden on request), the pages, the cost of cloud processing, and asking again
// for media that never arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/archive_db.h"
#include "store/records.h"

namespace bm::library {

// DocumentDetail; NotFound "document {id}" when no row has the id.
Result<Json> document_get(store::ArchiveDb& db, std::string_view doc_id);

// null. The title is trimmed of Unicode white space; an unknown id changes
// nothing.
Result<Json> document_rename(store::ArchiveDb& db, std::string_view doc_id,
                             std::string_view title, int64_t now_ms);
Result<Json> document_set_starred(store::ArchiveDb& db, std::span<const std::string> doc_ids,
                                  bool starred, int64_t now_ms);
// Trims the tag; a blank one changes nothing.
Result<Json> document_tag_add(store::ArchiveDb& db, std::span<const std::string> doc_ids,
                              std::string_view tag);
// Removes exactly this tag text (untrimmed); the tag row stays.
Result<Json> document_tag_remove(store::ArchiveDb& db, std::span<const std::string> doc_ids,
                                 std::string_view tag);
// Every tag with its number of live notes, by name without regard to ASCII case.
Result<Json> tags_list(store::ArchiveDb& db);

// The lines in order; with the user's hideFillers on, each text without its
// filler words (the stored lines stay as they are).
Result<Json> document_segments(store::ArchiveDb& db, std::string_view doc_id);

// Every page of the note as PageRecord, in page order; none for an unknown id.
Result<Json> document_pages(store::ArchiveDb& db, std::string_view doc_id);

// One line of document_cost.
struct VendorCost {
  std::string vendor;
  int64_t trips = 0;
  std::optional<double> usd;  // none when no entry of the vendor had a price
  bool partial = false;       // some entry had no price
  bool operator==(const VendorCost&) const = default;
};

// Dollars per unit for (vendor, unit kind), compared byte for byte.
std::optional<double> unit_price(std::string_view vendor, std::string_view unit_kind);
// Per vendor in byte order of its text.
std::vector<VendorCost> cost_of(const std::vector<store::ProcessedBy>& ledger);
Json vendor_cost_to_json(const VendorCost& c);
// NotFound for an unknown id.
Result<Json> document_cost(store::ArchiveDb& db, std::string_view doc_id);

// Queues fetch jobs for notes whose media never arrived, in one transaction;
// the count queued. One unknown id fails the whole list.
Result<Json> document_fetch(store::ArchiveDb& db, std::span<const std::string> doc_ids);

}  // namespace bm::library
