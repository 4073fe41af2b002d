// The folder walk, the cursor's text form and the sync of one batch: walk,
// sort component-wise, filter by the watermark, resume after "at", store up
// to 64 files.
#include "sources/folder/folder_adapter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "core/parallel_for.h"
#include "core/path_text.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "ingest/file_intake.h"
#include "store/archive_db.h"
#include "store/data_dir.h"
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

// A file the walk found, with what its status said when it was looked at.
struct Walked {
  ImportCandidate candidate;
  int64_t changed_ms = 0;  // status change time: moves with every write, rename in and chmod
  dev_t dev = 0;
  ino_t ino = 0;
};

// Entries looked at between two readings of the cancel flag: a walk of a
// very large tree still stops within moments of a cancel.
constexpr size_t kEntriesPerCancelCheck = 256;

struct WalkState {
  std::vector<Walked>& out;
  const CancelFlag* cancel = nullptr;
  size_t seen = 0;
  bool stopped = false;
  bool should_stop() {
    if (!stopped && cancel && ++seen % kEntriesPerCancelCheck == 0 && cancel->load()) stopped = true;
    return stopped;
  }
};

// Walks the open folder `fd` whose path is `path`; entries are looked at
// relative to it, and sub-folders opened without following a link, so a link
// put in place of a folder mid-walk is not entered.
void walk_open_folder(UniqueFd fd, const std::string& path, int depth, WalkState& walk) {
  if (depth >= kFolderWalkLevels) return;
  std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd.get()));
  if (!dir) return;
  (void)fd.release();  // the stream owns it now
  const int dfd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    if (walk.should_stop()) return;
    const std::string_view name = entry->d_name;
    if (name.starts_with('.')) continue;
    struct stat st {};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string child = join_name(path, name);
    if (S_ISDIR(st.st_mode)) {
      if (depth + 1 >= kFolderWalkLevels) continue;
      UniqueFd sub(::openat(dfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) walk_open_folder(std::move(sub), child, depth + 1, walk);
    } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
      if (auto candidate = classify_import_file(child, st))
        walk.out.push_back(Walked{std::move(*candidate), file_modified_ms(st.st_ctim.tv_sec, st.st_ctim.tv_nsec),
                                  st.st_dev, st.st_ino});
    }
  }
}

// Whether the walk finished (false: the cancel flag stopped it).
bool walk_folder(const std::filesystem::path& folder, int depth, const CancelFlag* cancel,
                 std::vector<Walked>& out) {
  if (depth >= kFolderWalkLevels) return true;
  // A configured folder may itself be a link to a folder; nothing under it is.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return true;
  WalkState walk{out, cancel};
  walk_open_folder(std::move(fd), folder.string(), depth, walk);
  return !walk.stopped;
}

// One candidate with the text its path is known by and its order keys.
struct Ranked {
  ImportCandidate candidate;
  int64_t changed_ms = 0;
  dev_t dev = 0;
  ino_t ino = 0;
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
// listed again by the next walk and passed over by their sighting.
constexpr int64_t kWatermarkMarginMs = 1000;

bool still_settling(int64_t changed_ms, int64_t now) {
  return changed_ms > now - kFolderSettleMs && changed_ms < now + kFolderSettleMs;
}

// The files the program wrote, by identity: a destination may be named
// through a link, so their paths need not match the walk's. A rule's own
// files are passed over whatever they hold; the others while they hold what
// was written (a file someone wrote into since is theirs).
struct WrittenFiles {
  std::set<std::pair<dev_t, ino_t>> owned;
  std::map<std::pair<dev_t, ino_t>, std::string> let_go;  // to the hash of what was written

  Result<bool> passes_over(const Ranked& r, const SyncContext& ctx) const {
    if (owned.contains({r.dev, r.ino})) return true;
    const auto it = let_go.find({r.dev, r.ino});
    if (it == let_go.end()) return false;
    BM_TRY_STATUS(ctx.check_cancel());
    // Read only when it is still the file the walk met: a pipe or a link put
    // in its place is neither waited on nor followed.
    const std::string& path = r.candidate.path.native();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != r.dev || st.st_ino != r.ino)
      return false;
    auto held = sha256_fd_hex(fd.get(), path);
    return held && *held == it->second;
  }
};

