// The inq listing cursor and sync_inq.
#include "sources/inq/inq_listing.h"

#include "core/json.h"
#include "ingest/listed_times.h"
#include "tablets/inq_catalog.h"

namespace bm::ingest {

using tablets::inq::invalid_inq_response;

Result<ListingCursor> read_listing_cursor(const std::optional<std::string>& text) {
  ListingCursor c;
  if (!text) return c;
  if (text->size() > kMaxInqBody) return fail(invalid_inq_response());
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return fail(invalid_inq_response());
  auto seen = parsed->find("seen");
  if (seen == parsed->end() || !seen->is_array()) return fail(invalid_inq_response());
  for (const auto& k : *seen) {
    if (!k.is_string()) return fail(invalid_inq_response());
    c.seen.insert(k.get<std::string>());
  }
  // The count is taken after the set has dropped repeats, so a key written twice in the text
  // counts once.
  if (c.seen.size() > kMaxInqSeenKeys) return fail(invalid_inq_response());
  auto key = parsed->find("key");
  // A missing key and a null one both leave c.key empty, so the call asks for the first page but
  // still honours the keys in seen.
  if (key != parsed->end() && !key->is_null()) {
    if (!key->is_string()) return fail(invalid_inq_response());
    c.key = key->get<std::string>();
  }
  return c;
}

// The set is written in sorted order, so equal cursors give equal text.
std::string write_listing_cursor(const ListingCursor& cursor) {
  Json o = Json::object();
  o["key"] = json_opt(cursor.key);
  o["seen"] = Json(std::vector<std::string>(cursor.seen.begin(), cursor.seen.end()));
  return json_text(o);
}

Result<SyncBatch> sync_inq(const InqConnection& conn, const SyncContext& ctx,
                           const std::optional<std::string>& cursor_text) {
  BM_TRY(ListingCursor cursor, read_listing_cursor(cursor_text));
  const std::vector<std::string> segments{"notebooks"};
  BM_TRY(auto page, fetch_inq_notebook_page(conn, ctx, segments, cursor.key));
  cursor.key = page.last_key;
  // This catches circles longer than one step: the page request refuses only the key just sent,
  // while answers A, B, A fail here on the second A. A cursor read with 4,095 keys may still gain
  // one and be written, and the next read then refuses its 4,096.
  if (page.last_key && !cursor.seen.insert(*page.last_key).second) return fail(invalid_inq_response());

  SyncBatch batch;
  for (const auto& n : page.items) {
    // The id bound is the one inq_data_url sets for a path segment. Returning here also drops the
    // items already pushed, so no partial page is handed out.
    if (n.id.empty() || n.id.size() > kMaxInqSegment) return fail(invalid_inq_response());
    if (n.number_of_pages < 0 || n.number_of_pages > static_cast<int64_t>(tablets::inq::kMaxInqPages))
      return fail(invalid_inq_response());
    auto created = parse_timestamp_ms(n.created_at);
    if (!created) return fail(invalid_inq_response());
    RemoteItem item;
    item.external_id = n.id;
    item.title = n.name;
    item.captured_at = *created;
    item.modality = store::Modality::Ink;
    batch.items.push_back(std::move(item));
  }
  // After the last page no cursor is written, so the seen keys end with the pass and the next one
  // starts from an empty set.
  if (cursor.key) batch.next_cursor = write_listing_cursor(cursor);
  batch.more = batch.next_cursor.has_value();
  return batch;
}

}  // namespace bm::ingest
