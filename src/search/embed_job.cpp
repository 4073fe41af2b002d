// The embed job, batch by batch. Locks: the embedder change lock from reading
// the slot through the prepare transaction (so meta and the selection match
// the embedder installed at that moment), then the archive lock per step; no
// lock is held while the model computes or a request is on its way.
#include "search/embed_job.h"

#include <set>

#include <fmt/format.h>

#include "core/log.h"
#include "jobs/queue.h"
#include "search/embedder_install.h"
#include "search/own_server_embedder.h"
#include "search/vector_store.h"
#include "store/documents.h"
#include "store/settings_kv.h"

namespace bm::search {

namespace {

std::shared_ptr<spdlog::logger> logger() { return bm::log::get("brindlemoor.search"); }

constexpr const char* kPendingCondition =
    "(c.id NOT IN (SELECT chunk_id FROM vec_chunks)\n"
    "                 OR c.id NOT IN (SELECT chunk_id FROM chunk_vec_blob))";

std::string eligibility_filter(const std::optional<VectorExclusions>& exclusions) {
  if (!exclusions) return "";
  return fmt::format(" AND c.id NOT IN ({})", excluded_chunks_sql());
}

void bind_exclusions(store::Statement& st, const VectorExclusions& e) {
  st.bind(1, exclusion_list(e.allowed_source_ids));
  st.bind(2, exclusion_list(e.disallowed_folder_prefixes));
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

}  // namespace

Result<std::vector<PendingChunk>> unembedded_chunk_filter(store::Connection& conn,
                                                          const std::optional<VectorExclusions>& exclusions,
                                                          int64_t limit) {
  std::string sql = fmt::format(
      "SELECT c.id, c.doc_id, c.text, c.header\n           FROM chunks c\n          WHERE {}{}\n          ORDER BY "
      "c.id\n          LIMIT {}",
      kPendingCondition, eligibility_filter(exclusions), exclusions ? "?3" : "?1");
  BM_TRY(auto st, conn.cached(sql));
  if (exclusions) bind_exclusions(st, *exclusions);
  st.bind(exclusions ? 3 : 1, limit);
  std::vector<PendingChunk> out;
  while (true) {
    BM_TRY(bool row, st.step());
    if (!row) break;
    out.push_back({st.col_i64(0), st.col_text(1), st.col_text(2), st.col_text(3)});
  }
  return out;
}

Result<int64_t> count_unembedded_chunks(store::Connection& conn, const std::optional<VectorExclusions>& exclusions) {
  BM_TRY(auto st, conn.cached(fmt::format("SELECT count(*) FROM chunks c\n          WHERE {}{}", kPendingCondition,
                                          eligibility_filter(exclusions))));
  if (exclusions) bind_exclusions(st, *exclusions);
  BM_TRY(bool row, st.step());
  return row ? st.col_i64(0) : 0;
}

std::string embedder_model_name(const Embedder& embedder) { return embedder.model_id(); }

std::string embed_done_label(int64_t n) {
  if (n == 1) return "Meaning search: 1 note passage added.";
  return fmt::format("Meaning search: {} note passages added.", n);
}

Result<EmbedRun> run_embed_job(const std::string& job_id, store::ArchiveDb& archive, const jobs::WorkerStop& stop,
                              const EmbedJobServices& services) {
  int64_t start_total = 0;
  {
    auto lock = archive.lock();
    auto exclusions = vector_exclusions(*lock);
    if (exclusions) {
      auto n = count_unembedded_chunks(*lock, *exclusions);
      if (n) start_total = *n;
    }
  }
  int64_t done = 0;
  if (stop.is_set()) return EmbedRun{done};
  EmbedderHandle local;  // the job's own copy of the local model
  std::set<std::string> ledger;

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

    std::optional<VectorExclusions> exclusions;
    std::vector<PendingChunk> batch;
    {
      auto lock = archive.lock();
      BM_TRY(auto tx, lock->begin());
      BM_TRY(exclusions, vector_exclusions(*lock, active));
      BM_TRY(bool cleared, sync_embed_model_meta(*lock, id.model_id, id.fingerprint, id.dims));
      (void)cleared;
      if (exclusions) {
        for (const char* table : {"vec_chunks", "chunk_vec_blob"}) {
          BM_TRY(auto st, lock->cached(fmt::format("DELETE FROM {} WHERE chunk_id IN ({})", table, excluded_chunks_sql())));
          bind_exclusions(st, *exclusions);
          BM_TRY_STATUS(st.run());
        }
      }
      BM_TRY(batch, unembedded_chunk_filter(*lock, exclusions, kEmbedBatch));
      BM_TRY_STATUS(tx.commit());
    }
    change.unlock();
    if (batch.empty()) return EmbedRun{done};

    if (server) {
      auto lock = archive.lock();
      std::vector<PendingChunk> kept;
      for (auto& c : batch) {
        BM_TRY(bool allowed, document_embed_consent(*lock, c.doc_id, server->is_cloud()));
        if (allowed) kept.push_back(std::move(c));
      }
      batch = std::move(kept);
      if (batch.empty()) return EmbedRun{done};
    }

    std::vector<std::string> inputs;
    inputs.reserve(batch.size());
    for (const auto& c : batch) inputs.push_back(embedding_input(c));

    Vectors vectors;
    if (server) {
      ReleaseContext ctx{&batch, &ledger, &archive, "server:" + server->address().base_url, id.model_id,
                         services.clock};
      BM_TRY(vectors, own_server_embed_batch(*server, inputs, server->endpoint().embed_passage_prefix,
                                             [&](size_t from, size_t to) { return record_embed_release(ctx, from, to); }));
    } else {
      if (!local || local->fingerprint() != id.fingerprint) {
        if (!services.load_local) return fail(AppError::msg("the local embedding model cannot be loaded here"));
        BM_TRY(local, services.load_local(id.model_id));
      }
      BM_TRY(vectors, local->embed_passages(inputs));
    }

    bool stored_batch = false;
    {
      auto lock = archive.lock();
      BM_TRY(auto tx, lock->begin());
      Identity again = identity_of(*embedder);
      if (vectors.size() != batch.size())
        return fail(AppError::msg("embedding batch size differs from chunk batch size"));
      BM_TRY(auto meta_model, store::meta_get(*lock, "embed_model"));
      BM_TRY(auto meta_fp, store::meta_get(*lock, "embed_model_fingerprint"));
      if (meta_model == again.model_id && meta_fp == again.fingerprint) {
        stored_batch = true;
        for (size_t i = 0; i < batch.size(); ++i) {
          const auto& c = batch[i];
          if (server) {
            BM_TRY(bool allowed, document_embed_consent(*lock, c.doc_id, server->is_cloud()));
            if (!allowed) continue;
          }
          BM_TRY(bool same, chunk_unchanged(*lock, c.id, c.text, c.header));
          if (!same) continue;
          BM_TRY_STATUS(store_chunk_vector(*lock, c.id, vectors[i], again.dims));
        }
      }
      BM_TRY_STATUS(tx.commit());
    }
    // Another embedder took over under this batch: the next backfill is its.
    if (!stored_batch) return EmbedRun{done, true};

    done += static_cast<int64_t>(batch.size());
    {
      auto lock = archive.lock();
      (void)jobs::update_job_progress(
          *lock, job_id, done, std::nullopt,
          fmt::format("Building meaning search: {} of {} note passages", done, std::max(done, start_total)));
    }
    if (stop.is_set()) return EmbedRun{done};
  }
}

Result<std::string> EmbedWorker::stall_signature(store::Connection& conn) {
  BM_TRY(auto exclusions, vector_exclusions(conn));
  BM_TRY(int64_t pending, count_unembedded_chunks(conn, exclusions));
  BM_TRY(auto model, store::meta_get(conn, "embed_model"));
  BM_TRY(auto fp, store::meta_get(conn, "embed_model_fingerprint"));
  std::string ex = exclusions ? exclusion_list(exclusions->allowed_source_ids) + "|" +
                                    exclusion_list(exclusions->disallowed_folder_prefixes)
                              : "-";
  return fmt::format("{}\n{}\n{}\n{}", pending, model.value_or(""), fp.value_or(""), ex);
}

Status EmbedWorker::backfill_check(const jobs::WorkerEnv& env) {
  auto lock = env.db->lock();
  BM_TRY(auto pending, jobs::find_pending_job(*lock, jobs::JobKind::Embed, kBackfillPayload));
  if (pending) return {};
  {
    BM_TRY(auto st, lock->cached("SELECT * FROM jobs\n          WHERE kind = 'embed' AND state IN ('failed','cancelled')\n"
                                 "          ORDER BY created_at DESC LIMIT 1"));
    BM_TRY(bool row, st.step());
    if (row) {
      BM_TRY(auto job, jobs::job_from_row(st));
      st.reset();
      BM_TRY(auto payload, jobs::read_job_payload(*lock, job.id));
      if (!backfill_retry_due(job, payload)) return {};
      // The retry takes the failed row's place rather than piling up rows.
      BM_TRY(auto del, lock->cached("DELETE FROM jobs WHERE id = ?1 AND state = 'failed'"));
      del.bind(1, job.id);
      BM_TRY_STATUS(del.run());
    }
  }
  EmbedderHandle embedder = installed_embedder();
  if (!embedder) return {};
  BM_TRY(auto exclusions, vector_exclusions(*lock));
  BM_TRY(auto first, unembedded_chunk_filter(*lock, exclusions, 1));
  if (first.empty()) return {};
  {
    std::lock_guard g(mu_);
    if (stalled_at_) {
      BM_TRY(auto now, stall_signature(*lock));
      if (now == *stalled_at_) return {};
      stalled_at_.reset();
    }
  }
  BM_TRY(int64_t total, count_unembedded_chunks(*lock, exclusions));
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
  if (sweep) vector_sweep(*env.db);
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
    auto lock = env.db->lock();
    if (auto sig = stall_signature(*lock)) stalled = *sig;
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
