// The folder walk, the cursor's text form and the sync of one batch: walk,
// sort component-wise, filter by the watermark, resume after "at", store up
// to 64 files.
#include "sources/folder/folder_adapter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "ingest/file_intake.h"
#include "store/folder_paths.h"
#include "store/launch_upkeep.h"

namespace bm::ingest {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.ingest"); }

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::string join_name(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// Walks the open folder `fd` whose path is `path`; entries are looked at
// relative to it, and sub-folders opened without following a link, so a link
// put in place of a folder mid-walk is not entered.
void walk_open_folder(UniqueFd fd, const std::string& path, int depth,
                      std::vector<ImportCandidate>& out) {
  if (depth >= kFolderWalkLevels) return;
  std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd.get()));
  if (!dir) return;
  (void)fd.release();  // the stream owns it now
  const int dfd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.starts_with('.')) continue;
    struct stat st {};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string child = join_name(path, name);
    if (S_ISDIR(st.st_mode)) {
      if (depth + 1 >= kFolderWalkLevels) continue;
      UniqueFd sub(::openat(dfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) walk_open_folder(std::move(sub), child, depth + 1, out);
    } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
      if (auto candidate = classify_import_file(child, st)) out.push_back(std::move(*candidate));
    }
  }
}

// One candidate with the text its path is known by and its order keys.
struct Ranked {
  ImportCandidate candidate;
  std::string text;      // the path, bytes that are not UTF-8 replaced
  std::string key;       // order of `text`
  std::string raw_key;   // order of the path's bytes: which file it is
};

Result<FolderCursor> parse_cursor(std::string_view text) {
  BM_TRY(Json value, parse_json_strict(text));
  BM_TRY(auto record, RecordReader::open(value, "FolderCursor",
                                         {"done_through_ms", "at", "pending_through_ms", "covered"}));
  FolderCursor c;
  BM_TRY(auto done, record.opt_i64("done_through_ms"));
  BM_TRY(c.at, record.opt_str("at"));
  BM_TRY(auto pending, record.opt_i64("pending_through_ms"));
  c.done_through_ms = done.value_or(0);
  c.pending_through_ms = pending.value_or(0);
  if (const Json* covered = record.get("covered"); covered && !covered->is_null()) {
    BM_TRY(auto list, json_array_of<std::string>(*covered, json_to_string));
    c.covered = std::move(list);
  }
  return c;
}

// How long the rest of an unfinished walk is kept for the call that resumes
// it; calls of one sync follow each other within a batch's recording.
constexpr std::chrono::seconds kWalkMemoLife{60};

// The configured folders as "covered" keeps them: sorted by bytes, once each.
std::vector<std::string> covered_folders(std::vector<std::string> folders) {
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

// File times are stamped from the kernel's coarse clock, which may run a
// little behind the one a walk reads its start from; a file that lands just
// as the walk starts must stay above the watermark. Files in this margin are
// listed again by the next walk, and recording knows them by content.
constexpr int64_t kWatermarkMarginMs = 1000;

// The walk, sorted, de-duplicated and filtered by the watermark; `newest` is
// the newest arrival time among what passed the filter, never past `cap`.
std::vector<Ranked> walk_sorted(const std::vector<std::string>& folders, const FolderCursor& cursor,
                                const FolderWalkTimes& times, int64_t cap, int64_t& newest) {
  std::vector<ImportCandidate> found;
  for (const auto& folder : folders) walk_import_folder(folder, 0, found);
  if (!times.change_time_counts)
    for (auto& c : found) c.arrived_ms = c.modified_ms;

  std::vector<Ranked> ranked;
  ranked.reserve(found.size());
  for (auto& c : found) {
    Ranked r;
    const std::string raw = c.path.string();
    r.text = utf8_replacing_invalid(raw);
    r.key = store::path_order_key(r.text);
    r.raw_key = store::path_order_key(raw);
    r.candidate = std::move(c);
    ranked.push_back(std::move(r));
  }
  found.clear();
  // Ordered by the text form; names that differ only in bytes that are not
  // UTF-8 share it and are told apart by their bytes. A file reached through
  // two configured folders (one inside the other) stays once.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.key != b.key ? a.key < b.key : a.raw_key < b.raw_key;
  });
  ranked.erase(std::unique(ranked.begin(), ranked.end(),
                           [](const Ranked& a, const Ranked& b) { return a.raw_key == b.raw_key; }),
               ranked.end());

  // The watermark holds only under the folders the last complete walk went
  // through: a folder added since brings all its files.
  std::vector<std::string> covered_keys;
  if (cursor.covered)
    for (const auto& folder : *cursor.covered) covered_keys.push_back(store::path_order_key(folder));
  const auto is_covered = [&](const Ranked& r) {
    if (!cursor.covered) return true;
    return std::any_of(covered_keys.begin(), covered_keys.end(),
                       [&](const std::string& k) { return r.key.starts_with(k); });
  };
  std::erase_if(ranked, [&](const Ranked& r) {
    return is_covered(r) && r.candidate.arrived_ms <= cursor.done_through_ms;
  });
  newest = 0;
  for (const auto& r : ranked) newest = std::max(newest, r.candidate.arrived_ms);
  newest = std::min(newest, cap);

  if (cursor.at) {
    const std::string at_key = store::path_order_key(*cursor.at);
    std::erase_if(ranked, [&](const Ranked& r) { return r.key <= at_key; });
  }
  return ranked;
}

}  // namespace

