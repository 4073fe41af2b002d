// The embed job, batch by batch. Locks: the embedder change lock from reading
// the slot through the prepare transaction (so meta and the selection match
// the embedder installed at that moment), then the archive lock per step; no
// lock is held while the model computes or a request is on its way.
#include "search/embed_job.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/log.h"
#include "jobs/queue.h"
#include "search/chunk_counts.h"
#include "search/embedder_install.h"
#include "search/own_server_embedder.h"
#include "search/vector_store.h"
#include "store/documents.h"
#include "store/lock_windows.h"
#include "store/settings_kv.h"

namespace bm::search {

namespace {

std::shared_ptr<spdlog::logger> logger() { return bm::log::get("brindlemoor.search"); }

// A chunk lacks a vector when either store has no row for it. The vector
// index answers "is chunk X stored" through its own rowid table by key; the
// virtual table itself answers a NOT IN by reading every stored vector, and a
// look-up per chunk by a query of its own, each far slower.
// The chunk read is `p`, so that the exclusion rule's own `c` is free.
constexpr const char* kPendingCondition =
    "(NOT EXISTS (SELECT 1 FROM chunk_vec_blob b WHERE b.chunk_id = p.id)\n"
    "                 OR NOT EXISTS (SELECT 1 FROM vec_chunks_rowids v WHERE v.rowid = p.id))";

// ?1 and ?2 the exclusion lists. The rule is asked of each pending chunk by
// its id, after the pending test: a window's whole rule, worked out first,
// cost a look-up of every chunk's note (30-40 ms for 2,048 chunks) where a
// batch wanted 32 of them.
std::string eligibility_filter(const std::optional<VectorExclusions>& exclusions) {
  if (!exclusions) return "";
  return fmt::format(" AND NOT EXISTS ({} AND c.id = p.id)", excluded_chunks_sql());
}

void bind_scan(store::Statement& st, const std::optional<VectorExclusions>& exclusions, ChunkWindow window) {
  if (exclusions) {
    st.bind(1, exclusion_list(exclusions->allowed_source_ids));
    st.bind(2, exclusion_list(exclusions->disallowed_folder_prefixes));
  }
  st.bind(3, window.after);
  st.bind(4, window.upto);
}

// Every chunk in windows, each under its own hold of the lock; `step`
// answers false to stop.
template <typename Step>
Status scan_chunk_windows(store::ArchiveDb& archive, Step step) {
  int64_t after = ChunkWindow{}.after;
  return store::run_in_lock_windows(archive, [&](store::Connection& conn) -> Result<bool> {
    BM_TRY(auto window, next_chunk_window(conn, after));
    if (!window) return false;
    after = window->upto;
    return step(conn, *window);
  });
}

struct Identity {
  std::string model_id;
  std::string fingerprint;
  size_t dims = 0;
};

Identity identity_of(const Embedder& e) { return {e.model_id(), e.fingerprint(), e.dims()}; }

// What the before-send step needs: the batch, the job's ledger set, where to write.
struct ReleaseContext {
  const std::vector<PendingChunk>* chunks;
  std::set<std::string>* ledger;
  store::ArchiveDb* archive;
  std::string vendor;
  std::string model;
  const jobs::Clock* clock;
};

// One ledger entry per document of inputs [from, to) not yet entered by this
// job, committed before the request that carries its text.
Status record_embed_release(ReleaseContext& ctx, size_t from, size_t to) {
  std::vector<std::string> docs;
  for (size_t i = from; i < to; ++i) {
    const auto& doc = (*ctx.chunks)[i].doc_id;
    if (ctx.ledger->contains(doc) || std::find(docs.begin(), docs.end(), doc) != docs.end()) continue;
    docs.push_back(doc);
  }
  if (docs.empty()) return {};
  auto lock = ctx.archive->lock();
  BM_TRY(auto tx, lock->begin());
  for (const auto& doc : docs) {
    store::ProcessedBy entry{ctx.vendor, "text", "embed", ctx.clock->now_ms(), ctx.model, std::nullopt, std::nullopt};
    BM_TRY_STATUS(store::append_processed_by(*lock, doc, entry));
  }
  BM_TRY_STATUS(tx.commit());
  for (auto& d : docs) ctx.ledger->insert(std::move(d));
  return {};
}

std::string embedding_input(const PendingChunk& c) {
  return c.header.empty() ? c.text : c.header + "\n" + c.text;
}

// The chunks waiting for a vector, from the counts the archive keeps per
// source: the same number as a count of every chunk (the two stores are
// written and deleted together, so a blob stands for both), read past the
// writer. Counting the chunks themselves read every one of them in windows,
// at each check and each stall test, over and over during an import.
Result<int64_t> waiting_chunks(store::ArchiveDb& archive, const std::optional<VectorExclusions>& exclusions) {
  auto lock = archive.read();
  return kept_pending_chunks(*lock, exclusions);
}

}  // namespace

Result<std::vector<PendingChunk>> unembedded_chunk_filter(store::Connection& conn,
                                                          const std::optional<VectorExclusions>& exclusions,
                                                          int64_t limit, ChunkWindow window) {
  std::string sql = fmt::format(
      "SELECT p.id, p.doc_id, p.text, p.header\n           FROM chunks p\n          WHERE p.id > ?3 AND p.id <= ?4 "
      "AND {}{}\n          ORDER BY p.id\n          LIMIT ?5",
      kPendingCondition, eligibility_filter(exclusions));
  BM_TRY(auto st, conn.cached(sql));
  bind_scan(st, exclusions, window);
  st.bind(5, limit);
  std::vector<PendingChunk> out;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    out.push_back({st.col_i64(0), st.col_text(1), st.col_text(2), st.col_text(3)});
  }
  return out;
}