Result<WrittenFiles> program_written_files(const SyncContext& ctx) {
  WrittenFiles ids;
  if (!ctx.local_files.written_files) return ids;
  BM_TRY(auto files, ctx.local_files.written_files());
  for (const auto& file : files) {
    BM_TRY_STATUS(ctx.check_cancel());
    struct stat st {};
    if (::lstat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (file.content_sha256)
      ids.let_go.emplace(std::pair{st.st_dev, st.st_ino}, *file.content_sha256);
    else
      ids.owned.emplace(st.st_dev, st.st_ino);
  }
  return ids;
}

// The files a walk passed over as still being written.
struct StillWriting {
  int64_t count = 0;
  int64_t youngest_ms = 0;  // the latest change time among them
};

struct WalkResult {
  std::vector<Ranked> ranked;
  int64_t newest = 0;  // newest arrival time among what passed the watermark, never past the cap
  StillWriting unsettled;
};

// A file passed over as still being written, as the walk saw it.
struct Settling {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t changed_ms = 0;
};

// The walk, sorted, de-duplicated, filtered by the watermark, resumed after
// "at", without the files still being written, the files the program wrote
// and the files recorded from the same path that have not changed since.
Result<WalkResult> walk_sorted(const std::vector<std::string>& folders, const FolderCursor& cursor,
                               const FolderWalkTimes& times, int64_t now, int64_t cap,
                               const SyncContext& ctx) {
  std::vector<Walked> found;
  for (const auto& folder : folders)
    if (!walk_folder(folder, 0, ctx.cancel.get(), found)) return fail(AppError::cancelled());

  std::vector<Ranked> ranked;
  ranked.reserve(found.size());
  std::vector<Settling> settling;
  for (auto& w : found) {
    Ranked r;
    // The change time is when the file got here: a copy that keeps an old
    // modification time (cp -p, rsync -a, unzip) still gets a new one, and a
    // modification time in the future (a camera with a wrong clock) cannot
    // make the file new at every walk. Tests that set modification times
    // use those, as nothing can set a change time.
    r.changed_ms = times.change_time_counts ? w.changed_ms : w.candidate.modified_ms;
    w.candidate.arrived_ms = r.changed_ms;
    if (still_settling(r.changed_ms, now)) {
      settling.push_back(Settling{w.dev, w.ino, r.changed_ms});
      continue;
    }
    const std::string raw = w.candidate.path.string();
    r.text = utf8_replacing_invalid(raw);
    r.key = store::path_order_key(r.text);
    r.raw_key = store::path_order_key(raw);
    r.candidate = std::move(w.candidate);
    r.dev = w.dev;
    r.ino = w.ino;
    ranked.push_back(std::move(r));
  }
  found.clear();
  BM_TRY_STATUS(ctx.check_cancel());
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
  WalkResult out;
  for (const auto& r : ranked) out.newest = std::max(out.newest, r.candidate.arrived_ms);
  out.newest = std::min(out.newest, cap);

  if (cursor.at) {
    const std::string at_key = store::path_order_key(*cursor.at);
    std::erase_if(ranked, [&](const Ranked& r) { return r.key <= at_key; });
  }

  // An export writing into a watched folder would otherwise feed it: its
  // files would come back as notes, and those be exported again.
  BM_TRY(auto written, program_written_files(ctx));
  if (!written.owned.empty() || !written.let_go.empty()) {
    std::vector<Ranked> kept;
    kept.reserve(ranked.size());
    for (auto& r : ranked) {
      BM_TRY(bool ours, written.passes_over(r, ctx));
      if (!ours) kept.push_back(std::move(r));
    }
    ranked = std::move(kept);
  }
  // The files still being written are counted whichever part of the walk
  // they lie in: the sync comes back for all of them. The program's own
  // files are left out, whatever they hold by then.
  for (const auto& f : settling) {
    if (written.owned.contains({f.dev, f.ino}) || written.let_go.contains({f.dev, f.ino})) continue;
    ++out.unsettled.count;
    out.unsettled.youngest_ms = std::max(out.unsettled.youngest_ms, f.changed_ms);
  }

  // A file recorded from this path and not changed since is known without
  // being read again, whatever its dates say.
  if (ctx.local_files.sightings && !ranked.empty()) {
    std::vector<std::string> paths;
    paths.reserve(ranked.size());
    for (const auto& r : ranked) paths.push_back(location_text(r.candidate.path.native()));
    BM_TRY(auto seen, ctx.local_files.sightings(paths));
    size_t i = 0;
    std::erase_if(ranked, [&](const Ranked& r) {
      const auto& at = seen[i++];
      return at && r.changed_ms + kWatermarkMarginMs < *at;
    });
  }
  out.ranked = std::move(ranked);
  return out;
}

}  // namespace

