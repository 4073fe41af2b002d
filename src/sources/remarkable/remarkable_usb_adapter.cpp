// Sync and fetch of the tablet over SSH. Every session is opened for one call
// and closed before what it read is worked on; the ids that reach a path or a
// command pass the id rule first and are quoted for the tablet's shell.
#include "sources/remarkable/remarkable_usb_adapter.h"

#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json.h"
#include "core/log.h"
#include "core/utf8.h"
#include "ingest/listed_times.h"
#include "sources/remarkable/remarkable_sync.h"
#include "store/media_store.h"
#include "store/text_trim.h"
#include "tablets/rm_content.h"

namespace bm::ingest {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.ingest"); }

constexpr const char* kNotEnrolled =
    "This computer is not connected to your reMarkable yet. On the tablet, open Settings → Help → About → "
    "Copyrights and licenses and find the password shown there, then enter it in Settings → Sources. It is "
    "used once and never stored.";

// A document id is a page id by the same rule: safe as one path part.
bool is_valid_document_id(std::string_view id) { return tablets::is_valid_page_id(id); }

std::optional<int64_t> last_modified_of(const Json& v) {
  if (v.is_string()) return parse_signed_decimal(v.get_ref<const std::string&>());
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return std::nullopt;
    if (d >= 9.223372036854775807e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.223372036854775808e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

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
  if (!meta.is_object()) meta = Json::object();
  auto type_it = meta.find("type");
  std::string type = type_it != meta.end() && type_it->is_string() ? type_it->get<std::string>() : "";
  if (type != "DocumentType" && type != "CollectionType")
    return fail(AppError::msg(fmt::format("a reMarkable item of an unknown type ({})", Json(type).dump())));
  auto lm_it = meta.find("lastModified");
  std::optional<int64_t> last_modified = lm_it != meta.end() ? last_modified_of(*lm_it) : std::nullopt;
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
  if (type == "CollectionType" || deleted || item.parent == "trash") return std::optional<TabletItem>{};
  return std::optional<TabletItem>{std::move(item)};
}

bool is_after(const TabletItem& item, const TabletCursor& cursor) {
  if (item.last_modified != cursor.last_modified) return item.last_modified > cursor.last_modified;
  return item.id > cursor.id;
}

}  // namespace

std::string tablet_document_folder(const tablets::TabletPlace& place) {
  return place.home + "/.local/share/remarkable/xochitl";
}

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
  std::string text = utf8_replacing_invalid(output);
  MetadataListing out;
  size_t pos = text.find('\x1e');
  while (pos != std::string::npos) {
    size_t next = text.find('\x1e', pos + 1);
    std::string_view record(text.data() + pos + 1, (next == std::string::npos ? text.size() : next) - pos - 1);
    pos = next;
    size_t nl = record.find('\n');
    std::string_view raw_name = record.substr(0, nl);
    std::string_view name = store::trim_unicode_space(raw_name);
    if (raw_name.empty() || has_control_char(name)) {
      ++out.control_names;
      continue;
    }
    std::string_view rest = nl == std::string_view::npos ? std::string_view{} : record.substr(nl + 1);
    constexpr std::string_view kSuffix = ".metadata";
    if (!name.ends_with(kSuffix) || name.size() < 10 || name.size() > 137) continue;
    std::string_view id = name.substr(0, name.size() - kSuffix.size());
    if (!is_valid_document_id(id)) continue;
    std::string_view body = store::trim_unicode_space(rest);
    if (body.empty()) continue;
    out.records.emplace_back(std::string(id), std::string(body));
  }
  return out;
}

std::optional<TabletCursor> parse_tablet_cursor(std::string_view text) {
  text = store::trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  size_t colon = text.find(':');
  auto number = parse_signed_decimal(text.substr(0, colon));
  if (!number) return std::nullopt;
  std::string_view id = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  return TabletCursor{*number, std::string(store::trim_unicode_space(id))};
}

Result<std::string> build_rmdoc_bundle(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto failed = [](std::string why) {
    return fail(AppError::msg(fmt::format("could not build the .rmdoc bundle: {}", why)));
  };
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!buffer) {
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    return failed(why);
  }
  zip_source_keep(buffer);  // read back after the archive is closed
  struct SourceFree {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
  };
  std::unique_ptr<zip_source_t, SourceFree> keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &err);
  if (!archive) {
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    return failed(why);
  }
  zip_error_fini(&err);
  for (const auto& [name, bytes] : entries) {
    zip_source_t* data = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    zip_int64_t index = data ? zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (data) zip_source_free(data);
      std::string why = zip_strerror(archive);
      zip_discard(archive);
      return failed(why);
    }
    auto idx = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, idx, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(archive, idx, 0, 0x0021, 0) != 0 ||
        zip_file_set_external_attributes(archive, idx, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0) {
      std::string why = zip_strerror(archive);
      zip_discard(archive);
      return failed(why);
    }
  }
  if (zip_close(archive) != 0) {
    std::string why = zip_strerror(archive);
    zip_discard(archive);
    return failed(why);
  }
  zip_stat_t st;
  if (zip_source_stat(buffer, &st) != 0 || zip_source_open(buffer) != 0)
    return failed(zip_error_strerror(zip_source_error(buffer)));
  std::string out(static_cast<size_t>(st.size), '\0');
  zip_int64_t got = zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return failed("the bundle could not be read back");
  return out;
}