Result<int64_t> count_unembedded_chunks(store::Connection& conn, const std::optional<VectorExclusions>& exclusions,
                                        ChunkWindow window) {
  BM_TRY(auto st, conn.cached(fmt::format("SELECT count(*) FROM chunks p\n          WHERE p.id > ?3 AND p.id <= ?4 AND {}{}",
                                          kPendingCondition, eligibility_filter(exclusions))));
  bind_scan(st, exclusions, window);
  BM_TRY(bool row, st.step());
  return row ? st.col_i64(0) : 0;
}

Result<std::optional<ChunkWindow>> next_chunk_window(store::Connection& conn, int64_t after, int64_t size) {
  BM_TRY(auto st, conn.cached("SELECT max(id) FROM (SELECT id FROM chunks WHERE id > ?1 ORDER BY id LIMIT ?2)"));
  st.bind_all(after, size);
  BM_TRY(bool row, st.step());
  if (!row || st.col_is_null(0)) return std::optional<ChunkWindow>{};
  return std::optional<ChunkWindow>{ChunkWindow{after, st.col_i64(0)}};
}

Result<int64_t> count_unembedded_chunks(store::ArchiveDb& archive, const std::optional<VectorExclusions>& exclusions) {
  int64_t total = 0;
  BM_TRY_STATUS(scan_chunk_windows(archive, [&](store::Connection& conn, ChunkWindow w) -> Result<bool> {
    BM_TRY(int64_t n, count_unembedded_chunks(conn, exclusions, w));
    total += n;
    return true;
  }));
  return total;
}

Result<bool> any_unembedded_chunk(store::ArchiveDb& archive, const std::optional<VectorExclusions>& exclusions) {
  bool found = false;
  BM_TRY_STATUS(scan_chunk_windows(archive, [&](store::Connection& conn, ChunkWindow w) -> Result<bool> {
    BM_TRY(auto first, unembedded_chunk_filter(conn, exclusions, 1, w));
    found = !first.empty();
    return !found;
  }));
  return found;
}

std::string embedder_model_name(const Embedder& embedder) { return embedder.model_id(); }

std::string embed_done_label(int64_t n) {
  if (n == 1) return "Meaning search: 1 note passage added.";
  return fmt::format("Meaning search: {} note passages added.", n);
}

