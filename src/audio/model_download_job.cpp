// Queueing, running and reporting model downloads.
#include "audio/model_download_job.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "audio/model_files.h"
#include "core/log.h"
#include "jobs/cancel_watch.h"
#include "jobs/job_helpers.h"
#include "jobs/queue.h"
#include "store/data_dir.h"

namespace bm::audio {

namespace {

// Carries a model download from request to closed job row. Queueing finds or creates one pending
// row per model and puts the caller's channel on a process-wide list keyed by job id. A worker
// later claims the row, splits its payload back into catalogue and model id, and runs the matching
// download. A reporter passes byte counts to the row and the channels, and raises a cancel flag
// polled by the transfer once the row is no longer running. The archive lock is not held during a
// transfer, and the row is closed before the final event goes out.
std::shared_ptr<spdlog::logger> logger() { return log::get("brindlemoor.audio"); }

// Throttles report() alone; set_label() goes out at once. After an event at 0 ms, a count at 100
// ms is only stored and one at 260 ms is sent.
constexpr auto kEmitEvery = std::chrono::milliseconds(250);

// Job id -> the channels that asked for its progress.
class DownloadSubscribers {
 public:
  // queue_model_download calls this with the archive lock held, so the lock order is archive
  // first, then mu_. Taking the archive lock under mu_ could deadlock.
  void add(const std::string& job_id, DownloadChannel channel) {
    std::lock_guard lock(mu_);
    channels_[job_id].push_back(std::move(channel));
  }
  void send(const std::string& job_id, const Json& message) {
    // Copied under the lock and called after it, so a slow channel does not block add(), and a
    // channel that queues another download does not deadlock on mu_.
    std::vector<DownloadChannel> targets;
    {
      std::lock_guard lock(mu_);
      auto it = channels_.find(job_id);
      if (it == channels_.end()) return;
      targets = it->second;
    }
    for (const auto& ch : targets) ch(message);
  }
  void finish(const std::string& job_id, const Json& message) {
    std::vector<DownloadChannel> targets;
    {
      std::lock_guard lock(mu_);
      auto it = channels_.find(job_id);
      if (it == channels_.end()) return;
      // Moving the list out and erasing the entry makes this the job's last event for these
      // channels: a later send() finds nothing.
      targets = std::move(it->second);
      channels_.erase(it);
    }
    for (const auto& ch : targets) ch(message);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<DownloadChannel>> channels_;
};

DownloadSubscribers& subscribers() {
  // One list for the whole process, built on first use: the thread that queues and the worker that
  // runs the job must reach the same one.
  static DownloadSubscribers s;
  return s;
}

// The text that identifies a model on its job row. Queueing and listing look up a pending row by
// this exact string, and run_model_download splits it at the first colon, so the id may hold
// colons but the kind text must not.
std::string payload_of(ModelKind kind, std::string_view id) {
  return fmt::format("{}:{}", model_kind_text(kind), id);
}

// Builds both the running and the closing events, so channels see one shape. The reporter passes
// the fixed state "running" and no error; run_model_download passes the closed state's text, with
// an error only for a failed job.
Json progress_message(const std::string& job_id, ModelKind kind, const std::string& model_id, std::string_view state,
                      uint64_t done, uint64_t total, const std::string& label,
                      const std::optional<std::string>& error) {
  Json m = Json::object();
  m["jobId"] = job_id;
  m["kind"] = model_kind_text(kind);
  m["modelId"] = model_id;
  m["state"] = state;
  m["doneBytes"] = done;
  m["totalBytes"] = total;
  m["label"] = label;
  m["error"] = json_opt(error);
  return m;
}

// The job's progress: written to the row and the channels at most every
// 250 ms, and the place where a cancel made in the queue is noticed.
class DownloadReporter {
 public:
  DownloadReporter(store::ArchiveDb& archive, std::string job_id, std::string model_id, ModelKind kind,
                   uint64_t total)
      : archive_(archive), job_id_(std::move(job_id)), model_id_(std::move(model_id)), kind_(kind), total_(total) {}

  void report(uint64_t done) {
    std::unique_lock lock(mu_);
    // Stored before the time check, so a count held back here is still the one a following
    // set_label() sends. It is a running total rather than an increment, so skipped calls lose
    // nothing.
    done_ = done;
    auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < kEmitEvery) {
      pending_ = true;
      return;
    }
    emit_locked(lock);
  }
  void set_label(std::string label) {
    std::unique_lock lock(mu_);
    // Stays for the rest of the job: later byte reports carry this text instead of the "x of y
    // downloaded" line.
    fixed_label_ = std::move(label);
    emit_locked(lock);
  }
  const std::atomic<bool>& cancel() const { return *cancel_; }
  // Shares ownership, so a holder may outlive the reporter; the plain reference from cancel() does
  // not allow that.
  const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_; }

