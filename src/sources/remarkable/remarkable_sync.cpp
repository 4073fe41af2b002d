// reMarkable cloud sync: root pointer, index blobs, details and the window of
// twenty documents per run.
#include "sources/remarkable/remarkable_sync.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "core/utf8.h"
#include "ingest/listed_times.h"
#include "ingest/permits.h"
#include "sources/remarkable/remarkable_adapter.h"

namespace bm::ingest {

namespace {

// A run here goes from the root pointer to the index blob it names, and from a window of that
// index's entries to the documents themselves. A document has an index of its own, whose metadata
// decides whether it is listed and whose content supplies the page count. State between runs lives
// in the cursor, which ties an offset to one root hash, so a changed root starts again at the
// first entry. A document that can't be read is logged and passed over, while a failed root or
// root index ends the run. The index parser is strict and the cursor reader lenient, because a
// lost cursor costs no more than listing again.
std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.ingest"); }

// Cursor texts and cloud replies share this reader, so a key that appears twice is settled the
// same way in both: the last one counts.
Result<Json> parse_outside_json(std::string_view text) {
  JsonReadOptions options;
  options.all_duplicates_keep_last = true;
  return parse_json_strict(text, options);
}

// Lines split at line feeds, a carriage return before one dropped, no empty
// line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, which must outlive them. "3\r\na\n" gives "3" and "a", and an
  // empty text gives no lines at all, which is how parse_sync_index recognises an empty blob.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Empty fields are kept, so "a::b" gives three and a line without a colon gives one. The result is
// therefore never empty, and callers can check the field count before they index into it. A name
// that itself held a colon would raise the count and be refused there.
std::vector<std::string_view> split_colons(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t at = line.find(':', start);
    fields.push_back(line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return fields;
}

// A time member: a JSON integer, or a text read as a time; else absent.
std::optional<int64_t> time_member(const Json& obj, const char* key) {
  const Json* v = json_member(obj, key);
  if (!v) return std::nullopt;
  // Text and number are both accepted, and both end as milliseconds in the item's captured_at.
  if (v->is_string()) return parse_timestamp_ms(v->get_ref<const std::string&>());
  if (auto n = json_to_i64(*v)) return *n;
  return std::nullopt;
}

// The first match wins. The pointer leads into `index.entries`, so it is valid only while that
// index lives unchanged; null means no such file is listed.
const IndexEntry* entry_ending_with(const SyncIndex& index, std::string_view suffix) {
  for (const auto& e : index.entries)
    if (e.id.ends_with(suffix)) return &e;
  return nullptr;
}

}  // namespace

// --- cursor ---

std::string write_remarkable_cursor(const ReMarkableCursor& c) {
  Json j = Json::object();
  j["root"] = c.root;
  j["generation"] = c.generation;
  j["offset"] = c.offset;
  j["complete"] = c.complete;
  // dump() throws when a string is not valid UTF-8. The "{}" written then lacks the four members,
  // so read_remarkable_cursor turns it into the empty cursor and the next run starts from the
  // beginning.
  try {
    return j.dump();
  } catch (...) {
    return "{}";
  }
}

// Any failed check gives the default cursor: empty root, offset 0, not complete. Since its root
// matches no real hash, the listing restarts, which repeats work but misses nothing.
ReMarkableCursor read_remarkable_cursor(const std::optional<std::string>& text) {
  if (!text) return {};
  auto json = parse_outside_json(*text);
  if (!json) return {};
  const Json* root = nullptr;
  const Json* generation = nullptr;
  const Json* offset = nullptr;
  const Json* complete = nullptr;
  if (json->is_array()) {
    // The array form has no names, so position decides: root, generation, offset, complete.
    if (json->size() != 4) return {};
    root = &(*json)[0];
    generation = &(*json)[1];
    offset = &(*json)[2];
    complete = &(*json)[3];
  } else if (json->is_object()) {
    auto get = [&](const char* k) -> const Json* {
      auto it = json->find(k);
      return it == json->end() ? nullptr : &*it;
    };
    root = get("root");
    generation = get("generation");
    offset = get("offset");
    complete = get("complete");
  } else {
    return {};
  }
  if (!root || !generation || !offset || !complete) return {};
  // The JSON library stores a non-negative integer as unsigned, so this test on the offset turns
  // away -1 as well as 2.0. Past this point the typed reads below can't throw.
  if (!root->is_string() || !generation->is_number_integer() || !offset->is_number_unsigned() || !complete->is_boolean())
    return {};
  // A larger value would turn negative when read as int64_t.
  if (generation->is_number_unsigned() && generation->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return {};
  return {root->get<std::string>(), generation->get<int64_t>(), offset->get<uint64_t>(), complete->get<bool>()};
}

uint64_t resume_offset(const ReMarkableCursor& c, std::string_view root_hash) {
  // An offset means something only within the index it was counted in. A cursor {A, offset 20,
  // unfinished} resumes root A at 20 but root B at 0, and a finished cursor gives 0 too.
  return !c.complete && c.root == root_hash ? c.offset : 0;
}

// --- time texts ---

// --- index and content ---

Result<SyncIndex> parse_sync_index(std::string_view bytes, std::string_view what) {
  if (!utf8_valid(bytes)) return fail(AppError::msg(fmt::format("reMarkable's listing of {} was not text.", what)));
  auto lines = split_lines(bytes);
  if (lines.empty()) return fail(AppError::msg("the reMarkable index blob was empty"));
  SyncIndex index;
  std::string_view version = trim_ascii_space(lines[0]);
  if (version == "3")
    index.schema_version = 3;
  else if (version == "4")
    index.schema_version = 4;
  else
    return fail(AppError::msg(
        fmt::format("the reMarkable index blob is schema version “{}”; this build reads 3 and 4", version)));
  size_t first_entry = 1;
  std::optional<int64_t> summary_count;
  if (index.schema_version == 4) {
    if (lines.size() < 2) return fail(AppError::msg("a schema 4 reMarkable index has no summary line"));
    // A summary such as "0:root:2:5120" gives the name "root", 2 entries and size 5120. The count
    // is held back until the entries are read and is then compared with them.
    auto fields = split_colons(lines[1]);
    if (fields.size() != 4 || fields[0] != "0")
      return fail(AppError::msg(
          fmt::format("the schema 4 summary line “{}” is not “0:<name>:<count>:<size>”", lines[1])));
    summary_count = parse_signed_decimal(fields[2]);
    if (!summary_count)
      return fail(AppError::msg(
          fmt::format("the reMarkable index line “{}” has a {} that is not a number", lines[1], "entry count")));
    index.summary_size = parse_signed_decimal(fields[3]);
    if (!index.summary_size)
      return fail(AppError::msg(
          fmt::format("the reMarkable index line “{}” has a {} that is not a number", lines[1], "size")));
    index.summary_name = std::string(fields[1]);
    first_entry = 2;
  }
  for (size_t i = first_entry; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Blank lines are passed over before the field check and don't count towards the summary's
    // entry count.
    if (trim_ascii_space(line).empty()) continue;
    auto fields = split_colons(line);
    if (fields.size() != 5)
      return fail(AppError::msg(fmt::format("the reMarkable index line “{}” has {} fields, not 5", line, fields.size())));
    if (fields[1] != "0" && fields[1] != "80000000")
      return fail(AppError::msg(fmt::format("the reMarkable index line “{}” has an unknown type “{}”", line, fields[1])));
    if (fields[0].empty() || fields[2].empty())
      return fail(AppError::msg(fmt::format("the reMarkable index line “{}” is missing a hash or a name", line)));
    // The two numbers must parse even though the listing below doesn't use them: a malformed line
    // fails the whole index instead of dropping one document unnoticed.
    auto subfiles = parse_signed_decimal(fields[3]);
    if (!subfiles)
      return fail(AppError::msg(
          fmt::format("the reMarkable index line “{}” has a {} that is not a number", line, "subfile count")));
    auto size = parse_signed_decimal(fields[4]);
    if (!size)
      return fail(AppError::msg(fmt::format("the reMarkable index line “{}” has a {} that is not a number", line, "size")));
    index.entries.push_back(
        {std::string(fields[0]), std::string(fields[1]), std::string(fields[2]), *subfiles, *size});
  }
  // With a summary count of 45 and 44 lines present, the index is refused, so a blob cut short at
  // a line end isn't taken for a smaller library. Schema 3 carries no count and gets no such
  // check.
  if (summary_count && static_cast<int64_t>(index.entries.size()) != *summary_count)
    return fail(AppError::msg(fmt::format("the reMarkable index says it holds {} entries but carries {}",
                                          *summary_count, index.entries.size())));
  return index;
}

// Text that isn't JSON is an error, but a missing or oddly typed member just stays absent. JSON
// that isn't an object gives an empty CloudContent.
Result<CloudContent> read_cloud_content(std::string_view bytes) {
  auto json = parse_outside_json(bytes);
  if (!json) return fail(AppError::msg(fmt::format("a reMarkable .content file did not parse: {}", json.error().text())));
  CloudContent content;
  if (!json->is_object()) return content;
  content.file_type = json_string_member(*json, "fileType");
  if (auto it = json->find("pageCount"); it != json->end() && it->is_number_integer()) {
    // A count too large for int64_t is left absent, not wrapped to a negative number.
    if (!it->is_number_unsigned() || it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
      content.page_count = it->get<int64_t>();
  }
  const Json::json_pointer pages_ptr("/cPages/pages");
  // contains() has to come first, because at() throws when the path isn't there. An array here
  // wins even if it is empty; the flat "pages" list is consulted only without one.
  if (json->contains(pages_ptr) && json->at(pages_ptr).is_array()) {
    for (const auto& page : json->at(pages_ptr)) {
      // The mere presence of "deleted" drops the page, whatever its value.
      if (!page.is_object() || page.contains("deleted")) continue;
      if (auto id = page.find("id"); id != page.end() && id->is_string()) content.page_ids.push_back(id->get<std::string>());
    }
  } else if (auto pages = json->find("pages"); pages != json->end() && pages->is_array()) {
    for (const auto& page : *pages)
      if (page.is_string()) content.page_ids.push_back(page.get<std::string>());
  }
  return content;
}

// --- requests ---

Result<SyncRoot> read_sync_root(RemarkableCloudClient& client, const CancelFlagPtr& cancel) {
  GetLimits limits{client.transport().body_cap(), "your reMarkable's index", std::nullopt, cancel};
  BM_TRY(std::string body, authorized_get(client, client.sync_base() + "/sync/v4/root", {}, limits));
  auto json = parse_outside_json(body);
  if (!json) return fail(AppError::msg("reMarkable's index did not come back as something this build can read."));
  auto schema = json->is_object() ? json->find("schemaVersion") : json->end();
  // The integer test also holds for unsigned values, so the sign is checked apart: -1 is answered
  // like a missing schema.
  if (!json->is_object() || schema == json->end() || !schema->is_number_integer() ||
      (!schema->is_number_unsigned() && schema->get<int64_t>() < 0))
    return fail(AppError::msg("reMarkable's index did not say which schema it uses."));
  SyncRoot root;
  // Such a number doesn't fit the signed field, so it is reported from its unsigned form before
  // the conversion below.
  if (schema->is_number_unsigned() && schema->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
    return fail(AppError::msg(fmt::format(
        "Your reMarkable account is on sync schema {}, which this build does not read. Nothing has been guessed here.",
        schema->get<uint64_t>())));
  root.schema_version = schema->get<int64_t>();
  if (root.schema_version != 3 && root.schema_version != 4)
    return fail(AppError::msg(fmt::format(
        "Your reMarkable account is on sync schema {}, which this build does not read. Nothing has been guessed here.",
        root.schema_version)));
  // An absent or empty hash leaves `root.hash` unset, which sync_remarkable_cloud takes as an
  // empty library and not as a failure.
  if (auto hash = json_string_member(*json, "hash"); hash && !hash->empty()) {
    if (!is_content_hash(*hash))
      return fail(AppError::msg("reMarkable's index pointer was not a content hash; refusing to follow it."));
    root.hash = *hash;
  }
  // A missing or oversized generation stays 0. It is carried into the cursor but plays no part in
  // deciding where to resume.
  if (auto gen = json->find("generation"); gen != json->end() && gen->is_number_integer() &&
                                           (!gen->is_number_unsigned() || gen->get<uint64_t>() <= INT64_MAX))
    root.generation = gen->get<int64_t>();
  return root;
}

Result<SyncIndex> read_sync_index(RemarkableCloudClient& client, const std::string& hash, std::string_view name,
                                  std::string_view what, const CancelFlagPtr& cancel) {
  // The blob is looked up by its hash; the name, for example "root.docSchema", goes along with the
  // request. `what` serves both the fetch and the message for a blob that isn't text.
  BM_TRY(std::string bytes, fetch_blob_cached(client, hash, fmt::format("{}.docSchema", name), what, cancel));
  return parse_sync_index(bytes, what);
}

Result<SyncIndex> read_root_index(RemarkableCloudClient& client, const std::string& root_hash,
                                  const CancelFlagPtr& cancel) {
  // The root index has the same line format as a document's own index, so one reader serves both
  // and only the name differs.
  return read_sync_index(client, root_hash, "root", "your reMarkable's notes", cancel);
}

// --- sync ---

namespace {

// One document of the window: an item, nothing (skipped quietly) or an error.
Result<std::optional<RemoteItem>> list_document(RemarkableCloudClient& client, const IndexEntry& entry,
                                                 const CancelFlagPtr& cancel) {
  // The entry's hash leads to a second index, which lists the document's files. Metadata and
  // content are picked out of it by the end of their names.
  BM_TRY(SyncIndex doc, read_sync_index(client, entry.hash, entry.id, "a note on your reMarkable", cancel));
  const IndexEntry* meta_entry = entry_ending_with(doc, ".metadata");
  if (!meta_entry) return fail(AppError::msg(fmt::format("the reMarkable item {} has no .metadata file", entry.id)));
  BM_TRY(std::string meta_bytes, fetch_blob_cached(client, meta_entry->hash, meta_entry->id, "a note's details", cancel));
  auto meta = parse_outside_json(meta_bytes);
  if (!meta) return fail(AppError::msg(fmt::format("a reMarkable .metadata file did not parse: {}", meta.error().text())));
  // JSON that isn't an object ends in this same error, so the find() further down always works on
  // an object.
  auto type = meta->is_object() ? json_string_member(*meta, "type") : std::nullopt;
  if (!type) return fail(AppError::msg("a reMarkable .metadata file has no “type”"));
  auto parent = json_string_member(*meta, "parent");
  bool deleted = false;
  if (auto d = meta->find("deleted"); d != meta->end() && d->is_boolean()) deleted = d->get<bool>();
  // The empty optional tells the caller to skip without counting a failure. Deciding here, before
  // the content blob is requested, saves a fetch for folders and trashed documents. An absent
  // parent doesn't equal "trash".
  if (*type != "DocumentType" || deleted || parent == "trash") return std::optional<RemoteItem>();

  CloudContent content;
  // A document without a .content file is still listed, with its page count absent. One whose
  // .content can't be fetched or parsed is an error.
  if (const IndexEntry* content_entry = entry_ending_with(doc, ".content")) {
    BM_TRY(std::string bytes, fetch_blob_cached(client, content_entry->hash, content_entry->id, "a note's pages", cancel));
    BM_TRY(content, read_cloud_content(bytes));
  }
  RemoteItem item;
  item.external_id = entry.id;
  std::string title(trim_ascii_space(json_string_member(*meta, "visibleName").value_or("")));
  item.title = title.empty() ? "Untitled notebook" : title;
  auto created = time_member(*meta, "createdTime");
  auto modified = time_member(*meta, "lastModified");
  auto opened = time_member(*meta, "lastOpened");
  // Presence decides, not value: a createdTime of 0 is used as it is, even when lastModified holds
  // a later time.
  item.captured_at = created ? *created : modified ? *modified : opened ? *opened : 0;
  // Page ids come first because deleted pages are already left out of them: 12 listed with 2
  // marked deleted gives 10. The stated pageCount is the fallback.
  if (!content.page_ids.empty())
    item.page_count = static_cast<int64_t>(content.page_ids.size());
  else
    item.page_count = content.page_count;
  item.modality = store::Modality::Ink;
  return std::optional<RemoteItem>(std::move(item));
}

}  // namespace

Result<SyncBatch> sync_remarkable_cloud(const RemarkableCloudAdapter& adapter, const SyncContext& ctx,
                                        const std::optional<std::string>& cursor_text) {
  BM_TRY_STATUS(ctx.check_cancel());
  // The permit is kept in a local, so it lasts until the run returns.
  BM_TRY(auto permit, permit_source_sync(ctx.source.enabled, ctx.source.kind, "metadata"));
  (void)permit;
  BM_TRY(auto client, adapter.cloud_client_for_source(ctx.source));
  BM_TRY(SyncRoot root, read_sync_root(*client, ctx.cancel));
  SyncBatch batch;
  if (!root.hash) {
    batch.next_cursor = write_remarkable_cursor({"", root.generation, 0, true});
    batch.total = 0;
    return batch;
  }
  ReMarkableCursor stored = read_remarkable_cursor(cursor_text);
  // The root is a content hash, so the same hash means the same listing. The run ends here without
  // fetching the index.
  if (stored.complete && stored.root == *root.hash) {
    batch.next_cursor = write_remarkable_cursor(stored);
    return batch;
  }
  uint64_t start = resume_offset(stored, *root.hash);
  BM_TRY(SyncIndex index, read_root_index(*client, *root.hash, ctx.cancel));
  uint64_t count = index.entries.size();
  // The offset comes from stored text and may lie past the end. With 45 entries, 500 becomes 45,
  // which makes the window empty and the cursor complete; the clamp also keeps the addition below
  // from overflowing.
  start = std::min(start, count);
  // 45 entries are read as 0 to 19, 20 to 39 and 40 to 44, and the third run marks the cursor
  // complete.
  uint64_t end = std::min(count, start + kRemarkableSyncWindow);

  size_t failed = 0;
  std::optional<AppError> first_error;
  for (uint64_t i = start; i < end; ++i) {
    BM_TRY_STATUS(ctx.check_cancel());
    const IndexEntry& entry = index.entries[i];
    auto listed = list_document(*client, entry, ctx.cancel);
    if (!listed) {
      // Cancellation must not be treated as a skipped item, or the window would run on and the
      // cursor would move past documents that were not read.
      if (listed.error().is(ErrorKind::Cancelled)) return fail(AppError::cancelled());
      logger()->warn("skipped a reMarkable item error={}", listed.error().message());
      ++failed;
      if (!first_error) first_error = listed.error();
    } else if (*listed) {
      batch.items.push_back(std::move(**listed));
    }
    // The position counts from the start of the index, not of the window, so a second run begins
    // at "Read 21 of 45 items."
    ctx.report({static_cast<int64_t>(i + 1), std::nullopt,
                fmt::format("Read {} of {} items.", i + 1, count), "items"});
  }
  // When the whole window fails, no cursor is returned, so the stored one isn't moved on by this
  // run. With even one entry read or quietly skipped, the offset advances past the failed ones as
  // well. An empty window is no failure.
  if (end > start && failed == end - start)
    return fail(first_error ? *first_error : AppError::msg("nothing on the reMarkable could be read"));
  ReMarkableCursor next{*root.hash, root.generation, end, end >= count};
  batch.next_cursor = write_remarkable_cursor(next);
  batch.more = !next.complete;
  return batch;
}

}  // namespace bm::ingest
