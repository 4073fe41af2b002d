// Excerpts for search rows: the FTS5 snippet of the matched words when the
// word arm can give one, otherwise a window cut around the earliest term.
#include "search/snippets.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/text.h"
#include "search/hybrid_search.h"
#include "search/hybrid_search_internal.h"
#include "search/passages.h"
#include "search/query_terms.h"
#include "store/sql_params.h"

namespace bm::search {

namespace {

constexpr std::string_view kMarkOpen = "\xEE\x80\x80";   // U+E000
constexpr std::string_view kMarkClose = "\xEE\x80\x81";  // U+E001
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";   // U+2026

std::string escape_chars(std::u32string_view chars) { return html_escape(chars_to_utf8(chars)); }

bool holds_mark_chars(std::string_view text) {
  return text.find(kMarkOpen) != std::string_view::npos || text.find(kMarkClose) != std::string_view::npos;
}

// The kept rows' excerpts are made in a scratch full-text table with the
// word table's columns and tokenizer. FTS5 matches and marks a row from that
// row alone, so the excerpts are the ones the word table gives; but the match
// expression then runs over these few rows, where over the word table it ran
// over the whole archive once more after the arm had (a short prefix such as
// "0"* merges the position lists of thousands of terms: 50 ms and more at
// 100,000 notes). The table is a temporary one of the search's side reader,
// kept between searches and emptied for each (made again for every search,
// with a connection of its own, it cost about a millisecond); without a side
// reader, of an in-memory connection made for the call. Never of the
// archive's own connection: rows written through it, even to a temporary
// table, count as changes of the archive there, and the index sweep reads
// that count to tell whether the archive is still.

// The tokenize option of the word table's CREATE text, as written there
// ("tokenize='unicode61 remove_diacritics 2'"); empty when it has none, which
// is FTS5's default tokenizer in both tables.
std::string tokenize_option(std::string_view create_sql) {
  std::string lower(create_sql);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("tokenize");
  if (at == std::string::npos) return {};
  size_t eq = lower.find('=', at);
  if (eq == std::string::npos) return {};
  size_t open = create_sql.find_first_not_of(" \t\r\n", eq + 1);
  if (open == std::string::npos || (create_sql[open] != '\'' && create_sql[open] != '"')) return {};
  const char quote = create_sql[open];
  // A doubled quote is a quote inside the value.
  for (size_t i = open + 1; i < create_sql.size(); ++i) {
    if (create_sql[i] != quote) continue;
    if (i + 1 < create_sql.size() && create_sql[i + 1] == quote) {
      ++i;
      continue;
    }
    return fmt::format("tokenize={}", create_sql.substr(open, i - open + 1));
  }
  return {};
}

// The scratch tables in `scratch`'s temporary schema, made with the word
// table's tokenizer option (made again when that changed), and emptied.
Status reset_scratch(store::Connection& scratch, const std::string& option) {
  const std::string module = fmt::format(
      "USING fts5(text, header, content='excerpt_rows', content_rowid='id'{}{})", option.empty() ? "" : ", ",
      option);
  // The schema keeps the text without the schema's name.
  BM_TRY(auto made, scratch.query_text("SELECT sql FROM temp.sqlite_master WHERE name = 'excerpts'"));
  if (made != "CREATE VIRTUAL TABLE excerpts " + module) {
    BM_TRY_STATUS(scratch.exec("DROP TABLE IF EXISTS temp.excerpts; DROP TABLE IF EXISTS temp.excerpt_rows; "
                               "CREATE TABLE temp.excerpt_rows (id INTEGER PRIMARY KEY, text TEXT, header TEXT)"));
    BM_TRY_STATUS(scratch.exec("CREATE VIRTUAL TABLE temp.excerpts " + module));
    return {};
  }
  BM_TRY_STATUS(scratch.exec("DELETE FROM temp.excerpt_rows"));
  BM_TRY(auto clear, scratch.cached("INSERT INTO temp.excerpts(excerpts) VALUES ('delete-all')"));
  return clear.run();
}

// FTS5 excerpts of the rows' text column, marks turned into markup, by chunk
// id; only rows the match expression matches have one.
Result<std::unordered_map<int64_t, std::string>> fts_snippets(store::Connection& conn,
                                                               store::Connection* side,
                                                               const std::string& match,
                                                               const std::vector<int64_t>& ids) {
  BM_TRY(auto create, conn.query_text("SELECT sql FROM sqlite_master WHERE name = 'chunks_fts'"));
  if (!create) return fail(AppError::db("no such table: chunks_fts"));
  std::optional<store::Connection> own;
  if (!side) {
    BM_TRY(own, store::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  }
  store::Connection& scratch = side ? *side : *own;
  {
    BM_TRY(auto read, conn.prepare(fmt::format("SELECT id, text, header FROM chunks WHERE id IN ({})",
                                               store::placeholders(ids.size()))));
    int i = 1;
    for (int64_t id : ids) read.bind(i++, id);
    // One commit, so one segment for all the rows.
    BM_TRY(auto filling, scratch.begin());
    BM_TRY_STATUS(reset_scratch(scratch, tokenize_option(*create)));
    BM_TRY(auto fill, scratch.cached("INSERT INTO temp.excerpt_rows (id, text, header) VALUES (?1, ?2, ?3)"));
    while (true) {
      BM_TRY(bool row, read.step());
      if (!row) break;
      fill.reset();
      fill.bind(1, read.col_i64(0));
      fill.bind(2, read.col_text(1));
      fill.bind(3, read.col_text(2));
      BM_TRY_STATUS(fill.run());
    }
    BM_TRY(auto index, scratch.cached("INSERT INTO temp.excerpts(excerpts) VALUES ('rebuild')"));
    BM_TRY_STATUS(index.run());
    BM_TRY_STATUS(filling.commit());
  }
  BM_TRY(auto st, scratch.cached(fmt::format(
                      "SELECT rowid, snippet(excerpts, 0, char({}), char({}), '\u2026', {}) FROM temp.excerpts "
                      "WHERE excerpts MATCH ?1",
                      0xE000, 0xE001, kSnippetTokens)));
  st.bind(1, match);
  std::unordered_map<int64_t, std::string> out;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    std::string marked = html_escape(st.col_text(1));
    marked = replace_all(marked, kMarkOpen, "<mark>");
    marked = replace_all(marked, kMarkClose, "</mark>");
    out.emplace(st.col_i64(0), std::move(marked));
  }
  return out;
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string strip_mark_chars(std::string_view text) {
  std::string out(text);
  out = replace_all(out, kMarkOpen, "");
  return replace_all(out, kMarkClose, "");
}

std::string fallback_snippet(std::string_view stored, const std::vector<std::string>& terms) {
  std::u32string text = utf8_to_chars(strip_mark_chars(stored));
  std::u32string lower;
  lower.reserve(text.size());
  for (char32_t cp : text) append_lower(cp, lower);

  std::optional<std::pair<size_t, size_t>> match;
  for (const auto& term : terms) {
    std::u32string t = utf8_to_chars(term);
    if (t.empty() || t.size() > lower.size()) continue;
    auto it = std::search(lower.begin(), lower.end(), t.begin(), t.end());
    if (it == lower.end()) continue;
    auto p = static_cast<size_t>(it - lower.begin());
    if (!match || p < match->first) match = std::pair{p, p + t.size()};
  }

  const size_t length = text.size();
  std::u32string_view all(text);
  if (!match) {
    std::string out = escape_chars(all.substr(0, std::min(length, kFallbackChars)));
    if (length > kFallbackChars) out += kEllipsis;
    return out;
  }
  // Positions come from the lower-cased copy, which a few characters make
  // longer than the text: keep them inside the text.
  size_t p = std::min(match->first, length);
  size_t start = p >= kFallbackLead ? p - kFallbackLead : 0;
  size_t end = std::min(length, start + kFallbackChars);
  p = std::min(p, end);
  size_t marked_end = std::max(p, std::min(end, match->second));
  std::string out;
  if (start > 0) out += kEllipsis;
  out += escape_chars(all.substr(start, p - start));
  out += "<mark>";
  out += escape_chars(all.substr(p, marked_end - p));
  out += "</mark>";
  out += escape_chars(all.substr(marked_end, end - marked_end));
  if (end < length) out += kEllipsis;
  return out;
}

Result<std::vector<SearchRow>> snippet_search(store::ArchiveDb& archive, std::string_view query,
                                              const store::LibraryFilter& filter, uint64_t limit,
                                              const EmbedderHandle& embedder) {
  // The best hits are hydrated and their excerpts made in the search's last
  // hold of the lock: while the meaning arm's scan runs, those the text arms
  // rank first; then those of the fused page still missing.
  std::unordered_map<int64_t, PassageRow> passage_of;
  std::unordered_map<int64_t, std::string> marked;
  auto hydrate = [&](const store::ArchiveLock& lock, const SearchOutcome& found) -> Status {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(limit, found.hits.size()));
    std::vector<int64_t> ids;
    for (size_t i = 0; i < take; ++i)
      if (!passage_of.contains(found.hits[i].chunk_id)) ids.push_back(found.hits[i].chunk_id);
    if (ids.empty()) return {};
    BM_TRY(auto rows, query_passages(*lock, ids));
    for (auto& row : rows) passage_of.emplace(row.id, std::move(row));
    if (found.match_query) {
      auto readers = side_readers(lock, 1);
      BM_TRY(auto excerpts,
             fts_snippets(*lock, readers.empty() ? nullptr : &readers.front(), *found.match_query, ids));
      marked.merge(excerpts);
    }
    return {};
  };
  BM_TRY(auto outcome,
         hybrid_search(archive, query, filter, SearchScope{}, embedder, 0.0, false, hydrate, hydrate));
  if (limit == 0 || outcome.hits.empty()) return std::vector<SearchRow>{};
  std::vector<SearchRow> rows;
  for (size_t i = 0; i < outcome.hits.size() && i < limit; ++i) {
    const SearchHit& hit = outcome.hits[i];
    auto found = passage_of.find(hit.chunk_id);
    if (found == passage_of.end()) continue;
    PassageRow& p = found->second;
    SearchRow row;
    row.chunk_id = p.id;
    row.doc_id = std::move(p.doc_id);
    row.title = std::move(p.title);
    row.source_kind = p.source_kind;
    row.modality = p.modality;
    row.captured_at = p.captured_at;
    // Stored text that holds the mark characters itself cannot use the FTS5
    // excerpt, whose marks would then be indistinguishable from its own.
    auto it = marked.find(p.id);
    if (it != marked.end() && !holds_mark_chars(p.text))
      row.snippet = std::move(it->second);
    else
      row.snippet = fallback_snippet(p.text, outcome.terms);
    row.speaker = std::move(p.speaker);
    row.t_start_ms = p.t_start_ms;
    row.page_lo = p.page_lo;
    row.rank = hit.rank;
    for (const auto& [arm, _] : hit.arm_ranks) row.arms.push_back(arm);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace bm::search