 private:
  // Expects the lock held and returns with it held, but lets go of it in between. What it needs
  // from the changing members is copied first, since another thread may report meanwhile.
  void emit_locked(std::unique_lock<std::mutex>& lock) {
    // Set before the unlock, so a report() arriving during the write is throttled rather than sent
    // alongside it.
    last_ = std::chrono::steady_clock::now();
    pending_ = false;
    uint64_t done = done_;
    std::string label =
        fixed_label_ ? *fixed_label_ : fmt::format("{} of {} downloaded", human_bytes(done), human_bytes(total_));
    // The wait for the archive lock can be long; keeping mu_ through it would hold up other
    // reports.
    lock.unlock();
    {
      auto db = archive_.lock();
      auto written = jobs::update_job_progress(*db, job_id_, static_cast<int64_t>(done),
                                               static_cast<int64_t>(total_), label);
      // The queue is read only when the write went through. A failure of either is logged and the
      // transfer goes on, without a cancel check this time.
      auto queue = written ? jobs::select_queue_jobs(*db) : Result<std::vector<jobs::Job>>(fail(written.error()));
      if (!queue) {
        logger()->warn("could not record download progress job={} error={}", job_id_, queue.error().message());
      } else {
        bool running = false;
        for (const auto& j : *queue)
          if (j.id == job_id_ && j.state == jobs::JobState::Running) running = true;
        // Raised when the row is absent from the list or in a state other than Running. This class
        // never lowers the flag again.
        if (!running) cancel_->store(true);
      }
    }
    // Sent after the archive lock is dropped, so a channel may itself use the archive.
    subscribers().send(job_id_, progress_message(job_id_, kind_, model_id_, "running", done, total_, label, {}));
    lock.lock();
  }

  store::ArchiveDb& archive_;
  std::string job_id_, model_id_;
  ModelKind kind_;
  uint64_t total_;
  std::mutex mu_;
  uint64_t done_ = 0;
  std::optional<std::string> fixed_label_;
  // Empty until the first emission, which is why the first report() goes out without waiting.
  std::optional<std::chrono::steady_clock::time_point> last_;
  bool pending_ = false;
  // Also set by the job's CancelWatch while the transfer waits on a silent host.
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
};

Status download_whisper(const ModelDownloadServices& services, const std::filesystem::path& models,
                        std::string_view id, DownloadReporter& reporter) {
  BM_TRY(auto spec, whisper_model_spec(services.sources, id));
  BM_TRY_STATUS(check_whisper_pins(services.sources, spec));
  // Files already complete count from the start; the rest by this run's bytes.
  uint64_t complete = 0;
  std::map<std::string, uint64_t> this_run;
  fs::path dir = models / "whisper" / spec.revision;
  // The cast gives both entries one pointer type; a braced list of mixed types would not compile
  // here.
  for (const ModelPin* pin : {static_cast<const ModelPin*>(&spec.model), &services.sources.detector}) {
    std::error_code ec;
    // For a missing file, file_size sets ec, and the test of ec keeps it out of the sum. Partial
    // files are not counted here because their resumed bytes arrive through the sink.
    if (fs::file_size(dir / pin->name, ec) == pin->bytes && !ec) complete += pin->bytes;
  }
  DownloadSink sink = [&](const DownloadEvent& e) {
    if (e.kind == DownloadEvent::Kind::Stage) {
      reporter.set_label(e.stage);
      return;
    }
    // Overwritten rather than added to, since e.done is that file's own total. With the
    // 885,098-byte detector already on disk and the model at 1,000,000 bytes, the sum reported is
    // 1,885,098.
    this_run[e.file] = e.done;
    uint64_t sum = complete;
    for (const auto& [name, done] : this_run) sum += done;
    reporter.report(sum);
  };
  // The client pointer must not be null here; run_model_download turns a null one into a failed
  // job before calling.
  return install_model_files(services.sources, models, spec, *services.download_client, sink, reporter.cancel());
}

Status download_embed(store::ArchiveDb& archive, const ModelDownloadServices& services,
                      const std::filesystem::path& models, std::string_view id, DownloadReporter& reporter) {
  BM_TRY(auto spec, embed_model_spec(services.sources, id));
  BM_TRY_STATUS(check_embed_pins(services.sources, spec));
  if (reporter.cancel().load()) return fail(AppError::cancelled());
  // Long files on slow links: the same client as the whisper files.
  FileSource source{services.sources.host, spec.repo, spec.revision, services.download_client};
  fs::path dir = search::embed_model_dir(spec, models);
  // Outermost first, so each parent is dealt with before the folder inside it.
  for (const fs::path& p : {models, models / "embed", dir.parent_path(), dir})
    BM_TRY_STATUS(store::ensure_private_dir(p));
  auto report = [&](uint64_t done) { reporter.report(done); };
  ModelPin onnx{spec.onnx_file, spec.onnx_sha256, spec.onnx_bytes};
  ModelPin tokenizer{spec.tokenizer_file, spec.tokenizer_sha256, spec.tokenizer_bytes};
  BM_TRY_STATUS(download_embed_file(dir, source, spec.id, onnx, 0, report, reporter.cancel()));
  // The weights' size is the starting count for the tokenizer, so both files read as one download:
  // after 90,000,000 bytes of weights, 500,000 tokenizer bytes report as 90,500,000.
  BM_TRY_STATUS(download_embed_file(dir, source, spec.id, tokenizer, onnx.bytes, report, reporter.cancel()));
  logger()->info("embedding weights ready model={} folder={}", spec.id, dir.string());
  if (services.install_embedder) {
    if (auto installed = services.install_embedder(archive); !installed)
      logger()->warn("embedder failed to install after download error={}", installed.error().message());
    else
      logger()->info("vector search arm is live");
  }
  return {};
}

}  // namespace