Result<std::string> read_tablet_file(tablets::TabletSession& session, const std::string& path, size_t max_bytes,
                                     const tablets::SshTimings& timings, const std::atomic<bool>* cancel) {
  auto failed = [&](std::string_view why) {
    return fail(AppError::msg(fmt::format("Could not read {} from the reMarkable: {}", path, why)));
  };
  if (session.has_sftp()) {
    auto bytes = tablets::sftp_read_file(session, path, max_bytes, cancel);
    if (!bytes) {
      if (bytes.error().is(ErrorKind::Cancelled)) return fail(std::move(bytes).error());
      return failed(bytes.error().message());
    }
    return std::move(*bytes);
  }
  if (tablets::tablet_session_ended(session)) return failed(tablets::kTabletStoppedAnswering);
  BM_TRY(tablets::CommandOutput out, tablets::run_tablet_command(session, "cat -- " + tablets::quote_for_shell(path),
                                                                 max_bytes, timings, cancel));
  if (out.stdout_over_limit) return failed(tablets::too_large_text(max_bytes));
  if (out.exit_status && *out.exit_status == 0) return std::move(out.stdout_bytes);
  if (!out.exit_status && tablets::tablet_session_ended(session)) return failed(tablets::kTabletStoppedAnswering);
  return failed(tablets::command_failure_text(out));
}

Result<std::optional<std::string>> read_optional_tablet_file(tablets::TabletSession& session, const std::string& path,
                                                             size_t max_bytes, const tablets::SshTimings& timings,
                                                             const std::atomic<bool>* cancel) {
  auto bytes = read_tablet_file(session, path, max_bytes, timings, cancel);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().is(ErrorKind::Cancelled) || tablets::tablet_session_ended(session)) return fail(bytes.error());
  return std::optional<std::string>();
}

RemarkableUsbAdapter::RemarkableUsbAdapter(std::shared_ptr<store::SecretStore> secrets,
                                           tablets::TabletPlace place, tablets::SshTimings timings)
    : secrets_(std::move(secrets)), place_(std::move(place)), timings_(timings) {}

Status RemarkableUsbAdapter::check(const store::Source& source) const {
  if (!source.enabled) return fail(AppError::consent_required("reMarkable", "this source"));
  if (store::has_secret(*secrets_, store::Vendor::RemarkableUsb)) return {};
  return fail(AppError::msg(kNotEnrolled));
}

Result<tablets::TabletSession> RemarkableUsbAdapter::open_source_session(const store::Source& source) const {
  BM_TRY(tablets::TabletAddress where, tablets::find_tablet(source.config, place_, timings_));
  auto key = store::read_secret(*secrets_, store::Vendor::RemarkableUsb);
  if (!key) return fail(AppError::msg(kNotEnrolled));
  return tablets::open_tablet_session(where.address, *key, tablets::pinned_host_fingerprint(source.config),
                                      where.link, place_, timings_);
}