namespace {

// Each document's sending switch, looked up once per batch however many of
// its chunks the batch holds.
class ConsentLookup {
 public:
  explicit ConsentLookup(bool cloud) : cloud_(cloud) {}
  Result<bool> allowed(store::Connection& conn, const std::string& doc_id) {
    if (auto it = seen_.find(doc_id); it != seen_.end()) return it->second;
    BM_TRY(bool allowed, document_embed_consent(conn, doc_id, cloud_));
    seen_.emplace(doc_id, allowed);
    return allowed;
  }

 private:
  bool cloud_;
  std::map<std::string, bool, std::less<>> seen_;
};

// Plain log lines of a pass: where it starts, how far it is every few
// seconds, and what it embedded.
class ProgressLog {
 public:
  void pending(int64_t n) { pending_ = n; }
  void step(int64_t done, const std::string& model) {
    if (!pace_) {
      pace_.emplace(kEvery);
      logger()->info("embedding note passages model={} pending={}", model, std::max(done, pending_));
      return;
    }
    if (!pace_->due()) return;
    logger()->info("embedding note passages embedded={} of={}", done, std::max(done, pending_));
  }
  void finished(int64_t done, const std::string& model) const {
    if (done > 0) logger()->info("note passages embedded model={} embedded={}", model, done);
  }

 private:
  static constexpr auto kEvery = std::chrono::seconds(5);
  int64_t pending_ = 0;
  std::optional<bm::log::ProgressPace> pace_;  // made at the pass's first step
};

}  // namespace