struct LocalFolderAdapter::WalkMemo {
  std::string source_id;
  std::vector<std::string> folders;
  std::string cursor;  // the cursor text handed out with the batch before
  std::chrono::steady_clock::time_point made;
  std::vector<Ranked> ranked;  // the whole walk; what is left starts at pos
  size_t pos = 0;
  int64_t newest = 0;
  StillWriting unsettled;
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
  std::vector<Walked> found;
  walk_folder(folder, depth, nullptr, found);
  for (auto& w : found) out.push_back(std::move(w.candidate));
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
  // were capped) would skip every new file: it comes back to now. Nor may it
  // pass the files left to settle.
  const int64_t now = times_.now();
  const int64_t cap = std::max<int64_t>(now - kFolderSettleMs - kWatermarkMarginMs, 0);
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
  // What is left of the walk is ranked[pos..]; a walk kept for the next
  // call keeps its place rather than moving what remains.
  std::vector<Ranked> ranked;
  size_t pos = 0;
  int64_t newest = 0;
  StillWriting unsettled;
  if (resumes) {
    ranked = std::move(memo->ranked);
    pos = memo->pos;
    newest = memo->newest;
    unsettled = memo->unsettled;
  } else {
    BM_TRY(WalkResult walked, walk_sorted(folders, cursor, times_, now, cap, ctx));
    ranked = std::move(walked.ranked);
    newest = walked.newest;
    unsettled = walked.unsettled;
  }
  memo.reset();
  const size_t n = ranked.size() - pos;

  // One batch, widened past 64 only to finish a run of paths that share
  // their text: "at" could not tell them apart on the next call.
  size_t take = std::min(n, kFolderBatchSize);
  while (take > 0 && take < n && ranked[pos + take].key == ranked[pos + take - 1].key) ++take;

  // Each file is stored with a full sync of its own; side by side those
  // syncs share the disk's flushes, where one after the other every file
  // waits for its own. Items and progress keep the walk's order: a file is
  // counted once every file before it is stored.
  std::vector<std::optional<Intake>> stored(take);
  std::mutex stored_mu;
  size_t ready = 0;  // under stored_mu: stored[0, ready) are all in
  std::atomic<size_t> counted{0};
  // The report writes the job row, under the archive lock, and each write is
  // a commit of its own. One thread writes at a time, the newest count, at
  // most every kFolderReportEvery and always the batch's last; the others go
  // on copying rather than queue behind it: with every copy thread waiting
  // its turn to report, the copies stopped whenever the lock was busy, and a
  // commit for every file was as many commits as the notes themselves took.
  std::mutex report_mu;
  std::atomic<size_t> reported{0};
  std::optional<std::chrono::steady_clock::time_point> last_report;  // under report_mu
  const auto report_newest = [&] {
    while (true) {
      {
        std::unique_lock writer(report_mu, std::try_to_lock);
        if (!writer.owns_lock()) return;  // the writer looks again once it is through
        const size_t due = counted.load();
        const auto now = std::chrono::steady_clock::now();
        if (due != reported.load() && (due == take || !last_report || now - *last_report >= kFolderReportEvery)) {
          ctx.report(SyncProgress{static_cast<int64_t>(due), static_cast<int64_t>(n),
                                  fmt::format("Reading {}", ranked[pos + due - 1].text), "files"});
          reported.store(due);
          last_report = now;
          continue;
        }
      }
      // The batch's last count, made while the writer held on, was left to
      // it: look once more.
      if (counted.load() != take || reported.load() == take) return;
    }
  };
  // A file the archive could not keep stops the batch there: the files
  // after it wait for the next sync rather than fail one by one on a full
  // disk. Copies already under way finish; their media is found again then.
  std::atomic<size_t> first_unkept{take};
  const std::filesystem::path helper = store::locate_helper_program();
  parallel_for(take, kFolderCopyThreads, [&](size_t i) {
    if (ctx.cancelled() || i > first_unkept.load()) return;
    Intake item = take_in_file(ranked[pos + i].candidate, ctx.media_folder, helper);
    if (!item.item && item.snag == IntakeSnag::NotKept) {
      size_t seen = first_unkept.load();
      while (i < seen && !first_unkept.compare_exchange_weak(seen, i)) {
      }
    }
    {
      std::lock_guard lock(stored_mu);
      stored[i] = std::move(item);
      while (ready < take && stored[ready]) ++ready;
      counted.store(ready);
    }
    report_newest();
  });
  BM_TRY_STATUS(ctx.check_cancel());

