// Date suggestions. A page's mention is its first dated line; a line read in
// several ways (day and month swapped) spans the earliest to the latest of its
// readings and is uncertain. An undated page's window runs from the nearest
// mention before it to the nearest after it; dates that run backwards give
// no window. The candidates are read in two ordered scans (all dated lines,
// then the pages of the notebooks that have one) rather than two queries per
// notebook, which keeps a call over thousands of notebooks to two statements.
#include "library/date_suggestions.h"

#include <algorithm>
#include <map>

#include "search/dates.h"
#include "search/identifiers.h"
#include "store/documents.h"

namespace bm::library {

namespace {

struct Reading {
  int64_t page = 0;
  int64_t line = 0;
  std::string text;
  int64_t day = 0;
  bool ambiguous = false;
  bool year_inferred = false;
  bool preferred = false;
};

struct Mention {
  std::string text;
  int64_t page = 0;
  int64_t line = 0;
  int64_t earliest = 0;
  int64_t latest = 0;
  int64_t preferred = 0;
  bool uncertain = false;
};

// The date to look for: one exact day, or a month and day in any year.
struct Target {
  std::optional<int64_t> day;
  unsigned month = 0;
  unsigned month_day = 0;
};

std::optional<Target> query_target(std::string_view query) {
  for (const auto& id : search::extract_identifiers(query, std::nullopt)) {
    if (id.kind != search::IdentifierKind::Date || id.month == 0) continue;
    Target t;
    t.day = id.epoch_day;
    t.month = id.month;
    t.month_day = id.day;
    return t;
  }
  return std::nullopt;
}

bool target_within(const Target& t, int64_t lo, int64_t hi) {
  if (t.day) return lo <= *t.day && *t.day <= hi;
  int64_t first = search::civil_from_days(lo).year;
  int64_t last = search::civil_from_days(hi).year;
  for (int64_t y = first; y <= last; ++y) {
    if (t.month_day == 0 || t.month_day > search::month_length(y, t.month)) continue;
    int64_t e = search::days_from_civil(y, t.month, t.month_day);
    if (lo <= e && e <= hi) return true;
  }
  return false;
}

std::vector<Mention> mentions_of(const std::vector<Reading>& readings) {
  std::vector<Mention> out;
  for (const auto& r : readings) {
    if (!out.empty() && out.back().page == r.page) {
      Mention& m = out.back();
      if (m.line != r.line) continue;  // a page's mention is its first dated line
      m.earliest = std::min(m.earliest, r.day);
      m.latest = std::max(m.latest, r.day);
      if (r.preferred) m.preferred = r.day;
      m.uncertain = true;
      continue;
    }
    out.push_back({r.text, r.page, r.line, r.day, r.day, r.day, r.ambiguous || r.year_inferred});
  }
  return out;
}

struct Kept {
  int64_t width = 0;
  std::string doc_id;
  int64_t page = 0;
  const Mention* after = nullptr;
  const Mention* before = nullptr;
};

// The undated pages of one notebook whose window holds the target.
void keep_pages(const std::string& doc_id, const std::vector<int64_t>& pages,
                const std::vector<Mention>& mentions, const Target& target,
                std::vector<Kept>& kept) {
  size_t next = 0;  // first mention on a page >= the current page
  for (int64_t page : pages) {
    while (next < mentions.size() && mentions[next].page < page) ++next;
    if (next < mentions.size() && mentions[next].page == page) continue;  // dated itself
    if (next == 0 || next == mentions.size()) continue;                   // one neighbour only
    const Mention& after = mentions[next - 1];
    const Mention& before = mentions[next];
    if (before.latest < after.earliest) continue;  // dates run backwards
    int64_t width = before.preferred - after.preferred;
    if (width > kMaxWindowDays) continue;
    if (!target_within(target, after.earliest, before.latest)) continue;
    kept.push_back({width, doc_id, page, &after, &before});
  }
}

// Steps a query ordered by the document id in its first column: `on_row` for
// every row, `on_end` with the id once the rows of one document are done.
template <typename OnRow, typename OnEnd>
Status walk_by_document(store::Statement& st, OnRow on_row, OnEnd on_end) {
  std::string doc;
  bool any = false;
  for (;;) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    std::string id = st.col_text(0);
    if (any && id != doc) on_end(doc);
    any = true;
    doc = std::move(id);
    on_row();
  }
  if (any) on_end(doc);
  return {};
}

}  // namespace