Result<EmbedRun> run_embed_job(const std::string& job_id, store::ArchiveDb& archive, const jobs::WorkerStop& stop,
                              const EmbedJobServices& services) {
  // Counted once the first batch is chosen, so after any clearing for a new
  // model that the batch waited for: counted before it, the total was what
  // the clearing had reached.
  std::optional<int64_t> start_total;
  int64_t done = 0;
  if (stop.is_set()) return EmbedRun{done};
  EmbedderHandle local;  // the job's own copy of the local model
  std::set<std::string> ledger;
  // The job reads the chunks once, in id order: each batch goes on from
  // where the last one stopped, so a pass costs one read of the chunk table
  // however many batches it takes, and a chunk passed over (refused, or
  // changed under its batch) waits for the next backfill instead of being
  // selected again by every batch.
  int64_t scan_after = ChunkWindow{}.after;
  // Stored vectors looked at so far for ones the server may no longer hold.
  int64_t vectors_after = 0;
  // The log says how far a long pass is (after a new model, every chunk).
  ProgressLog progress;

  while (true) {
    {
      auto lock = archive.lock();
      BM_TRY(auto state, jobs::read_job_state(*lock, job_id));
      if (state == jobs::JobState::Cancelled) return fail(AppError::cancelled());
    }

    std::unique_lock change(embedder_change_lock());
    EmbedderHandle embedder = installed_embedder();
    ActiveEmbedder active = active_embedder();
    if (!embedder) return EmbedRun{done};
    Identity id = identity_of(*embedder);
    const auto* server = std::dynamic_pointer_cast<const OwnServerEmbedder>(embedder).get();

    // The batch is gathered window by window, each window in its own hold
    // and transaction; the change lock stays held throughout, so the meta
    // identity and the selection match the embedder installed now.
    std::optional<VectorExclusions> exclusions;
    std::vector<PendingChunk> batch;
    bool first_window = true;
    while (static_cast<int64_t>(batch.size()) < kEmbedBatch) {
      auto lock = archive.lock();
      BM_TRY(auto tx, lock->begin());
      if (first_window) {
        first_window = false;
        BM_TRY(exclusions, vector_exclusions(*lock, active));
        BM_TRY(bool cleared, sync_embed_model_meta(*lock, id.model_id, id.fingerprint, id.dims));
        if (cleared) scan_after = ChunkWindow{}.after;  // every chunk is pending again
        if (exclusions) {
          // One window of the stored vectors per batch: vectors of chunks the
          // server may no longer hold go as the job moves on, and the sweep
          // takes the rest within the minute.
          BM_TRY(auto swept, drop_ineligible_window(*lock, *exclusions, vectors_after, kBatchSweepWindow));
          vectors_after = swept.last.value_or(0);
        }
      }
      BM_TRY(auto window, next_chunk_window(*lock, scan_after));
      if (!window) {
        BM_TRY_STATUS(tx.commit());
        break;
      }
      int64_t wanted = kEmbedBatch - static_cast<int64_t>(batch.size());
      BM_TRY(auto found, unembedded_chunk_filter(*lock, exclusions, wanted, *window));
      BM_TRY_STATUS(tx.commit());
      scan_after = static_cast<int64_t>(found.size()) == wanted ? found.back().id : window->upto;
      for (auto& c : found) batch.push_back(std::move(c));
    }
    change.unlock();
    if (batch.empty()) {
      // The pass is over: what the server may no longer hold goes now, in
      // the sweep's windows, rather than at the worker's next sweep.
      if (exclusions) BM_TRY_STATUS(sweep_ineligible_vectors(archive, active));
      progress.finished(done, id.model_id);
      return EmbedRun{done};
    }
    if (!start_total) {
      // A failed count only leaves the label's total at what is done.
      auto n = waiting_chunks(archive, exclusions);
      start_total = n ? *n : 0;
      progress.pending(*start_total);
    }

    std::optional<ConsentLookup> consent;
    if (server) {
      consent.emplace(server->is_cloud());
      auto lock = archive.lock();
      std::vector<PendingChunk> kept;
      for (auto& c : batch) {
        BM_TRY(bool allowed, consent->allowed(*lock, c.doc_id));
        if (allowed) kept.push_back(std::move(c));
      }
      batch = std::move(kept);
      if (batch.empty()) {
        if (stop.is_set()) return EmbedRun{done};
        continue;  // the scan goes on past them
      }
    }

    std::vector<std::string> inputs;
    inputs.reserve(batch.size());
    for (const auto& c : batch) inputs.push_back(embedding_input(c));

    Vectors vectors;
    if (server) {
      ReleaseContext ctx{&batch, &ledger, &archive, "server:" + server->address().base_url, id.model_id,
                         services.clock};
      auto embedded = own_server_embed_batch(
          *server, inputs, server->endpoint().embed_passage_prefix,
          [&](size_t from, size_t to) { return record_embed_release(ctx, from, to); },
          [&stop] { return stop.is_set(); });
      // The workers' stop ends a request under way as it ends the job
      // between batches: what is stored stays, the rest waits for the next run.
      if (!embedded && stop.is_set()) return EmbedRun{done};
      BM_TRY(vectors, std::move(embedded));
    } else {
      if (!local || local->fingerprint() != id.fingerprint) {
        if (!services.load_local) return fail(AppError::msg("the local embedding model cannot be loaded here"));
        BM_TRY(local, services.load_local(id.model_id));
      }
      BM_TRY(vectors, local->embed_passages(inputs));
    }

    if (vectors.size() != batch.size()) return fail(AppError::msg("embedding batch size differs from chunk batch size"));
    // The first chunk whose text changed under the batch: the scan goes back
    // to it, so a later batch embeds the new text.
    std::optional<int64_t> rewritten;
    // Asked again: the switch may have gone off while the batch was away.
    std::optional<ConsentLookup> still;
    if (server) still.emplace(server->is_cloud());
    // Written a few chunks per hold and transaction: a row of the vector
    // index costs up to a millisecond to insert on a busy machine, and a
    // whole batch in one hold kept every command waiting. Each part checks
    // meta again, so nothing is stored for an embedder that lost its place.
    size_t written = 0;
    bool superseded = false;
    while (written < batch.size()) {
      size_t upto = std::min(batch.size(), written + kEmbedWritePart);
      auto lock = archive.lock();
      BM_TRY(auto tx, lock->begin());
      Identity again = identity_of(*embedder);
      BM_TRY(auto meta_model, store::meta_get(*lock, "embed_model"));
      BM_TRY(auto meta_fp, store::meta_get(*lock, "embed_model_fingerprint"));
      if (meta_model != again.model_id || meta_fp != again.fingerprint) {
        superseded = true;
        break;
      }
      for (size_t i = written; i < upto; ++i) {
        const auto& c = batch[i];
        if (still) {
          BM_TRY(bool allowed, still->allowed(*lock, c.doc_id));
          if (!allowed) continue;
        }
        BM_TRY(bool same, chunk_unchanged(*lock, c.id, c.text, c.header));
        if (!same) {
          if (!rewritten) rewritten = c.id;
          continue;
        }
        BM_TRY_STATUS(store_chunk_vector(*lock, c.id, vectors[i], again.dims));
      }
      BM_TRY_STATUS(tx.commit());
      written = upto;
    }
    // Another embedder took over under this batch: the next backfill is its.
    if (superseded) return EmbedRun{done + static_cast<int64_t>(written), true};
    if (rewritten) scan_after = std::min(scan_after, *rewritten - 1);

    done += static_cast<int64_t>(batch.size());
    {
      auto lock = archive.lock();
      (void)jobs::update_job_progress(
          *lock, job_id, done, std::nullopt,
          fmt::format("Building meaning search: {} of {} note passages", done, std::max(done, start_total.value_or(0))));
    }
    progress.step(done, id.model_id);
    if (stop.is_set()) return EmbedRun{done};
  }
}