  SyncBatch batch;
  // The batch ends before the first file that could not be kept, and before
  // the run of paths sharing its text, which "at" cannot split.
  size_t handled = std::min(first_unkept.load(), take);
  if (handled < take) {
    const Ranked& unkept = ranked[pos + handled];
    // The system's own words ("No space left on device"), without the name
    // of the store's temporary file they came with.
    // A full disk stays itself, so the sync says which disk and what to do.
    const AppError& why = stored[handled]->item.error();
    std::string_view said = why.is(ErrorKind::Io) ? std::string_view(why.text()) : std::string_view();
    if (const size_t colon = said.rfind(": "); colon != std::string_view::npos) said.remove_prefix(colon + 2);
    batch.stopped_short = store::archive_disk_full(why)
                              ? why
                              : AppError::msg(fmt::format("“{}” could not be stored: {}", unkept.text,
                                                          said.empty() ? why.message() : std::string(said)));
    while (handled > 0 && ranked[pos + handled].key == ranked[pos + handled - 1].key) --handled;
  }
  int64_t changing = 0;  // files written to while they were copied
  for (size_t i = 0; i < handled; ++i) {
    const Ranked& r = ranked[pos + i];
    if (!stored[i]) return fail(AppError::cancelled());
    Intake& got = *stored[i];
    if (got.item) {
      batch.items.push_back(std::move(*got.item));
    } else if (got.snag == IntakeSnag::StillChanging) {
      ++changing;
      logger()->info("a file is still being written; it comes in once it settles path={}", r.text);
    } else {
      logger()->warn("skipping a file path={} error={}", r.text, got.item.error().message());
    }
    cursor.at = r.text;
    if (cursor.pending_through_ms == 0) cursor.pending_through_ms = newest;
  }

  batch.total = static_cast<int64_t>(n);
  if (batch.stopped_short) {
    // The walk is not through: the next sync resumes at the file that could
    // not be kept. What is left of this walk is not kept for it, nor are the
    // copies made of the files after that one, on a disk that is full.
    std::vector<RemoteItem> dropped;
    for (size_t i = handled; i < take; ++i)
      if (stored[i] && stored[i]->item) dropped.push_back(std::move(*stored[i]->item));
    take_back_unused_media(ctx.media_folder, placed_media(dropped));
    batch.next_cursor = write_folder_cursor(cursor);
    return batch;
  }
  batch.more = take < n;
  // Files still being written: those the walk passed over (told once, with
  // the walk's last batch) and those that changed while copied. Their times
  // stay above the watermark, so the walk the sync makes once they have
  // settled lists them.
  batch.unsettled = changing + (batch.more ? 0 : unsettled.count);
  if (batch.unsettled > 0) {
    const int64_t at = times_.now();
    int64_t settled_at = changing > 0 ? at + kFolderSettleMs : 0;
    if (!batch.more && unsettled.count > 0)
      settled_at = std::max(settled_at, unsettled.youngest_ms + kFolderSettleMs);
    batch.look_again_in = std::chrono::milliseconds(std::max<int64_t>(settled_at - at, 0) + kFolderSettleSlackMs);
  }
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
    rest->ranked = std::move(ranked);
    rest->pos = pos + take;
    rest->newest = newest;
    rest->unsettled = unsettled;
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
