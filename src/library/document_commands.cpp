// Per-document commands over the documents, tags and segments repositories.
// Batches run in one transaction: a failing statement drops it, which rolls
// every earlier change of the list back.
#include "library/document_commands.h"

#include <cmath>
#include <map>

#include "jobs/queue_recovery.h"
#include "library/folder_names.h"
#include "library/in_transaction.h"
#include "store/documents.h"
#include "store/fillers.h"
#include "store/pages.h"
#include "store/segments.h"
#include "store/settings_store.h"
#include "store/tags.h"
#include "store/text_trim.h"
#include "store/titles.h"

namespace bm::library {

using store::Connection;

namespace {

// The views point at string literals of the constant table, so an entry owns no text and needs no
// cleanup.
struct Price {
  std::string_view vendor;
  std::string_view unit_kind;
  double usd_per_unit;
};

// The same vendor has different prices for different unit kinds, so a lookup needs both texts. A
// price of 0.0 is a known price: a remarkable entry counted in bytes adds nothing to the sum, yet
// still marks its vendor as priced.
constexpr Price kPrices[] = {
    {"groq", "tokens", 0.000001},        {"groq", "audio-seconds", 0.000011},
    {"openai", "tokens", 0.000003},      {"openai", "audio-seconds", 0.0001},
    {"deepgram", "characters", 0.00003}, {"deepgram", "audio-seconds", 0.000072},
    {"anthropic", "tokens", 0.000004},   {"remarkable", "bytes", 0.0},
};

}  // namespace

Result<Json> document_get(store::ArchiveDb& db, std::string_view doc_id) {
  // Declared outside the block so that the record outlives the read connection; the JSON is built
  // after the connection has gone out of scope.
  store::Document doc;
  {
    auto conn = db.read();
    BM_TRY(doc, store::get_document(*conn, doc_id));
  }
  return store::document_to_json(doc);
}

Result<Json> document_rename(store::ArchiveDb& db, std::string_view doc_id, std::string_view title,
                             int64_t now_ms) {
  // The title is checked before the connection is locked, so a title that cannot be normalized
  // fails without touching the archive.
  BM_TRY(std::string clean, store::normalize_title(store::trim_unicode_space(title)));
  auto conn = db.lock();
  BM_TRY(auto st, conn->cached("UPDATE documents SET title=?2, updated_at=?3 WHERE id=?1"));
  st.bind_all(doc_id, clean, now_ms);
  // The single UPDATE needs no explicit transaction, and its row count is not looked at, which is
  // why an unknown id also answers null.
  BM_TRY_STATUS(st.run());
  return Json(nullptr);
}

// Sets the given state rather than toggling it, so an id listed twice ends up the same. An unknown
// id matches no row and an empty list still answers null. Each matched note gets the new
// updated_at, even when its star already had that state.
Result<Json> document_set_starred(store::ArchiveDb& db, std::span<const std::string> doc_ids,
                                  bool starred, int64_t now_ms) {
  return in_transaction(db, [&](Connection& conn) -> Result<Json> {
    for (const auto& id : doc_ids) {
      BM_TRY(auto st, conn.cached("UPDATE documents SET starred=?2, updated_at=?3 WHERE id=?1"));
      st.bind_all(id, starred, now_ms);
      BM_TRY_STATUS(st.run());
    }
    return Json(nullptr);
  });
}

Result<Json> document_tag_add(store::ArchiveDb& db, std::span<const std::string> doc_ids,
                              std::string_view tag) {
  return in_transaction(db, [&](Connection& conn) -> Result<Json> {
    for (const auto& id : doc_ids) {
      // The link row refers to the document, so an unknown id would fail the
      // whole batch on its foreign key; it is passed over instead, as the
      // other field commands pass over it.
      BM_TRY(auto st, conn.cached("SELECT EXISTS(SELECT 1 FROM documents WHERE id=?1)"));
      st.bind(1, id);
      BM_TRY(bool row, st.step());
      // SELECT EXISTS gives one row holding 0 or 1, so it is the value that tells whether the note
      // is there; the row check comes first because the column may only be read after a step that
      // gave a row.
      if (!row || st.col_i64(0) == 0) continue;
      BM_TRY_STATUS(store::tag_document(conn, id, tag));
    }
    return Json(nullptr);
  });
}

Result<Json> document_tag_remove(store::ArchiveDb& db, std::span<const std::string> doc_ids,
                                 std::string_view tag) {
  return in_transaction(db, [&](Connection& conn) -> Result<Json> {
    for (const auto& id : doc_ids) {
      // The tag is compared as it was passed in, so a text with surrounding blanks does not match
      // its trimmed form. A note without the tag is no error.
      BM_TRY(auto st, conn.cached("DELETE FROM document_tags WHERE doc_id=?1 AND tag=?2"));
      st.bind_all(id, tag);
      BM_TRY_STATUS(st.run());
    }
    return Json(nullptr);
  });
}

Result<Json> tags_list(store::ArchiveDb& db) {
  Json out = Json::array();
  auto conn = db.read();
  // The deleted_at test belongs in the join condition: in a WHERE clause it would drop tags that
  // have no live note. count(d.id) skips the nulls of the outer join, so a tag on one live and one
  // trashed note counts 1, and a tag only on trashed notes stays in the list with 0.
  BM_TRY(auto st, conn->cached(
                      "SELECT t.name, count(d.id) FROM tags t "
                      "LEFT JOIN document_tags dt ON dt.tag = t.name "
                      "LEFT JOIN documents d ON d.id = dt.doc_id AND d.deleted_at IS NULL "
                      "GROUP BY t.name ORDER BY t.name COLLATE NOCASE"));
  for (;;) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    Json o = Json::object();
    o["name"] = st.col_text(0);
    o["count"] = st.col_i64(1);
    out.push_back(std::move(o));
  }
  return out;
}