Result<std::string> EmbedWorker::stall_signature(store::ArchiveDb& archive) {
  std::optional<VectorExclusions> exclusions;
  std::optional<std::string> model, fp;
  {
    auto lock = archive.lock();
    BM_TRY(exclusions, vector_exclusions(*lock));
    BM_TRY(model, store::meta_get(*lock, "embed_model"));
    BM_TRY(fp, store::meta_get(*lock, "embed_model_fingerprint"));
  }
  BM_TRY(int64_t pending, waiting_chunks(archive, exclusions));
  std::string ex = exclusions ? exclusion_list(exclusions->allowed_source_ids) + "|" +
                                    exclusion_list(exclusions->disallowed_folder_prefixes)
                              : "-";
  return fmt::format("{}\n{}\n{}\n{}", pending, model.value_or(""), fp.value_or(""), ex);
}

Status EmbedWorker::backfill_check(const jobs::WorkerEnv& env) {
  // Whether a backfill may be queued is decided under one hold; how many
  // chunks wait for a vector is read from the kept counts outside it, and the
  // queueing hold asks again that no backfill was queued meanwhile.
  std::optional<VectorExclusions> exclusions;
  std::pair<int64_t, EmbedderHandle> now_at;
  {
    auto lock = env.db->lock();
    BM_TRY(auto pending, jobs::find_pending_job(*lock, jobs::JobKind::Embed, kBackfillPayload));
    if (pending) return {};
    {
      // The latest embed job that ended says whether a failure or a
      // cancellation still stands: a retry that ended done after a failure
      // lifts it, and the failed row stays listed beside it.
      BM_TRY(auto st, lock->cached("SELECT * FROM jobs\n          WHERE kind = 'embed' AND state IN ('done','failed','cancelled')\n"
                                   "          ORDER BY created_at DESC, rowid DESC LIMIT 1"));
      BM_TRY(bool row, st.step());
      if (row) {
        BM_TRY(auto job, jobs::job_from_row(st));
        st.reset();
        if (job.state != jobs::JobState::Done) {
          BM_TRY(auto payload, jobs::read_job_payload(*lock, job.id));
          if (!backfill_retry_due(job, payload)) return {};
          // The failure being retried stays listed; the ones before it, each
          // retried already, go, so however long the server stays down at
          // most two failed rows are left.
          BM_TRY(auto del, lock->cached("DELETE FROM jobs WHERE kind = 'embed' AND state = 'failed'\n"
                                        "          AND payload = ?2 AND id <> ?1"));
          del.bind_all(job.id, kBackfillPayload);
          BM_TRY_STATUS(del.run());
        }
      }
    }
    now_at = {lock->archive_changes(), installed_embedder()};
    if (!now_at.second) return {};
    {
      std::lock_guard g(mu_);
      if (quiet_at_ == now_at) return {};  // nothing written since nothing was pending
    }
    BM_TRY(exclusions, vector_exclusions(*lock));
  }
  BM_TRY(int64_t total, waiting_chunks(*env.db, exclusions));
  if (total == 0) {
    std::lock_guard g(mu_);
    quiet_at_ = now_at;
    return {};
  }
  bool stalled = false;
  {
    std::lock_guard g(mu_);
    quiet_at_.reset();
    stalled = stalled_at_.has_value();
  }
  if (stalled) {
    BM_TRY(auto now, stall_signature(*env.db));
    std::lock_guard g(mu_);
    if (stalled_at_ && now == *stalled_at_) return {};
    stalled_at_.reset();
  }
  EmbedderHandle embedder = installed_embedder();
  if (!embedder) return {};
  auto lock = env.db->lock();
  BM_TRY(auto pending, jobs::find_pending_job(*lock, jobs::JobKind::Embed, kBackfillPayload));
  if (pending) return {};
  jobs::NewJob job;
  job.kind = jobs::JobKind::Embed;
  job.label = fmt::format("Building meaning search with {}", embedder_model_name(*embedder));
  job.total = total;
  job.unit = "passages";
  job.priority = 20;
  job.payload = kBackfillPayload;
  BM_TRY(auto id, jobs::enqueue_job(*lock, job, *env.clock));
  (void)id;
  return {};
}

