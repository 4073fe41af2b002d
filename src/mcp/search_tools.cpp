// find_passages and search_notes: the program's own retrieval and snippet
// search narrowed to shared sources. The index is asked for twice the limit
// and then for twice as much again while hidden notes crowd the answer out;
// only the candidates that survive the scope test meet the per-note check.
#include <functional>

#include "core/text.h"
#include "mcp/sharing_scope.h"
#include "mcp/tool_calls.h"
#include "search/embedder.h"
#include "search/passages.h"
#include "search/search_command.h"

namespace bm::mcp {

namespace {

using SourceMap = std::map<std::string, std::string, std::less<>>;

// Runs `search` with a growing count until `limit` items pass the scope test
// or the index has nothing more; answers the kept items and their sources.
template <typename Item>
Result<std::pair<std::vector<Item>, SourceMap>> collect_shared(
    store::ArchiveDb& archive, const SharingScope& scope, uint64_t limit,
    const std::function<Result<std::vector<Item>>(uint64_t)>& search) {
  // Doubled before the first search, so a limit of 8 asks for 16, then 32, then 64.
  uint64_t wanted = limit;
  while (true) {
    wanted *= 2;
    // Each round searches from scratch and rebuilds the kept list, so nothing from a shorter round
    // is merged or counted twice.
    BM_TRY(std::vector<Item> found, search(wanted));
    std::vector<std::string> ids;
    ids.reserve(found.size());
    for (const auto& item : found) ids.push_back(item.doc_id);
    // Takes the archive lock itself, so this loop must not be holding it here.
    BM_TRY(SourceMap sources, document_sources(archive, ids));
    std::vector<Item> kept;
    for (auto& item : found) {
      if (kept.size() >= limit) break;
      auto it = sources.find(item.doc_id);
      // An id without a row in documents has no entry in the map and is dropped, just like a
      // hidden one.
      if (it != sources.end() && scope_allows(scope, item.doc_id, it->second))
        kept.push_back(std::move(item));
    }
    // Fewer items than asked for means the index is exhausted. With a limit of 8, 16 found and 5
    // kept lead to a round of 32; if that finds 20, the loop ends with whatever passed. Moving
    // items out above leaves the size of found unchanged.
    if (found.size() < wanted || kept.size() >= limit) {
      std::vector<std::pair<std::string, std::string>> pairs;
      for (const auto& item : kept) pairs.emplace_back(item.doc_id, sources.at(item.doc_id));
      // Runs once, on at most limit items. What it removes is not replaced, so the answer can be
      // shorter than the limit.
      auto pass = shared_note_ids(scope, archive, pairs);
      std::erase_if(kept, [&](const Item& item) { return !pass.contains(item.doc_id); });
      return std::pair{std::move(kept), std::move(sources)};
    }
  }
}

}  // namespace

// The marks go before the entities are undone, so a literal "<mark>" in a note, which arrives as
// "&lt;mark&gt;", survives as text.
std::string plain_snippet(std::string_view html) {
  // &amp; last, so "&amp;lt;" reads back as "&lt;".
  std::string text = replace_all(html, "<mark>", "");
  text = replace_all(text, "</mark>", "");
  text = replace_all(text, "&lt;", "<");
  text = replace_all(text, "&gt;", ">");
  text = replace_all(text, "&quot;", "\"");
  text = replace_all(text, "&#39;", "'");
  return replace_all(text, "&amp;", "&");
}

Result<McpJson> find_passages(store::ArchiveDb& archive, const Json& args) {
  BM_TRY(std::string question, required_text_arg(args, "question"));
  // The default 8 and maximum 20 are also stated in this tool's catalogue schema; change them
  // together.
  uint64_t limit = limit_arg(args, 8, 20);
  BM_TRY(SharingScope scope, load_sharing_scope(archive));
  McpJson result = McpJson::object();
  // The empty filter names no source, so it comes back listing every shared one.
  auto filter = restrict_filter_to_shared(scope, store::LibraryFilter{});
  if (!filter) {
    // Having nothing shared is a normal empty answer, not an error, and no search is run.
    attach_not_shared(scope, "passages", McpJson::array(), result);
    return result;
  }
  // Called once per round with a larger count. It captures locals by reference, which holds
  // because collect_shared is done with it before returning.
  std::function<Result<std::vector<search::Passage>>(uint64_t)> retrieve = [&](uint64_t wanted) {
    search::EmbedderHandle embedder = search::installed_embedder();
    return search::retrieve_passages(archive, question, *filter, search::SearchScope{}, wanted,
                                     embedder);
  };
  BM_TRY(auto found, collect_shared<search::Passage>(archive, scope, limit, retrieve));
  McpJson passages = McpJson::array();
  for (const auto& p : found.first) {
    // Stays null for a passage without page lines, so an empty array is never sent.
    McpJson pages = nullptr;
    if (!p.page_lines.empty()) {
      pages = McpJson::array();
      for (const auto& group : p.page_lines) pages.push_back(group.page_no);
    }
    // The at() lookup relies on collect_shared returning a source for each item it kept.
    passages.push_back({
        {"chunkId", p.id},
        {"docId", p.doc_id},
        {"title", p.title},
        {"source", source_display_name(scope, found.second.at(p.doc_id))},
        {"captured", format_local_minute(p.captured_at)},
        {"speaker", p.speaker ? McpJson(*p.speaker) : McpJson(nullptr)},
        {"at", p.t_start_ms ? McpJson(format_clock(*p.t_start_ms)) : McpJson(nullptr)},
        {"pages", std::move(pages)},
        {"text", p.text},
        {"link", note_link(p.doc_id, p.t_start_ms, p.t_end_ms)},
    });
  }
  attach_not_shared(scope, "passages", std::move(passages), result);
  return result;
}

Result<McpJson> search_notes(store::ArchiveDb& archive, const Json& args) {
  BM_TRY(std::string query, required_text_arg(args, "query"));
  uint64_t limit = limit_arg(args, 10, 50);
  BM_TRY(SharingScope scope, load_sharing_scope(archive));
  // Both dates are read before any search, so a date that fails to parse ends the call here.
  BM_TRY(auto after, parse_date_arg(args, "after"));
  BM_TRY(auto before, parse_date_arg(args, "before"));
  store::LibraryFilter base;
  base.captured_after = after;
  // The filter's bounds are inclusive: a note captured at midnight of the
  // "before" day is not before it.
  if (before) base.captured_before = *before - 1;
  McpJson result = McpJson::object();
  // Fills in the shared source ids and keeps the date bounds. With "after" on one day and "before"
  // on the next, just the first day matches.
  auto filter = restrict_filter_to_shared(scope, std::move(base));
  if (!filter) {
    attach_not_shared(scope, "hits", McpJson::array(), result);
    return result;
  }
  std::function<Result<std::vector<search::SearchRow>>(uint64_t)> run = [&](uint64_t wanted) {
    return search::search_with_snippets(archive, query, *filter, wanted);
  };
  BM_TRY(auto found, collect_shared<search::SearchRow>(archive, scope, limit, run));
  McpJson hits = McpJson::array();
  for (const auto& h : found.first) {
    // A hit carries a single page, the low end of its range, and its link gets only a start time,
    // where find_passages also passes the end.
    hits.push_back({
        {"docId", h.doc_id},
        {"title", h.title},
        {"source", source_display_name(scope, found.second.at(h.doc_id))},
        {"captured", format_local_minute(h.captured_at)},
        {"speaker", h.speaker ? McpJson(*h.speaker) : McpJson(nullptr)},
        {"at", h.t_start_ms ? McpJson(format_clock(*h.t_start_ms)) : McpJson(nullptr)},
        {"page", h.page_lo ? McpJson(*h.page_lo) : McpJson(nullptr)},
        {"snippet", plain_snippet(h.snippet)},
        {"link", note_link(h.doc_id, h.t_start_ms)},
    });
  }
  attach_not_shared(scope, "hits", std::move(hits), result);
  return result;
}

}  // namespace bm::mcp