struct LocalFolderAdapter::WalkMemo {
  std::string source_id;
  std::vector<std::string> folders;
  std::string cursor;  // the cursor text handed out with the batch before
  std::chrono::steady_clock::time_point made;
  std::vector<Ranked> rest;
  int64_t newest = 0;
};

LocalFolderAdapter::LocalFolderAdapter(FolderWalkTimes times) : times_(std::move(times)) {}
LocalFolderAdapter::~LocalFolderAdapter() = default;

FolderCursor read_folder_cursor(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = parse_cursor(*text);
  return parsed ? std::move(*parsed) : FolderCursor{};
}

std::string write_folder_cursor(const FolderCursor& cursor) {
  Json o = Json::object();
  o["done_through_ms"] = cursor.done_through_ms;
  o["at"] = json_opt(cursor.at);
  o["pending_through_ms"] = cursor.pending_through_ms;
  o["covered"] = json_opt(cursor.covered);
  try {
    return json_text(o);
  } catch (...) {
    return "{}";
  }
}

void walk_import_folder(const std::filesystem::path& folder, int depth,
                        std::vector<ImportCandidate>& out) {
  if (depth >= kFolderWalkLevels) return;
  // A configured folder may itself be a link to a folder; nothing under it is.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  walk_open_folder(std::move(fd), folder.string(), depth, out);
}

Status LocalFolderAdapter::check(const store::Source& source) const {
  const auto folders = store::folder_paths_from_config(source.config);
  if (folders.empty())
    return fail(AppError::msg(
        "No folder has been chosen yet. Add one in Settings → Sources, or drag one onto the window."));
  for (const auto& folder : folders) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail(AppError::not_found(fmt::format("the folder {} is not there any more", folder)));
  }
  return {};
}

Result<SyncBatch> LocalFolderAdapter::sync(const SyncContext& ctx,
                                           const std::optional<std::string>& cursor_text) const {
  BM_TRY_STATUS(ctx.check_cancel());
  const auto folders = store::folder_paths_from_config(ctx.source.config);
  FolderCursor cursor = read_folder_cursor(cursor_text);
  // A watermark in the future (left by a file with a wrong date before times
  // were capped) would skip every new file: it comes back to now.
  const int64_t cap = std::max<int64_t>(times_.now() - kWatermarkMarginMs, 0);
  cursor.done_through_ms = std::min(cursor.done_through_ms, cap);
  cursor.pending_through_ms = std::min(cursor.pending_through_ms, cap);

  // The rest of the walk the previous call left, when this call resumes it;
  // taken either way, so a cancelled or failed call leaves nothing behind.
  std::unique_ptr<WalkMemo> memo;
  {
    std::lock_guard lock(memo_mu_);
    memo = std::move(memo_);
  }
  const bool resumes = memo && cursor_text && memo->cursor == *cursor_text &&
                       memo->source_id == ctx.source.id && memo->folders == folders &&
                       std::chrono::steady_clock::now() - memo->made < kWalkMemoLife;
  std::vector<Ranked> ranked;
  int64_t newest = 0;
  if (resumes) {
    ranked = std::move(memo->rest);
    newest = memo->newest;
  } else {
    ranked = walk_sorted(folders, cursor, times_, cap, newest);
  }
  memo.reset();
  const size_t n = ranked.size();

  // One batch, widened past 64 only to finish a run of paths that share
  // their text: "at" could not tell them apart on the next call.
  size_t take = std::min(n, kFolderBatchSize);
  while (take > 0 && take < n && ranked[take].key == ranked[take - 1].key) ++take;

  SyncBatch batch;
  for (size_t i = 0; i < take; ++i) {
    BM_TRY_STATUS(ctx.check_cancel());
    const Ranked& r = ranked[i];
    auto item = import_file_to_media(r.candidate, ctx.media_folder);
    if (item)
      batch.items.push_back(std::move(*item));
    else
      logger()->warn("skipping a file path={} error={}", r.text, item.error().message());
    cursor.at = r.text;
    if (cursor.pending_through_ms == 0) cursor.pending_through_ms = newest;
    ctx.report(SyncProgress{static_cast<int64_t>(i + 1), static_cast<int64_t>(n),
                            fmt::format("Reading {}", r.text), "files"});
  }

  batch.total = static_cast<int64_t>(n);
  batch.more = take < n;
  if (!batch.more) {
    cursor.done_through_ms = std::max(cursor.done_through_ms, cursor.pending_through_ms);
    cursor.at.reset();
    cursor.pending_through_ms = 0;
    cursor.covered = covered_folders(folders);
  }
  batch.next_cursor = write_folder_cursor(cursor);
  if (batch.more) {
    auto rest = std::make_unique<WalkMemo>();
    rest->source_id = ctx.source.id;
    rest->folders = folders;
    rest->cursor = *batch.next_cursor;
    rest->made = std::chrono::steady_clock::now();
    ranked.erase(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(take));
    rest->rest = std::move(ranked);
    rest->newest = newest;
    std::lock_guard lock(memo_mu_);
    memo_ = std::move(rest);
  }
  return batch;
}

Result<FetchedMedia> LocalFolderAdapter::fetch(const SyncContext&, const FetchRequest& request) const {
  return fail(AppError::msg(fmt::format(
      "“{}” came from a folder on this computer; its audio was stored when the folder was read.",
      request.title)));
}

}  // namespace bm::ingest