Result<std::string> queue_model_download(store::ArchiveDb& archive, const ModelDownloadServices& services,
                                         ModelKind kind, std::string_view model_id, DownloadChannel channel) {
  BM_TRY(auto models, services.models_dir());
  std::string job_id;
  {
    auto lock = archive.lock();
    // A failing status ends the call before a row is written; otherwise it supplies the label and
    // size for a new one.
    BM_TRY(auto status, model_status(services.sources, models, kind, model_id));
    std::string payload = payload_of(kind, model_id);
    // Lookup and insert share one archive lock, so two simultaneous requests for a model end up on
    // the same row.
    BM_TRY(auto pending, jobs::find_pending_job(*lock, jobs::JobKind::Download, payload));
    if (pending) {
      job_id = pending->id;
    } else {
      jobs::NewJob job;
      job.kind = jobs::JobKind::Download;
      job.label = fmt::format("Downloading {} — {}", status.label, human_bytes(status.total_bytes));
      // The full size, not what is left to fetch, so a resumed job starts above zero.
      job.total = static_cast<int64_t>(status.total_bytes);
      job.unit = "bytes";
      job.priority = 5;
      job.payload = payload;
      BM_TRY(job_id, jobs::enqueue_job(*lock, job));
    }
    // Still under the lock: the job cannot finish (and send its last event)
    // before this channel is on its list.
    subscribers().add(job_id, std::move(channel));
  }
  logger()->info("queued a model download kind={} model={} job={}", model_kind_text(kind), model_id, job_id);
  return job_id;
}

// Collects the ids first, then holds one archive lock for all the lookups. The first status or job
// lookup that fails ends the call, so the caller gets the whole list or an error.
Result<Json> models_list(store::ArchiveDb& archive, const ModelDownloadServices& services) {
  BM_TRY(auto models, services.models_dir());
  std::vector<std::pair<ModelKind, std::string>> ids;
  for (const auto& spec : whisper_model_specs(services.sources)) ids.emplace_back(ModelKind::Whisper, spec.id);
  for (const auto& spec : services.sources.embed) ids.emplace_back(ModelKind::Embed, spec.id);
  Json out = Json::array();
  auto lock = archive.lock();
  for (const auto& [kind, id] : ids) {
    BM_TRY(auto st, model_status(services.sources, models, kind, id));
    BM_TRY(auto job, jobs::find_pending_job(*lock, jobs::JobKind::Download, payload_of(kind, id)));
    Json e = Json::object();
    e["kind"] = model_kind_text(kind);
    e["id"] = st.id;
    e["label"] = st.label;
    e["state"] = st.state;
    e["haveBytes"] = st.have_bytes;
    e["totalBytes"] = st.total_bytes;
    e["jobId"] = job ? Json(job->id) : Json(nullptr);
    out.push_back(std::move(e));
  }
  return out;
}