Result<Json> document_segments(store::ArchiveDb& db, std::string_view doc_id) {
  std::vector<store::Segment> lines;
  bool hide_fillers = false;
  {
    // The lines and the setting are read through one connection, which is gone before the text is
    // worked on.
    auto conn = db.read();
    BM_TRY(lines, store::list_segments(*conn, doc_id));
    BM_TRY(store::Settings settings, store::load_settings(*conn));
    hide_fillers = settings.hide_fillers;
  }
  Json out = Json::array();
  for (auto& line : lines) {
    // Changes only the copy in memory. The line keeps its entry in the answer whatever is stripped
    // from it, so the number of entries does not depend on the setting.
    if (hide_fillers) line.text = store::strip_fillers(line.text);
    out.push_back(store::segment_to_json(line));
  }
  return out;
}

Result<Json> document_pages(store::ArchiveDb& db, std::string_view doc_id) {
  std::vector<store::PageRecord> pages;
  {
    auto conn = db.read();
    BM_TRY(pages, store::list_document_pages(*conn, doc_id));
  }
  Json out = Json::array();
  for (const auto& p : pages) out.push_back(store::page_record_to_json(p));
  return out;
}

// No value means that the pair is not in the table, which differs from a price of 0.0; callers
// must test the optional itself and not its number.
std::optional<double> unit_price(std::string_view vendor, std::string_view unit_kind) {
  for (const auto& p : kPrices)
    if (p.vendor == vendor && p.unit_kind == unit_kind) return p.usd_per_unit;
  return std::nullopt;
}

// Adds up the ledger per vendor. Two openai entries, one of 2000 tokens and one without units,
// give 2 trips, 2000 * 0.000003 = 0.006 dollars and partial set, so the sum is then a lower figure
// than the full cost.
std::vector<VendorCost> cost_of(const std::vector<store::ProcessedBy>& ledger) {
  struct Sum {
    int64_t trips = 0;
    double usd = 0.0;
    bool priced = false;
    bool partial = false;
  };
  std::map<std::string, Sum> by_vendor;  // byte order of the vendor text
  for (const auto& entry : ledger) {
    Sum& s = by_vendor[entry.vendor];
    s.trips += 1;
    std::optional<double> price;
    // Both fields are needed for a price; an entry lacking either still counts as a trip but makes
    // its vendor partial.
    if (entry.units && entry.unit_kind) price = unit_price(entry.vendor, *entry.unit_kind);
    if (price) {
      s.usd += *price * static_cast<double>(*entry.units);
      s.priced = true;
    } else {
      s.partial = true;
    }
  }
  std::vector<VendorCost> out;
  for (const auto& [vendor, s] : by_vendor) {
    VendorCost c{vendor, s.trips, std::nullopt, s.partial};
    // A sum that overflowed to infinity is left out like a missing price, so usd is either absent
    // or a finite number.
    if (s.priced && std::isfinite(s.usd)) c.usd = s.usd;
    out.push_back(std::move(c));
  }
  return out;
}

Json vendor_cost_to_json(const VendorCost& c) {
  Json o = Json::object();
  o["vendor"] = c.vendor;
  o["trips"] = c.trips;
  // null stands for an unknown cost, and 0 for a known cost of nothing.
  o["usd"] = c.usd ? json_f64(*c.usd) : Json(nullptr);
  o["partial"] = c.partial;
  return o;
}

Result<Json> document_cost(store::ArchiveDb& db, std::string_view doc_id) {
  store::Document doc;
  {
    auto conn = db.read();
    BM_TRY(doc, store::get_document(*conn, doc_id));
  }
  Json out = Json::array();
  // A note with an empty ledger gives an empty array, not an error.
  for (const auto& c : cost_of(doc.processed_by)) out.push_back(vendor_cost_to_json(c));
  return out;
}

Result<Json> document_fetch(store::ArchiveDb& db, std::span<const std::string> doc_ids) {
  return in_transaction(db, [&](Connection& conn) -> Result<Json> {
    // Runs on the transaction's connection, so an error returned here also drops the jobs already
    // queued for earlier ids.
    BM_TRY(int64_t queued, jobs::requeue_fetch_job(conn, doc_ids));
    return Json(queued);
  });
}

}  // namespace bm::library