bool EmbedWorker::backfill_retry_due(const jobs::Job& job, const std::optional<std::string>& payload) {
  // A backfill that failed while the user's server embeds (the server was
  // down, say) is tried again after a pause that doubles each time, so
  // meaning search comes back by itself with the server. A cancellation, or
  // any other failure, waits for the user to dismiss the row.
  if (job.state != jobs::JobState::Failed || payload != std::optional<std::string>(kBackfillPayload) ||
      !std::holds_alternative<ActiveOwnServer>(active_embedder()))
    return false;
  std::lock_guard g(mu_);
  auto now = now_();
  if (retry_for_ != job.id) {
    retry_for_ = job.id;
    retry_at_ = now + retry_pause_;
    return false;
  }
  if (now < retry_at_) return false;
  retry_pause_ = std::min(retry_pause_ * 2, kBackfillRetryPauseMax);
  return true;
}

bool EmbedWorker::before_claim(const jobs::WorkerEnv& env) {
  bool sweep = false;
  {
    std::lock_guard g(mu_);
    auto now = now_();
    if (!last_sweep_ || now - *last_sweep_ >= kVectorSweepEvery) {
      last_sweep_ = now;
      ++sweeps_;
      sweep = true;
    }
  }
  if (sweep) vector_sweep(*env.db, &sweep_memo_);
  if (auto checked = backfill_check(env); !checked) {
    logger()->error("embed worker could not queue error={}", checked.error().message());
    return false;
  }
  return true;
}

Result<jobs::JobOutcome> EmbedWorker::run(const jobs::Job& job, const jobs::WorkerEnv& env) {
  EmbedJobServices services = services_;
  services.clock = env.clock;
  auto run = run_embed_job(job.id, *env.db, *env.stop, services);
  if (!run) {
    // Search says why its meaning arm is off while the backfill cannot run.
    if (!run.error().is(ErrorKind::Cancelled) && std::holds_alternative<ActiveOwnServer>(active_embedder())) {
      record_vector_arm_error(run.error());
      // The pause before a retry counts from the failure.
      std::lock_guard g(mu_);
      retry_for_ = job.id;
      retry_at_ = now_() + retry_pause_;
    }
    return fail(run.error());
  }
  EmbedRun ran = *run;
  int64_t n = ran.embedded;
  // A job that stored nothing is not queued again until the archive moves;
  // one cut short by a new embedder is, since the new one makes progress.
  std::optional<std::string> stalled;
  if (n == 0 && !ran.superseded) {
    if (auto sig = stall_signature(*env.db)) stalled = *sig;
  }
  {
    std::lock_guard g(mu_);
    stalled_at_ = std::move(stalled);
    retry_pause_ = kBackfillRetryPauseFirst;
  }
  if (n > 0) clear_vector_arm_error();
  jobs::JobOutcome outcome;
  outcome.final_progress = jobs::JobOutcome::FinalProgress{n, embed_done_label(n)};
  return outcome;
}

}  // namespace bm::search