// Returns the job as it was claimed, not in its closing state. A failed or cancelled download
// still returns the job; an error means that the job store itself failed.
Result<std::optional<jobs::Job>> run_model_download(const jobs::WorkerEnv& env,
                                                    const ModelDownloadServices& services) {
  std::optional<jobs::Job> claimed;
  {
    auto lock = env.db->lock();
    const jobs::JobKind kinds[] = {jobs::JobKind::Download};
    // The lock ends with this block; kept longer, it would block other users of the archive for
    // the length of a download.
    BM_TRY(claimed, jobs::claim_next_job(*lock, kinds, *env.clock));
  }
  if (!claimed) return std::nullopt;
  const jobs::Job& job = *claimed;

  // A payload that names no model closes the row at once, with no event.
  std::optional<std::string> payload;
  {
    auto lock = env.db->lock();
    BM_TRY(payload, jobs::read_job_payload(*lock, job.id));
  }
  std::optional<std::string> unreadable;
  std::optional<ModelKind> kind;
  std::string model_id;
  // Each branch relies on the one before: a payload, then a colon, then a known kind. From "a:b:c"
  // the kind is read as "a" and the id as "b:c".
  if (!payload) {
    unreadable = "a download job that names no model";
  } else if (auto colon = payload->find(':'); colon == std::string::npos) {
    unreadable = fmt::format("a download job with an unreadable target: {}", *payload);
  } else if (kind = parse_model_kind(std::string_view(*payload).substr(0, colon)); !kind) {
    unreadable = fmt::format("a download job for an unknown catalogue: {}", payload->substr(0, colon));
  } else {
    model_id = payload->substr(colon + 1);
  }
  if (unreadable) {
    auto lock = env.db->lock();
    BM_TRY_STATUS(jobs::finish_job(*lock, job.id, jobs::JobState::Failed, *unreadable, *env.clock));
    return claimed;
  }

  auto models = services.models_dir();
  // Taken before any transfer: it gives the reporter its total and the bytes already kept, and its
  // failure ends the job without a reporter.
  Result<ModelStatus> first = models ? model_status(services.sources, *models, *kind, model_id)
                                     : Result<ModelStatus>(fail(models.error()));
  Status outcome;
  std::optional<DownloadReporter> reporter;
  if (!first) {
    outcome = fail(first.error());
  } else if (!services.download_client) {
    outcome = fail(AppError::msg("no client for model downloads"));
  } else {
    reporter.emplace(*env.db, job.id, model_id, *kind, first->total_bytes);
    // As the first report it goes out at once, so a resumed download starts at its kept size and a
    // cancel made since the claim is noticed before the first request.
    reporter->report(first->have_bytes);
    // Lives as long as this block, so the watch has ended before the outcome is judged.
    jobs::CancelWatch watch(env, job.id, reporter->cancel_flag());
    outcome = *kind == ModelKind::Whisper ? download_whisper(services, *models, model_id, *reporter)
                                          : download_embed(*env.db, services, *models, model_id, *reporter);
  }
  // Both conditions matter: a success or a real failure that coincides with the stop is still
  // recorded below. No closing event is sent on this path.
  if (!outcome && outcome.error().is(ErrorKind::Cancelled) && env.stop->is_set()) {
    // Ended by the program's stop, not by the user: the row stays running,
    // and the next launch queues it again to resume from the kept part.
    logger()->info("model download interrupted by shutdown job={} model={}", job.id, model_id);
    return claimed;
  }

  jobs::JobState state = jobs::JobState::Done;
  std::optional<std::string> error;
  if (!outcome) {
    if (outcome.error().is(ErrorKind::Cancelled)) {
      state = jobs::JobState::Cancelled;
    } else {
      state = jobs::JobState::Failed;
      error = jobs::job_failure_text(outcome.error());
      logger()->warn("model download failed job={} model={} error={}", job.id, model_id, outcome.error().message());
    }
  }
  // Measured again from disk, since the last throttled report may lag and a discarded partial file
  // lowers the count. If the status cannot be read, the id and zero sizes stand.
  ModelStatus after;
  after.kind = *kind;
  after.id = model_id;
  if (models)
    if (auto st = model_status(services.sources, *models, *kind, model_id)) after = *st;
  // The error is dereferenced in the last branch alone, where the state is Failed and the text has
  // been set.
  std::string label = state == jobs::JobState::Done ? fmt::format("{} is installed.", after.label)
                      : state == jobs::JobState::Cancelled
                          ? fmt::format("Stopped. {} of {} is kept and will be resumed.", human_bytes(after.have_bytes),
                                        human_bytes(after.total_bytes))
                          : *error;
  {
    auto lock = env.db->lock();
    // A lost progress text is only logged, but a row that cannot be closed is returned as an
    // error, and then no closing event goes out.
    if (auto w = jobs::update_job_progress(*lock, job.id, static_cast<int64_t>(after.have_bytes),
                                           static_cast<int64_t>(after.total_bytes), label);
        !w)
      logger()->warn("could not record download progress job={} error={}", job.id, w.error().message());
    BM_TRY_STATUS(jobs::finish_job(*lock, job.id, state, error, *env.clock));
  }
  // Comes after the row is closed, so a channel that reacts by reading the queue does not find
  // this job still running.
  subscribers().finish(job.id, progress_message(job.id, *kind, model_id, jobs::job_state_to_sql(state),
                                                after.have_bytes, after.total_bytes, label, error));
  return claimed;
}

}  // namespace bm::audio
