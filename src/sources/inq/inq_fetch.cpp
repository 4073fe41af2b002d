// One page of an inq list, the checkpoint's forms, and fetch_inq: listing
// search, resume folder, stroke pages into content-addressed chunks, and
// the merged manifest.
#include "sources/inq/inq_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/fd_io.h"
#include "core/ids.h"
#include "core/unique_fd.h"
#include "ingest/inq_snapshot.h"
#include "ingest/permits.h"
#include "jobs/job_helpers.h"
#include "store/media_store.h"
#include "net/percent_encode.h"
#include "tablets/inq_catalog.h"

namespace bm::ingest {

namespace fs = std::filesystem;
using tablets::inq::Envelope;
using tablets::inq::invalid_inq_response;
using tablets::inq::Notebook;
using tablets::inq::StrokeGroup;

namespace {

// Downloads one inq notebook's strokes page by page and stores them, merged, as one manifest in
// the media store. fetch_inq finds the notebook in the listing, then writes each stroke page as a
// chunk under the resume folder, followed by a checkpoint naming the chunks so far and the key of
// the next page. A later call for the same notebook picks up from that checkpoint. Requests go
// through fetch_page_body, which checks the permit and the cancel flag, and file changes in the
// resume folder are made under inq_files_lock.
constexpr const char* kCheckpointFile = "checkpoint.json";
constexpr const char* kBatchesFolder = "batches";

// Accepts lowercase hex only. The hashes it tests come from the checkpoint file and are turned
// into file paths, so it has to run before media_path or read_media sees them.
bool is_hash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The blocking step of every request: the session's id token. A defect that
// escapes it (the session lock is then marked broken) ends only this request.
Result<std::string> credential_worker(const InqSessionEnv& session) {
  try {
    return inq_id_token(session);
  } catch (...) {
    return fail(AppError::msg("The inq credential worker stopped"));
  }
}

// Steps 1 to 8 of a list page: the body, or the request's error.
Result<std::string> fetch_page_body(const InqConnection& conn, const SyncContext& ctx,
                                    std::span<const std::string> segments,
                                    const std::optional<std::string>& last_key) {
  BM_TRY_STATUS(ctx.check_cancel());
  // The permit comes before the token, so a refused source ends here without the session being
  // asked for one or a request being sent.
  BM_TRY(auto permit, permit_source_sync(ctx.source.enabled, ctx.source.kind, kInqPurpose));
  (void)permit;
  BM_TRY(std::string token, credential_worker(conn.session));
  BM_TRY_STATUS(ctx.check_cancel());
  BM_TRY(std::string url, inq_data_url(conn.session.addresses, segments, last_key));
  BM_TRY(std::string body, inq_get(conn.client, url, token, ctx.cancel));
  // Catches a cancel that arrives after the last piece of the body was read, before the page is
  // parsed or stored.
  BM_TRY_STATUS(ctx.check_cancel());
  if (body.size() > kMaxInqBody) return fail(invalid_inq_response());
  return body;
}

// Replaces a parse error with the one invalid-response error, then applies the limits that
// notebook and stroke pages share.
template <typename T>
Result<Envelope<T>> checked_page(Result<Envelope<T>> read, const std::optional<std::string>& sent) {
  if (!read) return fail(invalid_inq_response());
  BM_TRY_STATUS(check_inq_last_key(read->last_key));
  // A page naming the key just sent as its next one would be requested again without end. The
  // first request sends no key, so the test does not apply to it.
  if (sent && read->last_key == sent) return fail(invalid_inq_response());
  if (read->items.size() > kMaxInqPageItems) return fail(invalid_inq_response());
  return read;
}

void report(const SyncContext& ctx, size_t chunks) {
  ctx.report(SyncProgress{static_cast<int64_t>(chunks), std::nullopt, std::nullopt, kInqProgressUnit});
}

// Temp file beside it, flushed, renamed over it, the folder flushed.
Status replace_checkpoint(const fs::path& folder, const Checkpoint& c) {
  // The temporary file sits in the same folder so that the rename stays on one file system and
  // swaps the checkpoint in one step: a reader finds the old one or the new one, not half of
  // either.
  fs::path part = folder / fmt::format("checkpoint.{}.part", uuid_v4());
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(AppError::io_errno(errno, part.string()));
  BM_TRY_STATUS(write_all(fd.get(), serialize_inq_checkpoint(c), part));
  // The contents must reach the disk before the rename; otherwise a crash could leave the
  // checkpoint's name on an incomplete file. A flush interrupted by a signal is tried again.
  while (::fsync(fd.get()) != 0)
    if (errno != EINTR) return fail(AppError::io_errno(errno, part.string()));
  fd.reset();
  if (::rename(part.c_str(), (folder / kCheckpointFile).c_str()) != 0)
    return fail(AppError::io_errno(errno, part.string()));
  return store::sync_to_disk(folder);
}

// The stored checkpoint when it is whole, of this very notebook and names
// only chunks that are there; otherwise none (never an error).
std::optional<Checkpoint> usable_checkpoint(const fs::path& folder, const Notebook& listed) {
  fs::path file = folder / kCheckpointFile;
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  // The size is tested before it is used to allocate the text below. A symbolic link is not
  // accepted as the checkpoint, and O_NOFOLLOW refuses one again at the open.
  if (ec || size > kMaxInqBody || !fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text(size, '\0');
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd.get(), text.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // Reading nothing before the expected size means the file got shorter in the meantime, so it
    // counts as unusable.
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  auto c = deserialize_inq_checkpoint(text);
  // The stored notebook record is compared with the listed one, not just the id, so chunks saved
  // for a different state of the notebook are not mixed with new pages.
  if (!c || !(c->notebook == listed) || c->chunks.size() > kMaxInqChunks) return std::nullopt;
  fs::path batches = folder / kBatchesFolder;
  for (const auto& h : c->chunks) {
    if (!is_hash(h)) return std::nullopt;
    auto p = store::media_path(batches, h, kInqStrokesExt);
    if (!p || !fs::is_regular_file(fs::symlink_status(*p, ec))) return std::nullopt;
  }
  return std::move(*c);
}

// Searches the listing page by page for the id and returns the listed record, which the checkpoint
// is later compared with.
Result<Notebook> find_notebook(const InqConnection& conn, const SyncContext& ctx, std::string_view id) {
  const std::vector<std::string> segments{"notebooks"};
  std::set<std::string> keys;
  std::optional<std::string> key;
  for (size_t pages = 1;; ++pages) {
    BM_TRY(auto page, fetch_inq_notebook_page(conn, ctx, segments, key));
    for (auto& n : page.items)
      if (n.id == id) return std::move(n);
    if (!page.last_key) return fail(AppError::msg("That notebook is no longer in inq"));
    // checked_page only catches a key that repeats at once; this set catches longer loops, such as
    // A, B, then A again. The page's items were searched first, so a match on the last permitted
    // page still counts.
    if (keys.contains(*page.last_key) || pages >= kMaxInqListingPages) return fail(invalid_inq_response());
    keys.insert(*page.last_key);
    key = std::move(page.last_key);
  }
}

// Stores one page's chunk and the checkpoint that names it.
Status store_chunk(const SyncContext& ctx, const fs::path& folder, Checkpoint& c, std::string_view chunk,
                   const std::optional<std::string>& next) {
  // Held until the checkpoint is replaced, so the chunk and the checkpoint naming it are written
  // as one step for other holders of this lock.
  std::lock_guard files(inq_files_lock());
  report(ctx, c.chunks.size());
  BM_TRY_STATUS(ctx.check_cancel());
  fs::path batches = folder / kBatchesFolder;
  std::error_code ec;
  fs::create_directories(batches, ec);
  if (ec) return fail(AppError::io(fmt::format("{}: {}", batches.string(), ec.message())));
  // The chunk and its folders are flushed before the checkpoint is written. A crash in between
  // leaves a chunk no checkpoint names, and the page is simply fetched again; the reverse order
  // could leave a checkpoint naming a chunk that never reached the disk.
  BM_TRY(store::StoredMedia stored, store::store_media_bytes(batches, chunk, kInqStrokesExt));
  BM_TRY_STATUS(store::sync_to_disk(stored.path.parent_path()));
  BM_TRY_STATUS(store::sync_to_disk(batches));
  c.chunks.push_back(stored.sha);
  c.cursor = next;
  return replace_checkpoint(folder, c);
}

// Reads the chunks back from disk, those of earlier runs included, validates them against the
// notebook again and keeps one group for each id.
Result<std::vector<StrokeGroup>> assemble(const fs::path& folder, const Checkpoint& c) {
  fs::path batches = folder / kBatchesFolder;
  uint64_t total = 0;
  std::map<std::string, StrokeGroup, std::less<>> merged;
  for (const auto& h : c.chunks) {
    if (!is_hash(h)) return fail(invalid_inq_response());
    BM_TRY(auto bytes, store::read_media(batches, h, kInqStrokesExt));
    // Counts the bytes really read, so the limit does not depend on the total recorded in the
    // checkpoint.
    total += bytes.size();
    if (total > kMaxInqInkBytes) return fail(invalid_inq_response());
    BM_TRY(auto groups, tablets::inq::deserialize_inq_stroke_groups(
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    BM_TRY_STATUS(tablets::inq::validate_inq_stroke_groups(c.notebook, groups));
    for (auto& g : groups) {
      // The higher version wins, and on equal versions the later updated_at. With version 3 held,
      // a version 2 is dropped and a version 4 replaces it; a group equal in both leaves the
      // earlier one in place.
      auto it = merged.find(g.id);
      if (it == merged.end()) {
        // The id is copied first because g, its id included, is moved into the map in the same
        // call.
        std::string id = g.id;
        merged.emplace(std::move(id), std::move(g));
      } else if (g.version > it->second.version ||
                 (g.version == it->second.version && g.updated_at > it->second.updated_at)) {
        it->second = std::move(g);
      }
    }
  }
  std::vector<StrokeGroup> out;
  out.reserve(merged.size());
  // The map is ordered by id, so the order of the groups does not depend on the pages they came
  // from.
  for (auto& [id, g] : merged) out.push_back(std::move(g));
  return out;
}

}  // namespace

Status check_inq_last_key(const std::optional<std::string>& last_key) {
  // No key is valid and means there is no further page; an empty key is an error, not another way
  // to say so.
  if (last_key && (last_key->empty() || last_key->size() > kMaxInqLastKey)) return fail(invalid_inq_response());
  return {};
}

Result<std::string> inq_data_url(const InqAddresses& addresses, std::span<const std::string> segments,
                                 const std::optional<std::string>& last_key) {
  BM_TRY_STATUS(check_inq_last_key(last_key));
  std::string url = addresses.data_service;
  for (const auto& s : segments) {
    // Dot segments are refused here because percent-encoding has no need to change a dot, and URL
    // handling may resolve them to a different path.
    if (s.empty() || s.size() > kMaxInqSegment || s == "." || s == "..") return fail(invalid_inq_response());
    url += '/';
    url += net::percent_encode(s);
  }
  if (last_key) url += "?lastKey=" + net::percent_encode(*last_key);
  return url;
}

Result<Envelope<Notebook>> fetch_inq_notebook_page(const InqConnection& conn, const SyncContext& ctx,
                                                   std::span<const std::string> segments,
                                                   const std::optional<std::string>& last_key) {
  BM_TRY(std::string body, fetch_page_body(conn, ctx, segments, last_key));
  return checked_page(tablets::inq::deserialize_inq_notebook_envelope(body), last_key);
}

Result<Envelope<StrokeGroup>> fetch_inq_stroke_page(const InqConnection& conn, const SyncContext& ctx,
                                                    std::string_view notebook_id,
                                                    const std::optional<std::string>& last_key) {
  const std::vector<std::string> segments{"stroke", "notebook", std::string(notebook_id)};
  BM_TRY(std::string body, fetch_page_body(conn, ctx, segments, last_key));
  return checked_page(tablets::inq::deserialize_inq_stroke_group_envelope(body), last_key);
}

// The member names must match those deserialize_inq_checkpoint asks for. usable_checkpoint
// discards a text that cannot be read, so a mismatch would show only as downloads starting over.
std::string serialize_inq_checkpoint(const Checkpoint& c) {
  Json o = Json::object();
  o["notebook"] = tablets::inq::inq_notebook_json(c.notebook);
  o["chunks"] = c.chunks;
  o["cursor"] = json_opt(c.cursor);
  o["seen"] = Json(std::vector<std::string>(c.seen.begin(), c.seen.end()));
  o["bytes"] = c.bytes;
  return json_text(o);
}

Result<Checkpoint> deserialize_inq_checkpoint(std::string_view bytes) {
  auto parsed = parse_json_strict(bytes);
  if (!parsed) return fail(AppError::json(parsed.error().text()));
  BM_TRY(RecordReader r, RecordReader::open(*parsed, "checkpoint", {"notebook", "chunks", "cursor", "seen", "bytes"}));
  Checkpoint c;
  BM_TRY(const Json* notebook, r.require("notebook"));
  BM_TRY(c.notebook, tablets::inq::inq_notebook_from_json(*notebook));
  auto strings = [&](const char* name) -> Result<std::vector<std::string>> {
    BM_TRY(const Json* v, r.require(name));
    if (!v->is_array()) return fail(AppError::json(fmt::format("`{}` is not an array", name)));
    std::vector<std::string> out;
    for (const auto& e : *v) {
      if (!e.is_string()) return fail(AppError::json(fmt::format("`{}` holds a non-string", name)));
      out.push_back(e.get<std::string>());
    }
    return out;
  };
  BM_TRY(c.chunks, strings("chunks"));
  BM_TRY(auto seen, strings("seen"));
  c.seen.insert(seen.begin(), seen.end());
  BM_TRY(c.cursor, r.opt_str("cursor"));
  // A missing or null "bytes" is accepted and leaves the field's initial value; the other lists
  // and the notebook are required.
  if (const Json* b = r.get("bytes"); b && !b->is_null()) {
    BM_TRY(c.bytes, r.u64("bytes"));
  }
  return c;
}

fs::path inq_resume_folder(const fs::path& media_folder, std::string_view source_id, std::string_view notebook_id) {
  return media_folder / kInqResumeFolder / inq_resume_folder_name(source_id, notebook_id);
}

Result<FetchedMedia> fetch_inq(const InqConnection& conn, const SyncContext& ctx, std::string_view external_id) {
  BM_TRY(Notebook notebook, find_notebook(conn, ctx, external_id));
  // Runs before a folder is made or a stroke page requested, so a notebook that fails it leaves
  // nothing behind.
  BM_TRY_STATUS(tablets::inq::check_inq_notebook_layout(notebook));

  fs::path folder = inq_resume_folder(ctx.media_folder, ctx.source.id, notebook.id);
  {
    // The lock covers only the folder's creation. It is released before the page requests, so a
    // slow download does not hold up other users of these files.
    std::lock_guard files(inq_files_lock());
    report(ctx, 0);
    BM_TRY_STATUS(ctx.check_cancel());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(AppError::io(fmt::format("{}: {}", folder.string(), ec.message())));
  }
  Checkpoint c = usable_checkpoint(folder, notebook).value_or(Checkpoint{notebook, {}, std::nullopt, {}, 0});
  // Without a checkpoint to resume, leftover chunks belong to nothing, so the folder is emptied
  // before the first page. A folder that does not exist is not an error for remove_all.
  if (c.chunks.empty()) {
    std::lock_guard files(inq_files_lock());
    std::error_code ec;
    fs::remove_all(folder / kBatchesFolder, ec);
    if (ec) return fail(AppError::io(fmt::format("{}: {}", (folder / kBatchesFolder).string(), ec.message())));
  }
  // A missing cursor has two meanings, told apart by the chunks: with 3 chunks the last page is
  // already stored and the loop is skipped; with none, the download starts at the first page.
  bool complete = !c.chunks.empty() && !c.cursor;
  if (!complete && c.chunks.size() >= kMaxInqChunks) return fail(invalid_inq_response());
  while (!complete) {
    BM_TRY(auto page, fetch_inq_stroke_page(conn, ctx, notebook.id, c.cursor));
    BM_TRY_STATUS(tablets::inq::validate_inq_stroke_groups(notebook, page.items));
    // The keys seen are saved with the checkpoint, so a loop in the paging is noticed even when it
    // spans a resumed download.
    if (page.last_key && !c.seen.insert(*page.last_key).second) return fail(invalid_inq_response());
    Json items = Json::array();
    for (const auto& g : page.items) items.push_back(tablets::inq::inq_stroke_group_json(g));
    // A page without groups still becomes a chunk, "[]", so a notebook with no strokes also ends
    // with a non-empty chunk list and counts as complete.
    std::string chunk = json_text(items);
    // The sum stops at the maximum instead of wrapping: with 10 left before UINT64_MAX and a chunk
    // of 50 bytes it becomes UINT64_MAX and fails the limit below, where a wrapped sum of 39 would
    // pass.
    c.bytes = c.bytes > UINT64_MAX - chunk.size() ? UINT64_MAX : c.bytes + chunk.size();
    if (c.bytes > kMaxInqInkBytes) return fail(invalid_inq_response());
    BM_TRY_STATUS(store_chunk(ctx, folder, c, chunk, page.last_key));
    report(ctx, c.chunks.size());
    BM_TRY_STATUS(ctx.check_cancel());
    // store_chunk has just set the cursor to this page's last key, so none here means that was the
    // final page.
    complete = !c.cursor;
    // Reaching the limit is an error only while pages remain; a notebook whose last page fills the
    // final chunk still succeeds.
    if (!complete && c.chunks.size() >= kMaxInqChunks) return fail(invalid_inq_response());
  }

  BM_TRY(auto groups, assemble(folder, c));
  report(ctx, c.chunks.size());
  BM_TRY_STATUS(ctx.check_cancel());
  tablets::inq::Manifest manifest{1, 2, notebook, std::move(groups)};
  // The manifest goes to the media folder itself. The resume folder stays, so fetching an
  // unchanged notebook again needs only the listing and the stored chunks.
  BM_TRY(store::StoredMedia stored, store::store_media_bytes(ctx.media_folder,
                                                            tablets::inq::serialize_inq_manifest(manifest),
                                                            kInqManifestExt));
  FetchedMedia media{std::nullopt, stored.sha, stored.ext, {}, static_cast<int64_t>(stored.byte_size)};
  // Asked for again because the processing record is made from a permit, and those taken for the
  // pages do not outlive fetch_page_body.
  BM_TRY(auto permit, permit_source_sync(ctx.source.enabled, ctx.source.kind, kInqPurpose));
  media.processed_by.push_back(jobs::new_processed_by(permit, std::nullopt, unix_millis_now(), std::nullopt));
  return media;
}

}  // namespace bm::ingest