Result<SyncBatch> RemarkableUsbAdapter::sync(const SyncContext& ctx, const std::optional<std::string>& cursor) const {
  std::optional<TabletCursor> from = cursor ? parse_tablet_cursor(*cursor) : std::nullopt;
  BM_TRY(tablets::TabletSession session, open_source_session(ctx.source));
  std::string folder = tablet_document_folder(place_);
  auto listed = tablets::run_tablet_command(session, build_listing_script(folder), kMaxTabletSmallRead, timings_,
                                           ctx.cancel.get());
  tablets::close_tablet_session(session);
  BM_TRY(tablets::CommandOutput out, std::move(listed));
  if (out.stdout_over_limit)
    return fail(AppError::msg(fmt::format("Could not read {} from the reMarkable: {}", folder,
                                          tablets::too_large_text(kMaxTabletSmallRead))));
  if (out.exit_status == 3u)
    return fail(AppError::msg(
        "This reMarkable has no document folder where one is expected. It may be running firmware this has "
        "not seen."));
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
    if (from && !is_after(**item, *from)) continue;
    kept.push_back(std::move(**item));
  }
  std::sort(kept.begin(), kept.end(), [](const TabletItem& a, const TabletItem& b) {
    return a.last_modified != b.last_modified ? a.last_modified < b.last_modified : a.id < b.id;
  });
  size_t taken = std::min(kept.size(), kTabletSyncLimit);
  SyncBatch batch;
  batch.more = kept.size() > kTabletSyncLimit;
  batch.total = static_cast<int64_t>(kept.size());
  if (taken > 0)
    batch.next_cursor = fmt::format("{}:{}", kept[taken - 1].last_modified, kept[taken - 1].id);
  else
    batch.next_cursor = cursor;
  for (size_t i = 0; i < taken; ++i) {
    RemoteItem r;
    r.external_id = kept[i].id;
    r.title = kept[i].visible_name.empty() ? "Untitled" : kept[i].visible_name;
    r.captured_at = kept[i].last_modified;
    r.modality = store::Modality::Ink;
    batch.items.push_back(std::move(r));
  }
  ctx.report(SyncProgress{static_cast<int64_t>(taken), static_cast<int64_t>(kept.size()),
                          fmt::format("Found {} of {} notes.", taken, kept.size()), "notes"});
  return batch;
}

Result<FetchedMedia> RemarkableUsbAdapter::fetch(const SyncContext& ctx, const FetchRequest& request) const {
  BM_TRY(tablets::TabletSession session, open_source_session(ctx.source));
  const std::string& id = request.external_id;
  const std::atomic<bool>* cancel = ctx.cancel.get();
  std::vector<std::pair<std::string, std::string>> entries;
  uint64_t total_bytes = 0;
  // Everything the session reads happens here; the session closes before the
  // bundle is built, whatever this answers.
  auto read_all = [&]() -> Status {
    if (!is_valid_document_id(id)) return fail(AppError::msg("that note's id is not a name this can read"));
    std::string base = fmt::format("{}/{}", tablet_document_folder(place_), id);
    BM_TRY(std::string metadata, read_tablet_file(session, base + ".metadata", kMaxTabletSmallRead, timings_, cancel));
    BM_TRY(std::string content_bytes,
           read_tablet_file(session, base + ".content", kMaxTabletSmallRead, timings_, cancel));
    BM_TRY(tablets::RmContent content, tablets::parse_rm_content(utf8_replacing_invalid(content_bytes)));
    auto keep = [&](std::string name, std::string bytes) {
      total_bytes += bytes.size();
      entries.emplace_back(std::move(name), std::move(bytes));
    };
    keep(id + ".metadata", std::move(metadata));
    keep(id + ".content", std::move(content_bytes));
    BM_TRY(auto pagedata,
           read_optional_tablet_file(session, base + ".pagedata", kMaxTabletSmallRead, timings_, cancel));
    if (pagedata) keep(id + ".pagedata", std::move(*pagedata));
    const size_t pages = content.page_ids.size();
    for (size_t n = 0; n < pages; ++n) {
      BM_TRY_STATUS(ctx.check_cancel());
      const std::string& page = content.page_ids[n];
      BM_TRY(auto rm, read_optional_tablet_file(session, fmt::format("{}/{}.rm", base, page), kMaxTabletSmallRead,
                                                timings_, cancel));
      if (rm) keep(fmt::format("{}/{}.rm", id, page), std::move(*rm));
      ctx.report(SyncProgress{static_cast<int64_t>(n + 1), static_cast<int64_t>(pages),
                              fmt::format("Reading page {} of {}.", n + 1, pages), "pages"});
    }
    if (content.file_type != tablets::RmFileType::Notebook) {
      std::string ext(tablets::rm_file_type_name(content.file_type));
      BM_TRY(auto doc, read_optional_tablet_file(session, fmt::format("{}.{}", base, ext), kMaxTabletDocumentRead,
                                                 timings_, cancel));
      if (doc) keep(fmt::format("{}.{}", id, ext), std::move(*doc));
    }
    return {};
  };
  Status read = read_all();
  tablets::close_tablet_session(session);
  BM_TRY_STATUS(read);

  BM_TRY(std::string bundle, build_rmdoc_bundle(entries));
  entries.clear();
  BM_TRY(store::StoredMedia stored, store::store_media_bytes(ctx.media_folder, bundle, "rmdoc"));
  auto total = static_cast<int64_t>(total_bytes);
  ctx.report(SyncProgress{total, total, fmt::format("“{}” came across.", request.title), "bytes"});
  FetchedMedia media = fetched_media_from(stored);
  return media;
}

}  // namespace bm::ingest