Json date_suggestion_to_json(const DateSuggestion& s) {
  Json o = Json::object();
  o["docId"] = s.doc_id;
  o["title"] = s.title;
  store::serialize_source_kind_field(o, "sourceKind", s.source_kind);
  o["pageNo"] = s.page_no;
  o["afterText"] = s.after_text;
  o["afterPage"] = s.after_page;
  o["beforeText"] = s.before_text;
  o["beforePage"] = s.before_page;
  o["widthDays"] = s.width_days;
  o["uncertain"] = s.uncertain;
  return o;
}

Result<std::vector<DateSuggestion>> suggest_dates(store::ArchiveDb& db, std::string_view query,
                                                  uint64_t limit) {
  std::optional<Target> target = query_target(query);
  if (!target) return std::vector<DateSuggestion>();

  auto conn = db.read();
  // Documents in the Trash are candidates too.
  std::map<std::string, std::vector<Mention>> mentions;
  {
    BM_TRY(auto st, conn->cached(
                        "SELECT doc_id, page_no, seg_ord, text, epoch_day, ambiguous, "
                        "year_inferred, preferred FROM page_dates WHERE epoch_day IS NOT NULL "
                        "ORDER BY doc_id, page_no, seg_ord, norm"));
    std::vector<Reading> readings;
    BM_TRY_STATUS(walk_by_document(
        st,
        [&] {
          readings.push_back({st.col_i64(1), st.col_i64(2), st.col_text(3), st.col_i64(4),
                              st.col_i64(5) != 0, st.col_i64(6) != 0, st.col_i64(7) != 0});
        },
        [&](const std::string& doc) {
          mentions.emplace(doc, mentions_of(readings));
          readings.clear();
        }));
  }

  std::vector<Kept> kept;
  {
    BM_TRY(auto st, conn->cached(
                        "SELECT doc_id, page_no FROM pages WHERE doc_id IN "
                        "(SELECT doc_id FROM page_dates WHERE epoch_day IS NOT NULL) "
                        "ORDER BY doc_id, page_no"));
    std::vector<int64_t> pages;
    BM_TRY_STATUS(walk_by_document(
        st, [&] { pages.push_back(st.col_i64(1)); },
        [&](const std::string& doc) {
          if (auto it = mentions.find(doc); it != mentions.end())
            keep_pages(doc, pages, it->second, *target, kept);
          pages.clear();
        }));
  }

  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.width != b.width) return a.width < b.width;
    if (a.doc_id != b.doc_id) return a.doc_id < b.doc_id;
    return a.page < b.page;
  });
  if (kept.size() > limit) kept.resize(limit);

  std::vector<DateSuggestion> out;
  for (const Kept& k : kept) {
    BM_TRY(store::Document doc, store::get_document(*conn, k.doc_id));
    out.push_back({k.doc_id, doc.title, doc.source_kind, k.page, k.after->text, k.after->page,
                   k.before->text, k.before->page, k.width,
                   k.after->uncertain || k.before->uncertain});
  }
  return out;
}

Result<Json> date_suggestions(store::ArchiveDb& db, std::string_view query,
                              std::optional<uint64_t> limit) {
  BM_TRY(auto list, suggest_dates(db, query, limit.value_or(kDefaultDateSuggestions)));
  Json out = Json::array();
  for (const auto& s : list) out.push_back(date_suggestion_to_json(s));
  return out;
}

}  // namespace bm::library
