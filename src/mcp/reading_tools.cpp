// read_note, list_notes and list_sources: browsing the shared part of the
// archive page by page, and the list of sources with their sharing state.
#include <algorithm>

#include <fmt/format.h>

#include "mcp/sharing_scope.h"
#include "mcp/tool_calls.h"
#include "store/documents.h"
#include "store/segments.h"
#include "store/sources.h"
#include "store/text_trim.h"

namespace bm::mcp {

namespace {

// Answers the three browsing tools. read_note and list_notes load the sharing scope first and
// check notes against it before any of their content goes into the answer, while list_sources
// reports sources whether shared or not, with their state. Paging works by handing nextOffset back
// as the next offset until it is null; the offset counts lines in read_note, but database rows,
// hidden ones included, in list_notes. The archive lock is held around the database reads and
// released before the JSON is built.
McpJson opt_clock(const std::optional<int64_t>& ms) {
  return ms ? McpJson(format_clock(*ms)) : McpJson(nullptr);
}

template <typename T>
McpJson opt_value(const std::optional<T>& v) {
  return v ? McpJson(*v) : McpJson(nullptr);
}

// A line of a note as the assistant reads it.
struct NoteLine {
  // Points into the caller's segment vector, which must outlive the line and must not be resized
  // meanwhile.
  const store::Segment* segment;
  std::string text;
};

// The lines of a written note: each segment split at line breaks, blank
// pieces dropped.
std::vector<NoteLine> authored_lines(const std::vector<store::Segment>& segments) {
  std::vector<NoteLine> out;
  for (const auto& s : segments) {
    size_t pos = 0;
    // The text "a\r\n\nb" gives the two lines "a" and "b". Each round starts just past the last
    // break, so the loop also ends for empty text or text that ends in a break.
    while (pos <= s.text.size()) {
      size_t end = s.text.find('\n', pos);
      if (end == std::string::npos) end = s.text.size();
      std::string piece = s.text.substr(pos, end - pos);
      if (!piece.empty() && piece.back() == '\r') piece.pop_back();
      // Trimming serves only the blank test; the line itself keeps its indentation.
      if (!store::trim_unicode_space(piece).empty()) out.push_back({&s, std::move(piece)});
      pos = end + 1;
    }
  }
  return out;
}

// An exact id wins over any name. Otherwise names are compared without regard to ASCII case, and a
// name held by several sources is an error that lists their ids, sorted so the message stays the
// same from call to call.
Result<std::string> resolve_source_arg(const SharingScope& scope, const std::string& text) {
  if (scope.source_names.contains(text)) return text;
  std::vector<std::string> matches;
  for (const auto& [id, name] : scope.source_names)
    if (ascii_iequal(name, text)) matches.push_back(id);
  if (matches.size() == 1) return matches[0];
  if (matches.empty())
    return fail(AppError::msg(fmt::format("no source named {}; call list_sources", json_quoted(text))));
  std::sort(matches.begin(), matches.end());
  return fail(AppError::msg(fmt::format("more than one source is named {}; pass one of these ids instead: {}",
                                        json_quoted(text), fmt::join(matches, ", "))));
}

}  // namespace

Result<McpJson> read_note(store::ArchiveDb& archive, const Json& args) {
  BM_TRY(std::string doc_id, required_text_arg(args, "docId"));
  BM_TRY(uint64_t offset, offset_arg(args));
  uint64_t limit = limit_arg(args, 200, 400);
  BM_TRY(SharingScope scope, load_sharing_scope(archive));
  // Missing, deleted and unshared notes all get this same answer, so a caller cannot learn that a
  // hidden note exists.
  auto hidden = [&] { return fail(AppError::msg(fmt::format("no shared note with id {}", doc_id))); };

  store::Document doc;
  std::vector<store::Segment> segments;
  std::vector<NoteLine> lines;
  int64_t total = 0;
  store::SpeakerNames names;
  {
    // One lock covers the sharing check and the reads that follow, so the content belongs to the
    // state that was checked.
    auto lock = archive.lock();
    auto got = store::get_document(*lock, doc_id);
    if (!got && got.error().is(ErrorKind::NotFound)) return hidden();
    if (!got) return fail(got.error());
    doc = std::move(*got);
    if (doc.deleted_at || !store::document_is_shared(scope.shared, *lock, doc.id, doc.source_id))
      return hidden();
    // A written segment can yield several lines, so all segments are split before the page is cut.
    // In other notes one segment is one line, and the database can do the paging.
    if (doc.source_kind == store::SourceKind::Authored) {
      BM_TRY(segments, store::list_segments(*lock, doc.id));
      auto all = authored_lines(segments);
      total = static_cast<int64_t>(all.size());
      // The sum cannot overflow, as offset_arg caps the offset at a thousand million and the limit
      // is at most 400.
      for (uint64_t i = offset; i < all.size() && i < offset + limit; ++i) lines.push_back(std::move(all[i]));
    } else {
      BM_TRY(total, store::count_segments(*lock, doc.id));
      BM_TRY(segments, store::list_segments_page(*lock, doc.id, limit, offset));
      for (const auto& s : segments) lines.push_back({&s, s.text});
    }
    BM_TRY(names, store::load_speaker_names(*lock, doc.id));
  }

  McpJson out_lines = McpJson::array();
  for (const auto& line : lines) {
    const auto& s = *line.segment;
    McpJson speaker = nullptr;
    if (s.speaker) {
      auto it = names.find(*s.speaker);
      // A speaker without a stored name appears under the segment's own speaker value; a segment
      // without a speaker gives null.
      speaker = it != names.end() ? it->second : *s.speaker;
    }
    out_lines.push_back({{"at", opt_clock(s.t_start_ms)},
                         {"page", opt_value(s.page_no)},
                         {"speaker", std::move(speaker)},
                         {"text", line.text}});
  }
  // With 450 lines, offset 200 and limit 200, next is 400; the following page holds 50 lines,
  // reaches 450 and ends with null. An offset past the end gives no lines and null as well.
  uint64_t next = offset + lines.size();
  McpJson result = {
      {"docId", doc_id},
      {"title", doc.title},
      {"source", source_display_name(scope, doc.source_id)},
      {"captured", format_local_minute(doc.captured_at)},
      {"duration", opt_clock(doc.duration_ms)},
      {"pages", opt_value(doc.page_count)},
      {"link", note_link(doc_id)},
      {"totalLines", total},
      {"nextOffset", next < static_cast<uint64_t>(total) ? McpJson(next) : McpJson(nullptr)},
  };
  attach_not_shared(scope, "lines", std::move(out_lines), result);
  return result;
}

Result<McpJson> list_notes(store::ArchiveDb& archive, const Json& args) {
  uint64_t limit = limit_arg(args, 25, 100);
  BM_TRY(uint64_t offset, offset_arg(args));
  BM_TRY(SharingScope scope, load_sharing_scope(archive));
  BM_TRY(auto after, parse_date_arg(args, "after"));
  BM_TRY(auto before, parse_date_arg(args, "before"));
  store::LibraryFilter base;
  base.captured_after = after;
  // One millisecond before local midnight, so before=2024-05-10 sets the bound to the last moment
  // of 9 May.
  if (before) base.captured_before = *before - 1;
  auto source = args.find("source");
  if (source != args.end() && !source->is_null()) {
    if (!source->is_string())
      return fail(AppError::msg(fmt::format("source must be a string, got {}", json_text(*source))));
    BM_TRY(std::string id, resolve_source_arg(scope, source->get<std::string>()));
    base.source_ids = {id};
  }
  McpJson result = McpJson::object();
  auto filter = restrict_filter_to_shared(scope, std::move(base));
  // Without a filter no query is made, and the answer is an empty list rather than an error.
  if (!filter) {
    attach_not_shared(scope, "notes", McpJson::array(), result);
    return result;
  }

  McpJson notes = McpJson::array();
  // Counts every row looked at, shared or not. With limit 25, if the first 25 rows hold 10 shared
  // notes and the next 18 hold the other 15, nextOffset is 43.
  uint64_t running = offset;
  while (notes.size() < limit) {
    std::vector<store::LibraryRow> rows;
    {
      // Locked afresh for each batch and released before shared_note_ids, which is handed the
      // archive itself.
      auto lock = archive.lock();
      BM_TRY(rows, store::list_documents(*lock, *filter, store::LibrarySort::CapturedDesc, false,
                                         limit, running));
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& r : rows)
      if (scope_allows(scope, r.id, r.source_id)) pairs.emplace_back(r.id, r.source_id);
    auto pass = shared_note_ids(scope, archive, pairs);
    for (const auto& r : rows) {
      // Advances before the sharing test, so hidden rows are not fetched again by the next batch
      // or page.
      ++running;
      if (pass.contains(r.id)) {
        notes.push_back({{"docId", r.id},
                         {"title", r.title},
                         {"source", source_display_name(scope, r.source_id)},
                         {"sourceId", r.source_id},
                         {"captured", format_local_minute(r.captured_at)},
                         {"duration", opt_clock(r.duration_ms)},
                         {"pages", opt_value(r.page_count)},
                         {"tags", r.tags},
                         {"preview", opt_value(r.preview)}});
      }
      // Leaves the rest of the batch uncounted, so the next page begins with the first row not
      // looked at.
      if (notes.size() >= limit) break;
    }
    // A batch shorter than the limit means the rows have run out.
    if (rows.size() < limit) break;
  }
  // A page that fills up exactly at the last row still gets an offset; the call that uses it finds
  // nothing and answers null.
  result["nextOffset"] = notes.size() >= limit ? McpJson(running) : McpJson(nullptr);
  attach_not_shared(scope, "notes", std::move(notes), result);
  return result;
}

Result<McpJson> list_sources(store::ArchiveDb& archive) {
  std::vector<store::Source> sources;
  {
    auto lock = archive.lock();
    BM_TRY(sources, store::list_source_rows(*lock));
  }
  McpJson out = McpJson::array();
  for (const auto& s : sources) {
    // Sources that are neither enabled nor holding notes are left out; unshared ones stay in the
    // list.
    if (!store::enabled_or_holding_notes(s)) continue;
    out.push_back({{"id", s.id},
                   {"name", s.display_name},
                   {"kind", store::to_text(s.kind)},
                   {"notes", s.document_count},
                   {"shared", s.cloud_answer}});
  }
  return McpJson{{"sources", std::move(out)}};
}

}  // namespace bm::mcp
