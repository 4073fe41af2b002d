// Sync and fetch of the tablet over SSH. Every session is opened for one call
// and closed before what it read is worked on; the ids that reach a path or a
// command pass the id rule first and are quoted for the tablet's shell.
#include "sources/remarkable/remarkable_usb_adapter.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/fd_io.h"
#include "core/json.h"
#include "core/log.h"
#include "core/utf8.h"
#include "ingest/listed_times.h"
#include "sources/remarkable/remarkable_sync.h"
#include "sources/remarkable/remarkable_usb_bundle.h"
#include "store/media_store.h"
#include "store/text_trim.h"
#include "tablets/rm_content.h"

namespace bm::ingest {
namespace {

// Notes are found by running one shell script that prints the metadata files in a single stream,
// which is cut into records, filtered and sorted by modification time and id. That pair is also
// the cursor, so a run takes the oldest items after it and leaves the rest to the next. Fetching
// one note reads its files into a staging folder, over SFTP where the session has it and through
// `cat` otherwise, then packs them into a bundle for the media store. Sync and fetch open their
// session the same way, with the stored key and the fingerprint from the source's settings. A
// stored cursor can also be moved back so that one document is listed again.
std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.ingest"); }

// Given both by check(), which doesn't contact the tablet, and by open_source_session() when the
// key can't be read for a reason other than a locked keyring.
constexpr const char* kNotEnrolled =
    "This computer is not connected to your reMarkable yet. On the tablet, open Settings → Help → About → "
    "Copyrights and licenses and find the password shown there, then enter it in Settings → Sources. It is "
    "used once and never stored.";

// A listing cut short by the connection's end: the tablet closed it
// (unplugged, asleep, restarted), or it went silent and was ended here.
constexpr const char* kListingWentAway =
    "The reMarkable went away while it listed its notes (its connection closed). Check that it is connected and "
    "awake, then sync again.";
// Used when the session ended with some text other than kTabletWentAway.
constexpr const char* kListingStoppedAnswering =
    "The reMarkable stopped answering while it listed its notes, so the connection was ended. Check the cable or "
    "the Wi-Fi and that the tablet is awake, then sync again.";

// A document id is a page id by the same rule: safe as one path part.
bool is_valid_document_id(std::string_view id) { return tablets::is_valid_page_id(id); }

// Accepts the time as text or as any JSON number. Numbers beyond int64_t are clamped to its
// limits, because a wrapped value would put the note at the wrong end of the cursor order.
std::optional<int64_t> last_modified_of(const Json& v) {
  if (v.is_string()) return parse_signed_decimal(v.get_ref<const std::string&>());
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // The fraction is cut off, so 1500.9 becomes 1500. NaN and the limits must be dealt with
    // before the cast, since converting a double outside the range of int64_t is undefined. The
    // upper test uses >= because the literal rounds to 2^63, one more than the largest int64_t.
    double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return std::nullopt;
    if (d >= 9.223372036854775807e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.223372036854775808e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// The pair of last_modified and id gives an item its place in the sync order. cursor_to_list_again
// builds one with empty name and parent purely for that comparison.
struct TabletItem {
  std::string id;
  int64_t last_modified = 0;
  std::string visible_name;
  std::string parent;
};

// One ".metadata" text: an error (warned and skipped by the caller), a quiet
// skip (folders, deleted and trashed documents) or the item.
Result<std::optional<TabletItem>> read_metadata(const std::string& id, const std::string& text) {
  JsonReadOptions options;
  options.all_duplicates_keep_last = true;
  BM_TRY(Json meta, parse_json_strict(text, options));
  // An empty object stands in for any other JSON value, so the lookups below are valid and the
  // text ends in the unknown type error.
  if (!meta.is_object()) meta = Json::object();
  auto type_it = meta.find("type");
  std::string type = type_it != meta.end() && type_it->is_string() ? type_it->get<std::string>() : "";
  // Dumping the type as JSON escapes control characters before the text reaches the log.
  if (type != "DocumentType" && type != "CollectionType")
    return fail(AppError::msg(fmt::format("a reMarkable item of an unknown type ({})", Json(type).dump())));
  auto lm_it = meta.find("lastModified");
  std::optional<int64_t> last_modified = lm_it != meta.end() ? last_modified_of(*lm_it) : std::nullopt;
  // Without a time the item has no place in the cursor order. This check comes before the folder
  // test, so a folder lacking lastModified is warned about too, not skipped quietly.
  if (!last_modified)
    return fail(AppError::msg("a reMarkable item with no lastModified; it cannot be synced incrementally"));
  auto text_member = [&](const char* key) -> std::string {
    auto it = meta.find(key);
    return it != meta.end() && it->is_string() ? it->get<std::string>() : "";
  };
  auto deleted_it = meta.find("deleted");
  bool deleted = deleted_it != meta.end() && deleted_it->is_boolean() && deleted_it->get<bool>();
  TabletItem item{id, *last_modified, std::string(store::trim_unicode_space(text_member("visibleName"))),
                  text_member("parent")};
  // A parent that is missing or not a string was read as "", so it doesn't count as trashed.
  if (type == "CollectionType" || deleted || item.parent == "trash") return std::optional<TabletItem>{};
  return std::optional<TabletItem>{std::move(item)};
}

// A sink that keeps what a read brings in `bytes`.
tablets::OutputSink append_to(std::string& bytes) {
  // The sink holds a reference, so `bytes` must outlive the read that uses it.
  return [&bytes](std::string_view piece) -> Status {
    bytes.append(piece);
    return {};
  };
}

// Strictly after: for a cursor at (5, "b"), items (5, "c") and (6, "a") pass, while (5, "b") and
// (4, "z") don't. The sort in sync() must use the same order, or a cut between two runs would lose
// or repeat items.
bool is_after(const TabletItem& item, const TabletCursor& cursor) {
  if (item.last_modified != cursor.last_modified) return item.last_modified > cursor.last_modified;
  return item.id > cursor.id;
}

// "The reMarkable had no file for 2 of the 60 pages this notebook lists
// (pages 7 and 9), so those pages are not here."
std::string missing_pages_text(const std::vector<size_t>& absent, size_t listed) {
  constexpr size_t kNamed = 10;
  std::string which;
  for (size_t i = 0; i < absent.size() && i < kNamed; ++i) {
    // " and " comes before the last missing page only when that page is among those named. Twelve
    // missing pages give ten numbers joined by commas, and the tail added after the loop says "
    // and 2 more".
    if (i > 0) which += i + 1 == absent.size() ? " and " : ", ";
    which += std::to_string(absent[i]);
  }
  if (absent.size() > kNamed) which += fmt::format(" and {} more", absent.size() - kNamed);
  const bool one = absent.size() == 1;
  return fmt::format("The reMarkable had no file for {} of the {} pages this notebook lists ({} {}), so {} not here.",
                     absent.size(), listed, one ? "page" : "pages", which, one ? "that page is" : "those pages are");
}

}  // namespace

std::string tablet_document_folder(const tablets::TabletPlace& place) {
  // The path is returned unquoted, because SFTP takes it as it is; code that puts it into a
  // command quotes it there.
  return place.home + "/.local/share/remarkable/xochitl";
}

// Prints a record separator, the file name, a line feed and the file's text for each note. Exit
// status 3 is reserved for a missing folder, and sync() tests for it. With no match the shell
// leaves "*.metadata" as a literal word, which the -e test drops. A name with control characters
// could break the record format, so a bare separator and line feed are printed in its place and
// the parser counts it.
std::string build_listing_script(std::string_view document_folder) {
  return fmt::format(
      "cd {} 2>/dev/null || exit 3\n"
      "for f in *.metadata; do\n"
      "  [ -e \"$f\" ] || continue\n"
      "  case \"$f\" in *[[:cntrl:]]*) printf '\\036\\n'; continue ;; esac\n"
      "  printf '\\036%s\\n' \"$f\"\n"
      // A record separator inside a file would start a record of its own;
      // metadata is JSON, which never holds one.
      "  tr -d '\\036' < \"$f\"\n"
      "done\n",
      tablets::quote_for_shell(document_folder));
}

MetadataListing parse_metadata_listing(std::string_view output) {
  // Invalid bytes are replaced up front, so ids and bodies are valid UTF-8 from here on. The
  // records below are views into this copy until they are stored as strings.
  std::string text = utf8_replacing_invalid(output);
  MetadataListing out;
  // Output before the first separator belongs to no record and is ignored.
  size_t pos = text.find('\x1e');
  while (pos != std::string::npos) {
    size_t next = text.find('\x1e', pos + 1);
    // A record runs from just after its separator to just before the next one, or to the end of
    // the text for the last.
    std::string_view record(text.data() + pos + 1, (next == std::string::npos ? text.size() : next) - pos - 1);
    pos = next;
    size_t nl = record.find('\n');
    std::string_view raw_name = record.substr(0, nl);
    std::string_view name = store::trim_unicode_space(raw_name);
    // The script's bare separator arrives here as an empty first line. The second test catches
    // control characters that are still in a name after trimming.
    if (raw_name.empty() || has_control_char(name)) {
      ++out.control_names;
      continue;
    }
    // A record without a line feed has a name but no body, and the empty body test below drops it.
    std::string_view rest = nl == std::string_view::npos ? std::string_view{} : record.substr(nl + 1);
    constexpr std::string_view kSuffix = ".metadata";
    // The suffix has 9 characters, so total lengths from 10 to 137 leave an id of 1 to 128.
    if (!name.ends_with(kSuffix) || name.size() < 10 || name.size() > 137) continue;
    std::string_view id = name.substr(0, name.size() - kSuffix.size());
    // The id later becomes part of a path when the note is fetched, so a name that fails the rule
    // is left out of the listing.
    if (!is_valid_document_id(id)) continue;
    std::string_view body = store::trim_unicode_space(rest);
    if (body.empty()) continue;
    out.records.emplace_back(std::string(id), std::string(body));
  }
  return out;
}

// "1500:abc" gives time 1500 and id "abc". A bare "1500" gives an empty id, which sorts before any
// other, so notes of that same millisecond are still listed. Without a readable number there is no
// cursor, and sync() lists everything.
std::optional<TabletCursor> parse_tablet_cursor(std::string_view text) {
  text = store::trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  size_t colon = text.find(':');
  auto number = parse_signed_decimal(text.substr(0, colon));
  if (!number) return std::nullopt;
  std::string_view id = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  return TabletCursor{*number, std::string(store::trim_unicode_space(id))};
}

// True means the file was read to its end, false that the tablet has no such file, and anything
// else is an error. An error can come after part of the file has reached the sink, so the caller
// must discard what it collected.
Result<bool> read_optional_tablet_file_to(tablets::TabletSession& session, const std::string& path,
                                          const tablets::OutputSink& sink, size_t max_bytes,
                                          const tablets::SshTimings& timings, const std::atomic<bool>* cancel) {
  auto failed = [&](std::string_view why) {
    return fail(AppError::msg(fmt::format("Could not read {} from the reMarkable: {}", path, why)));
  };
  if (session.has_sftp()) {
    auto read = tablets::sftp_read_file_to(session, path, max_bytes, sink, cancel);
    if (!read) {
      if (read.error().is(ErrorKind::NotFound)) return false;
      // These two kinds are passed on unchanged. Wrapped into a plain message they would lose the
      // kind that callers can test for.
      if (read.error().is(ErrorKind::Cancelled) || read.error().is(ErrorKind::Io)) return fail(std::move(read).error());
      return failed(read.error().message());
    }
    return true;
  }
  // An ended session is reported with its own reason here, before a command on it could fail with
  // a less useful one.
  if (tablets::tablet_session_ended(session)) return failed(tablets::tablet_end_text(session));
  // The "--" keeps a path that starts with a dash from being read as an option.
  BM_TRY(tablets::CommandOutput out, tablets::run_tablet_command(session, "cat -- " + tablets::quote_for_shell(path),
                                                                 max_bytes, timings, cancel, sink));
  // The size limit is looked at first, because an exit status says nothing about output that was
  // cut off.
  if (out.stdout_over_limit) return failed(tablets::too_large_text(max_bytes));
  if (out.exit_status && *out.exit_status == 0) return true;
  if (tablets::tablet_session_ended(session)) return failed(tablets::tablet_end_text(session));
  if (!out.exit_status) return failed(tablets::command_failure_text(out));
  // cat's failure alone does not say why (and its words are the tablet's
  // locale's): the shell's own test tells a file that is not there from one
  // that cannot be read.
  BM_TRY(tablets::CommandOutput there,
         tablets::run_tablet_command(session, "test -e " + tablets::quote_for_shell(path), kMaxTabletSmallRead,
                                     timings, cancel));
  // `test` exits with 1 when the condition is false and with a higher number on its own errors. So
  // cat failing and then 1 here means no file, while cat failing and then 0 means the file exists
  // but couldn't be read. That case falls through and reports cat's failure, not the test's.
  if (there.exit_status == 1u) return false;
  if (tablets::tablet_session_ended(session)) return failed(tablets::tablet_end_text(session));
  return failed(tablets::command_failure_text(out));
}

// For files a note can't do without: the "no such file" answer becomes an error here.
Status read_tablet_file_to(tablets::TabletSession& session, const std::string& path,
                           const tablets::OutputSink& sink, size_t max_bytes, const tablets::SshTimings& timings,
                           const std::atomic<bool>* cancel) {
  BM_TRY(bool read, read_optional_tablet_file_to(session, path, sink, max_bytes, timings, cancel));
  if (!read)
    return fail(AppError::msg(fmt::format("Could not read {} from the reMarkable: there is no such file on it", path)));
  return {};
}

Result<std::string> read_tablet_file(tablets::TabletSession& session, const std::string& path, size_t max_bytes,
                                     const tablets::SshTimings& timings, const std::atomic<bool>* cancel) {
  std::string bytes;
  // On failure the partly filled string is dropped with the return, so a caller never sees a
  // truncated file.
  BM_TRY_STATUS(read_tablet_file_to(session, path, append_to(bytes), max_bytes, timings, cancel));
  return bytes;
}

RemarkableUsbAdapter::RemarkableUsbAdapter(std::shared_ptr<store::SecretStore> secrets,
                                           tablets::TabletPlace place, tablets::SshTimings timings)
    : secrets_(std::move(secrets)), place_(std::move(place)), timings_(timings) {}

Status RemarkableUsbAdapter::check(const store::Source& source) const {
  // The source's consent comes first, so a disabled source is refused before the secret store is
  // asked.
  if (!source.enabled) return fail(AppError::consent_required("reMarkable", "this source"));
  BM_TRY(bool enrolled, store::secret_present(*secrets_, store::Vendor::RemarkableUsb));
  if (enrolled) return {};
  return fail(AppError::msg(kNotEnrolled));
}

Result<tablets::TabletSession> RemarkableUsbAdapter::open_source_session(const store::Source& source,
                                                                         const std::atomic<bool>* cancel) const {
  // The tablet is located before the key is read, so an unreachable tablet is reported even on a
  // computer that was never enrolled.
  BM_TRY(tablets::TabletAddress where, tablets::find_tablet(source.config, place_, timings_, cancel));
  auto key = store::read_secret(*secrets_, store::Vendor::RemarkableUsb);
  // Locked away is not "never enrolled": enrolling again would mint a new key.
  if (!key && store::is_keyring_locked(key.error())) return fail(key.error());
  if (!key) return fail(AppError::msg(kNotEnrolled));
  return tablets::open_tablet_session(where.address, *key, tablets::pinned_host_fingerprint(source.config),
                                      where.link, place_, timings_, cancel);
}

Result<SyncBatch> RemarkableUsbAdapter::sync(const SyncContext& ctx, const std::optional<std::string>& cursor) const {
  // A cursor that can't be parsed counts as none, so the run lists from the oldest note instead of
  // failing.
  std::optional<TabletCursor> from = cursor ? parse_tablet_cursor(*cursor) : std::nullopt;
  BM_TRY(tablets::TabletSession session, open_source_session(ctx.source, ctx.cancel.get()));
  std::string folder = tablet_document_folder(place_);
  // The result is kept in `listed` without returning on an error, so that the session is examined
  // and closed first on every path.
  auto listed = tablets::run_tablet_command(session, build_listing_script(folder), kMaxTabletSmallRead, timings_,
                                           ctx.cancel.get());
  // Looked at before the close, after which every session has ended.
  const bool cut = tablets::tablet_session_ended(session);
  const bool went_away = cut && tablets::tablet_end_text(session) == tablets::kTabletWentAway;
  tablets::close_tablet_session(session);
  BM_TRY(tablets::CommandOutput out, std::move(listed));
  // A truncated listing must not be used. The cursor could move past the time of a note that was
  // cut off, and later runs would then not list it.
  if (out.stdout_over_limit)
    return fail(AppError::msg(fmt::format("Could not read {} from the reMarkable: {}", folder,
                                          tablets::too_large_text(kMaxTabletSmallRead))));
  if (out.exit_status == 3u)
    return fail(AppError::msg(
        "This reMarkable has no document folder where one is expected. It may be running firmware this has "
        "not seen."));
  // A session that ended after the script delivered its exit status doesn't count as cut short;
  // the listing is then judged by that status.
  if (!out.exit_status && cut)
    return fail(AppError::msg(went_away ? kListingWentAway : kListingStoppedAnswering));
  if (out.exit_status != 0u)
    return fail(AppError::msg(
        fmt::format("The reMarkable could not list its notes: {}", tablets::command_failure_text(out))));

  std::vector<TabletItem> kept;
  const MetadataListing listing = parse_metadata_listing(out.stdout_bytes);
  for (size_t i = 0; i < listing.control_names; ++i)
    logger()->warn("skipping a reMarkable item error={}", kControlCharacterNameSkipped);
  for (const auto& [id, text] : listing.records) {
    BM_TRY_STATUS(ctx.check_cancel());
    auto item = read_metadata(id, text);
    if (!item) {
      logger()->warn("skipping a reMarkable item item={} error={}", id, item.error().message());
      continue;
    }
    if (!*item) continue;
    // Notes at or before the cursor were offered by earlier runs.
    if (from && !is_after(**item, *from)) continue;
    kept.push_back(std::move(**item));
  }
  // Oldest first, ties broken by id, in step with is_after(). The cursor can then stop at any item
  // and everything behind it in the list is still to come.
  std::sort(kept.begin(), kept.end(), [](const TabletItem& a, const TabletItem& b) {
    return a.last_modified != b.last_modified ? a.last_modified < b.last_modified : a.id < b.id;
  });
  size_t taken = std::min(kept.size(), kTabletSyncLimit);
  SyncBatch batch;
  // If five more notes are waiting than the limit allows, this run takes the oldest and sets
  // `more`, and the next one finds the five. `total` counts the notes after the cursor before that
  // cut.
  batch.more = kept.size() > kTabletSyncLimit;
  batch.total = static_cast<int64_t>(kept.size());
  // The cursor names the last item taken, not the newest one found. With nothing new the old
  // cursor is handed back, so the position isn't lost.
  if (taken > 0)
    batch.next_cursor = fmt::format("{}:{}", kept[taken - 1].last_modified, kept[taken - 1].id);
  else
    batch.next_cursor = cursor;
  for (size_t i = 0; i < taken; ++i) {
    RemoteItem r;
    r.external_id = kept[i].id;
    r.title = kept[i].visible_name.empty() ? "Untitled" : kept[i].visible_name;
    // This value must stay the same as the time in the cursor, because cursor_to_list_again
    // rebuilds a note's position from the captured_at of its stored document.
    r.captured_at = kept[i].last_modified;
    r.modality = store::Modality::Ink;
    batch.items.push_back(std::move(r));
  }
  ctx.report(SyncProgress{static_cast<int64_t>(taken), static_cast<int64_t>(kept.size()),
                          fmt::format("Found {} of {} notes.", taken, kept.size()), "notes"});
  return batch;
}

Result<FetchedMedia> RemarkableUsbAdapter::fetch(const SyncContext& ctx, const FetchRequest& request) const {
  const std::string& id = request.external_id;
  const std::atomic<bool>* cancel = ctx.cancel.get();
  // Staging comes first, so a failure to create it ends the call before the tablet is contacted.
  BM_TRY(BundleStaging staging, BundleStaging::create());
  BM_TRY(tablets::TabletSession session, open_source_session(ctx.source, cancel));
  std::vector<BundleEntryFile> entries;
  uint64_t total_bytes = 0;
  // A file already read (the small ones, which are parsed) joins the bundle.
  auto keep_bytes = [&](std::string name, std::string_view bytes) -> Status {
    BM_TRY(StagedFile file, staging.new_file());
    BM_TRY_STATUS(write_all(file.fd.get(), bytes, file.path));
    total_bytes += bytes.size();
    entries.push_back({std::move(name), std::move(file.path)});
    return {};
  };
  // A file that may be large goes from the tablet straight to its staged
  // file; one the tablet does not have is left out (answered false).
  auto keep_streamed = [&](std::string name, const std::string& path, size_t max_bytes) -> Result<bool> {
    BM_TRY(StagedFile file, staging.new_file());
    uint64_t size = 0;
    tablets::OutputSink sink = [&](std::string_view piece) -> Status {
      // The size is tallied apart and joins `total_bytes` only once the read has succeeded.
      size += piece.size();
      return write_all(file.fd.get(), piece, file.path);
    };
    BM_TRY(bool read, read_optional_tablet_file_to(session, path, sink, max_bytes, timings_, cancel));
    // Closing the descriptor here means the file is no longer open when it is removed below or
    // packed into the bundle.
    file.fd.reset();
    if (!read) {
      std::error_code ec;
      // A failed removal is ignored: the file has no entry, so it doesn't reach the bundle.
      std::filesystem::remove(file.path, ec);
      return false;
    }
    total_bytes += size;
    entries.push_back({std::move(name), std::move(file.path)});
    return true;
  };
  std::optional<std::string> shortfall;
  // Everything the session reads happens here; the session closes before the
  // bundle is built, whatever this answers.
  auto read_all = [&]() -> Status {
    // The id comes from the request and not from a fresh listing, so it is checked again before it
    // becomes part of a path.
    if (!is_valid_document_id(id)) return fail(AppError::msg("that note's id is not a name this can read"));
    std::string base = fmt::format("{}/{}", tablet_document_folder(place_), id);
    BM_TRY(std::string metadata, read_tablet_file(session, base + ".metadata", kMaxTabletSmallRead, timings_, cancel));
    BM_TRY(std::string content_bytes,
           read_tablet_file(session, base + ".content", kMaxTabletSmallRead, timings_, cancel));
    // Parsing works on a copy with invalid bytes replaced, while the bundle gets the bytes as the
    // tablet holds them. The two small files are staged only after this has succeeded.
    BM_TRY(tablets::RmContent content, tablets::parse_rm_content(utf8_replacing_invalid(content_bytes)));
    BM_TRY_STATUS(keep_bytes(id + ".metadata", metadata));
    BM_TRY_STATUS(keep_bytes(id + ".content", content_bytes));
    // Not every note has this file, so the answer is ignored; a read error still ends the fetch.
    BM_TRY(bool pagedata, keep_streamed(id + ".pagedata", base + ".pagedata", kMaxTabletSmallRead));
    (void)pagedata;
    const size_t pages = content.page_ids.size();
    std::vector<size_t> absent;
    for (size_t n = 0; n < pages; ++n) {
      BM_TRY_STATUS(ctx.check_cancel());
      const std::string& page = content.page_ids[n];
      BM_TRY(bool kept, keep_streamed(fmt::format("{}/{}.rm", id, page), fmt::format("{}/{}.rm", base, page),
                                      kMaxTabletSmallRead));
      // Page numbers start at 1 here, as the shortfall message shows them to the user. An absent
      // page doesn't stop the loop.
      if (!kept) absent.push_back(n + 1);
      ctx.report(SyncProgress{static_cast<int64_t>(n + 1), static_cast<int64_t>(pages),
                              fmt::format("Reading page {} of {}.", n + 1, pages), "pages"});
    }
    // A PDF or EPUB note also has its source document next to the metadata, read under a limit of
    // its own.
    if (content.file_type != tablets::RmFileType::Notebook) {
      std::string ext(tablets::rm_file_type_name(content.file_type));
      BM_TRY(bool document, keep_streamed(fmt::format("{}.{}", id, ext), fmt::format("{}.{}", base, ext),
                                          kMaxTabletDocumentRead));
      (void)document;
    } else if (!absent.empty()) {
      // A page of a PDF or EPUB without ink has no file of its own; a
      // notebook's page is nothing but its file.
      shortfall = missing_pages_text(absent, pages);
      logger()->warn("a reMarkable notebook lists pages the tablet has no file for doc={} missing={}", id,
                     absent.size());
    }
    return {};
  };
  Status read = read_all();
  tablets::close_tablet_session(session);
  BM_TRY_STATUS(read);

  // The session is closed by now, so packing doesn't keep the connection open. The bundle holds
  // the files recorded in `entries`, under the names given there.
  BM_TRY(std::filesystem::path bundle, staging.write_bundle(entries, cancel));
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The descriptor
  // is then handed over to the media store.
  UniqueFd bundle_fd(::open(bundle.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!bundle_fd) return fail(AppError::io_errno(errno, "reading the .rmdoc bundle back"));
  BM_TRY(store::StoredMedia stored, store::store_media_stream(ctx.media_folder, std::move(bundle_fd), "rmdoc"));
  // These are the bytes read from the tablet, not the size of the packed bundle.
  auto total = static_cast<int64_t>(total_bytes);
  ctx.report(SyncProgress{total, total, fmt::format("“{}” came across.", request.title), "bytes"});
  FetchedMedia media = fetched_media_from(stored);
  media.shortfall = std::move(shortfall);
  return media;
}

// Answers with an earlier cursor that makes the next sync list this document again, or with
// nothing when the present cursor doesn't need to move.
std::optional<std::string> RemarkableUsbAdapter::cursor_to_list_again(const std::optional<std::string>& cursor,
                                                                      const store::Document& document) const {
  std::optional<TabletCursor> at = cursor ? parse_tablet_cursor(*cursor) : std::nullopt;
  // Without a cursor every document is listed anyway.
  if (!at || !document.external_id || document.external_id->empty()) return std::nullopt;
  TabletItem item{*document.external_id, document.captured_at, "", ""};
  // A document that is still ahead of the cursor will be listed anyway, and rewriting the cursor
  // would gain nothing.
  if (is_after(item, *at)) return std::nullopt;
  // A proper prefix of the id is smaller than it, so the document is after
  // this cursor again; the few between it and the document that are listed
  // again are found recorded.
  std::string_view id = *document.external_id;
  // With the cursor at "900:x" and a document "abc" of time 500, the answer is "500:ab", and (500,
  // "abc") comes after that. A one-character id gives "500:", which parses as an empty id and
  // sorts before it. The check for an empty id above keeps the subtraction from wrapping.
  return fmt::format("{}:{}", document.captured_at, id.substr(0, id.size() - 1));
}

}  // namespace bm::ingest
