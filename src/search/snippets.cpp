// Excerpts for search rows: the FTS5 snippet of the matched words when the
// word arm can give one, otherwise a window cut around the earliest term.
#include "search/snippets.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/text.h"
#include "search/broken_words.h"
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

bool holds_mark_chars(std::string_view text) {
  return text.find(kMarkOpen) != std::string_view::npos || text.find(kMarkClose) != std::string_view::npos;
}

// Text with the mark characters as HTML: escaped, marks made <mark> tags.
std::string marked_html(std::string_view marked) {
  std::string out = html_escape(marked);
  out = replace_all(out, kMarkOpen, "<mark>");
  return replace_all(out, kMarkClose, "</mark>");
}

// Byte ranges of a text to mark.
using Marks = std::vector<std::pair<size_t, size_t>>;

std::vector<JoinedWord> joined_words_of(std::string_view text, store::Modality modality) {
  // A transcript's lines are never hyphenated by a printer.
  if (modality == store::Modality::Audio) return {};
  return joined_words_in(text);
}

// A mark on a joined word goes on its printed pieces; the marks come back
// sorted, overlapping ones merged.
Marks onto_printed(const Marks& marks, const std::vector<JoinedWord>& joined) {
  Marks out;
  for (auto [a, b] : marks) {
    auto hit = std::find_if(joined.begin(), joined.end(), [&](const JoinedWord& w) {
      return a == b ? a > w.at && a < w.end : a < w.end && b > w.at;
    });
    if (hit == joined.end()) {
      out.emplace_back(a, b);
      continue;
    }
    if (a < hit->at) out.emplace_back(a, hit->at);
    // The joined word is the piece then the rest: each part of the mark goes
    // to the same characters of the pieces.
    const size_t word = hit->at + 1, piece_size = hit->piece_end - hit->piece;
    const size_t from = std::max(a, word) - word, to = std::min(b, hit->end) - word;
    if (from >= to && a != b) continue;
    if (from < piece_size) out.emplace_back(hit->piece + from, hit->piece + std::min(to, piece_size));
    if ((to > piece_size || from >= piece_size) && hit->rest)
      out.emplace_back(*hit->rest + std::max(from, piece_size) - piece_size, *hit->rest + to - piece_size);
    if (b > hit->end) out.emplace_back(hit->end, b);
  }
  std::sort(out.begin(), out.end());
  Marks merged;
  for (const auto& m : out) {
    if (!merged.empty() && (m.first < merged.back().second || m == merged.back())) {
      merged.back().second = std::max(merged.back().second, m.second);
      continue;
    }
    merged.push_back(m);
  }
  return merged;
}

// The text from `from` to `to` without the joined words, with the marks that
// fall in it as mark characters.
std::string printed_excerpt(std::string_view text, size_t from, size_t to, const Marks& marks_in,
                            const std::vector<JoinedWord>& joined) {
  std::string out;
  auto copy = [&](size_t x, size_t y) {
    for (const JoinedWord& w : joined) {
      if (w.end <= x || w.at >= y) continue;
      if (w.at > x) out.append(text.substr(x, w.at - x));
      x = std::max(x, w.end);
    }
    if (y > x) out.append(text.substr(x, y - x));
  };
  size_t at = from;
  for (auto [a, b] : onto_printed(marks_in, joined)) {
    const bool kept = a == b ? a >= from && a <= to : std::max(a, from) < std::min(b, to);
    if (!kept) continue;
    a = std::clamp(a, from, to);
    b = std::clamp(b, from, to);
    copy(at, a);
    out += kMarkOpen;
    copy(a, b);
    out += kMarkClose;
    at = b;
  }
  copy(at, to);
  return out;
}

// An FTS5 excerpt (marks as characters, an ellipsis at a cut end) shown as
// printed: its stretch of the stored text is found and drawn again.
std::string printed_fts_excerpt(std::string_view text, std::string_view excerpt,
                                const std::vector<JoinedWord>& joined) {
  if (joined.empty()) return marked_html(excerpt);
  std::string_view core = excerpt;
  const bool lead = core.starts_with(kEllipsis), trail = core.ends_with(kEllipsis);
  if (lead) core.remove_prefix(kEllipsis.size());
  if (trail && core.size() >= kEllipsis.size()) core.remove_suffix(kEllipsis.size());
  const std::string plain = strip_mark_chars(core);
  const size_t from = text.find(plain);
  if (from == std::string_view::npos) return marked_html(excerpt);
  Marks marks;
  size_t pos = from, open = from;
  for (size_t i = 0; i < core.size();) {
    if (core.substr(i).starts_with(kMarkOpen)) {
      open = pos;
      i += kMarkOpen.size();
    } else if (core.substr(i).starts_with(kMarkClose)) {
      marks.emplace_back(open, pos);
      i += kMarkClose.size();
    } else {
      ++pos;
      ++i;
    }
  }
  std::string out = lead ? std::string(kEllipsis) : std::string();
  out += printed_excerpt(text, from, from + plain.size(), marks, joined);
  if (trail) out += kEllipsis;
  return marked_html(out);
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

// FTS5 excerpts of the rows' text column, with the mark characters, by chunk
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
    out.emplace(st.col_i64(0), st.col_text(1));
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

std::string fallback_snippet(std::string_view stored, const std::vector<std::string>& terms,
                             store::Modality modality) {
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
  // The text as shown (a stray byte is U+FFFD), and where each character
  // begins in it.
  const std::string plain = chars_to_utf8(text);
  std::vector<size_t> byte_at(length + 1, 0);
  for (size_t i = 0; i < length; ++i) byte_at[i + 1] = byte_at[i] + chars_to_utf8(text.substr(i, 1)).size();
  const std::vector<JoinedWord> joined = joined_words_of(plain, modality);
  if (!match) {
    const size_t end = std::min(length, kFallbackChars);
    std::string out = printed_excerpt(plain, 0, byte_at[end], {}, joined);
    if (length > kFallbackChars) out += kEllipsis;
    return marked_html(out);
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
  out += printed_excerpt(plain, byte_at[start], byte_at[end], {{byte_at[p], byte_at[marked_end]}}, joined);
  if (end < length) out += kEllipsis;
  return marked_html(out);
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
      row.snippet = printed_fts_excerpt(p.text, it->second, joined_words_of(p.text, p.modality));
    else
      row.snippet = fallback_snippet(p.text, outcome.terms, p.modality);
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
